/*
 * Drives RefreshCycle through rounds over a list of servers and checks what it asks of its
 * surroundings. In the first fixture hooks write those requests as strings into m_calls and park
 * timer callbacks in m_timers; a test plays the servers by emitting updateEnded or updateFailed,
 * then compares the strings in order. Tests of launcher updates add a LauncherUpdater that shares
 * the fixture's scheduler and downloads from a local HTTPS server. The second fixture lets real
 * server pipelines install a served client. Settings, paths and the command line belong to the
 * process, so set-up resets them before a cycle is built.
 */
#include "refreshcycle.h"

#include "commandline.h"
#include "config.h"
#include "connectionchecker.h"
#include "diagnostics.h"
#include "eventlogger.h"
#include "httpstestserver.h"
#include "launchersamplebuild.h"
#include "launcherupdater.h"
#include "logcapture.h"
#include "paths.h"
#include "qtprinters.h"
#include "scheduler.h"
#include "servermanager.h"
#include "servedclient.h"
#include "servers.h"
#include "settings.h"
#include "testcertificates.h"
#include "testenvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

namespace {

// Upper bound for a wait. The waits end as soon as their condition holds, so a large value costs
// time only when a test fails.
constexpr int guardMs = 30000;

// Answers Diagnostics in place of a dialog, so that no test stops for a person. The count tells
// whether a disk write error led to a question.
class CountingPrompter : public Diagnostics::Prompter
{
public:
    Diagnostics::DiskWriteAnswer askDiskWrite(const QString&, const QString&) override
    {
        ++diskWriteQuestions;
        return Diagnostics::DiskWriteAnswer::Ignore;
    }
    bool askIgnoreCertificateError(const QString&, const QString&) override { return false; }
    int diskWriteQuestions = 0;
};

// The refresh cycle against servers that do nothing by themselves: each
// test says when a server's update ends and how, and fires the timers it
// asked for.
class RefreshCycleTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        EventLogger::instance()->captureEventsForTests();
        // The server list is shared by the whole process and may be filled already, so it is
        // initialised only while empty.
        if (Servers::instance()->getFullServerList().isEmpty()) {
            bool opened = false;
            Servers::instance()->initializeServers(Servers::builtInList(&opened), Servers::Options());
        }
    }

    void SetUp() override
    {
        TestEnvironment::resetSettings();
        Config::instance()->initialize();
        // A verification dated now keeps the periodic purge, due after fourteen days, out of the
        // tests that do not ask for it.
        Config::instance()->setLastVerification(QDateTime::currentDateTime());
        // Switches stay set for the process: a left-over --exit-after-refresh would end the next
        // test's cycle with an exit instead of a timer.
        CommandLine::instance()->readFromArgumentList({QStringLiteral("vyrlauncher")});
        // With this flag set, the end of the first cycle would run the verifier once more and
        // change the recorded calls.
        Settings::instance()->setShouldVerifyAndPurgeBecauseOfHuxMigration(false);
        Paths::resetForTests();
        // A fatal failure in SetUp keeps the test body from running, so no test works with a path
        // built on an invalid folder.
        ASSERT_TRUE(m_folder.isValid());
        // Only the parent exists at this point; making SharedCache itself is left to the cycle.
        Paths::setSharedCacheFolder(m_folder.path() + QStringLiteral("/SharedCache"));
        Diagnostics::setPrompter(&m_prompter);

        // The main server of the launcher's own list and two others.
        addServer(QStringLiteral("kal"), Servers::instance()->getServer(QStringLiteral("kal")));
        // A null server makes addServer create one that the fixture owns, while "kal" stays the
        // property of Servers.
        addServer(QStringLiteral("alpha"), nullptr);
        addServer(QStringLiteral("beta"), nullptr);
        // The cycle follows the order of this list. m_servers could not give it, as a map sorts by
        // key and would put alpha first.
        m_list = QStringList{QStringLiteral("kal"), QStringLiteral("alpha"), QStringLiteral("beta")};
    }

    void TearDown() override
    {
        // The cycle goes first: its hooks capture the fixture and hold the addresses of the
        // scheduler and the updater.
        m_cycle.reset();
        // Diagnostics holds a pointer to m_prompter, which dies with the fixture.
        Diagnostics::setPrompter(nullptr);
        CommandLine::instance()->readFromArgumentList({QStringLiteral("vyrlauncher")});
        Paths::resetForTests();
    }

    // Makes a server known to the cycle's lookup without putting it into m_list, which a test does
    // itself. A created server gets the key in capitals as its display name, so "alpha" appears as
    // ALPHA in the log but as "refresh alpha" in m_calls.
    void addServer(const QString& key, ServerManager* existing)
    {
        if (!existing) {
            m_owned.push_back(std::make_unique<ServerManager>(
                key, QJsonObject{{QStringLiteral("displayName"), key.toUpper()}}));
            existing = m_owned.back().get();
        }
        m_servers[key] = existing;
    }

    // For keys the test knows to exist: at() throws on another one, whereas the cycle's own lookup
    // hook answers null.
    ServerManager* server(const QString& key) { return m_servers.at(key); }

    // Connects the cycle to the fixture. The lambdas read the members when they are called, not
    // when they are made, so a test may change m_list, m_ready or m_runningVersion while a cycle
    // exists.
    RefreshCycle::Hooks hooks()
    {
        RefreshCycle::Hooks hooks;
        hooks.serverList = [this] { return m_list; };
        hooks.server = [this](const QString& key) -> ServerManager* {
            auto found = m_servers.find(key);
            return found == m_servers.end() ? nullptr : found->second;
        };
        // Recording is all that happens: no update starts, and the cycle waits for this server
        // until endUpdate or failUpdate emits its signal.
        hooks.refreshServer = [this](ServerManager* manager) { m_calls.append("refresh " + manager->getName()); };
        hooks.isReady = [this](ServerManager* manager) { return m_ready.contains(manager->getName()); };
        hooks.isRunningProcesses = [this](ServerManager* manager) { return m_running.contains(manager->getName()); };
        // No time passes in these tests. The interval is noted as text, 120000 for two minutes,
        // and the callback is kept until a test calls it.
        hooks.timer = [this](int milliseconds, std::function<void()> then) {
            m_calls.append(QStringLiteral("timer %1").arg(milliseconds));
            m_timers.append(std::move(then));
        };
        hooks.hostsToCheck = [this] { return m_hosts; };
        hooks.prepareConnectionChecker = [](ConnectionChecker* checker) {
            checker->setPort(HttpsTestServer::unusedPort());
            checker->setTimeout(5000);
        };
        hooks.runVerifier = [this](VerifierGuiBehavior behavior, bool unattended) {
            // The behaviour is written as its number, which gives entries such as "verifier 0" or
            // "verifier 1 unattended".
            m_calls.append(QStringLiteral("verifier %1%2").arg(behavior).arg(unattended ? " unattended" : ""));
            // Runs while the cycle is still inside its call to the verifier, as events do in an
            // open dialog's loop. A test can re-enter the cycle from here.
            if (m_duringVerifier)
                m_duringVerifier();
        };
        hooks.waitForBackgroundTasks = [this] { m_calls.append(QStringLiteral("wait")); };
        hooks.hasBackgroundTask = [this] { return m_backgroundTask; };
        // The request is noted and the process lives on, so a test can look at the cycle after its
        // exit.
        hooks.exitApplication = [this](int code) { m_calls.append(QStringLiteral("exit %1").arg(code)); };
        // Version check and updater work on one scheduler. A finished required download blocks it,
        // and the cycle has to meet that same block.
        hooks.versionCheck.scheduler = &m_scheduler;
        hooks.versionCheck.updater = &updater();
        hooks.versionCheck.runningVersion = [this] { return m_runningVersion; };
        return hooks;
    }

    // Creates the updater on first use and then returns the same one. The cycle's hooks keep its
    // bare address, so a test that wants a new updater resets m_cycle before m_updater.
    LauncherUpdater& updater()
    {
        if (!m_updater) {
            LauncherUpdater::Hooks updaterHooks;
            updaterHooks.scheduler = &m_scheduler;
            updaterHooks.runningVersion = [this] { return m_runningVersion; };
            // Left without effect, so that the "exit" entries in m_calls come from the cycle's
            // hook alone.
            updaterHooks.exitApplication = [](int) {};
            m_updater = std::make_unique<LauncherUpdater>(updaterHooks);
        }
        return *m_updater;
    }

    // Builds the cycle on first use. After m_cycle.reset() the next call gives a fresh one, which
    // a test needs once a cycle is closing, since that one starts no more rounds.
    RefreshCycle& cycle()
    {
        if (!m_cycle) {
            m_scheduler.setServerOrder([] { return QStringList(); });
            m_cycle = std::make_unique<RefreshCycle>(hooks());
        }
        return *m_cycle;
    }

    // Starts a cycle and waits until it has asked its first server.
    void startCycle()
    {
        // The checks before the first server run through the event loop, so "refresh kal" is not
        // there yet when refresh() returns.
        cycle().refresh();
        waitForCall("refresh kal");
    }

    // Searches the whole of m_calls, so an entry left from an earlier cycle satisfies it at once.
    // Call takeCalls() before waiting for the same text again. A failed assertion here leaves only
    // this helper, not the test that called it.
    void waitForCall(const QString& call)
    {
        ASSERT_TRUE(QTest::qWaitFor([&] { return m_calls.contains(call); }, guardMs))
            << call.toStdString() << " not in " << m_calls.join(QStringLiteral(", ")).toStdString();
    }

    // Reading also empties the record, so each comparison covers just what happened since the one
    // before.
    QStringList takeCalls()
    {
        const QStringList calls = m_calls;
        m_calls.clear();
        return calls;
    }

    void fireTimer()
    {
        ASSERT_FALSE(m_timers.isEmpty());
        // The oldest callback is taken out before it runs, because the cycle it starts may append
        // a timer of its own to the list.
        std::function<void()> next = m_timers.takeFirst();
        next();
    }

    // Emits the signal in the server's name. The cycle reacts within the emit, so the next
    // "refresh" entry or the closing timer is in m_calls when this returns, and tests compare
    // without waiting.
    void endUpdate(const char* key, bool changes = false)
    {
        ServerManager* manager = server(QString::fromLatin1(key));
        emit manager->updateEnded(manager, changes);
    }

    // The same for a failed update. The number decides how the cycle reports the error; moving on
    // to the next server does not depend on it.
    void failUpdate(const char* key, int error)
    {
        ServerManager* manager = server(QString::fromLatin1(key));
        emit manager->updateFailed(manager, error, QStringLiteral("message"));
    }

    // Runs one whole cycle through its three servers.
    void runCycle()
    {
        // Needs kal, alpha and beta in m_list. The last endUpdate also runs the cycle's closing
        // work, so maintenance and the next timer are recorded on return.
        startCycle();
        endUpdate("kal");
        endUpdate("alpha");
        endUpdate("beta");
    }

    QTemporaryDir m_folder;
    CountingPrompter m_prompter;
    // Declared before the updater and the cycle, which keep its address, so that it is destroyed
    // after them.
    Scheduler m_scheduler;
    std::unique_ptr<LauncherUpdater> m_updater;
    std::unique_ptr<RefreshCycle> m_cycle;
    // Owner of the servers addServer created. m_servers holds bare pointers to them and to kal.
    std::vector<std::unique_ptr<ServerManager>> m_owned;
    std::map<QString, ServerManager*> m_servers;
    QStringList m_list;
    QStringList m_hosts;
    // Names of the servers that count as ready. Left empty, it makes a cycle ask for the
    // two-minute interval.
    QSet<QString> m_ready;
    QSet<QString> m_running;
    bool m_backgroundTask = false;
    // With the development build a cycle reaches its servers without a version document. Tests
    // about launcher updates set a numbered build such as 2377803.
    QString m_runningVersion = QString::fromLatin1(LauncherVersion::developmentBuild);
    QStringList m_calls;
    // Callbacks in the order they were asked for; one that a newer cycle has overtaken stays here
    // until a test takes it out.
    QList<std::function<void()>> m_timers;
    std::function<void()> m_duringVerifier;
};

} // namespace

