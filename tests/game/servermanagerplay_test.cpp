#include "servermanager.h"

#include "attachedprocess.h"
#include "clientprocesses.h"
#include "clientprocessoperations.h"
#include "clienttracking.h"
#include "commandline.h"
#include "config.h"
#include "copier.h"
#include "contenteventsinks.h"
#include "eventlogger.h"
#include "fakeclient.h"
#include "fakesteamworks.h"
#include "heldcopieritems.h"
#include "indexparser.h"
#include "installrecord.h"
#include "filestamp.h"
#include "indexentry.h"
#include "logcapture.h"
#include "paths.h"
#include "processhandle.h"
#include "qtprinters.h"
#include "samplebuild.h"
#include "servedclient.h"
#include "settings.h"
#include "steamauth.h"
#include "testenvironment.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include "vyr_launcher/launcher.pb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

constexpr int guardMs = 60000;

const QString patchingMessage =
    QStringLiteral("We are currently patching the game client. Please try again once the installation is complete.");

// What a manager says about a start, in order.
class PlaySignals
{
public:
    explicit PlaySignals(ServerManager& manager)
    {
        QObject::connect(&manager, &ServerManager::updateFailed, &m_context,
                         [this](ServerManager*, int error, const QString& msg) {
                             add(QStringLiteral("updateFailed %1 %2").arg(error).arg(msg));
                         });
        QObject::connect(&manager, &ServerManager::processFailedToStart, &m_context,
                         [this](const QString& username, bool requeue) {
                             add(QStringLiteral("processFailedToStart %1 %2").arg(username).arg(requeue));
                         });
        QObject::connect(&manager, &ServerManager::showUiNotification, &m_context,
                         [this](const QString& title, const QString& msg, int timeout) {
                             add(QStringLiteral("showUiNotification '%1' %2 %3").arg(title, msg).arg(timeout));
                         });
        QObject::connect(&manager, &ServerManager::showErrorMessage, &m_context,
                         [this](const QString& title, const QString& msg, int timeout) {
                             add(QStringLiteral("showErrorMessage '%1' %2 %3").arg(title, msg).arg(timeout));
                         });
        QObject::connect(&manager, &ServerManager::updateStarted, &m_context,
                         [this](ServerManager*) { add(QStringLiteral("updateStarted")); });
        QObject::connect(&manager, &ServerManager::processRequested, &m_context,
                         [this](ServerManager*) { add(QStringLiteral("processRequested")); });
        QObject::connect(&manager, &ServerManager::clientLaunchFailed, &m_context,
                         [this](ServerManager*) { add(QStringLiteral("clientLaunchFailed")); });
    }

    QStringList events;

private:
    void add(const QString& event) { events.append(event); }
    QObject m_context;
};

// The clients ClientProcesses announced and saw end.
class Tracked
{
public:
    Tracked()
    {
        ClientProcesses* processes = ClientProcesses::instance();
        QObject::connect(processes, &ClientProcesses::processStarted, &m_context, [this](AttachedProcess* process) {
            started.append(process);
            pids.append(process->getPid());
            servers.insert(process->getPid(), process->getServerName());
        });
        QObject::connect(processes, &ClientProcesses::processFinished, &m_context,
                         [this](AttachedProcess* process, int code) { codes.insert(process->getPid(), code); });
    }

    bool waitForStarts(int count) { return QTest::qWaitFor([&] { return pids.size() >= count; }, guardMs); }
    bool waitForEnds(int count) { return QTest::qWaitFor([&] { return codes.size() >= count; }, guardMs); }

    // Null once the client has ended and its object is gone.
    QList<QPointer<AttachedProcess>> started;
    QList<qint64> pids;
    QMap<qint64, QString> servers;
    QMap<qint64, int> codes;

private:
    QObject m_context;
};

template <typename Message>
QList<const Message*> eventsOf(const std::vector<EventQueueEntry>& events)
{
    QList<const Message*> found;
    for (const EventQueueEntry& entry : events) {
        if (const auto* message = dynamic_cast<const Message*>(entry.message.get()))
            found.append(message);
    }
    return found;
}

QList<int> notificationCodes(const std::vector<EventQueueEntry>& events)
{
    QList<int> codes;
    for (const auto* message : eventsOf<vyr_launcher::NotificationDisplayed>(events))
        codes.append(message->notification_code());
    return codes;
}

void setClientArgs(const QString& clientArgs)
{
    QStringList arguments{QStringLiteral("vyrlauncher")};
    if (!clientArgs.isNull())
        arguments << QStringLiteral("--client-args") << clientArgs;
    CommandLine::instance()->readFromArgumentList(arguments);
}

} // namespace

class ServerManagerPlayTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        EventLogger::instance()->captureEventsForTests();
        ContentEventSinks::install(EventLogger::instance());
        ensureBuiltInServers();
    }
    static void TearDownTestSuite() { ContentEventSinks::remove(); }

    void SetUp() override
    {
        TestEnvironment::resetSettings();
        Config::instance()->initialize();
        Settings::resetForTests();
        ContentEventSinks::install(EventLogger::instance());
        Paths::resetForTests();
        ASSERT_TRUE(m_cache.isValid());
        Paths::setSharedCacheFolder(m_cache.path());
        m_data = std::make_unique<DataFolder>();
        setClientArgs(QString());
        takeEvents();
    }

    void TearDown() override
    {
        // Every client of the test ends before the next begins.
        for (AttachedProcess* process : ClientProcesses::instance()->all()) {
            if (process->getPid() == QCoreApplication::applicationPid())
                process->onFinished(0);
            else
                process->close();
        }
        EXPECT_TRUE(QTest::qWaitFor([] { return ClientProcesses::instance()->count() == 0; }, guardMs));
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        setClientArgs(QString());
        m_data.reset();
        Paths::resetForTests();
        TestEnvironment::resetSettings();
    }

    static void setReady(ServerManager& manager, bool ready)
    {
        manager.m_state = ready ? ServerManager::State::Ready : ServerManager::State::Idle;
    }

    // Some client files and the fake client as the binary.
    static QList<SampleFile> clientFiles() { return SampleBuild::generateFiles(4, 11) << SampleBuild::fakeClient(); }

    // The files in the shared cache under their cached names, and their index.
    static IndexPtr cache(const QList<SampleFile>& files)
    {
        for (const SampleFile& file : files) {
            const QString error = SampleBuild::writeFile(Paths::getResFilesFolder() + '/' + file.cachedName, file.content);
            EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        }
        const QByteArray text = SampleBuild::indexText(files);
        IndexParser parser;
        EXPECT_TRUE(parser.parse(text.constData(), static_cast<unsigned long>(text.size())));
        return parser.getIndex();
    }

    // A manager of the built-in list's server whose build is in the cache and
    // that counts as ready, as after an update of the build.
    static std::unique_ptr<ServerManager> readyServer(const QString& key = QStringLiteral("kal"),
                                                      const QList<SampleFile>& files = clientFiles())
    {
        auto manager = std::make_unique<ServerManager>(
            key, QJsonObject{{"displayName", key.toUpper()}, {"server", key + QStringLiteral("mora")}});
        manager->setCurrentIndex(cache(files));
        setReady(*manager, true);
        return manager;
    }

    static std::vector<EventQueueEntry> takeEvents() { return EventLogger::instance()->takeCapturedEventsForTests(); }

    static void playAsPlayer(ServerManager& manager)
    {
        manager.play(QString(), QString(), QStringLiteral("player"), 7, QString());
    }

    // The sample build with the fake client as its binary, on the content
    // servers.
    static SampleClientBuild publishSampleClient(ServedClient& served)
    {
        SampleClientBuild build = ServedClient::sampleBuild("1001");
        build.binaries.append(SampleBuild::fakeClient());
        served.publish(build);
        return build;
    }

    // The server's first refresh, which installs what is served.
    static bool refreshUntilReady(ServerManager& server)
    {
        server.setActive(true);
        QSignalSpy ready(&server, &ServerManager::ready);
        server.refresh();
        return ready.wait(guardMs) && server.isReady();
    }

    // A server whose update pipeline installed the sample client served.
    static std::unique_ptr<ServerManager> installedServer(ServedClient& served)
    {
        publishSampleClient(served);
        auto server =
            std::make_unique<ServerManager>("kal", QJsonObject{{"displayName", "Kalmora"}, {"server", "kalmora"}});
        EXPECT_TRUE(refreshUntilReady(*server));
        return server;
    }

    static void playAndWaitForTheCheck(ServerManager& manager)
    {
        playAsPlayer(manager);
        EXPECT_TRUE(QTest::qWaitFor([&manager] { return !manager.isCheckingClient(); }, guardMs));
    }

    QTemporaryDir m_cache;
    std::unique_ptr<DataFolder> m_data;
};

