#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

namespace crashreport {

// Writes a crash envelope when the process dies of a fatal signal, then lets
// the signal take its course. Nothing may be allocated, locked or formatted
// by the toolkit inside a signal handler, so each envelope is built in
// advance; the handler only stamps the time into it, writes it under a
// temporary name with plain system calls and renames it into the pending
// folder, where the next start finds it.
class CrashHandler
{
public:
    struct Prepared {
        int signal = 0;
        QByteArray envelope;   // carries timePlaceholder() wherever the crash time belongs
        QString temporaryPath;
        QString finalPath;
    };

    static const std::vector<int>& fatalSignals();
    // Twenty characters, the length of "YYYY-MM-DDTHH:MM:SSZ".
    static const char* timePlaceholder();

    static bool install();
    static void uninstall();
    static bool isInstalled();
    // Replaces the envelopes the handler writes; called whenever the data they
    // carry changes.
    static void prepare(const std::vector<Prepared>& crashes);

    // "YYYY-MM-DDTHH:MM:SSZ" with plain arithmetic, safe inside a handler.
    static void formatUtc(long long secondsSinceEpoch, char out[20]);
};

} // namespace crashreport
