// vyrbench: runs one of the launcher's content operations on a sample build
// (the downloads and the bundle unpacking: vyrfetch) and prints one result
// line for bench/run.sh:
//   result wall=<s> main_cpu=<s> files=<n> bytes=<n> code=<task code>
// Process CPU time and peak memory are taken from outside (GNU time), the
// same way as for the reference tools.
//
//   vyrbench parse INDEX
//   vyrbench copy INDEX CACHE SERVER        (then the sync before the record; VYR_BENCH_SYNC=0: without,
//                                            VYR_BENCH_SYNC=perfile: fdatasync of each file written and
//                                            fsync of each folder in place of syncfs)
//   vyrbench verify INDEX CACHE
//   vyrbench play BINBASE RESBASE CAFILE CACHE
//
// play runs the main server's road against content servers at BINBASE and
// RESBASE: the first refresh (install), a refresh that finds the build
// unchanged, a start with the install record and one without, and a purge;
// it prints one "play" line of times, longest main-thread waits and memory.
//
// CACHE is the shared cache folder (files live in CACHE/ResFiles).
#include "benchclock.h"
#include "benchdriver.h"
#include "copier.h"
#include "disksync.h"
#include "indexparser.h"
#include "layerwiring.h"
#include "paths.h"
#include "productsettings.h"

#include "clientintegrity.h"
#include "combinedindex.h"
#include "servermanager.h"
#include "servers.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSettings>
#include <QTextStream>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <functional>
#include <iterator>

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

using namespace BenchDriver;

namespace {

int parse(const QStringList& args)
{
    Result result;
    noteBaseMemory();
    const BenchClock clock;
    const IndexPtr index = loadIndex(args.value(0));
    result.wall = clock.wallSeconds();
    result.mainCpu = clock.threadCpuSeconds();
    if (!index)
        return 1;
    countIndex(index, &result);
    return report(result);
}

// The other way to put a record's files on disk: each file written and
// each folder that names one, synced by itself.
void syncEachFileAndFolder(const QString& root)
{
    const auto syncPath = [](const QString& path, bool folder) {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
        if (fd < 0)
            return;
        if (folder)
            ::fsync(fd);
        else
            ::fdatasync(fd);
        ::close(fd);
    };
    syncPath(root, true);
    QDirIterator entries(root, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        const QFileInfo info = entries.fileInfo();
        if (info.isSymLink())
            continue;
        syncPath(path, info.isDir());
    }
}

int copy(const QStringList& args)
{
    const IndexPtr index = loadIndex(args.value(0));
    if (!index)
        return 1;
    Paths::setSharedCacheFolder(args.value(1));
    Result result;
    countIndex(index, &result);
    Copier copier(index, args.value(2), QUuid());
    noteBaseMemory();
    const BenchClock clock;
    runTask(&copier);
    // The launcher syncs the staging and cache file systems before it records
    // the build as installed; VYR_BENCH_SYNC=0 leaves that out, to see its cost.
    const QString sync = qEnvironmentVariable("VYR_BENCH_SYNC");
    const double copied = clock.wallSeconds();
    if (copier.getErrorCode() == 0 && sync == QLatin1String("perfile"))
        syncEachFileAndFolder(Paths::getStagingFolder(args.value(2)));
    else if (copier.getErrorCode() == 0 && sync != QLatin1String("0"))
        DiskSync::syncFileSystemsOf({Paths::getStagingFolder(args.value(2)), Paths::getResFilesFolder()});
    // The sync's own share, for the comparison of the two ways.
    std::fprintf(stderr, "sync=%.3f\n", clock.wallSeconds() - copied);
    result.wall = clock.wallSeconds();
    result.mainCpu = clock.threadCpuSeconds();
    result.code = copier.getErrorCode();
    return report(result);
}


int verify(const QStringList& args)
{
    const IndexPtr index = loadIndex(args.value(0));
    if (!index)
        return 1;
    Paths::setSharedCacheFolder(args.value(1));
    // The built-in server list; the first server's binary index is the
    // sample build, every other index is empty, so the union is the sample.
    bool opened = false;
    Servers::instance()->initializeServers(Servers::builtInList(&opened), Servers::Options());
    const QStringList keys = Servers::instance()->getServerList();
    for (int i = 0; i < keys.size(); ++i) {
        ServerManager* server = Servers::instance()->getServer(keys.at(i));
        server->setIndex(i == 0 ? index : IndexPtr::create());
        server->setPrefetchIndex(IndexPtr::create());
        server->setResourceIndex(IndexPtr::create());
    }
    ClientIntegrity::setActivity({[] { return false; }, [] { return false; }});
    ClientIntegrity integrity;
    int corrupt = 0;
    QObject::connect(&integrity, &ClientIntegrity::verifyProgressValueChanged,
                     [&corrupt](int, int corrupted) { corrupt = corrupted; });
    {
        QEventLoop loop;
        QObject::connect(&integrity, &ClientIntegrity::buildIndexFinished, &loop, &QEventLoop::quit);
        integrity.buildIndex();
        loop.exec();
    }
    Result result;
    countIndex(index, &result);
    noteBaseMemory();
    const BenchClock clock;
    QEventLoop loop;
    // The purge starts when the verification has ended; it is not part of
    // what is measured, so the run ends there.
    QObject::connect(&integrity, &ClientIntegrity::purgeObsoleteFoldersStarted, &loop, [&] {
        result.wall = clock.wallSeconds();
        result.mainCpu = clock.threadCpuSeconds();
        loop.quit();
    });
    if (integrity.verify() != ClientIntegrity::RunStart::Started) {
        std::fprintf(stderr, "vyrbench: the verification did not start\n");
        return 1;
    }
    loop.exec();
    integrity.end();
    result.code = corrupt;
    return report(result);
}

// The longest time between two turns of the main thread's event loop, as a
// 5 ms timer sees it.
class LoopWatch
{
public:
    LoopWatch()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_longestMs = std::max(m_longestMs, double(m_sinceTick.nsecsElapsed()) / 1e6);
            m_sinceTick.restart();
        });
        m_timer.start();
        m_sinceTick.start();
    }
    void restart()
    {
        m_longestMs = 0;
        m_sinceTick.restart();
    }
    double longestMs() const { return std::max(m_longestMs, double(m_sinceTick.nsecsElapsed()) / 1e6); }