TEST_F(ServerManagerPlayTest, PlayStartsTheClientAndFollowsItUntilItEnds)
{
    FakeClient records;
    auto server = readyServer();
    PlaySignals said(*server);
    Tracked tracked;
    setClientArgs("/testSleep=0.3 /testExitCode=3");
    LogCapture log;

    server->play("sso-secret", "profile1", "player", 42, "refresh-secret");
    ASSERT_TRUE(tracked.waitForStarts(1));
    AttachedProcess* process = tracked.started.first();
    const qint64 pid = process->getPid();
    EXPECT_EQ(said.events, QStringList{"processRequested"});
    EXPECT_EQ(process->getServerName(), "kal");
    EXPECT_EQ(process->getUsername(), "player");
    EXPECT_EQ(process->getUserId(), 42);
    EXPECT_TRUE(server->isReady());
    EXPECT_TRUE(server->isRunningProcesses());

    // The list file holds the client while it runs...
    ASSERT_TRUE(m_data->waitForProcessCount(1));
    EXPECT_EQ(m_data->processList().first().toObject(),
              (QJsonObject{{"pid", pid}, {"servername", "kal"}, {"userId", 42}, {"username", "player"}}));

    // ...and loses it once the client's end is classified and reported.
    ASSERT_TRUE(tracked.waitForEnds(1));
    EXPECT_EQ(tracked.codes.value(pid), 3);
    EXPECT_FALSE(server->isRunningProcesses());
    EXPECT_TRUE(m_data->waitForProcessCount(0));
    EXPECT_EQ(log.errorReportKinds(), QStringList{"ClientCrash"});

    const std::vector<EventQueueEntry> events = takeEvents();
    const auto launched = eventsOf<vyr_launcher::ClientLaunched>(events);
    ASSERT_EQ(launched.size(), 1);
    EXPECT_EQ(launched.first()->target_server(), "kal");
    EXPECT_EQ(launched.first()->settings_profile(), "profile1");
    EXPECT_EQ(launched.first()->client_options().directx_mode(), vyr_launcher::graphics::DX11);
    const auto crashed = eventsOf<vyr_launcher::ClientCrashed>(events);
    ASSERT_EQ(crashed.size(), 1);
    EXPECT_EQ(crashed.first()->server(), "kal");
    EXPECT_EQ(crashed.first()->exit_code(), 3);

    // The client got the session; the log never did.
    const QStringList arguments = records.arguments(pid);
    EXPECT_TRUE(arguments.contains("/ssoToken=sso-secret"));
    EXPECT_TRUE(arguments.contains("/refreshToken=refresh-secret"));
    EXPECT_EQ(arguments.first(), Paths::getClientBinaryFile("kal"));
    EXPECT_EQ(log.count("sso-secret"), 0);
    EXPECT_EQ(log.count("refresh-secret"), 0);
    EXPECT_EQ(log.count("Starting Vyr client process:"), 1);
}

TEST_F(ServerManagerPlayTest, AClientThatNamesItsMainThreadIsTracked)
{
    FakeClient records;
    auto server = readyServer();
    Tracked tracked;
    setClientArgs("/testThreadName=MainThread /testSleep=600");

    playAndWaitForTheCheck(*server);
    ASSERT_EQ(tracked.pids.size(), 1) << "tracked from its start, not found later by its name";
    const qint64 pid = tracked.pids.first();
    ASSERT_FALSE(records.waitForArguments(pid).isEmpty());
    QTest::qWait(300);
    EXPECT_EQ(tracked.pids.size(), 1);
    EXPECT_TRUE(server->isRunningProcesses());
    EXPECT_TRUE(m_data->waitForProcessCount(1));

    ClientProcesses::instance()->getProcess("kal", "player")->close();
    ASSERT_TRUE(tracked.waitForEnds(1));
    EXPECT_EQ(tracked.codes.value(pid), 0);
    EXPECT_EQ(records.events(pid), (QStringList{"started", "SIGTERM", "exit 0"}));
    EXPECT_TRUE(ProcessHandle(pid).processGone()) << "its exit was collected: no zombie stays";
}