TEST_F(RefreshCycleTest, ServersAreRefreshedOneAfterAnotherAndTheNextCycleFollowsTheirState)
{
    LogCapture log;
    startCycle();
    EXPECT_EQ(takeCalls(), QStringList({"refresh kal"}));
    endUpdate("kal", true);
    EXPECT_EQ(takeCalls(), QStringList({"refresh alpha"}));
    // A failure passes the turn on just as a normal end does.
    failUpdate("alpha", 4);
    EXPECT_EQ(takeCalls(), QStringList({"refresh beta"}));
    // A server's signal after its turn has passed moves nothing.
    endUpdate("kal");
    EXPECT_TRUE(m_calls.isEmpty());
    endUpdate("beta");
    // No name is in m_ready, so the short interval of 120000 ms applies.
    EXPECT_EQ(takeCalls(), QStringList({"timer 120000"}));
    EXPECT_FALSE(cycle().isRefreshing());
    EXPECT_EQ(log.count(QStringLiteral("Scheduling refresh after 2 minutes")), 1);
    // True although alpha failed and no server counts as ready, so the flag does not prove that a
    // client is complete.
    EXPECT_TRUE(Config::instance()->getHasFinishedFirstClientDownload());

    // All ready: five minutes.
    m_ready = {QStringLiteral("kal"), QStringLiteral("alpha"), QStringLiteral("beta")};
    // Calls the parked callback in place of two minutes' waiting; it starts the second cycle.
    fireTimer();
    waitForCall("refresh kal");
    endUpdate("kal");
    endUpdate("alpha");
    endUpdate("beta");
    EXPECT_EQ(takeCalls(), QStringList({"refresh kal", "refresh alpha", "refresh beta", "timer 300000"}));
    EXPECT_EQ(log.count(QStringLiteral("Scheduling refresh after 5 minutes")), 1);
}

