#include "endtoendfixture.h"

#include "commandline.h"
#include "filesizelimit.h"
#include "launchersamplebuild.h"
#include "silenthost.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QSet>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QThread>

#include <algorithm>

#include <signal.h>
#include <unistd.h>

namespace {

const DemoContent::Build A = DemoContent::Build::A;
const DemoContent::Build B = DemoContent::Build::B;

QSet<QString> cachedNames(const QList<SampleFile>& files)
{
    QSet<QString> names;
    for (const SampleFile& file : files) {
        if (!file.cachedName.startsWith(QLatin1String("sym:")))
            names.insert(file.cachedName);
    }
    return names;
}

QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

QStringList fetchedFiles(const QList<AccessLog::Request>& requests)
{
    QStringList names;
    for (const AccessLog::Request& request : AccessLog::fileDownloads(requests))
        names.append(AccessLog::cachedName(request));
    return names;
}

// The cached name of the index of the prefetch resources, one of the
// client's files.
QString prefetchIndexOf(const SampleClientBuild& build)
{
    for (const SampleFile& file : build.binaries) {
        if (file.name.endsWith(SampleClientBuild::prefetchIndexPath()))
            return file.cachedName;
    }
    return QString();
}

int count(const QList<AccessLog::Request>& requests, const std::function<bool(const AccessLog::Request&)>& test)
{
    return int(std::count_if(requests.begin(), requests.end(), test));
}

int fileCount(const QString& folder)
{
    int files = 0;
    QDirIterator entries(folder, QDir::Files, QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        entries.next();
        ++files;
    }
    return files;
}

QString firstFileBelow(const QString& folder)
{
    QDirIterator entries(folder, QDir::Files, QDirIterator::Subdirectories);
    return entries.hasNext() ? entries.next() : QString();
}

// A temporary file as a killed writer leaves it, stamped a minute back so
// that it is plainly older than the next launcher's start.
void plantLeftOver(const QString& path)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) << path.toStdString();
    ASSERT_EQ(file.write("part of a chunk"), 15);
    ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-60), QFileDevice::FileModificationTime));
}

// A crash-report address naming a host on this machine (the key is not
// checked).
QString crashReportDsnAt(quint16 port)
{
    return QStringLiteral("https://00000000000000000000000000000000@127.0.0.1:%1/1").arg(port);
}

// The updater runs detached and may finish after the launcher.
LauncherSampleBuild::UpdaterRecord waitForUpdaterRecord(const QString& recordPath)
{
    LauncherSampleBuild::UpdaterRecord record = LauncherSampleBuild::readRecord(recordPath);
    for (QDeadlineTimer deadline(20000); !record.ok && !deadline.hasExpired();) {
        QThread::msleep(100);
        record = LauncherSampleBuild::readRecord(recordPath);
    }
    return record;
}

} // namespace

using EndToEnd = EndToEndFixture;

// The first start on an empty cache, through the bundle route and file by
// file, up to the client's exit as the page learns it.
enum class Route { Bundle, FileByFile };

class FirstStart : public EndToEndFixture, public ::testing::WithParamInterface<Route>
{
};

INSTANTIATE_TEST_SUITE_P(Routes, FirstStart, ::testing::Values(Route::Bundle, Route::FileByFile),
                         [](const ::testing::TestParamInfo<Route>& info) {
                             return info.param == Route::Bundle ? "Bundle" : "FileByFile";
                         });