TEST_F(ServerManagerPlayTest, EachWayAClientEndsIsClassified)
{
    struct Case {
        QString clientArgs;
        int code;
        QString reportKind;
    };
    // A client that ends at once is gone before the search can read its
    // arguments; it is still followed, by the pid it was started as.
    const QList<Case> cases{
        {"/testSleep=0.3", 0, ""},
        {"/testExitCode=3", 3, "ClientCrash"},
        {"/testSleep=0.3 /testSignal=KILL", 9, ""},
        {"/testSleep=0.3 /testExitCode=12", 12, "ClientCrashDeviceError"},
        {"/testSleep=0.3 /testSignal=SEGV", 11, "ClientCrash"},
    };
    FakeClient records;
    auto server = readyServer();
    Tracked tracked;
    LogCapture log;
    // The command line is made when the check before the start has ended,
    // from the arguments in force then.
    for (const Case& c : cases) {
        setClientArgs(c.clientArgs);
        playAndWaitForTheCheck(*server);
    }
    ASSERT_TRUE(tracked.waitForEnds(cases.size()));

    const std::vector<EventQueueEntry> events = takeEvents();
    QStringList expectedKinds;
    for (const Case& c : cases) {
        qint64 pid = 0;
        for (const qint64 candidate : tracked.codes.keys()) {
            if (records.arguments(candidate).join(' ').contains(' ' + c.clientArgs + " /processTrackingId="))
                pid = candidate;
        }
        ASSERT_NE(pid, 0) << c.clientArgs.toStdString();
        EXPECT_EQ(tracked.codes.value(pid), c.code) << c.clientArgs.toStdString();
        if (!c.reportKind.isEmpty())
            expectedKinds.append(c.reportKind);
    }
    EXPECT_EQ(eventsOf<vyr_launcher::ClientShutdown>(events).size(), 1);
    EXPECT_EQ(eventsOf<vyr_launcher::ClientCrashed>(events).size(), 4);
    QStringList kinds = log.errorReportKinds();
    kinds.sort();
    expectedKinds.sort();
    EXPECT_EQ(kinds, expectedKinds);
    EXPECT_EQ(log.count("Client was terminated using SIGKILL"), 1);
}

TEST_F(ServerManagerPlayTest, ClosingAClientAsksItToEndWithTerminate)
{
    FakeClient records;
    auto server = readyServer();
    Tracked tracked;
    setClientArgs("/testSleep=600");
    playAsPlayer(*server);
    ASSERT_TRUE(tracked.waitForStarts(1));
    AttachedProcess* process = tracked.started.first();
    const qint64 pid = process->getPid();
    records.waitForArguments(pid);

    closeProcessNicely(ClientProcesses::instance()->getProcess("kal", "player"));
    ASSERT_TRUE(tracked.waitForEnds(1));
    EXPECT_EQ(tracked.codes.value(pid), 0);
    EXPECT_EQ(records.events(pid), (QStringList{"started", "SIGTERM", "exit 0"}));
    const std::vector<EventQueueEntry> events = takeEvents();
    EXPECT_EQ(eventsOf<vyr_launcher::ClientShutdown>(events).size(), 1);
    EXPECT_TRUE(eventsOf<vyr_launcher::ClientCrashed>(events).isEmpty());
}

TEST_F(ServerManagerPlayTest, TheClientsCommandLine)
{
    struct Case {
        const char* name;
        QString token;
        QString refreshToken;
        QString profile;
        QString clientArgs;
        QStringList expected; // without the program and the tracking id
        bool storeUser = false;
        std::function<void()> settings = {};
        bool directX12Event = false;
    };
    const QList<Case> cases{
        {"fallback list: no session", "", "", "", "", {"/noconsole", "/server:kalmora", "/language=en"}},
        {"session and settings", "t0k", "r3f", "p1", "",
         {"/noconsole", "/server:kalmora", "/ssoToken=t0k", "/refreshToken=r3f", "/settingsprofile=p1",
          "/resManThreadCount=6", "/language=de"},
         false,
         [] {
             Config::instance()->setResManThreadCount(6);
             Settings::instance()->setLanguage("de");
         }},
        {"store user", "", "", "", "", {"/noconsole", "/server:kalmora", "/steamUser", "/language=en"}, true},
        {"an argument that starts no other is added", "", "", "", "/server:x",
         {"/noconsole", "/server:kalmora", "/language=en", "/server:x"}},
        {"an argument that starts another replaces it", "", "", "", "/server:kal",
         {"/noconsole", "/server:kal", "/language=en"}},
        {"the key ends at =", "", "", "", "/language=fr", {"/noconsole", "/server:kalmora", "/language=fr"}},
        {"empty parts and parts without / are dropped; a lone / has the empty key, which matches the first argument",
         "", "", "", " /noconsole=1 nope /", {"/", "/server:kalmora", "/language=en"}},
        {"DirectX 12 asked by the user", "", "", "", "/triplatform=dx12",
         {"/noconsole", "/server:kalmora", "/language=en", "/triplatform=dx12"}, false, {}, true},
        {"a user's token replaces the session's", "t0k", "", "", "/ssoToken=mine",
         {"/noconsole", "/server:kalmora", "/ssoToken=mine", "/language=en"}},
        {"a user's tracking id cannot take the place of the real one", "", "", "", "/processTrackingId=mine",
         {"/noconsole", "/server:kalmora", "/language=en", "/processTrackingId=mine"}},
    };
    FakeClient records;
    auto server = readyServer();
    Tracked tracked;
    const QRegularExpression trackingId(
        "^/processTrackingId=[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
    LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestEnvironment::resetSettings();
        Config::instance()->initialize();
        Settings::resetForTests();
        FakeSteamworks steam;
        steam.initAnswers = {c.storeUser};
        SteamAuth::resetForTests();
        if (c.settings)
            c.settings();
        setClientArgs(c.clientArgs);
        takeEvents();

        const int before = tracked.codes.size();
        server->play(c.token, c.profile, "player", 1, c.refreshToken);
        ASSERT_TRUE(tracked.waitForEnds(before + 1));
        QStringList arguments = records.waitForArguments(tracked.pids.last());
        ASSERT_GE(arguments.size(), 2);
        arguments.removeFirst();
        const QString last = arguments.takeLast();
        EXPECT_TRUE(trackingId.match(last).hasMatch()) << last.toStdString();
        EXPECT_EQ(arguments, c.expected);

        // The messages live in the taken events: keep them while they are read.
        const std::vector<EventQueueEntry> events = takeEvents();
        const auto launched = eventsOf<vyr_launcher::ClientLaunched>(events);
        ASSERT_EQ(launched.size(), 1);
        EXPECT_EQ(launched.first()->client_options().directx_mode(),
                  c.directX12Event ? vyr_launcher::graphics::DX12 : vyr_launcher::graphics::DX11);
    }
    SteamAuth::resetForTests();
    for (const char* secret : {"t0k", "r3f", "ssoToken=mine"})
        EXPECT_EQ(log.count(secret), 0) << secret;
    EXPECT_EQ(log.count("Replacing /server:kalmora with user provided /server:kal"), 1);
    EXPECT_EQ(log.count("Adding user provided /server:x"), 1);
}