TEST_F(RefreshCycleTest, ACycleIsNeverStartedTwiceNorAfterTheWindowClosed)
{
    LogCapture log;
    startCycle();
    // A second refresh() leaves one log line and nothing else. The changed list right after it
    // adds no line, which is why the count stays at one.
    cycle().refresh();
    cycle().onServerListChanged();
    EXPECT_EQ(log.count(QStringLiteral("Refresh already in progress")), 1);
    EXPECT_EQ(log.count(QStringLiteral("Starting refresh cycle")), 1);
    endUpdate("kal");
    endUpdate("alpha");
    endUpdate("beta");
    takeCalls();

    // Between cycles a changed server list starts one at once.
    cycle().onServerListChanged();
    waitForCall("refresh kal");
    endUpdate("kal");
    endUpdate("alpha");
    endUpdate("beta");

    // The next cycle's timer finds the window closed.
    cycle().close();
    // The newest callback belongs to the cycle just ended. The older one was overtaken by that
    // cycle and would start nothing even with the window open.
    m_timers.takeLast()();
    cycle().refresh();
    // One line comes from the timer's callback, the other from the direct refresh().
    EXPECT_EQ(log.count(QStringLiteral("Refresh skipped as main window is closing down")), 2);
    EXPECT_EQ(log.count(QStringLiteral("Starting refresh cycle")), 2);
}

TEST_F(RefreshCycleTest, ACycleStartedOtherwiseReplacesThePendingNextCycle)
{
    // A cycle started by the page (a login, a reload) or the menu between two
    // timed ones takes the timed one's place: else every such start would add
    // a timer chain of its own and the cycles would come ever more often.
    m_ready = {QStringLiteral("kal"), QStringLiteral("alpha"), QStringLiteral("beta")};
    runCycle();
    takeCalls();
    runCycle();
    // Two cycles have ended and neither callback has run. The first was overtaken when the second
    // cycle started; only the second may still start one.
    ASSERT_EQ(m_timers.size(), 2);
    takeCalls();
    LogCapture log;
    fireTimer();
    EXPECT_EQ(log.count(QStringLiteral("Starting refresh cycle")), 0) << "the overtaken timer starts nothing";
    EXPECT_TRUE(m_calls.isEmpty());
    fireTimer();
    waitForCall("refresh kal");
    EXPECT_EQ(log.count(QStringLiteral("Starting refresh cycle")), 1);
    endUpdate("kal");
    endUpdate("alpha");
    endUpdate("beta");
    // Two were parked, both were fired, and the cycle that ran asked for one: 2 - 2 + 1 = 1.
    EXPECT_EQ(m_timers.size(), 1);

    // So does the retry after an unusable cache folder.
    QFile blocker(m_folder.path() + QStringLiteral("/blocked"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // The path names a file, so the cycle cannot use it as a folder and asks for another try
    // later.
    Paths::setSharedCacheFolder(blocker.fileName());
    cycle().refresh();
    // The timer left over from the last cycle and the new retry make two.
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_timers.size() == 2; }, guardMs));
    fireTimer();
    // One start by the second timer and one by the direct refresh(). The timer fired just now was
    // overtaken by that refresh and adds none.
    EXPECT_EQ(log.count(QStringLiteral("Starting refresh cycle")), 2);
}

TEST_F(RefreshCycleTest, EveryErrorKindIsHandledAndTheLoopGoesOn)
{
    // What one error number must lead to: the kinds of error report, the questions asked about
    // disk writes, and whether alpha's stored build is forgotten.
    struct ErrorCase {
        int error;
        QStringList reports;
        int diskWriteQuestions;
        bool resetsServer;
    };
    const ErrorCase cases[] = {
        {0, {"RuntimeError"}, 0, false},
        {1, {"UnknownError"}, 0, false},
        {2, {}, 0, false}, // offline: a download error is no news
        {3, {"DiskWriteError"}, 1, false},
        {4, {}, 0, false},
        {5, {"SourceDoesNotExist"}, 0, true},
        {6, {}, 0, false},
        {7, {}, 0, false},
        {8, {}, 0, false},
        {9, {}, 0, false},
        {-3, {}, 0, false},
    };
    // Error 2 expects no report only while the settings say offline, so that state is a condition
    // of the table.
    ASSERT_FALSE(Settings::instance()->isOnline());
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.error);
        // Stored anew for every case, so that a reset shows. Error 5 alone clears it, which makes
        // alpha start without a known build next time.
        Config::instance()->setLastDownloadedBuild(QStringLiteral("alpha"), QStringLiteral("1234"));
        m_prompter.diskWriteQuestions = 0;
        LogCapture log;
        startCycle();
        endUpdate("kal");
        failUpdate("alpha", c.error);
        // Beta's turn comes after every error in the table, also after -3, which belongs to no
        // listed kind.
        EXPECT_EQ(takeCalls(), QStringList({"refresh kal", "refresh alpha", "refresh beta"}));
        endUpdate("beta");
        takeCalls();
        EXPECT_EQ(log.errorReportKinds(), c.reports);
        EXPECT_EQ(m_prompter.diskWriteQuestions, c.diskWriteQuestions);
        EXPECT_EQ(Config::instance()->getLastDownloadedBuild(QStringLiteral("alpha")).isEmpty(), c.resetsServer);
        // True for 6, 7 and 9. Error 8 is known and stays silent, and -3 is added by the second
        // condition below, so four cases expect the log line.
        const bool unhandled = c.error > 5 && c.error != 8;
        EXPECT_EQ(log.count(QStringLiteral("Unhandled error for ALPHA with error:")), unhandled || c.error < 0 ? 1 : 0);
    }
}

TEST_F(RefreshCycleTest, UnreachableHostsAreReportedAndTheCycleGoesOn)
{
    m_hosts = QStringList{QStringLiteral("127.0.0.1")};
    LogCapture log;
    startCycle();
    // startCycle() has already waited for "refresh kal", so the failed host was reported and still
    // did not stop the servers.
    EXPECT_EQ(log.count(QStringLiteral("Could not connect to 127.0.0.1 :")), 1);
}

TEST_F(RefreshCycleTest, AnUnusableSharedCacheFolderPostponesTheServersByTwoMinutes)
{
    // Calling cycle() builds it before the refresh, so the spy hears the first message.
    QSignalSpy errors(&cycle(), &RefreshCycle::errorMessage);
    // A file where the cache's parent folder should be: it cannot be made.
    QFile blocker(m_folder.path() + QStringLiteral("/blocked"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    Paths::setSharedCacheFolder(blocker.fileName() + QStringLiteral("/SharedCache"));
    cycle().refresh();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_timers.isEmpty(); }, guardMs));
    // The timer is the only entry: the folder is checked before the servers, and none was asked.
    EXPECT_EQ(takeCalls(), QStringList({"timer 120000"}));
    ASSERT_EQ(errors.count(), 1);
    // Argument 3 is the notification's number and argument 1, read further down, the text for the
    // page.
    EXPECT_EQ(errors.at(0).at(3).toInt(), RefreshCycle::missingCacheFolderNotification);
    EXPECT_FALSE(cycle().isRefreshing());

    // A file in the cache folder's place: it exists but cannot be written
    // to, and the page is told why.
    Paths::setSharedCacheFolder(blocker.fileName());
    // The retry goes through the whole start again, so the folder set meanwhile is the one it
    // checks.
    fireTimer();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_timers.isEmpty(); }, guardMs));
    EXPECT_EQ(takeCalls(), QStringList({"timer 120000"}));
    ASSERT_EQ(errors.count(), 2);
    EXPECT_TRUE(errors.at(1).at(1).toString().contains(QStringLiteral("it is a file, not a folder")))
        << errors.at(1).at(1).toString().toStdString();
    EXPECT_EQ(errors.at(1).at(3).toInt(), RefreshCycle::missingCacheFolderNotification);

    // A missing folder that can be made is made.
    Paths::setSharedCacheFolder(m_folder.path() + QStringLiteral("/new/SharedCache"));
    fireTimer();
    waitForCall("refresh kal");
    EXPECT_TRUE(QDir(m_folder.path() + QStringLiteral("/new/SharedCache")).exists());
}