private:
    QTimer m_timer;
    QElapsedTimer m_sinceTick;
    double m_longestMs = 0;
};

// Runs start and waits for the server's update to end; false when it failed.
bool runUpdate(ServerManager* server, const std::function<void()>& start)
{
    QEventLoop loop;
    bool ok = false;
    const auto ended = QObject::connect(server, &ServerManager::updateEnded, &loop, [&] {
        ok = true;
        loop.quit();
    });
    const auto failed = QObject::connect(server, &ServerManager::updateFailed, &loop, [&](ServerManager*, int, QString msg) {
        std::fprintf(stderr, "vyrbench: update failed: %s\n", qPrintable(msg));
        loop.quit();
    });
    start();
    loop.exec();
    QObject::disconnect(ended);
    QObject::disconnect(failed);
    return ok;
}

// Presses Play and waits until the client was started (or refused); the
// seconds from the press, negative when refused.
double pressPlay(ServerManager* server, double* mainCpuSeconds)
{
    QEventLoop loop;
    double seconds = -1;
    QElapsedTimer clock;
    clock.start();
    const BenchClock mainThread;
    const auto requested = QObject::connect(server, &ServerManager::processRequested, &loop, [&] {
        // The start itself follows in the same call.
        QTimer::singleShot(0, &loop, [&] {
            seconds = double(clock.nsecsElapsed()) / 1e9;
            loop.quit();
        });
    });
    const auto refused = QObject::connect(server, &ServerManager::processFailedToStart, &loop, [&] { loop.quit(); });
    server->play(QString(), QString(), QStringLiteral("bench"), 1, QString());
    loop.exec();
    *mainCpuSeconds = mainThread.threadCpuSeconds();
    QObject::disconnect(requested);
    QObject::disconnect(refused);
    return seconds;
}

