#pragma once

#include "index.h"

#include <QString>
#include <QStringList>

class Task;

// What the two drivers share: the result line bench/run.sh reads, the
// process's memory, the index and the test server's certificate.
namespace BenchDriver {

struct Result {
    double wall = 0;
    double mainCpu = 0;
    qint64 files = 0;
    qint64 bytes = 0;
    int code = 0;
};

struct Command {
    const char* name;
    int arguments;
    int (*run)(const QStringList&);
};

// Resident memory of this process in KiB, now ("VmRSS:") or at its peak
// ("VmHWM:").
qint64 residentKiB(const char* field);
// What the process holds before the measured operation starts: Qt, the
// launcher's libraries, the parsed index where one is needed.
void noteBaseMemory();
// Prints the result line; the process's exit code.
int report(const Result& result);

void countIndex(const IndexPtr& index, Result* result);
// Null, with a line on stderr, when the index cannot be read.
IndexPtr loadIndex(const QString& path);
// Runs a task to its end on this thread's event loop.
void runTask(Task* task);
// The test server's certificate joins the trusted ones, as a setting would.
void trustCertificate(const QString& caFile);

// Sets up the application as the launcher's, then wire (when given), and
// runs the command the first argument names.
int run(int argc, char* argv[], const Command* commands, int count, const char* usage, void (*wire)() = nullptr);

} // namespace BenchDriver
