/*
 * Carries a benchmark from its command line to its exit code. run sets up the Qt application and
 * hands the remaining arguments to the matching command, which can use the helpers here to load an
 * index, run a task and print the result line. The base memory sits in a file-level variable, so
 * noteBaseMemory has to come before report, which otherwise prints 0 for it.
 */
#include "benchdriver.h"

#include "indexparser.h"
#include "productsettings.h"
#include "task.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTimer>

#include <cstdio>

namespace BenchDriver {

namespace {

qint64 s_baseKiB = 0;

// The launcher writes its debug lines to its log file; here only warnings
// and worse are shown, so the terminal does not set the pace.
void quietMessages(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

} // namespace

// The field includes its colon. The rest of the line is trimmed and cut at the first space, so
// "VmRSS:    5120 kB" gives 5120. An unreadable file or an absent field gives 0.
qint64 residentKiB(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field)) + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

void noteBaseMemory()
{
    s_baseKiB = residentKiB("VmRSS:");
}

int report(const Result& result)
{
    std::printf("result wall=%.4f main_cpu=%.4f files=%lld bytes=%lld code=%d base_kib=%lld peak_kib=%lld\n",
                result.wall, result.mainCpu, static_cast<long long>(result.files),
                static_cast<long long>(result.bytes), result.code, static_cast<long long>(s_baseKiB),
                static_cast<long long>(residentKiB("VmHWM:")));
    return result.code == 0 ? 0 : 1;
}

// Adds to the totals already in result; index must not be null.
void countIndex(const IndexPtr& index, Result* result)
{
    for (const QSharedDataPointer<IndexEntry>& entry : qAsConst(index->entries)) {
        ++result->files;
        result->bytes += entry->size;
    }
}

IndexPtr loadIndex(const QString& path)
{
    const IndexPtr index = getIndexFromFile(path);
    if (!index)
        std::fprintf(stderr, "bench: cannot read the index %s\n", qPrintable(path));
    return index;
}

void runTask(Task* task)
{
    QEventLoop loop;
    QObject::connect(task, &Task::finished, &loop, &QEventLoop::quit);
    // Queued so that go runs inside loop.exec: a task finishing within a direct call would quit
    // the loop before it ran, and exec would then wait forever.
    QTimer::singleShot(0, task, [task] { task->go(); });
    loop.exec();
}

void trustCertificate(const QString& caFile)
{
    const QString iniPath = ProductSettings::productIniPath();
    QDir().mkpath(QFileInfo(iniPath).path());
    QSettings ini(iniPath, QSettings::IniFormat);
    const QStringList trusted{QFileInfo(caFile).absoluteFilePath()};
    // Written once: writing syncs the file to the disk, which waits for
    // whatever the run before wrote, in the driver's setup rather than in
    // the launcher's work.
    if (ini.value(QStringLiteral("ExtraCaCertificates")).toStringList() == trusted)
        return;
    ini.setValue(QStringLiteral("ExtraCaCertificates"), trusted);
    // Puts the value in the file before the reload; QSettings would otherwise write it later.
    ini.sync();
    ProductSettings::reload();
}

int run(int argc, char* argv[], const Command* commands, int count, const char* usage, void (*wire)())
{
    QCoreApplication::setOrganizationName(QStringLiteral("Zyk"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("vizazore"));
    QCoreApplication::setApplicationName(QStringLiteral("Vyr"));
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(quietMessages);
    if (wire)
        wire();

    QStringList args = app.arguments().mid(1);
    const QString command = args.value(0);
    if (!args.isEmpty())
        args.removeFirst();
    for (int i = 0; i < count; ++i) {
        // The count is a minimum: extra arguments are passed on, while too few end at the usage
        // text, as an unknown name does.
        if (command == QLatin1String(commands[i].name) && args.size() >= commands[i].arguments)
            return commands[i].run(args);
    }
    std::fprintf(stderr, "usage: %s\n", usage);
    return 2;
}

} // namespace BenchDriver
