// The launcher program itself, started as users start it: what it does from
// its first line to its exit code.

#include "config.h"
#include "gatewaytestserver.h"
#include "launcherrun.h"
#include "launchersamplebuild.h"
#include "launcherupdater.h"
#include "paths.h"
#include "productsettings.h"
#include "qtprinters.h"
#include "samplebuild.h"
#include "servedclient.h"
#include "testcertificates.h"
#include "testenvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>

namespace {

// Upper limit for one wait, two minutes. It has to exceed the 30 s a closing launcher may spend on
// its telemetry.
constexpr int guardMs = 120000;

// Takes the positions from LauncherRun::logPositions, where -1 stands for a line that was not
// found. {5, 40, 90} passes and {40, 5, 90} fails. The test for -1 is needed because {-1, 5, 9} is
// sorted as well and would hide a missing first line.
bool ascending(const QList<int>& positions)
{
    return !positions.contains(-1) && std::is_sorted(positions.begin(), positions.end());
}

// Runs the real launcher as a child process. The two processes share no memory, so a test prepares
// settings, files and the gateway address first and only then creates a LauncherRun, which starts
// the program. Afterwards it judges the exit code, the log, the files left behind and the events
// that reached the gateway.
class LauncherProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The reset comes first so that Config initializes from clean settings and not from what
        // an earlier test or its launcher stored.
        TestEnvironment::resetSettings();
        Config::instance()->initialize();
    }

    void TearDown() override
    {
        TestEnvironment::resetSettings();
        Paths::resetForTests();
        // The ini file goes before the reload; the other way round, the gateway address set by
        // useGateway would be read again and stay in force for the next test.
        QFile::remove(ProductSettings::productIniPath());
        ProductSettings::reload();
    }

    // Events go to the test's gateway: a launcher that recorded its shutdown
    // waits until they are delivered (or 30 s), so it must be able to.
    void useGateway()
    {
        // Must run before the LauncherRun is created, since the launcher is a separate process
        // that takes the certificate trust and the address from outside.
        TestCertificates::trustTestCa();
        TestCertificates::setProductSetting(QStringLiteral("EventGatewayLiveHost"),
                                            QString::fromStdString(m_gateway.endpoint()));
    }

    bool gatewayReceived(const std::string& type) const
    {
        // Compares the end of the type URL only. For "Shutdown" the suffix is
        // "/vyr_launcher.Shutdown", so "host/vyr_launcher.Shutdown" matches. The leading slash
        // keeps a longer package name that merely ends in vyr_launcher from matching, and the
        // strict size comparison asks for some text before the slash.
        const std::string suffix = "/vyr_launcher." + type;
        for (const vyr_launcher::Event& event : m_gateway.acceptedEvents()) {
            const std::string& url = event.payload().type_url();
            if (url.size() > suffix.size() && url.compare(url.size() - suffix.size(), suffix.size(), suffix) == 0)
                return true;
        }
        return false;
    }

    // The shared cache the launcher will use: stored in its settings.
    static void useSharedCache(const QString& folder)
    {
        QDir().mkpath(folder);
        // Config carries the folder to the launcher process, while Paths serves this process. Both
        // need the same value, or the tests would place and look for files where the launcher does
        // not. Call this before asking Paths for any location in the cache.
        Config::instance()->setSharedCacheFolder(folder);
        Paths::resetForTests();
        Paths::setSharedCacheFolder(folder);
    }

    // Launcher build 2400000 downloaded into the shared cache and pending, as
    // a run that found it left it.
    static void placePendingBuild(const QString& recordPath)
    {
        // The sample files take recordPath along, so that the updater among them can leave its
        // arguments there for the test to read. An ASSERT in here only leaves this function, which
        // is why callers wrap the call in ASSERT_NO_FATAL_FAILURE.
        const QList<SampleFile> files = LauncherSampleBuild::files(QStringLiteral("2400000"), recordPath);
        for (const SampleFile& file : files)
            ASSERT_TRUE(SampleBuild::writeFile(Paths::getResFilesFolder() + QLatin1Char('/') + file.cachedName,
                                               file.content)
                            .isEmpty());
        ASSERT_TRUE(SampleBuild::writeFile(Paths::getLauncherBinaryIndexFile(QStringLiteral("2400000")),
                                           SampleBuild::indexText(files))
                        .isEmpty());
        // This entry is what makes the build pending; the files and the index above are what it
        // refers to.
        ASSERT_TRUE(SampleBuild::writeFile(LauncherUpdater::statusFilePath(), "2400000:4").isEmpty());
    }

    // For runs that reached the main window and have already finished. A line missing from the log
    // counts as a failure just like a wrong order.
    static void expectOrderlyEnd(LauncherRun& run)
    {
        EXPECT_TRUE(ascending(run.logPositions({"Exited main event loop", "MainWindow destructor", "Close Sentry"})))
            << run.log().toStdString();
    }

    // Exists in each test, but the launcher reports to it only where useGateway was called.
    GatewayTestServer m_gateway;
};

} // namespace