TEST_P(FirstStart, ReadyThenPlayAndTheClientsExitReachesThePage)
{
    const bool bundles = GetParam() == Route::Bundle;
    service().setBundlesServed(bundles);
    // A protected build: the page's sign-in token is what the gateway needs.
    ASSERT_EQ(service().publishClient(A, true), QString());
    ASSERT_EQ(service().publishPageConfig({{QStringLiteral("autoplay"), DemoContent::serverKey()},
                                           {QStringLiteral("username"), QStringLiteral("e2e")}}),
              QString());

    ASSERT_NO_FATAL_FAILURE(start({QStringLiteral("--client-args"), QStringLiteral("/testSleep=1 /testExitCode=3")}));
    const auto clientEnded = [this] {
        return launcher().sawPageEvent(QStringLiteral("process"), {{QStringLiteral("running"), QStringLiteral("false")}});
    };
    ASSERT_TRUE(launcher().waitFor(clientEnded, runTimeoutMs)) << context().toStdString();
    ASSERT_NO_FATAL_FAILURE(endOrderly());

    EXPECT_TRUE(launcher().sawPageEvent(QStringLiteral("process"), {{QStringLiteral("running"), QStringLiteral("true")}}));
    for (const DemoLauncher::PageEvent& event : launcher().pageEvents()) {
        if (event.name == QLatin1String("process") && event.value(QStringLiteral("running")) == QLatin1String("false")) {
            EXPECT_EQ(event.value(QStringLiteral("server")), DemoContent::serverKey());
            EXPECT_EQ(event.value(QStringLiteral("username")), QStringLiteral("e2e"));
            EXPECT_EQ(event.value(QStringLiteral("exitCode")), QStringLiteral("3"));
            EXPECT_EQ(event.value(QStringLiteral("crashed")), QStringLiteral("true"));
        }
    }
    expectInstalled(A);

    const QList<AccessLog::Request> requests = service().requests();
    const int chunks = count(requests, [](const AccessLog::Request& r) { return r.isContent() && r.isBundlePart() && r.status == 200; });
    const SampleClientBuild build = DemoContent::clientBuild(A);
    if (bundles) {
        EXPECT_GT(chunks, 0);
        // The update's first step reads the prefetch index, to size every
        // stage before the first one starts; nothing else travels alone.
        EXPECT_EQ(fetchedFiles(requests), QStringList{prefetchIndexOf(build)});
    } else {
        EXPECT_EQ(chunks, 0);
        QStringList expected = cachedNames(build.binaries + build.prefetch).values();
        EXPECT_EQ(sorted(fetchedFiles(requests)), sorted(expected));
    }
}

TEST_F(EndToEnd, SecondStartDownloadsAndWritesNothing)
{
    ASSERT_NO_FATAL_FAILURE(refreshOnce());
    expectInstalled(A);
    newRequests();
    const QString staging = launcher().stagingFolder(DemoContent::serverKey());
    const QMap<QString, QString> before = snapshot(staging);
    ASSERT_FALSE(before.isEmpty());

    ASSERT_NO_FATAL_FAILURE(refreshOnce());

    const QList<AccessLog::Request> requests = newRequests();
    EXPECT_EQ(count(requests, [](const AccessLog::Request& r) { return r.isContent(); }), 0);
    EXPECT_EQ(snapshot(staging), before);
    expectInstalled(A);
}

TEST_F(EndToEnd, ChangedBuildFetchesOnlyWhatChanged)
{
    ASSERT_NO_FATAL_FAILURE(refreshOnce());
    newRequests();
    ASSERT_EQ(service().publishClient(B), QString());

    ASSERT_NO_FATAL_FAILURE(refreshOnce());

    const SampleClientBuild first = DemoContent::clientBuild(A);
    const SampleClientBuild second = DemoContent::clientBuild(B);
    const QStringList changed = (cachedNames(second.binaries + second.prefetch) - cachedNames(first.binaries + first.prefetch)).values();
    ASSERT_FALSE(changed.isEmpty());
    const QList<AccessLog::Request> requests = newRequests();
    EXPECT_EQ(sorted(fetchedFiles(requests)), sorted(changed));
    EXPECT_EQ(count(requests, [](const AccessLog::Request& r) { return r.isBundlePart(); }), 0);
    expectInstalled(B);
}

TEST_F(EndToEnd, ServerFailingOnPurposeStillEndsReady)
{
    // File by file, so hundreds of requests meet the faults.
    service().setBundlesServed(false);
    service().setFaults(true);

    ASSERT_NO_FATAL_FAILURE(refreshOnce());

    const QList<AccessLog::Request> requests = service().requests();
    EXPECT_GT(count(requests, [](const AccessLog::Request& r) { return r.fault == QLatin1String("reset"); }), 0);
    EXPECT_GT(count(requests, [](const AccessLog::Request& r) { return r.fault == QLatin1String("error"); }), 0);
    EXPECT_GT(count(requests, [](const AccessLog::Request& r) { return r.fault == QLatin1String("stall"); }), 0);
    expectInstalled(A);
}