// A run that keeps to its stored folder found unusable at start-up (a drive
// away, its place still there) does not make the folder now: the cache would
// land on whatever holds that place. The page is told why.
TEST_F(RefreshCycleTest, AStoredFolderFoundUnusableAtStartIsNotMadeLater)
{
    QSignalSpy errors(&cycle(), &RefreshCycle::errorMessage);
    const QString stored = m_folder.path() + QStringLiteral("/drive/SharedCache");
    Config::instance()->setSharedCacheFolder(stored);
    // Drops the folder SetUp had chosen, so that the path comes from the stored setting. Without
    // this the assertion below would see the temporary SharedCache.
    Paths::resetForTests();
    Paths::keepToStoredSharedCacheFolder();
    ASSERT_EQ(Paths::getSharedCacheFolder(), stored);

    cycle().refresh();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_timers.isEmpty(); }, guardMs));
    EXPECT_EQ(takeCalls(), QStringList({"timer 120000"}));
    // In the test above a missing folder is made. Here the run keeps to its stored one, so a
    // missing folder counts as unusable and is left alone.
    EXPECT_FALSE(QFileInfo::exists(stored));
    ASSERT_EQ(errors.count(), 1);
    EXPECT_TRUE(errors.at(0).at(1).toString().contains(QStringLiteral("it does not exist")))
        << errors.at(0).at(1).toString().toStdString();
}

TEST_F(RefreshCycleTest, ARequiredLauncherUpdateHoldsTheServersUntilItIsDownloaded)
{
    HttpsTestServer content;
    TestCertificates::trustTestCa();
    TestCertificates::setProductSetting(QStringLiteral("BinariesBase"), content.baseUrl().toString());
    // The document names 2400000 as the newest build and as the minimum. The running 2377803 lies
    // below the minimum, so the update is required.
    content.serve(QStringLiteral("/vyrlauncher_mac_release.json"),
                  HttpsTestServer::ok(LauncherSampleBuild::versionDocument(QStringLiteral("2400000"),
                                                                           QStringLiteral("2400000"))));
    m_runningVersion = QStringLiteral("2377803");
    QSignalSpy result(&cycle(), &RefreshCycle::launcherVersionCheckFinished);
    LogCapture log;
    cycle().refresh();
    ASSERT_TRUE(result.wait(guardMs));
    // The first value says that an update was found, the second that it is required.
    EXPECT_EQ(result.at(0), QList<QVariant>({true, true}));
    EXPECT_TRUE(cycle().isHeldForLauncherUpdate());
    EXPECT_EQ(log.count(QStringLiteral("Holding off server refresh until after downloading update")), 1);

    // Held: every trigger finds the cycle running, the servers wait.
    cycle().refresh();
    EXPECT_EQ(log.count(QStringLiteral("Refresh already in progress")), 1);
    // An optional build's end does not lift the hold, not even with the same build number. The
    // updater's signals are not connected in this test, so just these direct calls can release the
    // cycle.
    cycle().onLauncherUpdateDownloadFinished(LauncherVersion(QStringLiteral("2400000"), OPTIONAL_BY_ZYK), false);
    // Gives queued events time to run, so that a refresh started by mistake would show in m_calls.
    QTest::qWait(50);
    EXPECT_TRUE(m_calls.isEmpty());

    // The required build releases the cycle. The scheduler is not blocked, as no download ended
    // here, so the servers get their turn, starting with kal.
    cycle().onLauncherUpdateDownloadFinished(LauncherVersion(QStringLiteral("2400000"), REQUIRED_BY_ZYK), false);
    EXPECT_EQ(takeCalls(), QStringList({"refresh kal"}));
    // A second announcement while the servers run does not start another loop.
    cycle().onLauncherUpdateDownloadFinished(LauncherVersion(QStringLiteral("2400000"), REQUIRED_BY_ZYK), false);
    EXPECT_TRUE(m_calls.isEmpty());
}

// A required launcher build on the binaries host: the release channel names
// it as the minimum, so the running build must update.
class RequiredLauncherBuild
{
public:
    // The address is a setting of the process, so the host has to be built before a cycle or an
    // updater asks for anything.
    RequiredLauncherBuild()
    {
        TestCertificates::trustTestCa();
        TestCertificates::setProductSetting(QStringLiteral("BinariesBase"), content.baseUrl().toString());
        content.serveFolder(QStringLiteral("/"), served.path());
    }

    // Writes a launcher build into the served folder, announces it on the given channels and
    // returns its files, so a test can count their requests or change their answers. With no
    // channel the build can be downloaded but no version check finds it. An updaterEntry other
    // than the updater's name gives a build without an updater.
    QList<SampleFile> publish(const QString& build, const QStringList& channels, int filesDelayMs = 0,
                              const QString& updaterEntry = LauncherSampleBuild::updaterName())
    {
        const QList<SampleFile> files = LauncherSampleBuild::files(build, recordPath(), updaterEntry);
        // The build is passed a second time as the minimum version, which makes it required for an
        // older launcher.
        const QString error = LauncherSampleBuild::write(served.path(), build, files, channels, build);
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        for (const SampleFile& file : files) {
            // Registered one by one on top of the folder, because only an answer of its own can
            // carry a delay.
            HttpsTestServer::Answer answer = HttpsTestServer::ok(file.content);
            answer.delayMs = filesDelayMs;
            content.serve("/" + file.cachedName, answer);
        }
        return files;
    }

    // The sample updater writes its arguments to this file. It lies outside the served folder.
    QString recordPath() const { return records.filePath(QStringLiteral("record")); }

    HttpsTestServer content;
    QTemporaryDir served;
    QTemporaryDir records;
};

TEST_F(RefreshCycleTest, AfterARequiredLauncherUpdateIsDownloadedTheHeldCycleEnds)
{
    RequiredLauncherBuild host;
    host.publish(QStringLiteral("2400000"), {QStringLiteral("release")});
    m_runningVersion = QStringLiteral("2377803");
    // Here the download's real end reaches the cycle, in contrast to the test above, which calls
    // the slot itself.
    QObject::connect(&updater(), &LauncherUpdater::downloadFinished, &cycle(),
                     &RefreshCycle::onLauncherUpdateDownloadFinished);
    QSignalSpy status(&cycle(), &RefreshCycle::statusMessage);
    QSignalSpy kalProgress(server(QStringLiteral("kal")), &ServerManager::updateProgress);
    LogCapture log;

    cycle().refresh();
    // Waiting for the hold first proves that the cycle went through it; the second wait alone
    // would also accept a cycle that was never held.
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.count("Holding off server refresh") == 1; }, guardMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !cycle().isRefreshing(); }, guardMs)) << m_calls.join(", ").toStdString();
    EXPECT_FALSE(cycle().isHeldForLauncherUpdate());
    EXPECT_EQ(updater().getPendingVersion().getVersion(), QStringLiteral("2400000"));
    // No server refresh could run behind the blocked scheduler; each says why.
    EXPECT_FALSE(m_calls.contains(QStringLiteral("refresh kal"))) << m_calls.join(", ").toStdString();
    // Although kal is not refreshed, its own progress signal tells the page why it stands still.
    ASSERT_FALSE(kalProgress.isEmpty());
    EXPECT_EQ(kalProgress.last().at(2).toString(), ServerManager::launcherUpdateRequiredMessage());
    ASSERT_FALSE(status.isEmpty());
    EXPECT_EQ(status.last().at(0).toString(), ServerManager::launcherUpdateRequiredMessage());

    // The next trigger runs a cycle of its own, which ends the same way.
    m_calls.clear();
    cycle().refresh();
    // The cycle counts as running as soon as refresh() returns, so the wait below cannot succeed
    // before it has begun.
    EXPECT_TRUE(cycle().isRefreshing());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !cycle().isRefreshing(); }, guardMs)) << m_calls.join(", ").toStdString();
    // No such line for the second trigger: the held cycle had ended completely.
    EXPECT_EQ(log.count("Refresh already in progress"), 0);
    EXPECT_FALSE(m_calls.contains(QStringLiteral("refresh kal")));
}