TEST_F(ServerManagerPlayTest, RefusalsStartNothingAndSayWhy)
{
    const QString binary = Paths::getClientBinaryFile("kal");
    const QString failure = QStringLiteral("showErrorMessage 'Client launch failure' %1 10");
    struct Case {
        const char* name;
        std::function<std::unique_ptr<ServerManager>()> setUp;
        QStringList events;
        QList<int> notifications;
        bool readyAfter;
    };
    const QList<Case> cases{
        {"the server is being updated",
         [] {
             auto server = readyServer();
             setReady(*server, false);
             return server;
         },
         {"updateFailed 3 " + patchingMessage, "processFailedToStart player 1"},
         {15},
         false},
        {"a client file cannot be copied",
         [] {
             auto server = readyServer();
             // A file where the bundle's folder belongs.
             SampleBuild::writeFile(Paths::getClientExecutableFile("kal") + "/Contents", "in the way");
             return server;
         },
         {"updateFailed 6 Could not copy files for KAL. Please make sure that your drive has sufficient space, and that "
          "you have permissions to write into the shared cache folder.\n\nFolder permissions can be verified from the "
          "settings menu under Shared Cache.",
          "processFailedToStart player 0"},
         {7},
         false},
        {"a client of the server runs and an installed file is not the build's",
         [] {
             auto server = readyServer();
             Copier(server->getCurrentIndex(), "kal", QUuid()).copyFiles();
             SampleBuild::writeFile(Paths::getStagingFolder("kal") + "/Vyr.app/Contents/Resources/data/file0.bin", "changed");
             ClientProcesses::instance()->add(new AttachedProcess(QCoreApplication::applicationPid(), "kal", "other", 1));
             return server;
         },
         {"updateFailed 4 Files cannot be copied for KAL while there are game clients running. Please shut down all "
          "instances of the Vyr client to apply the latest patch.",
          "processFailedToStart player 0"},
         {5},
         true},
        {"the build has no client binary",
         [] { return readyServer("kal", SampleBuild::generateFiles(3, 5)); },
         {"processRequested", failure.arg("Could not find file " + binary), "clientLaunchFailed"},
         {11},
         true},
        {"the index does not name the client binary",
         [] {
             auto server = readyServer("kal", SampleBuild::generateFiles(3, 5));
             SampleBuild::writeFile(Paths::getClientBinaryFile("kal"), SampleBuild::fakeClient().content);
             QFile::setPermissions(Paths::getClientBinaryFile("kal"), QFile::ReadOwner | QFile::ExeOwner);
             return server;
         },
         {"processRequested", failure.arg("Could not verify file " + binary), "clientLaunchFailed"},
         {},
         true},
        {"no index is loaded, so nothing can be checked",
         [] {
             auto server = readyServer();
             server->setCurrentIndex({});
             SampleBuild::writeFile(Paths::getClientBinaryFile("kal"), SampleBuild::fakeClient().content);
             return server;
         },
         {"processRequested", failure.arg("Could not verify file " + binary), "clientLaunchFailed"},
         {},
         true},
        {"the client binary cannot run",
         [] {
             QList<SampleFile> files = clientFiles();
             files.last().mode = 0644;
             return readyServer("kal", files);
         },
         {"processRequested", failure.arg("Could not start " + binary + ": Permission denied"), "clientLaunchFailed"},
         {},
         true},
    };
    Tracked tracked;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(Paths::getStagingFolder("kal")).removeRecursively();
        auto server = c.setUp();
        PlaySignals said(*server);
        takeEvents();
        LogCapture log;
        const int startsBefore = tracked.pids.size();

        playAndWaitForTheCheck(*server);
        QTest::qWait(20);
        EXPECT_EQ(said.events, c.events);
        const std::vector<EventQueueEntry> events = takeEvents();
        EXPECT_EQ(notificationCodes(events), c.notifications);
        EXPECT_TRUE(eventsOf<vyr_launcher::ClientLaunched>(events).isEmpty());
        EXPECT_EQ(server->isReady(), c.readyAfter);
        EXPECT_EQ(tracked.pids.size(), startsBefore);
        if (QString(c.name).startsWith("no index")) {
            EXPECT_EQ(log.count("play called before index was parsed - can't verify binaries for KAL"), 1);
        }

        // Until an update pass, a refusal that left the server not ready
        // refuses the next start too.
        if (!c.readyAfter && c.notifications != QList<int>{15}) {
            said.events.clear();
            playAsPlayer(*server);
            EXPECT_EQ(said.events, (QStringList{"updateFailed 3 " + patchingMessage, "processFailedToStart player 1"}));
        }
        for (AttachedProcess* process : ClientProcesses::instance()->all())
            process->onFinished(0);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST_F(ServerManagerPlayTest, TwoServersRunTheirClientsSideBySide)
{
    FakeClient records;
    auto kal = readyServer("kal");
    auto vant = readyServer("vant");
    Tracked tracked;
    setClientArgs("/testSleep=600");
    playAsPlayer(*kal);
    playAsPlayer(*vant);
    ASSERT_TRUE(tracked.waitForStarts(2));
    EXPECT_EQ(QSet<QString>(tracked.servers.begin(), tracked.servers.end()), (QSet<QString>{"kal", "vant"}));
    EXPECT_EQ(tracked.servers.size(), 2);
    for (const qint64 pid : tracked.pids)
        EXPECT_EQ(records.waitForArguments(pid).first(), Paths::getClientBinaryFile(tracked.servers.value(pid)));
    EXPECT_TRUE(kal->isRunningProcesses());
    EXPECT_TRUE(vant->isRunningProcesses());
    ASSERT_TRUE(m_data->waitForProcessCount(2));

    ClientProcesses::instance()->getProcess("vant", "player")->close();
    ASSERT_TRUE(tracked.waitForEnds(1));
    EXPECT_TRUE(kal->isRunningProcesses());
    EXPECT_FALSE(vant->isRunningProcesses());
    EXPECT_TRUE(m_data->waitForProcessCount(1));
}

// The whole road on a server made ready by its update pipeline against the
// content servers: start, end, and a start that finds a client file gone
// from the cache, which sends the server back through its update first.
TEST_F(ServerManagerPlayTest, AServerReadyAfterItsUpdateStartsItsClientAndRepairsAMissingFile)
{
    ServedClient served;
    DataFolder data;
    FakeClient records;
    const SampleClientBuild build = publishSampleClient(served);
    ServerManager server("kal", QJsonObject{{"displayName", "Kalmora"}, {"server", "kalmora"}});
    ASSERT_TRUE(refreshUntilReady(server));

    Tracked tracked;
    PlaySignals said(server);
    playAsPlayer(server);
    ASSERT_TRUE(tracked.waitForEnds(1));
    EXPECT_EQ(tracked.codes.value(tracked.pids.first()), 0);
    EXPECT_EQ(said.events, QStringList{"processRequested"});

    // The client binary is gone from the cache and from the client.
    const SampleFile client = SampleBuild::fakeClient();
    ASSERT_TRUE(QFile::remove(served.resFilesFolder() + '/' + client.cachedName));
    ASSERT_TRUE(QFile::remove(Paths::getClientBinaryFile("kal")));
    said.events.clear();
    takeEvents();
    QList<bool> ends;
    QObject::connect(&server, &ServerManager::updateEnded, &server,
                     [&ends](ServerManager*, bool changesMade) { ends.append(changesMade); });
    playAndWaitForTheCheck(server);
    EXPECT_EQ(said.events, (QStringList{"processFailedToStart player 1",
                                        "showUiNotification '' We found game files that needed an update. 0",
                                        "updateStarted"}));
    EXPECT_EQ(notificationCodes(takeEvents()), QList<int>{6});
    EXPECT_FALSE(server.isReady());

    // The refresh cycle comes round while the repair runs: it waits for the
    // repair's end instead of finding the build unchanged and calling the
    // server ready with the file still missing.
    EXPECT_TRUE(server.isBusy());
    server.refresh();
    ASSERT_TRUE(QTest::qWaitFor([&ends] { return !ends.isEmpty(); }, guardMs));
    QTest::qWait(100);
    EXPECT_EQ(ends, QList<bool>{true});
    EXPECT_TRUE(server.isReady());
    EXPECT_EQ(served.installDifferences(build), QStringList());
    said.events.clear();
    playAsPlayer(server);
    ASSERT_TRUE(tracked.waitForEnds(2));
    EXPECT_EQ(said.events, QStringList{"processRequested"});
}

// Holds a copier's run at its first item until released, and notes whether
// any item was handled on the main thread.
class HeldCheck
{
public:
    HeldCheck()
    {
        Copier::setItemObserver([this](const CopyItem&) {
            if (QThread::currentThread() == m_mainThread)
                onMainThread = true;
            if (m_items++ == 0) {
                m_reached.release();
                m_release.tryAcquire(1, 10000);
            }
        });
    }
    ~HeldCheck()
    {
        release();
        QThreadPool::globalInstance()->waitForDone();
        Copier::setItemObserver({});
    }

    // The run's items are handed to the pool from the main thread's loop.
    bool waitUntilHeld()
    {
        return QTest::qWaitFor([this] { return m_reached.tryAcquire(); }, guardMs);
    }
    void release() { m_release.release(); }

    std::atomic<bool> onMainThread{false};

private:
    QThread* const m_mainThread = QThread::currentThread();
    std::atomic<int> m_items{0};
    QSemaphore m_reached;
    QSemaphore m_release;
};

// The check of the installed client before a start reads every file of the
// build; the window must stay usable meanwhile. play() only starts it: the
// answer comes once it ends, and the page and the fallback list show the
// state in between.
TEST_F(ServerManagerPlayTest, PlayChecksTheInstalledClientWhileTheWindowStaysUsable)
{
    FakeClient records;
    auto server = readyServer();
    ASSERT_EQ(Copier(server->getCurrentIndex(), "kal", QUuid()).copyFiles(), 0);
    PlaySignals said(*server);
    QStringList states;
    QObject::connect(server.get(), &ServerManager::updateProgress, server.get(),
                     [&states](ServerManager*, float, const QString& msg) { states.append(msg); });
    Tracked tracked;
    HeldCheck held;
    // The window's timer lets the check go on only once it has ticked: a
    // check on the main thread would never see it tick.
    int ticks = 0;
    QTimer window;
    window.setInterval(1);
    QObject::connect(&window, &QTimer::timeout, [&] {
        if (++ticks == 3)
            held.release();
    });
    window.start();

    playAsPlayer(*server);
    EXPECT_EQ(said.events, QStringList());
    EXPECT_EQ(states.value(0), QString::fromUtf8("Checking files…"));
    EXPECT_FALSE(server->isReady());
    EXPECT_TRUE(server->isCheckingClient());

    ASSERT_TRUE(tracked.waitForStarts(1));
    EXPECT_GE(ticks, 3);
    EXPECT_FALSE(held.onMainThread);
    EXPECT_EQ(said.events, QStringList{"processRequested"});
    EXPECT_EQ(states.last(), "Ready");
    EXPECT_TRUE(server->isReady());
}

// A later check takes the files it finds as the last check left them from
// its record; a file changed since, even with its modification time put
// back, is read, caught and installed again before the client starts.
TEST_F(ServerManagerPlayTest, AChangedClientFileIsCaughtAndRepairedBeforeTheStart)
{
    FakeClient records;
    auto server = readyServer();
    ASSERT_EQ(Copier(server->getCurrentIndex(), "kal", QUuid()).copyFiles(), 0);
    Tracked tracked;
    LogCapture log;
    playAndWaitForTheCheck(*server);
    ASSERT_TRUE(tracked.waitForStarts(1));
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_EQ(log.count("Checked 5 client files of kal - 0 of them by the install record"), 1);

    playAndWaitForTheCheck(*server);
    ASSERT_TRUE(tracked.waitForStarts(2));
    QThreadPool::globalInstance()->waitForDone();
    // Every file but the binary, which is read before every start.
    EXPECT_EQ(log.count("Checked 5 client files of kal - 4 of them by the install record"), 1);

    // With a client of the server running, a changed file could only be
    // refused, not installed again.
    ASSERT_TRUE(tracked.waitForEnds(2));
    const SampleFile changed = clientFiles().first();
    const QString installed = Paths::getStagingFolder("kal") + changed.name.mid(QStringLiteral("app:").size());
    struct stat before;
    ASSERT_EQ(::stat(QFile::encodeName(installed).constData(), &before), 0);
    QByteArray other = changed.content;
    other[0] = char(other[0] ^ 0x5a);
    ASSERT_TRUE(SampleBuild::writeFile(installed, other).isEmpty());
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(installed).constData(), times, 0), 0);

    PlaySignals said(*server);
    playAndWaitForTheCheck(*server);
    ASSERT_TRUE(tracked.waitForStarts(3));
    EXPECT_EQ(said.events, QStringList{"processRequested"});
    EXPECT_EQ(log.count("Checked 5 client files of kal - 3 of them by the install record"), 1);
    QFile repaired(installed);
    ASSERT_TRUE(repaired.open(QIODevice::ReadOnly));
    EXPECT_EQ(repaired.readAll(), changed.content);
}