TEST_F(EndToEnd, KilledDuringAnUpdateEndsInstalledWithNoTemporaryFileAfterRestart)
{
    // Slow answers stretch the update so that each kill lands inside it.
    service().setSlow(true);
    const QString cache = launcher().resFilesFolder();
    const auto contentAnswers = [this] {
        return count(service().requests(), [](const AccessLog::Request& r) { return r.isContent() && r.status == 200; });
    };

    // In the middle of the bundle download: some chunks are in, others not.
    // Chunks in flight are written unnamed here and vanish with the process;
    // where the file system cannot make unnamed files, a named temporary file
    // stays behind instead, as planted beside the first chunk.
    const QString chunks = cache + QStringLiteral("/bundles");
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_TRUE(launcher().waitFor([&] { return contentAnswers() >= 2 && !firstFileBelow(chunks).isEmpty(); },
                                   runTimeoutMs))
        << context().toStdString();
    launcher().kill();
    const QString chunkIn = firstFileBelow(chunks);
    ASSERT_FALSE(chunkIn.isEmpty()) << context().toStdString();
    const QString leftOver = chunkIn + QStringLiteral(".k1ll3d.tmp");
    ASSERT_NO_FATAL_FAILURE(plantLeftOver(leftOver));

    // While files come out of the bundle or arrive one by one.
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_TRUE(launcher().waitFor([&] { return fileCount(cache) >= 20; }, runTimeoutMs)) << context().toStdString();
    launcher().kill();

    // While the client is being copied into the staging folder.
    service().setSlow(false);
    const QString staging = launcher().stagingFolder(DemoContent::serverKey());
    ASSERT_NO_FATAL_FAILURE(start());
    launcher().waitFor([&] { return fileCount(staging) > 0; }, runTimeoutMs);
    launcher().kill();

    // Chunks of an earlier build whose unpacking was killed: the rerun takes
    // whichever road, and no road of this build would come back for them.
    const QString earlierChunk = chunks + QStringLiteral("/1000/client.bundle.3");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(earlierChunk).path()));
    ASSERT_NO_FATAL_FAILURE(plantLeftOver(earlierChunk));

    // A refresh that ends by itself, so no purge runs: the scans alone must
    // have removed what the killed runs left.
    ASSERT_NO_FATAL_FAILURE(refreshOnce());
    expectInstalled(A);
    EXPECT_FALSE(QFileInfo::exists(leftOver));
    EXPECT_EQ(firstFileBelow(chunks), QString()) << "a chunk stayed in the cache";
}

// A run that nobody watches never waits on a dialog: with every file the
// launcher writes cut short as on a full disk, it logs, reports and ends by
// itself, with the code of a failed update.
TEST_F(EndToEnd, UnattendedRunOnAFullDiskEndsByItselfAndSaysTheUpdateFailed)
{
    {
        // The launcher inherits the limit: its writes past 200 KiB fail with
        // EFBIG, as on a disk that is full. Its log is cut there too.
        FileSizeLimit disk(200 * 1024);
        ASSERT_NO_FATAL_FAILURE(start({QStringLiteral("--exit-after-refresh")}));
    }
    ASSERT_TRUE(launcher().waitForExit(runTimeoutMs)) << "the run waited" << context().toStdString();
    EXPECT_EQ(launcher().exitStatus(), QProcess::NormalExit) << context().toStdString();
    EXPECT_EQ(launcher().exitCode(), CommandLine::exitUpdateFailed) << context().toStdString();
    EXPECT_EQ(temporaryFiles(launcher().sharedCacheFolder()), QStringList());
}

// Without the service every host check fails: the code says so, and the
// exit does not linger on the telemetry gateway either.
TEST_F(EndToEnd, UnattendedRunWithoutTheServiceSaysAHostCheckFailed)
{
    service().stop();
    ASSERT_NO_FATAL_FAILURE(start({QStringLiteral("--exit-after-refresh")}));
    ASSERT_TRUE(launcher().waitForExit(runTimeoutMs)) << context().toStdString();
    EXPECT_EQ(launcher().exitStatus(), QProcess::NormalExit) << context().toStdString();
    EXPECT_EQ(launcher().exitCode(), CommandLine::exitCheckFailed) << context().toStdString();
}