// A run that nobody watches ends also when a required launcher build holds
// its servers back: the downloaded build is handed to the updater, which
// installs it once the launcher has gone, and the run ends with the code of
// that hand-over. A build that cannot be handed over, or whose download
// failed, leaves every server without its update: the update failed.
TEST_F(RefreshCycleTest, AnUnattendedRunHeldByARequiredLauncherBuildEndsByItself)
{
    // One way for the held run to end: whether the build contains its updater, whether its files
    // can be fetched, and the exit code that follows.
    struct HeldCase {
        const char* name;
        QString updaterEntry; // not the updater's name: the hand-over finds no updater
        bool filesServed;
        int exitCode;
    };
    const HeldCase cases[] = {
        {"handed over to the updater", LauncherSampleBuild::updaterName(), true, CommandLine::exitHandedToUpdater},
        {"the build holds no updater", QStringLiteral("app:/Vyr Launcher.app/Contents/MacOS/nothing"), true,
         CommandLine::exitUpdateFailed},
        {"the download failed", LauncherSampleBuild::updaterName(), false, CommandLine::exitUpdateFailed},
    };
    CommandLine::instance()->readFromArgumentList({QStringLiteral("vyrlauncher"), QStringLiteral("--exit-after-refresh")});
    m_runningVersion = QStringLiteral("2377803");
    for (const HeldCase& c : cases) {
        SCOPED_TRACE(c.name);
        RequiredLauncherBuild host;
        const QList<SampleFile> files =
            host.publish(QStringLiteral("2400000"), {QStringLiteral("release")}, 0, c.updaterEntry);
        if (!c.filesServed) {
            // Only the build's files answer 404. The version document is still served, so the
            // check finds the required build and the failure falls into the download.
            for (const SampleFile& file : files)
                host.content.serve("/" + file.cachedName, HttpsTestServer::status(404));
        }
        // The cycle holds the updater's address and has to go before it.
        m_cycle.reset();
        m_updater.reset();
        m_calls.clear();
        m_timers.clear();
        // Nothing fetched in one case may be found by the next, or the failing download might
        // succeed from the cache.
        QDir(Paths::getSharedCacheFolder()).removeRecursively();
        LauncherUpdater& launcherUpdater = updater();
        // The connections went with the old objects, so each case makes them again. Both ends are
        // needed: the last case finishes through downloadFailed.
        QObject::connect(&launcherUpdater, &LauncherUpdater::downloadFinished, &cycle(),
                         &RefreshCycle::onLauncherUpdateDownloadFinished);
        QObject::connect(&launcherUpdater, &LauncherUpdater::downloadFailed, &cycle(),
                         &RefreshCycle::onLauncherUpdateDownloadFailed);

        cycle().refresh();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !m_calls.filter(QStringLiteral("exit ")).isEmpty(); }, guardMs))
            << "the run waits: " << m_calls.join(QStringLiteral(", ")).toStdString();
        // The whole list is compared, so a second exit would fail here as well.
        EXPECT_EQ(m_calls.filter(QStringLiteral("exit ")), QStringList{QStringLiteral("exit %1").arg(c.exitCode)});
        EXPECT_FALSE(m_calls.contains(QStringLiteral("refresh kal")));
        EXPECT_TRUE(cycle().isClosing());
        // A run that exits plans no further cycle.
        EXPECT_TRUE(m_timers.isEmpty());
        EXPECT_EQ(launcherUpdater.hasHandedOver(), c.exitCode == CommandLine::exitHandedToUpdater);
        if (launcherUpdater.hasHandedOver()) {
            LauncherSampleBuild::UpdaterRecord record;
            // The updater is a process of its own and may write its record after the cycle has
            // exited. The lambda keeps the last record read, for the check below.
            ASSERT_TRUE(QTest::qWaitFor([&] { return (record = LauncherSampleBuild::readRecord(host.recordPath())).ok; },
                                        guardMs));
            // The launcher of an unattended run is not started again.
            EXPECT_TRUE(record.arguments.contains(QStringLiteral("noRestart")));
        }
    }
}

TEST_F(RefreshCycleTest, ARequiredDownloadDisplacedByAnOptionalOneStillReleasesTheHeldCycle)
{
    RequiredLauncherBuild host;
    // On no channel, so the cycle's check sees 2400000 alone and 2500000 comes in only through the
    // direct download below.
    host.publish(QStringLiteral("2500000"), {});
    // The delay of 1.5 seconds per file keeps the required download running while the optional one
    // is asked for.
    const QList<SampleFile> required = host.publish(QStringLiteral("2400000"), {QStringLiteral("release")}, 1500);
    m_runningVersion = QStringLiteral("2377803");
    QObject::connect(&updater(), &LauncherUpdater::downloadFinished, &cycle(),
                     &RefreshCycle::onLauncherUpdateDownloadFinished);

    cycle().refresh();
    // A request for the first file shows that the download is under way and not just queued.
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.content.requestCount("/" + required.first().cachedName) > 0; },
                                guardMs));
    ASSERT_TRUE(cycle().isHeldForLauncherUpdate());
    // The page offers a newer optional build meanwhile.
    updater().download(LauncherVersion(QStringLiteral("2500000"), OPTIONAL_BY_ZYK));

    ASSERT_TRUE(QTest::qWaitFor([&] { return !cycle().isRefreshing(); }, guardMs)) << m_calls.join(", ").toStdString();
    EXPECT_FALSE(cycle().isHeldForLauncherUpdate());
    EXPECT_FALSE(updater().isDownloading());
    // The pending build is the required one although 2500000 was asked for later; otherwise the
    // cycle would have stayed held.
    EXPECT_EQ(updater().getPendingVersion().getSerialized(), QStringLiteral("2400000:5"));
    EXPECT_FALSE(m_calls.contains(QStringLiteral("refresh kal")));
}