// Lets what a step left on the pool (the install record's write) and in the
// event queue end. The telemetry worker lives on the pool for the whole run,
// so the pool is not waited for as a whole.
void settle()
{
    QEventLoop loop;
    QTimer::singleShot(1000, &loop, &QEventLoop::quit);
    loop.exec();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

int play(const QStringList& args)
{
    trustCertificate(args.value(2));
    {
        QSettings ini(ProductSettings::productIniPath(), QSettings::IniFormat);
        ini.setValue(QStringLiteral("BinariesBase"), args.value(0));
        ini.setValue(QStringLiteral("ProtectedBinariesBase"), args.value(0));
        ini.setValue(QStringLiteral("ResourcesBase"), args.value(1));
        ini.sync();
        ProductSettings::reload();
    }
    Paths::setSharedCacheFolder(args.value(3));
    bool opened = false;
    Servers::instance()->initializeServers(Servers::builtInList(&opened), Servers::Options());
    ServerManager* main = Servers::instance()->getMainServer();
    for (const QString& key : Servers::instance()->getServerList()) {
        ServerManager* server = Servers::instance()->getServer(key);
        if (server == main)
            continue;
        server->setIndex(IndexPtr::create());
        server->setPrefetchIndex(IndexPtr::create());
        server->setResourceIndex(IndexPtr::create());
    }
    main->setActive(true);
    LoopWatch watch;

    QElapsedTimer clock;
    clock.start();
    if (!runUpdate(main, [main] { main->refresh(); }))
        return 1;
    const double installSeconds = double(clock.nsecsElapsed()) / 1e9;
    settle();
    const qint64 installPeak = residentKiB("VmHWM:");

    watch.restart();
    clock.restart();
    const BenchClock refreshMainThread;
    if (!runUpdate(main, [main] { main->refresh(); }))
        return 1;
    const double refreshSeconds = double(clock.nsecsElapsed()) / 1e9;
    const double refreshMainCpu = refreshMainThread.threadCpuSeconds();
    const double refreshGap = watch.longestMs();
    settle();

    watch.restart();
    double playMainCpu = 0;
    const double playSeconds = pressPlay(main, &playMainCpu);
    const double playGap = watch.longestMs();
    settle();

    // Without the install record every file is read.
    QFile::remove(Paths::getClientInstallRecordFile(main->getName()));
    watch.restart();
    double fullCheckMainCpu = 0;
    const double fullCheckSeconds = pressPlay(main, &fullCheckMainCpu);
    const double fullCheckGap = watch.longestMs();
    settle();
    const qint64 idle = residentKiB("VmRSS:");

    setCombinedIndexPause([](int) {});
    ClientIntegrity::setActivity({[] { return false; }, [] { return false; }});
    qint64 purgeAfter = 0;
    {
        ClientIntegrity integrity;
        QEventLoop loop;
        QObject::connect(&integrity, &ClientIntegrity::buildIndexFinished, &loop, &QEventLoop::quit);
        integrity.buildIndex();
        loop.exec();
        QObject::connect(&integrity, &ClientIntegrity::purgeFinished, &loop, &QEventLoop::quit);
        if (integrity.purge() != ClientIntegrity::RunStart::Started) {
            std::fprintf(stderr, "vyrbench: the purge did not start\n");
            return 1;
        }
        loop.exec();
        integrity.end();
    }
    settle();
    purgeAfter = residentKiB("VmRSS:");

    std::printf("play install_s=%.3f refresh_s=%.3f refresh_gap_ms=%.1f refresh_main_ms=%.1f play_s=%.3f "
                "play_gap_ms=%.1f play_main_ms=%.1f fullcheck_s=%.3f fullcheck_gap_ms=%.1f fullcheck_main_ms=%.1f "
                "install_peak_kib=%lld idle_kib=%lld purge_after_kib=%lld peak_kib=%lld\n",
                installSeconds, refreshSeconds, refreshGap, refreshMainCpu * 1000, playSeconds, playGap,
                playMainCpu * 1000, fullCheckSeconds, fullCheckGap, fullCheckMainCpu * 1000,
                static_cast<long long>(installPeak), static_cast<long long>(idle), static_cast<long long>(purgeAfter),
                static_cast<long long>(residentKiB("VmHWM:")));
    return playSeconds > 0 && fullCheckSeconds > 0 ? 0 : 1;
}

} // namespace

int main(int argc, char* argv[])
{
    const Command commands[] = {{"parse", 1, parse}, {"copy", 3, copy}, {"verify", 2, verify}, {"play", 4, play}};
    return BenchDriver::run(argc, argv, commands, int(std::size(commands)),
                            "vyrbench parse|copy|verify|play ... (see the source's head)", &LayerWiring::install);
}