// A run nobody watches, whose stored cache folder cannot be used, installs
// nothing anywhere (neither there nor in the default folder nobody chose) and
// ends with the code of a failed update; the log and the page say why. As
// root no permission stops a write, so the folder is made unusable by its
// shape; a read-only folder is tried where permissions count.
TEST_F(EndToEnd, UnattendedRunWithAnUnusableStoredCacheFolderInstallsNothingAndSaysWhy)
{
    const QString root = QFileInfo(launcher().configHome()).path() + QStringLiteral("/drives");
    ASSERT_TRUE(QDir().mkpath(root));
    const auto writeFile = [](const QString& path) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write("not a folder") > 0;
    };
    struct Case {
        const char* name;
        QString stored;
        QString reason;
    };
    QList<Case> cases;
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/file")));
    ASSERT_TRUE(writeFile(root + QStringLiteral("/file/SharedCache")));
    cases.append({"a file where the folder should be", root + QStringLiteral("/file/SharedCache"),
                  QStringLiteral("it is a file, not a folder")});
    ASSERT_TRUE(writeFile(root + QStringLiteral("/below")));
    cases.append({"a folder below a file", root + QStringLiteral("/below/Games/SharedCache"),
                  root + QStringLiteral("/below is a file, not a folder")});
    if (geteuid() != 0) {
        const QString readOnly = root + QStringLiteral("/readonly/SharedCache");
        ASSERT_TRUE(QDir().mkpath(readOnly));
        ASSERT_TRUE(QFile::setPermissions(readOnly, QFile::ReadOwner | QFile::ExeOwner));
        cases.append({"a read-only folder", readOnly, QStringLiteral("it cannot be written")});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(storeCacheFolder(c.stored));
        ASSERT_NO_FATAL_FAILURE(start({QStringLiteral("--exit-after-refresh")}));
        ASSERT_TRUE(launcher().waitForExit(runTimeoutMs)) << "the run waited" << context().toStdString();
        EXPECT_EQ(launcher().exitStatus(), QProcess::NormalExit) << context().toStdString();
        EXPECT_EQ(launcher().exitCode(), CommandLine::exitUpdateFailed) << context().toStdString();
        EXPECT_EQ(fileCount(launcher().sharedCacheFolder()), 0) << context().toStdString();
        EXPECT_EQ(fileCount(c.stored), 0);
        const auto loggedWithTheReason = [&](const QString& text) {
            const QStringList& lines = launcher().logLines();
            return std::any_of(lines.begin(), lines.end(),
                               [&](const QString& line) { return line.contains(text) && line.contains(c.reason); });
        };
        EXPECT_TRUE(loggedWithTheReason(QStringLiteral("cannot be used"))) << context().toStdString();
        // The page's error display is given the same.
        EXPECT_TRUE(loggedWithTheReason(QStringLiteral("showError("))) << context().toStdString();
    }
}

// Every telemetry and crash-report host silent (connections taken, nothing
// answered) and a crash report on its way: the exit waits for the gateway,
// its library and the crash reports side by side under one bound, so the
// process ends soon after the window has closed. Exit after exit, no object
// is ended from a thread that is not its own.
TEST_F(EndToEnd, OfflineExitEndsWithinOneBoundAfterTheWindowCloses)
{
    SilentHost gateway;
    SilentHost crashReports;
    SilentHost analytics;
    const QString gatewayHost = QStringLiteral("127.0.0.1:%1").arg(gateway.port());
    const QString dsn = crashReportDsnAt(crashReports.port());
    ASSERT_NO_FATAL_FAILURE(overrideProductSettings({
        {QStringLiteral("EventGatewayLiveHost"), gatewayHost},
        {QStringLiteral("EventGatewayDevHost"), gatewayHost},
        {QStringLiteral("CrashReportDsn"), dsn},
        {QStringLiteral("CrashReportDevDsn"), dsn},
        {QStringLiteral("AnalyticsEndpoint"), QStringLiteral("https://127.0.0.1:%1/collect").arg(analytics.port())},
    }));
    // A bound of this test, not a benchmark: the exit's one bound of 2 s, and
    // the ends of the window, the application and the process around it,
    // which a sanitizer build makes several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr qint64 exitBoundMs = 2000 + 2000;
#else
    constexpr qint64 exitBoundMs = 2000 + 500;
#endif
    constexpr int exits = 3;
    qint64 slowestMs = 0;
    for (int round = 0; round < exits; ++round) {
        SCOPED_TRACE(QStringLiteral("exit %1").arg(round).toStdString());
        ASSERT_NO_FATAL_FAILURE(plantPendingCrashReport());
        const int gatewayBefore = gateway.connections();
        const int crashReportsBefore = crashReports.connections();
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_TRUE(launcher().waitFor(
            [&] {
                return pageSaysReady() && gateway.connections() > gatewayBefore
                       && crashReports.connections() > crashReportsBefore;
            },
            runTimeoutMs))
            << "gateway connections " << gateway.connections() << ", crash-report connections "
            << crashReports.connections() << context().toStdString();
        QDateTime ended;
        const QMetaObject::Connection watch = QObject::connect(
            &launcher(), &DemoLauncher::finished, [&ended] { ended = QDateTime::currentDateTimeUtc(); });
        ASSERT_NO_FATAL_FAILURE(endOrderly());
        QObject::disconnect(watch);
        const QDateTime closed = loggedAt(QStringLiteral("Closing main window"));
        ASSERT_TRUE(closed.isValid() && ended.isValid()) << context().toStdString();
        EXPECT_LT(closed.msecsTo(ended), exitBoundMs) << context().toStdString();
        slowestMs = std::max(slowestMs, closed.msecsTo(ended));
        // A gateway silent the whole run holds nothing up: its library has
        // ended inside the bound, before the process's statics go.
        EXPECT_FALSE(launcher().sawLog(QStringLiteral("library is still shutting down"))) << context().toStdString();
    }
    RecordProperty("slowestExitMs", int(slowestMs));

    const QByteArray printed = printedAndLogged();
    EXPECT_FALSE(printed.contains("Timers cannot be stopped from another thread")) << printed.right(8000).toStdString();
}