// A check outside the cycle (a channel change) found the build required and
// its download runs; the cycle's own check then finds the same build under
// the old channel's terms, optional or already on its way. The cycle is held
// all the same: the download's end blocks the scheduler, and a server
// refresh started before it would wait for its first task until the restart.
TEST_F(RefreshCycleTest, ARequiredBuildStillDownloadingHoldsTheCycleWhateverItsCheckFinds)
{
    RequiredLauncherBuild host;
    const QString build = QStringLiteral("2400000");
    host.publish(build, {QStringLiteral("release")});
    // The release channel names the build, not as its minimum.
    host.content.serve("/" + LauncherSampleBuild::versionDocumentName(QStringLiteral("release")),
                       HttpsTestServer::ok(LauncherSampleBuild::versionDocument(build)));
    // The build's index comes slowly: the cycle's check, a priority task
    // like the download's, is queued meanwhile and runs between its tasks.
    const QString indexPath = "/" + LauncherSampleBuild::indexFileName(build);
    QFile index(host.served.path() + indexPath);
    ASSERT_TRUE(index.open(QIODevice::ReadOnly));
    // The content stays the same and just the delay is new, so the download succeeds, a second
    // later.
    HttpsTestServer::Answer slowIndex = HttpsTestServer::ok(index.readAll());
    slowIndex.delayMs = 1000;
    host.content.serve(indexPath, slowIndex);
    m_runningVersion = QStringLiteral("2377803");
    QObject::connect(&updater(), &LauncherUpdater::downloadFinished, &cycle(),
                     &RefreshCycle::onLauncherUpdateDownloadFinished);
    QSignalSpy result(&cycle(), &RefreshCycle::launcherVersionCheckFinished);
    QSignalSpy status(&cycle(), &RefreshCycle::statusMessage);

    // Started past the cycle and marked as required, which its own check will not find out from
    // the document.
    updater().download(LauncherVersion(build, REQUIRED_BY_ZYK));
    // The refresh comes only once the index request is open, so the check falls into the middle of
    // the download.
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.content.requestCount(indexPath) > 0; }, guardMs));
    cycle().refresh();
    ASSERT_TRUE(result.wait(guardMs));
    EXPECT_FALSE(result.at(0).at(1).toBool()) << "the cycle's own check found no required update";
    // The hold follows the updater's running download here, not the result of the check, which did
    // not call the update required.
    EXPECT_TRUE(cycle().isHeldForLauncherUpdate());
    EXPECT_FALSE(m_calls.contains(QStringLiteral("refresh kal")));

    ASSERT_TRUE(QTest::qWaitFor([&] { return !cycle().isRefreshing(); }, guardMs)) << m_calls.join(", ").toStdString();
    // The download's end has blocked the scheduler, so the released cycle passes its servers by
    // with the message below.
    EXPECT_TRUE(m_scheduler.isBlocked());
    EXPECT_FALSE(m_calls.contains(QStringLiteral("refresh kal"))) << m_calls.join(", ").toStdString();
    ASSERT_FALSE(status.isEmpty());
    EXPECT_EQ(status.last().at(0).toString(), ServerManager::launcherUpdateRequiredMessage());
}

TEST_F(RefreshCycleTest, ACheckAfterAChannelChangeStartsServersOnlyWhenNoCycleRuns)
{
    startCycle();
    takeCalls();
    // While the servers run, its result only records the update state.
    cycle().onLauncherEnvironmentChanged();
    QTest::qWait(50);
    EXPECT_TRUE(m_calls.isEmpty());
    // The check ended without moving the loop: kal still has its turn and has not been asked a
    // second time.
    EXPECT_EQ(cycle().refreshingServer(), QStringLiteral("kal"));
    endUpdate("kal");
    endUpdate("alpha");
    endUpdate("beta");
    takeCalls();

    // Between cycles it is handled like a cycle's own result.
    cycle().onLauncherEnvironmentChanged();
    // With no cycle running, the check's result leads on to the servers, as after refresh().
    waitForCall("refresh kal");
    EXPECT_TRUE(cycle().isRefreshing());
}

TEST_F(RefreshCycleTest, TheLoopFollowsChangesOfTheServerList)
{
    startCycle();
    takeCalls();
    endUpdate("kal");
    EXPECT_EQ(takeCalls(), QStringList({"refresh alpha"}));
    // A server enabled behind the current one is picked up.
    addServer(QStringLiteral("gamma"), nullptr);
    // The list is read again at each step, so a server added during alpha's turn still gets one in
    // this cycle.
    m_list.append(QStringLiteral("gamma"));
    endUpdate("alpha");
    endUpdate("beta");
    EXPECT_EQ(takeCalls(), QStringList({"refresh beta", "refresh gamma"}));
    // The current server removed: the loop starts again at the first one.
    m_list = QStringList{QStringLiteral("kal"), QStringLiteral("alpha")};
    // Gamma ends its update but is no longer in the list, so it has no successor and the loop
    // begins again with kal, though kal had its turn before.
    endUpdate("gamma");
    EXPECT_EQ(takeCalls(), QStringList({"refresh kal"}));
    endUpdate("kal");
    endUpdate("alpha");
    // After alpha the shortened list is at its end, and the cycle closes without beta.
    EXPECT_EQ(takeCalls(), QStringList({"refresh alpha", "timer 120000"}));
}

TEST_F(RefreshCycleTest, MaintenanceAfterACycleRunsInItsOrder)
{
    CommandLine::instance()->readFromArgumentList({QStringLiteral("vyrlauncher"), QStringLiteral("--verify-after-refresh")});
    Settings::instance()->setShouldVerifyAndPurgeBecauseOfHuxMigration(true);
    runCycle();
    // "verifier 1" belongs to the switch and "verifier 2" to the migration. A wait for background
    // tasks comes before each, and the timer last, so no new cycle falls due while a dialog is
    // open.
    EXPECT_EQ(takeCalls(), QStringList({"refresh kal", "refresh alpha", "refresh beta", "wait", "verifier 1", "wait",
                                        "verifier 2", "timer 120000"}));
    // Cleared by the run itself, which is why the second cycle below shows "verifier 1" alone.
    EXPECT_FALSE(Settings::instance()->shouldVerifyAndPurgeBecauseOfHuxMigration());

    // The verify dialog opens after every cycle of such a run; the migration's
    // only once.
    fireTimer();
    waitForCall("refresh kal");
    endUpdate("kal");
    endUpdate("alpha");
    endUpdate("beta");
    EXPECT_EQ(takeCalls(),
              QStringList({"refresh kal", "refresh alpha", "refresh beta", "wait", "verifier 1", "timer 120000"}));
}

TEST_F(RefreshCycleTest, ExitAfterRefreshEndsTheRunWithoutFurtherDialogsOrCycles)
{
    CommandLine::instance()->readFromArgumentList(
        {QStringLiteral("vyrlauncher"), QStringLiteral("--exit-after-refresh"), QStringLiteral("--verify-after-refresh")});
    // The periodic purge would be due.
    Config::instance()->setLastVerification(QDateTime::currentDateTime().addDays(-30));
    // Every server is ready, so the run ends with code 0.
    m_ready = QSet<QString>{QStringLiteral("kal"), QStringLiteral("alpha"), QStringLiteral("beta")};
    runCycle();
    // No "verifier 0" although the last verification is thirty days old: the periodic purge is
    // left out of a run that exits. The verifier asked for by the switch runs unattended, and the
    // second wait lets its work finish before the exit.
    EXPECT_EQ(takeCalls(), QStringList({"refresh kal", "refresh alpha", "refresh beta", "wait",
                                        "verifier 1 unattended", "wait", "exit 0"}));
    EXPECT_TRUE(cycle().isClosing());
    EXPECT_TRUE(m_timers.isEmpty());
}