// Ways of changing the client binary behind the launcher's back, with its
// install record left, cut or written again to match: the changed binary
// never runs. The check finds it, installs the build's binary again and
// starts that.
TEST_F(ServerManagerPlayTest, AClientBinaryChangedBehindTheLauncherNeverRuns)
{
    FakeClient records;
    auto server = readyServer();
    const SampleFile client = SampleBuild::fakeClient();
    ASSERT_EQ(Copier(server->getCurrentIndex(), "kal", QUuid()).copyFiles(), 0);
    Tracked tracked;
    playAndWaitForTheCheck(*server);
    ASSERT_TRUE(tracked.waitForStarts(1));
    ASSERT_TRUE(tracked.waitForEnds(1));

    const QString binary = Paths::getClientBinaryFile("kal");
    const QString record = Paths::getClientInstallRecordFile("kal");
    QTemporaryDir elsewhere;
    const QString marker = elsewhere.filePath("changed-binary-ran");
    // A program of the binary's size that leaves a mark when it runs.
    QByteArray changed = "#!/bin/sh\ntouch '" + QFile::encodeName(marker) + "'\nexit 0\n#";
    changed.append(QByteArray(qMax(0, client.content.size() - changed.size()), '#'));
    changed.truncate(client.content.size());

    const auto writeChanged = [&](const QString& path) {
        ASSERT_TRUE(SampleBuild::writeFile(path, changed).isEmpty());
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0755), 0);
    };
    // The record the launcher would write for the files as they now are.
    const auto recordAsTheyAre = [&] {
        std::vector<InstallRecord::Line> lines;
        for (const QSharedDataPointer<IndexEntry>& entry : qAsConst(server->getCurrentIndex()->entries)) {
            const QString name = entry->name;
            const QString path = Paths::getStagingFolder("kal") + name.mid(QStringLiteral("app:").size());
            lines.push_back({InstallRecord::keyOf(name, entry->md5), FileStamp::of(path)});
        }
        ASSERT_TRUE(InstallRecord::write(record, lines));
    };

    const QList<QPair<QString, std::function<void()>>> changes{
        {"in place, times put back",
         [&] {
             struct stat before;
             ASSERT_EQ(::stat(QFile::encodeName(binary).constData(), &before), 0);
             QFile file(binary);
             ASSERT_TRUE(file.open(QIODevice::ReadWrite));
             ASSERT_EQ(file.write(changed), changed.size());
             file.close();
             const struct timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(binary).constData(), times, 0), 0);
         }},
        {"a new file renamed over it",
         [&] {
             writeChanged(elsewhere.filePath("renamed"));
             ASSERT_EQ(::rename(QFile::encodeName(elsewhere.filePath("renamed")).constData(),
                                QFile::encodeName(binary).constData()),
                       0);
         }},
        {"a hard link to another file",
         [&] {
             writeChanged(elsewhere.filePath("linked"));
             ASSERT_TRUE(QFile::remove(binary));
             ASSERT_EQ(::link(QFile::encodeName(elsewhere.filePath("linked")).constData(),
                              QFile::encodeName(binary).constData()),
                       0);
         }},
        {"the record cut short",
         [&] {
             writeChanged(binary);
             QFile file(record);
             ASSERT_TRUE(file.resize(file.size() / 2));
         }},
        {"the record written again with the changed file's stamp",
         [&] {
             writeChanged(binary);
             recordAsTheyAre();
         }},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.first.toStdString());
        const int starts = tracked.pids.size();
        change.second();
        playAndWaitForTheCheck(*server);
        ASSERT_TRUE(tracked.waitForStarts(starts + 1));
        EXPECT_FALSE(records.waitForArguments(tracked.pids.last()).isEmpty()) << "the build's client did not run";
        ASSERT_TRUE(tracked.waitForEnds(starts + 1));
        EXPECT_FALSE(QFile::exists(marker));
        QFile installed(binary);
        ASSERT_TRUE(installed.open(QIODevice::ReadOnly));
        EXPECT_TRUE(installed.readAll() == client.content);
        QFile::remove(marker);
    }
}