// Ctrl-C at any moment of an update takes the orderly exit, with and without
// the web interface, while a crash report is on its way to a host that never
// answers or has just been taken by the service (its connection kept open):
// never a crash, a hang, a sanitizer report or an object ended from another
// thread than its own. With VYR_E2E_LAUNCHER naming a sanitizer build the
// same loop hunts memory faults (see README).
TEST_F(EndToEnd, CtrlCAtRandomMomentsOfAnUpdateEndsInOrder)
{
    // A hunt with a sanitizer build asks for more rounds and later moments
    // than CI runs.
    const auto setting = [](const char* name, int preset) {
        return qEnvironmentVariableIsSet(name) ? qEnvironmentVariableIntValue(name) : preset;
    };
    const int rounds = setting("VYR_E2E_EXIT_ROUNDS", 6);
    const int latestMs = setting("VYR_E2E_EXIT_LATEST_MS", 6000);
    const qint64 loopBudgetMs = qint64(rounds) * (34000 + latestMs);
    int exits = 0;
    SilentHost silentCrashReports;
    const QString silentDsn = crashReportDsnAt(silentCrashReports.port());
    service().setSlow(true);
    const quint32 seed = QRandomGenerator::global()->generate();
    QRandomGenerator random(seed);
    QElapsedTimer loop;
    loop.start();
    for (int round = 0; round < rounds && loop.elapsed() < loopBudgetMs; ++round) {
        const bool webGui = round % 2 == 0;
        const bool crashReportInFlight = round % 4 < 2;
        const int afterMs = int(random.bounded(qMax(1, latestMs)));
        SCOPED_TRACE(QStringLiteral("seed %1 round %2 %3, crash report %4, Ctrl-C %5 ms into the update")
                         .arg(seed)
                         .arg(round)
                         .arg(webGui ? QStringLiteral("web interface") : QStringLiteral("fallback list"))
                         .arg(crashReportInFlight ? QStringLiteral("unanswered") : QStringLiteral("taken"))
                         .arg(afterMs)
                         .toStdString());
        const QString dsn = crashReportInFlight ? silentDsn : service().crashReportDsn();
        ASSERT_NO_FATAL_FAILURE(
            overrideProductSettings({{QStringLiteral("CrashReportDsn"), dsn}, {QStringLiteral("CrashReportDevDsn"), dsn}}));
        ASSERT_NO_FATAL_FAILURE(plantPendingCrashReport());
        // Every round installs the build afresh: a launcher that finds it
        // installed has no update to be interrupted in.
        QDir(launcher().stagingFolder(DemoContent::serverKey())).removeRecursively();
        QDir(launcher().resFilesFolder()).removeRecursively();
        ASSERT_NO_FATAL_FAILURE(start(webGui ? QStringList() : QStringList{QStringLiteral("--disable-web-gui")}));
        ASSERT_TRUE(launcher().waitFor([&] { return launcher().sawLog(QStringLiteral("Calling refresh on")); },
                                       runTimeoutMs))
            << context().toStdString();
        launcher().waitFor([] { return false; }, afterMs);
        if (!launcher().isRunning()) // the update was quicker than the moment
            continue;
        ASSERT_EQ(::kill(pid_t(launcher().pid()), SIGINT), 0);
        ASSERT_TRUE(launcher().waitForExit(60000)) << "no exit after Ctrl-C" << context().toStdString();
        EXPECT_EQ(launcher().exitStatus(), QProcess::NormalExit) << context().toStdString();
        EXPECT_EQ(launcher().exitCode(), 0) << context().toStdString();
        ++exits;
    }
    RecordProperty("exits", exits);
    const QByteArray printed = printedAndLogged();
    for (const char* fault : {"AddressSanitizer", "runtime error:", "double free", "corrupted", "from another thread"})
        EXPECT_FALSE(printed.contains(fault)) << fault << "\n" << printed.right(8000).toStdString();
}