// A script or a packaging check learns from the exit code alone whether the
// run left every server ready; a failed update never asks anyone.
TEST_F(RefreshCycleTest, ExitAfterRefreshEndsWithACodeThatTellsHowTheCycleWent)
{
    // The state before one run, alpha's result and the exit code expected for them.
    struct ExitCase {
        const char* name;
        bool hostUnreachable;
        bool versionDocumentMissing;
        bool unusableCache;
        int alphaError; // -1: alpha's update ends well
        int exitCode;
    };
    // Error 2 alone means a failed update. With an unreachable host or without a version document
    // the same error becomes a failed check. Servers that are all ready outweigh an unreachable
    // host.
    const ExitCase cases[] = {
        {"every server ready", false, false, false, -1, CommandLine::exitReady},
        {"a disk write failed", false, false, false, 3, CommandLine::exitUpdateFailed},
        {"a download failed", false, false, false, 2, CommandLine::exitUpdateFailed},
        {"offline", true, false, false, 2, CommandLine::exitCheckFailed},
        {"a host unreachable, every server ready", true, false, false, -1, CommandLine::exitReady},
        {"no launcher version document", false, true, false, 2, CommandLine::exitCheckFailed},
        {"the cache folder cannot be written", false, false, true, -1, CommandLine::exitUpdateFailed},
    };
    // The launcher site answers 404 to the version document.
    HttpsTestServer site;
    TestCertificates::trustTestCa();
    TestCertificates::setProductSetting(QStringLiteral("BinariesBase"), site.baseUrl().toString());
    CommandLine::instance()->readFromArgumentList({QStringLiteral("vyrlauncher"), QStringLiteral("--exit-after-refresh")});
    QFile blocker(m_folder.path() + QStringLiteral("/blocked"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString cacheFolder = Paths::getSharedCacheFolder();
    for (const ExitCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The cycle of the previous case is closing and would skip every refresh, so each case
        // gets a new one.
        m_cycle.reset();
        m_calls.clear();
        m_timers.clear();
        m_prompter.diskWriteQuestions = 0;
        m_hosts = c.hostUnreachable ? QStringList{QStringLiteral("127.0.0.1")} : QStringList();
        // A numbered build makes the cycle ask the site for the version document, which it does
        // not have; the development build goes on without it.
        m_runningVersion = c.versionDocumentMissing ? QStringLiteral("2377803")
                                                    : QString::fromLatin1(LauncherVersion::developmentBuild);
        Paths::setSharedCacheFolder(c.unusableCache ? blocker.fileName() : cacheFolder);
        m_ready = QSet<QString>{QStringLiteral("kal"), QStringLiteral("beta")};
        // Alpha counts as ready unless its update fails, so the exit code and the servers' state
        // fit together.
        if (c.alphaError < 0)
            m_ready.insert(QStringLiteral("alpha"));

        cycle().refresh();
        // With an unusable cache no server is asked, so waiting for kal would run into the time
        // limit.
        if (!c.unusableCache) {
            waitForCall("refresh kal");
            endUpdate("kal");
            if (c.alphaError < 0)
                endUpdate("alpha");
            else
                failUpdate("alpha", c.alphaError);
            endUpdate("beta");
        }
        const QString exit = QStringLiteral("exit %1").arg(c.exitCode);
        ASSERT_TRUE(QTest::qWaitFor([&] { return m_calls.filter(QStringLiteral("exit ")).size() == 1; }, guardMs))
            << m_calls.join(QStringLiteral(", ")).toStdString();
        EXPECT_EQ(m_calls.filter(QStringLiteral("exit ")), QStringList{exit});
        // Error 3 asks one question in an ordinary run. Here the count stays at zero, as nobody is
        // there to answer.
        EXPECT_EQ(m_prompter.diskWriteQuestions, 0);
        EXPECT_TRUE(m_timers.isEmpty());
        EXPECT_TRUE(cycle().isClosing());
    }
}

TEST_F(RefreshCycleTest, ThePeriodicPurgeRunsEveryFourteenDaysWhenNothingElseRuns)
{
    // One state before a cycle's end, and whether the purge runs in it.
    struct PurgeCase {
        const char* name;
        QDateTime lastVerification;
        bool clientRunning;
        bool backgroundTask;
        bool purges;
    };
    const QDateTime now = QDateTime::currentDateTime();
    const PurgeCase cases[] = {
        // A first start counts the interval from itself.
        {"never verified", QDateTime(), false, false, false},
        {"fifteen days ago", now.addDays(-15), false, false, true},
        {"thirteen days ago", now.addDays(-13), false, false, false},
        {"a game client runs", now.addDays(-15), true, false, false},
        {"a background task runs", now.addDays(-15), false, true, false},
    };
    for (const PurgeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // An invalid time stands for a first start: the settings are emptied and read again, so no
        // earlier verification is known.
        if (c.lastVerification.isValid())
            Config::instance()->setLastVerification(c.lastVerification);
        else
            TestEnvironment::resetSettings(), Config::instance()->initialize();
        m_running = c.clientRunning ? QSet<QString>{QStringLiteral("alpha")} : QSet<QString>();
        m_backgroundTask = c.backgroundTask;
        runCycle();
        // "verifier 0" is the periodic purge. takeCalls() also clears the record, which the next
        // runCycle() needs for its wait.
        EXPECT_EQ(takeCalls().contains(QStringLiteral("verifier 0")), c.purges);
        if (!c.lastVerification.isValid()) {
            const QDateTime stored = Config::instance()->getLastVerification();
            EXPECT_TRUE(stored.isValid());
            // The interval starts with the cycle's own time; a minute's tolerance covers the time
            // the cycle took.
            EXPECT_LE(qAbs(stored.secsTo(QDateTime::currentDateTime())), 60);
            // Stored, not only assumed: a later start finds it.
            Config::instance()->initialize();
            EXPECT_EQ(Config::instance()->getLastVerification(), stored);
        }
    }
}

TEST_F(RefreshCycleTest, ThePeriodicPurgeWaitsWhileALauncherUpdateWasFound)
{
    HttpsTestServer content;
    TestCertificates::trustTestCa();
    TestCertificates::setProductSetting(QStringLiteral("BinariesBase"), content.baseUrl().toString());
    // No minimum is given, so the update is optional and the cycle goes through its servers
    // instead of being held.
    content.serve(QStringLiteral("/vyrlauncher_mac_release.json"),
                  HttpsTestServer::ok(LauncherSampleBuild::versionDocument(QStringLiteral("2400000"))));
    m_runningVersion = QStringLiteral("2377803");
    Config::instance()->setLastVerification(QDateTime::currentDateTime().addDays(-30));
    runCycle();
    const QStringList calls = takeCalls();
    // Thirty days would make the purge due; the update that was found puts it off.
    EXPECT_FALSE(calls.contains(QStringLiteral("verifier 0"))) << calls.join(',').toStdString();
    EXPECT_TRUE(cycle().isLauncherUpdatePending());
}

TEST_F(RefreshCycleTest, AVersionCheckAskedForDuringThePurgeStillEndsWithOneResult)
{
    // Both cycles below must purge. The verifier hook does not renew this date, so the purge is
    // still due at the end of the second one.
    Config::instance()->setLastVerification(QDateTime::currentDateTime().addDays(-30));
    QSignalSpy results(&cycle(), &RefreshCycle::launcherVersionCheckFinished);
    runCycle();
    ASSERT_EQ(results.count(), 1);
    // Without this the second runCycle() would take the first cycle's "refresh kal" for its own.
    takeCalls();

    // Inside the purge dialog's event loop the next cycle's check comes due.
    int resultsDuringPurge = -1;
    // The start value of -1 would remain if the verifier never ran, and the check below would then
    // fail.
    m_duringVerifier = [&] {
        cycle().checkLauncherVersion(false);
        QTest::qWait(50);
        resultsDuringPurge = results.count();
    };
    runCycle();
    // One result from the first cycle and one from the second. The check asked for inside the
    // purge has to wait and brings the third after the dialog has closed.
    EXPECT_EQ(resultsDuringPurge, 2);
    EXPECT_EQ(results.count(), 3) << "the check that waited for the dialog ended once it closed";
}

namespace {

// The cycle as the launcher runs it, its servers' pipelines against the
// content services on 127.0.0.1: only the timer and the dialogs are the test's.
class RefreshCycleWithServersTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { EventLogger::instance()->captureEventsForTests(); }

    void SetUp() override
    {
        TestEnvironment::resetSettings();
        Config::instance()->initialize();
        Config::instance()->setLastVerification(QDateTime::currentDateTime());
        CommandLine::instance()->readFromArgumentList({QStringLiteral("vyrlauncher")});
        m_served = std::make_unique<ServedClient>();
        for (const QString& key : {QStringLiteral("kal"), QStringLiteral("plu")}) {
            auto manager = std::make_unique<ServerManager>(key, QJsonObject{{QStringLiteral("displayName"), key}});
            // The managers are made by hand and not by Servers, so the fixture switches them on
            // itself.
            manager->setActive(true);
            m_managers[key] = std::move(manager);
        }
    }

    void TearDown() override
    {
        m_cycle.reset();
        // A task of the shared scheduler may still be working for a server when the cycle has
        // gone, so the managers and the host stay until it has ended. EXPECT and not ASSERT, so
        // that the clean-up below runs in either case.
        EXPECT_TRUE(QTest::qWaitFor([] { return !Scheduler::instance()->isRunningTask(); }, guardMs));
        m_managers.clear();
        m_served.reset();
    }

    // Builds a new cycle at every call and destroys the one before, unlike the accessor of the
    // first fixture. A test calls it once and keeps the reference.
    RefreshCycle& cycle()
    {
        RefreshCycle::Hooks hooks;
        hooks.serverList = [] { return QStringList{QStringLiteral("kal"), QStringLiteral("plu")}; };
        hooks.server = [this](const QString& key) { return m_managers.at(key).get(); };
        hooks.hostsToCheck = [] { return QStringList(); };
        // The callback is dropped, so a further cycle starts only when the test calls refresh().
        // An entry in m_intervals is the sign that a cycle has ended.
        hooks.timer = [this](int milliseconds, std::function<void()>) { m_intervals.append(milliseconds); };
        hooks.runVerifier = [](VerifierGuiBehavior, bool) {};
        hooks.versionCheck.runningVersion = [] { return QString::fromLatin1(LauncherVersion::developmentBuild); };
        m_cycle = std::make_unique<RefreshCycle>(hooks);
        return *m_cycle;
    }

    std::unique_ptr<ServedClient> m_served;
    std::map<QString, std::unique_ptr<ServerManager>> m_managers;
    std::unique_ptr<RefreshCycle> m_cycle;
    QList<int> m_intervals;
};

} // namespace

TEST_F(RefreshCycleWithServersTest, OneCycleInstallsTheServedClientAndGoesPastAFailingServer)
{
    const SampleClientBuild build = ServedClient::sampleBuild(QStringLiteral("70010"));
    m_served->publish(build);
    RefreshCycle& refresh = cycle();
    QStringList ends;
    // Notes how each update ended, in the order of the signals, which is also the order in which
    // the cycle went through the servers.
    for (const auto& [key, manager] : m_managers) {
        QObject::connect(manager.get(), &ServerManager::updateEnded,
                         [&ends](ServerManager* server, bool changes) {
                             ends.append(server->getName() + (changes ? " changed" : " unchanged"));
                         });
        QObject::connect(manager.get(), &ServerManager::updateFailed, [&ends](ServerManager* server, int error) {
            ends.append(server->getName() + QStringLiteral(" failed %1").arg(error));
        });
    }

    refresh.refresh();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_intervals.isEmpty(); }, guardMs)) << ends.join(", ").toStdString();
    // "plu" has no patch information on this host.
    EXPECT_EQ(ends, QStringList({"kal changed", "plu failed 2"}));
    // Kal is installed but plu failed, and one server that is not ready is enough for the shorter
    // interval.
    EXPECT_EQ(m_intervals, QList<int>{RefreshCycle::notReadyIntervalMs});
    // An empty list means that the installed files match the published build.
    EXPECT_EQ(m_served->installDifferences(build), QStringList());

    // The next cycle finds kal's build unchanged.
    ends.clear();
    // The wait below asks for any entry, so the first cycle's interval has to go.
    m_intervals.clear();
    refresh.refresh();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_intervals.isEmpty(); }, guardMs));
    EXPECT_EQ(ends, QStringList({"kal unchanged", "plu failed 2"}));
}