// Whatever stands in the install record's place, the check reads every file
// and the client starts: a FIFO nobody writes to, or a sparse file that
// announces millions of lines.
TEST_F(ServerManagerPlayTest, AHostileInstallRecordNeitherHoldsTheCheckNorCostsMemory)
{
    FakeClient records;
    auto server = readyServer();
    ASSERT_EQ(Copier(server->getCurrentIndex(), "kal", QUuid()).copyFiles(), 0);
    const QString record = Paths::getClientInstallRecordFile("kal");
    Tracked tracked;
    LogCapture log;

    QFile::remove(record);
    ASSERT_EQ(::mkfifo(QFile::encodeName(record).constData(), 0600), 0);
    playAndWaitForTheCheck(*server);
    ASSERT_TRUE(tracked.waitForStarts(1));
    ASSERT_TRUE(tracked.waitForEnds(1));

    QFile::remove(record);
    {
        QFile file(record);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        QDataStream out(&file);
        out.setVersion(QDataStream::Qt_5_15);
        out << QByteArrayLiteral("VYRINSTALLRECORD1") << quint32(5500000);
        ASSERT_TRUE(file.resize(file.size() + qint64(5500000) * 48));
    }
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const long peakBefore = usage.ru_maxrss;
    playAndWaitForTheCheck(*server);
    ASSERT_TRUE(tracked.waitForStarts(2));
    getrusage(RUSAGE_SELF, &usage);
    EXPECT_LT(usage.ru_maxrss - peakBefore, 64 * 1024) << "KiB more at the peak";
    EXPECT_EQ(log.count("Checked 5 client files of kal"), 2);
}

// What may happen while the check runs: every start asked for is answered
// once, nothing runs twice beside it, and a manager that goes away leaves
// the pool to end on its own.
TEST_F(ServerManagerPlayTest, WhatHappensWhileTheCheckRuns)
{
    FakeClient records;
    Tracked tracked;
    {
        SCOPED_TRACE("a second start joins the running check");
        auto server = readyServer();
        PlaySignals said(*server);
        LogCapture log;
        HeldCheck held;
        playAsPlayer(*server);
        ASSERT_TRUE(held.waitUntilHeld());
        server->play(QString(), QString(), "second", 8, QString());
        held.release();
        ASSERT_TRUE(tracked.waitForStarts(2));
        EXPECT_EQ(said.events, (QStringList{"processRequested", "processRequested"}));
        EXPECT_EQ(log.count("Checked 5 client files of kal"), 1);
        EXPECT_EQ(QSet<QString>({ClientProcesses::instance()->getProcess("kal", "player")->getUsername(),
                                 ClientProcesses::instance()->getProcess("kal", "second")->getUsername()}),
                  (QSet<QString>{"player", "second"}));
    }
    {
        SCOPED_TRACE("a reset sends the waiting starts back to wait for the server");
        auto server = readyServer();
        PlaySignals said(*server);
        HeldCheck held;
        const int starts = tracked.pids.size();
        playAsPlayer(*server);
        ASSERT_TRUE(held.waitUntilHeld());
        server->reset();
        held.release();
        ASSERT_TRUE(QTest::qWaitFor([&server] { return !server->isCheckingClient(); }, guardMs));
        QTest::qWait(20);
        EXPECT_EQ(said.events, QStringList{"processFailedToStart player 1"});
        EXPECT_FALSE(server->isReady());
        EXPECT_EQ(tracked.pids.size(), starts);
    }
    {
        SCOPED_TRACE("the manager goes away during the check");
        auto server = readyServer();
        HeldCheck held;
        const int starts = tracked.pids.size();
        playAsPlayer(*server);
        ASSERT_TRUE(held.waitUntilHeld());
        server.reset();
        held.release();
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::sendPostedEvents();
        QTest::qWait(20);
        EXPECT_EQ(tracked.pids.size(), starts);
    }
}