TEST_F(EndToEnd, FallbackListReachesReadyAndPlayStartsTheClient)
{
    // Without the web interface nobody signs in: the build is public.
    ASSERT_NO_FATAL_FAILURE(start({QStringLiteral("--disable-web-gui"), QStringLiteral("--client-args"),
                                   QStringLiteral("/testSleep=1 /testExitCode=0")}));
    // The refresh cycle's line for a server whose update has ended.
    ASSERT_TRUE(launcher().waitFor([&] { return launcher().sawLog(QStringLiteral("onEndUpdate for")); }, runTimeoutMs))
        << context().toStdString();

    // Other tests' windows share the display and may cover the list for a
    // moment: a click that reached no button is made again.
    const auto playStarted = [&] { return launcher().sawLog(QStringLiteral("Starting Vyr client process")); };
    for (int click = 0; click < 3 && !playStarted(); ++click) {
        ASSERT_NO_FATAL_FAILURE(clickFallbackPlay());
        launcher().waitFor(playStarted, 10000);
    }
    const QString records = launcher().clientRecordsFolder();
    ASSERT_TRUE(launcher().waitFor([&] { return clientEvents(records).endsWith(QLatin1String("exit 0")); }, runTimeoutMs))
        << "the client did not run" << context().toStdString();
    ASSERT_NO_FATAL_FAILURE(endOrderly());

    // The list plays without a sign-in: no token, the profile of its row.
    const QStringList arguments = clientArguments(records);
    EXPECT_TRUE(arguments.contains(QStringLiteral("/settingsprofile=Default"))) << arguments.join(QLatin1Char(' ')).toStdString();
    EXPECT_FALSE(arguments.join(QLatin1Char(' ')).contains(QLatin1String("/ssoToken")));
    EXPECT_TRUE(launcher().pageEvents().isEmpty());
    expectInstalled(A);
}

// A required launcher update, handed to the recording updater either by the
// shut-down sequence (no restart) or at once when the page installs it.
enum class HandOver { AtShutDown, FromPage };

class RequiredUpdate : public EndToEndFixture, public ::testing::WithParamInterface<HandOver>
{
};

INSTANTIATE_TEST_SUITE_P(HandOvers, RequiredUpdate, ::testing::Values(HandOver::AtShutDown, HandOver::FromPage),
                         [](const ::testing::TestParamInfo<HandOver>& info) {
                             return info.param == HandOver::AtShutDown ? "AtShutDown" : "FromPage";
                         });