// Follows the pending build through the whole handover: the launcher finds the status entry,
// starts the cached updater, ends with 1, and leaves the attempt in its settings for the next
// start.
TEST_F(LauncherProcessTest, APendingUpdateIsInstalledBeforeAnythingShowsAndTheLauncherEndsWithOne)
{
    QTemporaryDir cache;
    QTemporaryDir recordFolder;
    ASSERT_TRUE(cache.isValid() && recordFolder.isValid());
    useSharedCache(cache.path() + QStringLiteral("/SharedCache"));
    const QString recordPath = recordFolder.path() + QStringLiteral("/updater-record");
    ASSERT_NO_FATAL_FAILURE(placePendingBuild(recordPath));

    LauncherRun run;
    ASSERT_TRUE(run.waitForFinished(guardMs));
    EXPECT_FALSE(run.crashed());
    EXPECT_EQ(run.exitCode(), 1) << run.log().toStdString();
    const QString log = run.log();
    EXPECT_TRUE(log.contains(QStringLiteral("Found a pending install on startup - exiting Launcher to install update")));
    // These lines belong to a normal start. Finding one would mean the install came too late,
    // after something was already set up or shown.
    for (const char* never : {"Initialize Sentry", "Displaying the splash screen", "Creating main window",
                              "Entering main event loop"})
        EXPECT_FALSE(log.contains(QLatin1String(never))) << never;

    LauncherSampleBuild::UpdaterRecord record;
    // The updater is a process of its own and may write its record after the launcher has ended,
    // so the record is read again until it is complete or 30 s have passed.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            record = LauncherSampleBuild::readRecord(recordPath);
            return record.ok;
        },
        30000));
    // Restart wanted: no "noRestart", and the launcher had no arguments.
    EXPECT_EQ(record.arguments,
              QStringList({Paths::getResFilesFolder(), Paths::getLauncherBinaryIndexFile(QStringLiteral("2400000")),
                           QFileInfo(QStringLiteral(VYR_LAUNCHER_EXECUTABLE)).absolutePath() + QStringLiteral("/../.."),
                           QStringLiteral("false")}));

    // This process still holds the settings it loaded before the launcher ran. Without dropping
    // and reading them again, the checks below would see the old values.
    Config::resetForTests();
    Config::instance()->initialize();
    EXPECT_EQ(Config::instance()->getUpdateAttempt().getSerialized(), QStringLiteral("2400000:4"));
    // Only the beginning is compared: the build entry and a colon, followed by a part this test
    // leaves open.
    EXPECT_TRUE(Config::instance()->getUpdatedBeforeSplashScreen().startsWith(QStringLiteral("2400000:4:")));
    // The entry has moved from the status file into the settings; a file left behind would still
    // mark the build as pending.
    EXPECT_FALSE(QFileInfo::exists(LauncherUpdater::statusFilePath()));
}

// This launcher leaves without entering its event loop, yet the event must get out. The gateway is
// asked once, right after the process ended and without polling, so delivery has to be complete
// before the exit.
TEST_F(LauncherProcessTest, AnInstallAtStartUpIsToldToTelemetry)
{
    useGateway();
    QTemporaryDir cache;
    QTemporaryDir recordFolder;
    ASSERT_TRUE(cache.isValid() && recordFolder.isValid());
    useSharedCache(cache.path() + QStringLiteral("/SharedCache"));
    ASSERT_NO_FATAL_FAILURE(placePendingBuild(recordFolder.path() + QStringLiteral("/record")));

    LauncherRun run;
    ASSERT_TRUE(run.waitForFinished(guardMs));
    EXPECT_EQ(run.exitCode(), 1) << run.log().toStdString();
    EXPECT_TRUE(gatewayReceived("UpdateStarted")) << run.log().toStdString();
}