// A refresh asked for while the check runs, as the refresh cycle does every
// few minutes, waits for it: no update writes into the client beside it, and
// the refresh still ends once, after the start.
TEST_F(ServerManagerPlayTest, ARefreshDuringTheCheckRunsAfterIt)
{
    ServedClient served;
    DataFolder data;
    FakeClient records;
    publishSampleClient(served);
    ServerManager server("kal", QJsonObject{{"displayName", "Kalmora"}, {"server", "kalmora"}});
    ASSERT_TRUE(refreshUntilReady(server));

    Tracked tracked;
    PlaySignals said(server);
    QObject::connect(&server, &ServerManager::updateEnded, &server,
                     [&said](ServerManager*, bool changesMade) { said.events.append(QStringLiteral("updateEnded %1").arg(changesMade)); });
    HeldCheck held;
    playAsPlayer(server);
    ASSERT_TRUE(held.waitUntilHeld());
    server.refresh();
    EXPECT_TRUE(server.isBusy());
    QTest::qWait(50);
    EXPECT_EQ(said.events, QStringList());
    held.release();
    ASSERT_TRUE(QTest::qWaitFor([&said] { return said.events.contains("updateEnded 0"); }, guardMs));
    EXPECT_EQ(said.events, (QStringList{"processRequested", "updateStarted", "updateEnded 0"}));
    EXPECT_TRUE(server.isReady());
    EXPECT_FALSE(server.isBusy());
    ASSERT_TRUE(tracked.waitForStarts(1));
}

namespace {

// How a manager's roads ended, as a listener of its signals counts them:
// every updateEnded, and every updateFailed but a start refused while the
// server updates (which is no road's end). A refresh cycle that waits for
// a server takes the first of them as its refresh's end.
class Ends
{
public:
    explicit Ends(ServerManager& server)
    {
        QObject::connect(&server, &ServerManager::updateEnded, &m_context, [this, &server](ServerManager*, bool) {
            ++count;
            busyAtAnEnd = busyAtAnEnd || server.isBusy();
        });
        QObject::connect(&server, &ServerManager::updateFailed, &m_context,
                         [this, &server](ServerManager*, int, const QString& msg) {
                             if (msg == patchingMessage)
                                 return;
                             ++count;
                             busyAtAnEnd = busyAtAnEnd || server.isBusy();
                         });
        QObject::connect(&server, &ServerManager::processRequested, &m_context, [this](ServerManager*) { ++starts; });
        QObject::connect(&server, &ServerManager::processFailedToStart, &m_context,
                         [this](const QString&, bool requeue) { ++(requeue ? requeued : refused); });
    }

    int count = 0;
    int starts = 0;
    int requeued = 0;
    int refused = 0;
    // An end a cycle would not take as one: the server still said it was busy.
    bool busyAtAnEnd = false;

private:
    QObject m_context;
};

// Nothing of the server runs any more, and nothing starts again for a
// while: no update, no check, no copier run. An event sent on the turn after
// the check's end may start a road after a first quiet moment.
bool settles(ServerManager& server, int timeoutMs = guardMs)
{
    const auto idle = [&server] {
        return !server.isBusy() && !server.isCheckingClient() && Copier::runningRuns() == 0;
    };
    const QDeadlineTimer deadline(timeoutMs);
    while (QTest::qWaitFor(idle, int(qMax<qint64>(0, deadline.remainingTime())))) {
        // Late signals and a second end would come now.
        QTest::qWait(150);
        if (idle())
            return true;
    }
    return false;
}

// What breaks the installed client before a check.
enum class Damage {
    None,
    // The client binary is gone from the cache and from the client: the
    // check sends the server through a repair.
    MissingFromCache,
    // A file where the client's bundle belongs: nothing can be copied.
    CopyFails,
};

void damage(Damage kind, ServedClient& served)
{
    switch (kind) {
    case Damage::None:
        break;
    case Damage::MissingFromCache:
        ASSERT_TRUE(QFile::remove(served.resFilesFolder() + '/' + SampleBuild::fakeClient().cachedName));
        ASSERT_TRUE(QFile::remove(Paths::getClientBinaryFile("kal")));
        break;
    case Damage::CopyFails: {
        const QString bundle = Paths::getClientExecutableFile("kal");
        ASSERT_TRUE(QDir(bundle).removeRecursively());
        ASSERT_TRUE(SampleBuild::writeFile(bundle, "in the way").isEmpty());
        break;
    }
    }
}

} // namespace

// The cycle's refresh and a shared-cache close both come while Play's check
// runs, and the check finds a cached file missing: the reset takes the repair
// away, so the refresh that waited runs and ends, and the server is not left
// busy for the rest of the run.
TEST_F(ServerManagerPlayTest, ARefreshAndAResetDuringACheckThatFindsAFileMissingEndTheRefreshOnce)
{
    ServedClient served;
    FakeClient records;
    const std::unique_ptr<ServerManager> installed = installedServer(served);
    ServerManager& server = *installed;
    ASSERT_NO_FATAL_FAILURE(damage(Damage::MissingFromCache, served));

    Ends ends(server);
    {
        HeldCheck held;
        playAsPlayer(server);
        ASSERT_TRUE(held.waitUntilHeld());
        server.refresh();
        server.reset();
    }
    ASSERT_TRUE(settles(server)) << "busy " << server.isBusy() << ", checking " << server.isCheckingClient();
    EXPECT_EQ(ends.count, 1);
    EXPECT_FALSE(ends.busyAtAnEnd);
    EXPECT_EQ(ends.requeued, 1);
    EXPECT_EQ(ends.starts, 0);
}

// A check whose copy fails while the cycle's refresh waits for it: the
// failure is that refresh's one end, and the server is free for the next.
TEST_F(ServerManagerPlayTest, ACheckWhoseCopyFailsWhileARefreshWaitsEndsTheRefreshOnce)
{
    ServedClient served;
    FakeClient records;
    const std::unique_ptr<ServerManager> installed = installedServer(served);
    ServerManager& server = *installed;
    ASSERT_NO_FATAL_FAILURE(damage(Damage::CopyFails, served));

    Ends ends(server);
    PlaySignals said(server);
    {
        HeldCheck held;
        playAsPlayer(server);
        ASSERT_TRUE(held.waitUntilHeld());
        server.refresh();
        EXPECT_TRUE(server.isBusy());
    }
    ASSERT_TRUE(settles(server));
    EXPECT_EQ(ends.count, 1) << said.events.join(", ").toStdString();
    EXPECT_FALSE(ends.busyAtAnEnd);
    EXPECT_EQ(ends.refused, 1);
    EXPECT_FALSE(server.isReady());

    // The next cycle's refresh runs as any other.
    QSignalSpy ended(&server, &ServerManager::updateEnded);
    server.refresh();
    ASSERT_TRUE(ended.wait(guardMs));
    EXPECT_EQ(ends.count, 2);
    EXPECT_TRUE(server.isReady());
}

