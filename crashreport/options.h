#pragma once

#include <QList>
#include <QSslCertificate>
#include <QString>

#include <cstdarg>
#include <functional>

namespace crashreport {

// Severity of an event and of the client's own diagnostic messages. The
// numbers are what a log callback receives.
enum class Level : int {
    Debug = -1,
    Info = 0,
    Warning = 1,
    Error = 2,
    Fatal = 3,
};

// Receives the client's diagnostic messages as a printf-style format and its
// arguments. May be called on any thread, also the client's sending thread.
using LogFunction = void (*)(int level, const char* format, va_list arguments, void* userData);

struct Options {
    QString dsn;
    QString release;
    QString environment;
    // Folder the client owns: envelopes wait in its "pending" subfolder until
    // the service has accepted them.
    QString databasePath;
    bool debug = false;
    LogFunction logger = nullptr;
    void* loggerData = nullptr;
    // Trusted in addition to the system's CA certificates.
    QList<QSslCertificate> caCertificates;
    // At most this many envelopes are kept waiting; the oldest go first.
    int maxPendingEnvelopes = 30;
    // How long close() waits for envelopes still being sent.
    int shutdownTimeoutMs = 2000;
    // Neither close() nor stopSending() waits on for a service that has
    // answered nothing for the envelope being sent for this long.
    int silentServiceLimitMs = 2000;
    int transferTimeoutMs = 30000;
    bool installCrashHandler = true;
    // Applied to every text of every event before it is stored, the scope's
    // (user, tags, contexts) included; crash envelopes too.
    std::function<QString(const QString&)> textFilter;
};

} // namespace crashreport