TEST_F(LauncherProcessTest, WhileTheUpdaterRunsTheLauncherDoesNotStart)
{
    QTemporaryDir cache;
    ASSERT_TRUE(cache.isValid());
    useSharedCache(cache.path() + QStringLiteral("/SharedCache"));
    const QString updater = Paths::getLauncherUpdaterExecutableFile();
    ASSERT_TRUE(SampleBuild::writeFile(updater, "#!/bin/sh\nsleep 60\n").isEmpty());
    // A freshly written script is not executable, and start() would fail without this.
    QFile::setPermissions(updater, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcess running;
    running.start(updater, QStringList());
    // The launcher must not be started before this, or it could look for the updater too early and
    // start normally.
    ASSERT_TRUE(running.waitForStarted());

    LauncherRun run;
    ASSERT_TRUE(run.waitForFinished(guardMs));
    EXPECT_EQ(run.exitCode(), 1);
    EXPECT_TRUE(run.logContains(QStringLiteral("Updater is running, cancelling launcher start up")));
    EXPECT_FALSE(run.logContains(QStringLiteral("Creating main window")));
    // Ends the script now instead of after its 60 s; waiting for it lets the QProcess be destroyed
    // without a running child.
    running.kill();
    running.waitForFinished();
}

// The build is published and the cache folder stored before the launcher starts, so its first
// refresh already finds both.
TEST_F(LauncherProcessTest, ExitAfterRefreshInstallsTheServedClientAndEndsWithZero)
{
    ServedClient served;
    const SampleClientBuild build = ServedClient::sampleBuild(QStringLiteral("70001"));
    served.publish(build);
    useSharedCache(served.cacheFolder());

    LauncherRun run({QStringLiteral("--exit-after-refresh")});
    ASSERT_TRUE(run.waitForFinished(guardMs));
    EXPECT_FALSE(run.crashed());
    EXPECT_EQ(run.exitCode(), 0) << run.log().toStdString();
    // Both helpers return lists of what is wrong, so an empty list means the installed client
    // matches the build and the prefetch files are in the cache.
    EXPECT_EQ(served.installDifferences(build), QStringList());
    EXPECT_EQ(served.missingFromCache(build.prefetch), QStringList());
    // Besides the order, this pins "changes: true": the refresh really installed something and did
    // not end because there was nothing to do.
    EXPECT_TRUE(ascending(run.logPositions({"Entering main event loop", "Calling refresh on \"kal\"",
                                            "onEndUpdate for \"kal\" changes: true", "Exiting after refresh"})))
        << run.log().toStdString();
    expectOrderlyEnd(run);
}

// Brings the launcher to a known point, with one download open and the others done, and sends
// SIGTERM there. Then it checks the shutdown order, the delivered events and the files in the
// cache.
TEST_F(LauncherProcessTest, SigtermDuringADownloadEndsInOrderWithoutAHalfWrittenFile)
{
    ServedClient served;
    const SampleClientBuild build = ServedClient::sampleBuild(QStringLiteral("70002"), 3, 24);
    served.publish(build);
    useSharedCache(served.cacheFolder());

    // Half the client is cached, so the rest comes file by file; one file
    // never arrives whole.
    QList<SampleFile> files;
    // The loops below treat a cached name as a file in the res files folder, so "sym:" entries are
    // left out.
    for (const SampleFile& file : build.binaries)
        if (!file.cachedName.startsWith(QLatin1String("sym:")))
            files.append(file);
    // Rounds down: of 7 files, 0 to 2 are written here and 3 to 6 remain to be fetched. The last
    // file is therefore never cached beforehand, which the stalled download below relies on.
    for (int i = 0; i < files.size() / 2; ++i)
        ASSERT_TRUE(SampleBuild::writeFile(served.resFilesFolder() + QLatin1Char('/') + files.at(i).cachedName,
                                           files.at(i).content)
                        .isEmpty());
    const SampleFile stalled = files.last();
    const QString stalledPath = QStringLiteral("/bin/") + stalled.cachedName;
    HttpsTestServer::Answer stall = HttpsTestServer::ok(stalled.content);
    stall.stallAfter = 10;
    // Has to be in place before the launcher starts, or the file could arrive whole and leave no
    // download to interrupt.
    served.server().serve(stalledPath, stall);
    useGateway();

    LauncherRun run;
    // Every other file has arrived (so the speed was reported) and the last
    // one is on its way.
    const auto othersArrived = [&] {
        // Files cached beforehand pass at once; the others pass when they appear under their final
        // name. The request count then shows that the stalled download has been asked for, so the
        // signal cannot come before it.
        for (const SampleFile& file : files)
            if (file.cachedName != stalled.cachedName
                && !QFileInfo::exists(served.resFilesFolder() + QLatin1Char('/') + file.cachedName))
                return false;
        return served.server().requestCount(stalledPath) > 0;
    };
    ASSERT_TRUE(QTest::qWaitFor(othersArrived, guardMs)) << run.log().toStdString();
    ASSERT_EQ(kill(pid_t(run.pid()), SIGTERM), 0);
    ASSERT_TRUE(run.waitForFinished(guardMs));
    EXPECT_FALSE(run.crashed());
    // Zero shows that the launcher handled the signal itself; the default action of SIGTERM would
    // have ended the process at once.
    EXPECT_EQ(run.exitCode(), 0) << run.log().toStdString();

    const QString log = run.log();
    // DownloadInterrupted is queued ahead of Shutdown, and the queue runs empty only after the
    // main event loop has ended, so delivery goes on while the launcher is closing.
    EXPECT_TRUE(ascending(run.logPositions({"SIGTERM received: shutting down", "Vyr Launcher closing,",
                                            "Download interrupted.", "Queueing vyr_launcher.DownloadInterrupted",
                                            "Queueing vyr_launcher.Shutdown", "Closing main window",
                                            "Exited main event loop", "Event Queue empty, shutting down"})))
        << log.toStdString();
    // The log shows only that the events were queued; the gateway shows that they arrived.
    EXPECT_TRUE(gatewayReceived("DownloadInterrupted"));
    EXPECT_TRUE(gatewayReceived("Shutdown"));
    expectOrderlyEnd(run);

    // Whatever lies under a final name is whole.
    for (const SampleFile& file : files) {
        const QString path = served.resFilesFolder() + QLatin1Char('/') + file.cachedName;
        // A file that is absent is fine here, since an interrupted download may leave gaps. A file
        // that is present must have the full content.
        if (QFileInfo::exists(path)) {
            EXPECT_EQ(SampleBuild::md5OfFile(path), SampleBuild::md5Hex(file.content)) << file.cachedName.toStdString();
        }
    }
    EXPECT_FALSE(QFileInfo::exists(served.resFilesFolder() + QLatin1Char('/') + stalled.cachedName));
}

// SetUp has reset the settings, which makes this a first run. An event sent before the recorder
// listens would be lost, so its arrival proves the order of the start-up.
TEST_F(LauncherProcessTest, TheFirstRunIsRecordedBecauseTheRecorderListensFromTheStart)
{
    useGateway();
    LauncherRun run;
    // Polled while the launcher is still running. "Started" is then checked without waiting, so it
    // must have arrived by the time "Installed" has.
    EXPECT_TRUE(QTest::qWaitFor([&] { return gatewayReceived("Installed"); }, guardMs)) << run.log().toStdString();
    EXPECT_TRUE(gatewayReceived("Started"));
    ASSERT_EQ(kill(pid_t(run.pid()), SIGTERM), 0);
    ASSERT_TRUE(run.waitForFinished(guardMs));
    EXPECT_EQ(run.exitCode(), 0) << run.log().toStdString();
}

TEST_F(LauncherProcessTest, ALoginLinkGivenToASecondLauncherReachesTheRunningOne)
{
    useGateway();
    LauncherRun running;
    // The first launcher has to be in its event loop before the second starts, so that there is
    // one able to take the link.
    ASSERT_TRUE(QTest::qWaitFor([&] { return running.logContains(QStringLiteral("Entering main event loop")); },
                                guardMs))
        << running.log().toStdString();

    // The desktop starts a second launcher with the link as its argument.
    QProcessEnvironment sameRuntime;
    // The second launcher finds the running one through the runtime folder, so both must be given
    // the same.
    sameRuntime.insert(QStringLiteral("XDG_RUNTIME_DIR"), running.runtimeFolder());
    LauncherRun second({QStringLiteral("zeduredur://callback?code=s3cret&state=abc")}, sameRuntime);
    ASSERT_TRUE(second.waitForFinished(guardMs));
    EXPECT_EQ(second.exitCode(), 0);
    // The second launcher only hands over the link and ends; an empty log shows it never began a
    // start of its own.
    EXPECT_TRUE(second.log().isEmpty());

    // The handover may be processed after the second launcher has ended, hence the wait.
    EXPECT_TRUE(QTest::qWaitFor([&] { return running.logContains(QStringLiteral("macCallbackGetUrl")); }, guardMs));
    ASSERT_EQ(kill(pid_t(running.pid()), SIGTERM), 0);
    ASSERT_TRUE(running.waitForFinished(guardMs));
    EXPECT_EQ(running.exitCode(), 0);
    // The link is logged as received, but its code must not appear. Read after the exit, so the
    // closing lines are covered as well.
    EXPECT_FALSE(running.log().contains(QStringLiteral("s3cret")));
}

TEST_F(LauncherProcessTest, ALauncherOnItsWayOutTakesNoMoreLoginLinks)
{
    // No gateway answers: the leaving launcher waits for its telemetry for a
    // while after its window has closed.
    LauncherRun leaving;
    ASSERT_TRUE(QTest::qWaitFor([&] { return leaving.logContains(QStringLiteral("Entering main event loop")); },
                                guardMs))
        << leaving.log().toStdString();
    ASSERT_EQ(kill(pid_t(leaving.pid()), SIGTERM), 0);
    // From here on the old process is still alive but closing. This is the interval under test, so
    // the next launcher is started right after this line shows up.
    ASSERT_TRUE(QTest::qWaitFor([&] { return leaving.logContains(QStringLiteral("Exited main event loop")); }, guardMs))
        << leaving.log().toStdString();

    // The user starts the launcher again and logs in: the link must reach the
    // new launcher, not the one that is going.
    QProcessEnvironment sameRuntime;
    sameRuntime.insert(QStringLiteral("XDG_RUNTIME_DIR"), leaving.runtimeFolder());
    LauncherRun next({QStringLiteral("zeduredur://callback?code=c0de&state=abc")}, sameRuntime);
    EXPECT_TRUE(QTest::qWaitFor([&] { return next.logContains(QStringLiteral("macCallbackGetUrl")); }, guardMs))
        << next.log().toStdString();
    // Checked after the new launcher has logged the link, when it is settled who received it.
    EXPECT_FALSE(leaving.logContains(QStringLiteral("macCallbackGetUrl")));
}

// Each argument runs with its own empty configuration folder, so that settings written by the
// launcher would show up there.
TEST_F(LauncherProcessTest, HelpAndVersionAnswerOnTheTerminalAndTouchNothing)
{
    const struct {
        const char* argument;
        const char* answerStart;
        const char* answerPart;
    } cases[] = {
        {"--help", "Usage: vyrlauncher [options]", "  3  --exit-after-refresh: a host or launcher version check failed\n"},
        {"--version", "Vyr Launcher ", "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        QTemporaryDir config;
        ASSERT_TRUE(config.isValid());
        QProcessEnvironment ownConfig;
        ownConfig.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        LauncherRun run({QString::fromLatin1(c.argument)}, ownConfig);
        ASSERT_TRUE(run.waitForFinished());
        EXPECT_FALSE(run.crashed());
        EXPECT_EQ(run.exitCode(), 0);
        const QString output = QString::fromLocal8Bit(run.output());
        EXPECT_TRUE(output.startsWith(QLatin1String(c.answerStart))) << output.toStdString();
        EXPECT_TRUE(output.contains(QLatin1String(c.answerPart))) << output.toStdString();
        // No log file, no folder of the launcher's data, no settings.
        const auto everything = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden;
        EXPECT_TRUE(QDir(run.dataFolder()).isEmpty(everything));
        EXPECT_TRUE(run.log().isEmpty());
        EXPECT_TRUE(QDir(config.path()).isEmpty(everything));
    }
}