TEST_P(RequiredUpdate, TheUpdaterReceivesTheDescribedArguments)
{
    const bool fromPage = GetParam() == HandOver::FromPage;
    const QString update = DemoContent::launcherUpdateBuild();
    // The offered build is the minimum build: a required update.
    ASSERT_EQ(service().publishLauncherVersion(update, update), QString());
    ASSERT_EQ(service().publishPageConfig({{QStringLiteral("installUpdates"), fromPage}}), QString());
    const QString statusFile = launcher().sharedCacheFolder() + QStringLiteral("/update_status.txt");

    ASSERT_NO_FATAL_FAILURE(start({QStringLiteral("--skip-test-servers")}));
    if (fromPage) {
        // The hand-over asks the launcher to end with 1.
        ASSERT_TRUE(launcher().waitForExit(runTimeoutMs)) << "no exit after the install" << context().toStdString();
        EXPECT_EQ(launcher().exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(launcher().exitCode(), 1) << context().toStdString();
        EXPECT_TRUE(launcher().sawPageEvent(QStringLiteral("install"), {{QStringLiteral("version"), update}}));
    } else {
        ASSERT_TRUE(launcher().waitFor([&] { return QFileInfo(statusFile).size() > 0; }, runTimeoutMs))
            << "the update was not downloaded" << context().toStdString();
        ASSERT_NO_FATAL_FAILURE(endOrderly());
    }
    // The served launcher build is in the cache; a required update holds
    // back every server's update, so the staging folder stays empty.
    EXPECT_EQ(SampleBuild::missingFromCache(launcher().resFilesFolder(), DemoContent::launcherUpdateFiles()),
              QStringList());
    EXPECT_EQ(fileCount(launcher().stagingFolder(DemoContent::serverKey())), 0);

    const LauncherSampleBuild::UpdaterRecord record =
        waitForUpdaterRecord(DemoContent::updaterRecordPath(launcher().sharedCacheFolder()));
    ASSERT_TRUE(record.ok) << "the updater left no record" << context().toStdString();
    EXPECT_EQ(QFileInfo(record.workingFolder).canonicalFilePath(),
              QFileInfo(launcher().sharedCacheFolder()).canonicalFilePath());
    const QString launcherFolder = QFileInfo(QStringLiteral(VYR_LAUNCHER_PROGRAM)).absolutePath();
    QStringList expected{launcher().resFilesFolder(),
                         launcher().sharedCacheFolder() + QStringLiteral("/vyrlauncher_mac_") + update + QStringLiteral(".txt"),
                         launcherFolder + QStringLiteral("/../.."), QStringLiteral("false")};
    if (!fromPage)
        expected.append(QStringLiteral("noRestart"));
    expected.append(QStringLiteral("--skip-test-servers"));
    EXPECT_EQ(record.arguments, expected);
}

// An unattended run that finds a required launcher build can refresh no
// server until that build is installed: it downloads the build, hands it to
// the updater (told not to start the launcher again) and ends by itself with
// the code of that hand-over.
TEST_F(EndToEnd, UnattendedRunHeldByARequiredLauncherUpdateHandsItOverAndEnds)
{
    const QString update = DemoContent::launcherUpdateBuild();
    ASSERT_EQ(service().publishLauncherVersion(update, update), QString());
    ASSERT_NO_FATAL_FAILURE(start({QStringLiteral("--exit-after-refresh")}));
    ASSERT_TRUE(launcher().waitForExit(runTimeoutMs)) << "the run waited" << context().toStdString();
    EXPECT_EQ(launcher().exitStatus(), QProcess::NormalExit) << context().toStdString();
    EXPECT_EQ(launcher().exitCode(), CommandLine::exitHandedToUpdater) << context().toStdString();
    EXPECT_EQ(fileCount(launcher().stagingFolder(DemoContent::serverKey())), 0);

    const LauncherSampleBuild::UpdaterRecord record =
        waitForUpdaterRecord(DemoContent::updaterRecordPath(launcher().sharedCacheFolder()));
    ASSERT_TRUE(record.ok) << "the updater left no record" << context().toStdString();
    EXPECT_TRUE(record.arguments.contains(QStringLiteral("noRestart"))) << record.arguments.join(' ').toStdString();
}

// A run that verifies after its refresh does so also when the refresh
// installed the client: the pass waits for the install's last copies to end
// instead of being refused beside them, and runs whole.
TEST_F(EndToEnd, VerifyAfterARefreshThatInstalledTheClientRunsThePass)
{
    const QString extra = launcher().resFilesFolder() + QStringLiteral("/ee/named-by-no-index");
    ASSERT_TRUE(SampleBuild::writeFile(extra, "left over").isEmpty());
    ASSERT_NO_FATAL_FAILURE(refreshOnce({QStringLiteral("--verify-after-refresh")}));
    expectInstalled(A);
    EXPECT_TRUE(launcher().sawLog(QStringLiteral("Purging and verifying after refresh"))) << context().toStdString();
    EXPECT_FALSE(launcher().sawLog(QStringLiteral("Not verifying or purging"))) << context().toStdString();
    EXPECT_TRUE(launcher().sawLog(QStringLiteral("Verified files in"))) << context().toStdString();
    EXPECT_FALSE(QFileInfo::exists(extra)) << "the purge did not run";
}