// Play on a server whose update the cycle waits for is refused with
// updateFailed too; the cycle keeps waiting for the update's own end.
TEST_F(RefreshCycleWithServersTest, APlayRefusedDuringAServersUpdateIsNotThatUpdatesEnd)
{
    CountingPrompter prompter;
    Diagnostics::setPrompter(&prompter);
    const SampleClientBuild build = ServedClient::sampleBuild(QStringLiteral("70020"));
    m_served->publish(build);
    RefreshCycle& refresh = cycle();
    QStringList ends;
    for (const auto& [key, manager] : m_managers) {
        QObject::connect(manager.get(), &ServerManager::updateEnded, [&ends](ServerManager* server, bool changes) {
            ends.append(server->getName() + (changes ? " changed" : " unchanged"));
        });
        QObject::connect(manager.get(), &ServerManager::updateFailed, [&ends](ServerManager* server, int error) {
            ends.append(server->getName() + QStringLiteral(" failed %1").arg(error));
        });
    }
    ServerManager* kal = m_managers.at(QStringLiteral("kal")).get();
    LogCapture log;

    refresh.refresh();
    // Busy means that kal's update is running, so play() meets it halfway and is refused.
    ASSERT_TRUE(QTest::qWaitFor([kal] { return kal->isBusy(); }, guardMs));
    kal->play(QString(), QString(), QStringLiteral("player"), 1, QString());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_intervals.isEmpty(); }, guardMs)) << ends.join(", ").toStdString();
    Diagnostics::setPrompter(nullptr);

    // The refusal comes first as error 3, then the real end of kal's update, and plu only after
    // it. A cycle that took the refusal for the end would have gone on to plu too early.
    EXPECT_EQ(ends, QStringList({"kal failed 3", "kal changed", "plu failed 2"}));
    // Error 3 as an update's end would bring a question and a DiskWriteError report. Neither
    // appears, so the cycle did not handle the refusal as its server's result.
    EXPECT_EQ(prompter.diskWriteQuestions, 0);
    EXPECT_FALSE(log.errorReportKinds().contains(QStringLiteral("DiskWriteError")));
    EXPECT_EQ(m_served->installDifferences(build), QStringList());
}