// Every order of refresh, reset, a second Play and a quit around the check
// of the installed client, for a check that finds everything, one that
// finds a cached file missing and one whose copy fails. Events before the
// "|" come while the check is held at its first file, those after it on the
// turn of the event loop after the check's end ("leave": the server leaves
// the list). Whatever the order, each
// road ends once and the server is left with nothing running.
TEST_F(ServerManagerPlayTest, EveryOrderOfEventsAroundTheCheckEndsEachRoadOnce)
{
    struct Order {
        Damage damage;
        const char* events;
        int ends;
        int starts;
        int requeued;
        bool readyAfter;
    };
    const Damage none = Damage::None;
    const Damage missing = Damage::MissingFromCache;
    const Damage fails = Damage::CopyFails;
    const Order orders[] = {
        {none, "|", 0, 1, 0, true},
        {none, "refresh |", 1, 1, 0, true},
        {none, "reset |", 0, 0, 1, false},
        {none, "refresh reset |", 1, 0, 1, true},
        {none, "reset refresh |", 1, 0, 1, true},
        {none, "play |", 0, 2, 0, true},
        {none, "play reset |", 0, 0, 2, false},
        {none, "quit |", 0, 0, 1, false},
        // Nothing starts at exit: the waiting refresh is dropped.
        {none, "refresh quit |", 0, 0, 1, false},
        // The server leaves the list while its refresh waits: that refresh
        // still ends, once, without an update.
        {none, "refresh leave |", 1, 1, 0, true},
        {none, "refresh reset leave |", 1, 0, 1, false},
        {none, "| refresh", 1, 1, 0, true},
        {none, "| reset", 0, 1, 0, false},
        {none, "| play", 0, 2, 0, true},
        {none, "| quit", 0, 1, 0, true},
        // The repair is the road that ends; a refresh meanwhile joins it.
        {missing, "|", 1, 0, 1, true},
        {missing, "refresh |", 1, 0, 1, true},
        {missing, "reset |", 0, 0, 1, false},
        {missing, "refresh reset |", 1, 0, 1, true},
        {missing, "reset refresh |", 1, 0, 1, true},
        {missing, "play |", 1, 0, 2, true},
        {missing, "quit |", 0, 0, 1, false},
        {missing, "refresh leave |", 1, 0, 1, true},
        {missing, "| refresh", 1, 0, 1, true},
        {missing, "| reset", 1, 0, 1, true},
        {missing, "| play", 1, 0, 2, true},
        // The failure is a notice of its own, and the end of a refresh that waited.
        {fails, "|", 1, 0, 0, false},
        {fails, "refresh |", 1, 0, 0, false},
        {fails, "reset |", 0, 0, 1, false},
        {fails, "refresh reset |", 1, 0, 1, true},
        {fails, "play |", 1, 0, 0, false},
        {fails, "quit |", 0, 0, 1, false},
        {fails, "refresh leave |", 1, 0, 0, false},
        {fails, "| refresh", 2, 0, 0, true},
        {fails, "| play", 1, 0, 1, false},
    };
    const char* damageNames[] = {"complete", "missing", "copy fails"};
    for (const Order& order : orders) {
        SCOPED_TRACE(QStringLiteral("%1: %2").arg(damageNames[int(order.damage)], order.events).toStdString());
        ServedClient served;
        FakeClient records;
        const std::unique_ptr<ServerManager> installed = installedServer(served);
        ServerManager& server = *installed;
        ASSERT_NO_FATAL_FAILURE(damage(order.damage, served));

        const QStringList parts = QString::fromLatin1(order.events).split('|');
        const auto send = [&server](const QString& events) {
            for (const QString& event : events.split(' ', Qt::SkipEmptyParts)) {
                if (event == "refresh")
                    server.refresh();
                else if (event == "reset")
                    server.reset();
                else if (event == "play")
                    playAsPlayer(server);
                else if (event == "quit")
                    server.onQuit();
                else if (event == "leave")
                    server.setActive(false);
            }
        };
        Ends ends(server);
        // The events after the check come on the turn after its answer: every
        // answer says something about the start.
        bool answered = false;
        const auto afterTheCheck = [&] {
            if (std::exchange(answered, true))
                return;
            QTimer::singleShot(0, &server, [&send, &parts] { send(parts.value(1)); });
        };
        QObject context;
        QObject::connect(&server, &ServerManager::processRequested, &context, afterTheCheck);
        QObject::connect(&server, &ServerManager::processFailedToStart, &context, afterTheCheck);
        {
            HeldCheck held;
            playAsPlayer(server);
            ASSERT_TRUE(held.waitUntilHeld());
            send(parts.value(0));
        }
        ASSERT_TRUE(settles(server)) << "busy " << server.isBusy() << ", checking " << server.isCheckingClient();
        EXPECT_EQ(ends.count, order.ends);
        EXPECT_FALSE(ends.busyAtAnEnd);
        EXPECT_EQ(ends.starts, order.starts);
        EXPECT_EQ(ends.requeued, order.requeued);
        EXPECT_EQ(server.isReady(), order.readyAfter);
        for (AttachedProcess* process : ClientProcesses::instance()->all())
            process->close();
        EXPECT_TRUE(QTest::qWaitFor([] { return ClientProcesses::instance()->count() == 0; }, guardMs));
    }
}

// A quit while the check of a large client runs stops it at its next file:
// the application's end waits for the pool, and a check that read every file
// would keep the launcher in the process list for minutes.
TEST_F(ServerManagerPlayTest, AQuitStopsARunningCheckAtItsNextFile)
{
    QList<SampleFile> files = SampleBuild::generateFiles(300, 3);
    files.append(SampleBuild::fakeClient());
    auto server = readyServer("kal", files);
    HeldCopierItems held;
    Ends ends(*server);
    playAsPlayer(*server);
    ASSERT_TRUE(held.waitUntilReached(guardMs));

    // The launcher's own quit: the event loop ends as the application's does.
    QTimer::singleShot(0, [] { QCoreApplication::quit(); });
    QCoreApplication::exec();
    held.open();
    ASSERT_TRUE(HeldCopierItems::waitForRunsToEnd(guardMs));
    EXPECT_LE(held.handled(), QThreadPool::globalInstance()->maxThreadCount());
    ASSERT_TRUE(settles(*server));
    EXPECT_EQ(ends.starts, 0);
    EXPECT_FALSE(server->isReady());
}
