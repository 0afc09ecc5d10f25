#include "servermanager.h"

#include "config.h"
#include "disksync.h"
#include "eventlogger.h"
#include "indexentry.h"
#include "logcapture.h"
#include "patchmanager.h"
#include "paths.h"
#include "qtprinters.h"
#include "scheduler.h"
#include "servedclient.h"
#include "servers.h"
#include "testenvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <QThreadPool>
#include <QTimer>

#include "vyr_launcher/launcher.pb.h"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>

namespace {

constexpr int guardMs = 90000;
const QString build1 = QStringLiteral("1001");
const QString build2 = QStringLiteral("1002");

// Everything a manager tells the outside world. Progress goes to a list of
// its own; the events keep only the final "Ready" of it, so the order of
// the signals that callers wait for can be compared whole.
class Observer
{
public:
    explicit Observer(ServerManager& manager)
    {
        QObject::connect(&manager, &ServerManager::updateStarted, [this](ServerManager*) { add("updateStarted"); });
        QObject::connect(&manager, &ServerManager::versionUpdated,
                         [this](ServerManager*, const QString& version) { add("versionUpdated " + version); });
        QObject::connect(&manager, &ServerManager::ready, [this](ServerManager*) { add("ready"); });
        QObject::connect(&manager, &ServerManager::updateEnded, [this](ServerManager*, bool changesMade) {
            add(changesMade ? "updateEnded true" : "updateEnded false");
            ++ends;
        });
        QObject::connect(&manager, &ServerManager::updateFailed, [this](ServerManager*, int error, const QString& msg) {
            add("updateFailed " + QString::number(error));
            failure = msg;
            ++ends;
        });
        QObject::connect(&manager, &ServerManager::updateProgress,
                         [this](ServerManager*, float value, const QString& msg) {
                             progress.append({value, msg});
                             if (msg == QLatin1String("Ready"))
                                 add("Ready");
                         });
    }

    void clear()
    {
        events.clear();
        progress.clear();
        failure.clear();
    }

    QStringList events;
    QList<QPair<float, QString>> progress;
    QString failure;
    int ends = 0;

private:
    void add(const QString& event) { events.append(event); }
};

const QStringList unchangedSignals{"updateStarted", "versionUpdated %1", "Ready", "ready", "updateEnded false"};
const QStringList updatedSignals{"updateStarted", "versionUpdated %1", "updateStarted", "Ready", "updateEnded true",
                                 "ready"};

QStringList withBuild(const QStringList& events, const QString& build)
{
    QStringList filled;
    for (const QString& event : events)
        filled.append(event.contains("%1") ? event.arg(build) : event);
    return filled;
}

QStringList failedSignals(const QString& build, int error)
{
    return {"updateStarted", "versionUpdated " + build, "updateStarted", "updateFailed " + QString::number(error)};
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    const QString error = SampleBuild::writeFile(path, bytes);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
}

int cleaningAt(const Observer& observer)
{
    for (int i = 0; i < observer.progress.size(); ++i)
        if (observer.progress[i].second == QLatin1String("Deleting excess files"))
            return i;
    return -1;
}

class ServerManagerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { EventLogger::instance()->captureEventsForTests(); }

    void SetUp() override
    {
        TestEnvironment::resetSettings();
        Config::instance()->initialize();
        m_served = std::make_unique<ServedClient>();
        takeEvents();
    }

    void TearDown() override
    {
        // The capture keeps the log from the usual print of a failed test.
        if (HasFailure())
            std::cout << m_log.joined().toStdString() << std::endl;
        settle();
        m_served.reset();
        TestEnvironment::resetSettings();
    }

    // Lets deleted tasks and the thread pool's work end before the next test.
    static void settle()
    {
        EXPECT_TRUE(QTest::qWaitFor([] { return !Scheduler::instance()->isRunningTask(); }, guardMs));
        QThreadPool::globalInstance()->waitForDone();
        for (int i = 0; i < 10; ++i)
            QCoreApplication::processEvents();
    }

    std::unique_ptr<ServerManager> makeManager(const QString& key = QStringLiteral("kal"))
    {
        auto manager = std::make_unique<ServerManager>(
            key, QJsonObject{{"displayName", "Kalmora"}, {"server", "kalmora"}});
        manager->setActive(true);
        // The pauses are recorded, then the step runs on the next turn.
        manager->setRetryTimer([this](int milliseconds, std::function<void()> step) {
            m_waits.append(milliseconds);
            QTimer::singleShot(0, std::move(step));
        });
        return manager;
    }

    struct Pipeline {
        std::unique_ptr<ServerManager> manager;
        std::unique_ptr<Observer> observer;
    };
    // Serves the build and runs a manager of "kal" through its first refresh,
    // which is to install it.
    Pipeline installed(const SampleClientBuild& build)
    {
        served().publish(build);
        Pipeline pipeline{makeManager(), nullptr};
        pipeline.observer = std::make_unique<Observer>(*pipeline.manager);
        EXPECT_TRUE(refreshAndWait(*pipeline.manager, *pipeline.observer));
        EXPECT_EQ(pipeline.observer->events, withBuild(updatedSignals, build.build))
            << pipeline.observer->failure.toStdString();
        return pipeline;
    }

    static bool refreshAndWait(ServerManager& manager, Observer& observer)
    {
        const int before = observer.ends;
        manager.refresh();
        return QTest::qWaitFor([&] { return observer.ends > before; }, guardMs);
    }

    static std::vector<EventQueueEntry> takeEvents() { return EventLogger::instance()->takeCapturedEventsForTests(); }

    template <typename Message>
    static QList<const Message*> eventsOf(const std::vector<EventQueueEntry>& events)
    {
        QList<const Message*> found;
        for (const EventQueueEntry& entry : events) {
            if (const auto* message = dynamic_cast<const Message*>(entry.message.get()))
                found.append(message);
        }
        return found;
    }

    static QList<int> notificationCodes(const std::vector<EventQueueEntry>& events)
    {
        QList<int> codes;
        for (const auto* message : eventsOf<vyr_launcher::NotificationDisplayed>(events))
            codes.append(message->notification_code());
        return codes;
    }

    ServedClient& served() { return *m_served; }

    std::unique_ptr<ServedClient> m_served;
    QList<int> m_waits;
    LogCapture m_log;
};

} // namespace

TEST_F(ServerManagerTest, NewBuildIsInstalledFromAnEmptyCacheAndThenFoundUnchanged)
{
    const SampleClientBuild build = ServedClient::sampleBuild(build1);
    auto [manager, observing] = installed(build);
    Observer& observer = *observing;
    EXPECT_TRUE(manager->isReady());
    EXPECT_FALSE(manager->isBusy());
    EXPECT_EQ(manager->getBuild(), build1);
    EXPECT_EQ(served().installDifferences(build), QStringList());
    EXPECT_EQ(served().missingFromCache(build.binaries + build.prefetch), QStringList());
    // An empty cache takes both bundles; no file is fetched on its own.
    EXPECT_GT(served().bundleRequests(), 0);
    EXPECT_EQ(served().fileRequests(), 0);

    EXPECT_EQ(Config::instance()->getLastDownloadedBuild("kal"), build1);
    EXPECT_EQ(readFile(Paths::getClientBinaryIndexFile("kal")), build.binaryIndexText());
    ASSERT_TRUE(manager->getCurrentIndex());
    EXPECT_EQ(manager->getCurrentIndex()->entries.size(), build.binaries.size());
    EXPECT_EQ(manager->getCurrentIndex()->getName(), "zeduredurmacOS_1001.txt");
    ASSERT_TRUE(manager->getCurrentPrefetchIndex());
    EXPECT_EQ(manager->getCurrentPrefetchIndex()->entries.size(), build.prefetch.size());
    EXPECT_EQ(manager->getCurrentPrefetchIndex()->getName(), "resfileindexmacOS_prefetch_1001.txt");
    EXPECT_FLOAT_EQ(manager->getDownloadSpeed(), -1.0f);
    EXPECT_GT(manager->getDownloadedBytes(), 0);

    // The bar only goes forward: the downloads, then cleaning and copying
    // from where the downloads left it, then "Ready".
    const int cleaning = cleaningAt(observer);
    ASSERT_GT(cleaning, 0);
    ASSERT_EQ(observer.progress.value(cleaning + 1).second, QString("Copying files"));
    ASSERT_EQ(observer.progress.last(), qMakePair(1.0f, QString("Ready")));
    for (int i = 1; i < observer.progress.size(); ++i)
        EXPECT_GE(observer.progress[i].first, observer.progress[i - 1].first) << i;
    EXPECT_GT(observer.progress[cleaning].first, 0.2f);
    EXPECT_LT(observer.progress[cleaning + 1].first, 1.0f);

    const auto events = takeEvents();
    const auto started = eventsOf<vyr_launcher::ClientUpdateStarted>(events);
    ASSERT_EQ(started.size(), 1);
    EXPECT_EQ(started[0]->target_version(), "1001");
    EXPECT_EQ(started[0]->platform(), "macOS");
    const auto completed = eventsOf<vyr_launcher::ClientUpdateCompleted>(events);
    ASSERT_EQ(completed.size(), 1);
    EXPECT_EQ(completed[0]->client_update_uuid(), started[0]->client_update_uuid());

    // Unchanged: the same manager, and a new one as after a restart, which
    // reads the installed build from start.ini. Nothing but the patch
    // information is fetched.
    const int requests = served().server().requestCount();
    observer.clear();
    ASSERT_TRUE(refreshAndWait(*manager, observer));
    EXPECT_EQ(observer.events, withBuild(unchangedSignals, build1));
    EXPECT_EQ(observer.progress, (QList<QPair<float, QString>>{{1.0f, "Ready"}}));

    auto restarted = makeManager();
    Observer restartedObserver(*restarted);
    ASSERT_TRUE(refreshAndWait(*restarted, restartedObserver));
    EXPECT_EQ(restartedObserver.events, withBuild(unchangedSignals, build1));
    EXPECT_EQ(restarted->getBuild(), build1);
    ASSERT_TRUE(restarted->getCurrentIndex());
    EXPECT_EQ(restarted->getCurrentIndex()->entries.size(), build.binaries.size());
    EXPECT_EQ(served().server().requestCount(), requests + 2);
    EXPECT_TRUE(eventsOf<vyr_launcher::ClientUpdateStarted>(takeEvents()).isEmpty());
}

TEST_F(ServerManagerTest, LaterBuildsTakeTheFileRouteAndCountEveryByte)
{
    // Build 2 shares most files with build 1: under 90 % is missing, so the
    // changed files come one by one. The staging folder loses build 1's files.
    const SampleClientBuild first = ServedClient::sampleBuild(build1, 1, 30);
    auto [manager, observing] = installed(first);
    Observer& observer = *observing;
    const qint64 firstBytes = manager->getDownloadedBytes();

    QList<SampleFile> clientFiles = first.binaries.mid(0, 31);
    clientFiles.removeAt(5);
    clientFiles[3].content = "changed in 1002";
    clientFiles[3].cachedName = "cc/changed-in-1002";
    const SampleClientBuild second =
        SampleClientBuild::make(build2, clientFiles, first.prefetch, first.resources, first.platformResources);
    served().publish(second);
    served().server().resetCounters();
    observer.clear();

    ASSERT_TRUE(refreshAndWait(*manager, observer));
    EXPECT_EQ(observer.events, withBuild(updatedSignals, build2)) << observer.failure.toStdString();
    EXPECT_EQ(served().bundleRequests(), 0);
    EXPECT_EQ(served().fileRequests(), 2); // the changed file and the new start.ini
    EXPECT_EQ(served().installDifferences(second), QStringList());
    EXPECT_GT(manager->getDownloadedBytes(), firstBytes);

    // A staging folder deleted since: both last builds are forgotten, every
    // stage runs again, and nothing in the cache is fetched again.
    ASSERT_TRUE(QDir(served().stagingFolder()).removeRecursively());
    served().server().resetCounters();
    observer.clear();
    ASSERT_TRUE(refreshAndWait(*manager, observer));
    EXPECT_EQ(observer.events, withBuild(updatedSignals, build2)) << observer.failure.toStdString();
    EXPECT_EQ(served().fileRequests() + served().bundleRequests(), 0);
    EXPECT_EQ(served().installDifferences(second), QStringList());
}

TEST_F(ServerManagerTest, BuildAlreadyDownloadedCompletesWithoutDownloadOrCopy)
{
    const SampleClientBuild build = ServedClient::sampleBuild(build1);
    served().publish(build);
    Config::instance()->setLastDownloadedBuild("kal", build1);
    ASSERT_TRUE(QDir().mkpath(served().stagingFolder()));
    auto manager = makeManager();
    Observer observer(*manager);

    ASSERT_TRUE(refreshAndWait(*manager, observer));
    EXPECT_EQ(observer.events, withBuild(updatedSignals, build1));
    EXPECT_EQ(served().fileRequests() + served().bundleRequests(), 0);
    EXPECT_EQ(readFile(Paths::getClientBinaryIndexFile("kal")), build.binaryIndexText());
    EXPECT_EQ(QDir(served().stagingFolder()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

// A server goes back to the build before its last update. Whether or not a
// reset (the shared-cache section closing) comes before the next refresh,
// that refresh installs the older build again: the update recorded the
// newer one as installed.
TEST_F(ServerManagerTest, ABuildPublishedAgainIsInstalledAgainAfterANewerOne)
{
    struct Row {
        const char* name;
        bool resetFirst;
    };
    const Row rows[] = {{"refresh only", false}, {"reset, then refresh", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_served.reset();
        TestEnvironment::resetSettings();
        m_served = std::make_unique<ServedClient>();
        Config::instance()->initialize();
        const SampleClientBuild first = ServedClient::sampleBuild(build1, 1, 30);
        auto [manager, observing] = installed(first);
        Observer& observer = *observing;

        QList<SampleFile> clientFiles = first.binaries;
        clientFiles[3].content = "changed in 1002";
        clientFiles[3].cachedName = "cc/changed-in-1002";
        const SampleClientBuild second =
            SampleClientBuild::make(build2, clientFiles, first.prefetch, first.resources, first.platformResources);
        served().publish(second);
        observer.clear();
        ASSERT_TRUE(refreshAndWait(*manager, observer));
        ASSERT_EQ(observer.events, withBuild(updatedSignals, build2)) << observer.failure.toStdString();

        served().publish(first);
        if (row.resetFirst)
            manager->reset();
        observer.clear();
        ASSERT_TRUE(refreshAndWait(*manager, observer));
        EXPECT_EQ(observer.events, withBuild(updatedSignals, build1)) << observer.failure.toStdString();
        EXPECT_EQ(manager->getBuild(), build1);
        EXPECT_EQ(served().installDifferences(first), QStringList());
        settle();
    }
}

// After a power cut the record must not say "installed" over files whose
// bytes never reached the disk: the file systems of the staging folder and
// the cache are synced before the build is recorded, and a failed sync
// leaves the record as it was.
TEST_F(ServerManagerTest, TheBuildIsRecordedOnlyAfterItsFilesAreSynced)
{
    struct SyncCall {
        QStringList folders;
        QString recordedThen;
    };
    QList<SyncCall> calls;
    bool syncSucceeds = false;
    DiskSync::setSyncer([&](const QStringList& folders) {
        calls.append({folders, Config::instance()->getLastDownloadedBuild("kal")});
        return syncSucceeds;
    });
    const SampleClientBuild build = ServedClient::sampleBuild(build1);
    served().publish(build);
    auto manager = makeManager();
    Observer observer(*manager);

    ASSERT_TRUE(refreshAndWait(*manager, observer));
    EXPECT_EQ(observer.events, failedSignals(build1, TaskError::DiskWriteFailed));
    EXPECT_EQ(Config::instance()->getLastDownloadedBuild("kal"), QString());
    EXPECT_FALSE(manager->isReady());
    ASSERT_EQ(calls.size(), 1);

    syncSucceeds = true;
    observer.clear();
    calls.clear();
    ASSERT_TRUE(refreshAndWait(*manager, observer));
    DiskSync::setSyncer({});
    EXPECT_EQ(observer.events, withBuild(updatedSignals, build1));
    EXPECT_EQ(Config::instance()->getLastDownloadedBuild("kal"), build1);
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].recordedThen, QString());
    EXPECT_TRUE(calls[0].folders.contains(Paths::getStagingFolder("kal")));
    EXPECT_TRUE(calls[0].folders.contains(Paths::getResFilesFolder()));

    // A build already recorded needs no sync.
    observer.clear();
    ASSERT_TRUE(refreshAndWait(*manager, observer));
    EXPECT_EQ(observer.events, withBuild(unchangedSignals, build1));
    EXPECT_EQ(calls.size(), 1);
}

// A launcher killed while it copied the client leaves the new start.ini
// among files of no build; after a restart the build must not pass for
// installed.
TEST_F(ServerManagerTest, ClientCopyCutShortIsCompletedAfterARestart)
{
    const SampleClientBuild build = ServedClient::sampleBuild(build1);
    installed(build);
    const SampleFile& copied = build.binaries.last();
    ASSERT_FALSE(copied.cachedName.startsWith("sym:"));
    ASSERT_TRUE(QFile::remove(served().stagingFolder() + copied.name.mid(4)));
    Config::instance()->setLastDownloadedBuild("kal", QString());
    served().server().resetCounters();

    auto restarted = makeManager();
    Observer observer(*restarted);
    ASSERT_TRUE(refreshAndWait(*restarted, observer));
    EXPECT_EQ(observer.events, withBuild(updatedSignals, build1)) << observer.failure.toStdString();
    EXPECT_EQ(served().fileRequests() + served().bundleRequests(), 0);
    EXPECT_EQ(served().installDifferences(build), QStringList());
    EXPECT_EQ(Config::instance()->getLastDownloadedBuild("kal"), build1);
}

TEST_F(ServerManagerTest, UnwritableIndexCopyIsOnlyLogged)
{
    const SampleClientBuild build = ServedClient::sampleBuild(build1);
    ASSERT_TRUE(QDir().mkpath(Paths::getClientBinaryIndexFile("kal") + "/in-the-way"));
    installed(build);
    EXPECT_EQ(served().installDifferences(build), QStringList());
    EXPECT_EQ(m_log.count("Failed writing binary index to disk: " + Paths::getClientBinaryIndexFile("kal")), 1);

    // After a restart the installed build has no index to check its files
    // and its client binary against: the index is fetched again, nothing else.
    served().server().resetCounters();
    auto restarted = makeManager();
    ASSERT_FALSE(restarted->getCurrentIndex());
    Observer observer(*restarted);
    ASSERT_TRUE(refreshAndWait(*restarted, observer));
    EXPECT_EQ(observer.events, withBuild(updatedSignals, build1)) << observer.failure.toStdString();
    ASSERT_TRUE(restarted->getCurrentIndex());
    EXPECT_EQ(restarted->getCurrentIndex()->entries.size(), build.binaries.size());
    EXPECT_EQ(served().fileRequests() + served().bundleRequests(), 0);
}

TEST_F(ServerManagerTest, KeyThatIsNoPlainNameNeverReachesAPath)
{
    // What a key climbing out of the cache would read as its installed client.
    const QString outside = QFileInfo(served().cacheFolder()).path() + "/kal";
    writeFile(outside + "/Vyr.app/Contents/Resources/build/start.ini", "[main]\nbuild=1001\n");
    ASSERT_EQ(Paths::getClientStartIniFile("../kal"), served().cacheFolder() + "/../kal/Vyr.app/Contents/Resources/build/start.ini");

    auto manager = makeManager("../kal");
    EXPECT_TRUE(manager->getStagingFolderBuild().isEmpty());
    EXPECT_FALSE(manager->readResourceIndexFromDisk());
    Observer observer(*manager);
    ASSERT_TRUE(refreshAndWait(*manager, observer));
    EXPECT_EQ(observer.events, QStringList({"updateStarted", "updateFailed 2"}));
    EXPECT_EQ(served().server().requestCount(), 0);
}

TEST_F(ServerManagerTest, PatchInformationProblemsGiveNoticeOne)
{
    struct Case {
        const char* name;
        QString key;
        HttpsTestServer::Answer answer;
        QString reportKind;
        QStringList events;
    };
    const QStringList refused{"updateStarted", "updateFailed 2"};
    const Case cases[] = {
        {"not found", "kal", HttpsTestServer::status(404), "DownloadError", refused},
        {"server error", "kal", HttpsTestServer::status(500), "DownloadError", refused},
        {"no build", "kal", HttpsTestServer::ok(R"({"protected":false})"), "RuntimeError", refused},
        {"not JSON", "kal", HttpsTestServer::ok("build=1001"), "RuntimeError", refused},
        {"build climbing out", "kal", HttpsTestServer::ok(R"({"build":"../1001"})"), "RuntimeError", refused},
        {"build with a slash", "kal", HttpsTestServer::ok(R"({"build":"10/01"})"), "RuntimeError", refused},
        {"build as a number", "kal", HttpsTestServer::ok(R"({"build":1001})"), "RuntimeError", refused},
        // The forced build of this cluster has no index here: the update
        // starts with it whatever the document says.
        {"forced build", "pellow", HttpsTestServer::ok(R"({"build":"1001"})"), "RuntimeError",
         failedSignals("1885015", 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        served().server().serve("/bin/vyrclient_KAL.json", c.answer);
        auto manager = makeManager(c.key);
        Observer observer(*manager);
        LogCapture log;
        ASSERT_TRUE(refreshAndWait(*manager, observer));
        EXPECT_EQ(observer.events, c.events);
        EXPECT_EQ(log.errorReportKinds(), QStringList{c.reportKind});
        if (c.events == refused) {
            EXPECT_TRUE(observer.failure.startsWith("Launcher could not determine server version for Kalmora"));
            EXPECT_EQ(notificationCodes(takeEvents()), QList<int>{1});
        }
        EXPECT_FALSE(manager->isReady());
        EXPECT_FALSE(manager->isBusy());
        EXPECT_FALSE(QFileInfo::exists(served().cacheFolder() + "/1001"));
        takeEvents();
        settle();
    }
}

TEST_F(ServerManagerTest, PlatformMissingFromThePatchInformationIsOnlyLogged)
{
    const SampleClientBuild build = ServedClient::sampleBuild(build1);
    served().publish(build);
    served().servePatchInformation(R"({"build":"1001","platforms":["windows"]})");
    auto manager = makeManager();
    Observer observer(*manager);
    ASSERT_TRUE(refreshAndWait(*manager, observer));
    EXPECT_EQ(observer.events, withBuild(updatedSignals, build1)) << observer.failure.toStdString();
    EXPECT_EQ(m_log.count("The appropriate platform was not found in the platform list in the patch info file for kal"),
              1);
}

TEST_F(ServerManagerTest, BinaryIndexFailuresLeaveTheSavedIndexAndTheClientAlone)
{
    struct Case {
        const char* name;
        HttpsTestServer::Answer answer;
        int error;
        int notice;
        QStringList reportKinds;
    };
    const Case cases[] = {
        {"not found", HttpsTestServer::status(404), 2, 3, {"RuntimeError"}},
        {"unauthorised", HttpsTestServer::status(401), 9, 2, {}},
        {"server error", HttpsTestServer::status(500), 1, 4, {"RuntimeError"}},
        {"empty", HttpsTestServer::ok(""), 2, 3, {"InvalidIndex"}},
        {"no valid line", HttpsTestServer::ok("\n\n"), 2, 3, {"InvalidIndex"}},
        {"refused line", HttpsTestServer::ok("app:/../../outside,aa/aa,0123456789abcdef0123456789abcdef,1,1,420\n"), 2,
         3, {"InvalidIndex"}},
    };
    const QByteArray savedIndex = "app:/Vyr.app/old,aa/old,0123456789abcdef0123456789abcdef,1,1,420\n";
    writeFile(Paths::getClientBinaryIndexFile("kal"), savedIndex);
    writeFile(served().stagingFolder() + "/Vyr.app/old", "installed");

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        served().servePatchInformation(SampleClientBuild::patchInformation(build1));
        served().server().serve(ServedClient::publicIndexPath(build1), c.answer);
        auto manager = makeManager();
        Observer observer(*manager);
        LogCapture log;
        ASSERT_TRUE(refreshAndWait(*manager, observer));
        EXPECT_EQ(observer.events, failedSignals(build1, c.error));
        EXPECT_EQ(observer.progress.last(), qMakePair(0.0f, observer.failure));
        EXPECT_EQ(notificationCodes(takeEvents()), QList<int>{c.notice});
        EXPECT_EQ(log.errorReportKinds(), c.reportKinds);
        EXPECT_FALSE(manager->getIndex());
        EXPECT_EQ(readFile(Paths::getClientBinaryIndexFile("kal")), savedIndex);
        EXPECT_EQ(readFile(served().stagingFolder() + "/Vyr.app/old"), "installed");
        EXPECT_TRUE(Config::instance()->getLastDownloadedBuild("kal").isEmpty());
        settle();
    }
}

TEST_F(ServerManagerTest, GatewayTimeOutTextIsRetriedFourTimes)
{
    const SampleClientBuild build = ServedClient::sampleBuild(build1);
    served().publish(build);
    const HttpsTestServer::Answer timedOut = HttpsTestServer::ok(R"({"errorMessage":"Task timed out after 29.03 seconds"})");

    // Twice, then the index: the update goes on.
    served().server().failThenServe(ServedClient::publicIndexPath(build1), 2, timedOut,
                                    HttpsTestServer::ok(build.binaryIndexText()));
    auto manager = makeManager();
    Observer observer(*manager);
    ASSERT_TRUE(refreshAndWait(*manager, observer));
    EXPECT_EQ(observer.events, withBuild(updatedSignals, build1)) << observer.failure.toStdString();
    EXPECT_EQ(m_waits, QList<int>({3000, 3000}));

    // Always: five answers in one update, then notice 3. A new update counts
    // from nothing again.
    m_waits.clear();
    served().servePatchInformation(SampleClientBuild::patchInformation(build2));
    served().server().serve(ServedClient::publicIndexPath(build2), timedOut);
    for (int update = 0; update < 2; ++update) {
        SCOPED_TRACE(update);
        observer.clear();
        takeEvents();
        ASSERT_TRUE(refreshAndWait(*manager, observer));
        EXPECT_EQ(observer.events, failedSignals(build2, 2));
        EXPECT_EQ(m_waits, QList<int>({3000, 3000, 3000, 3000}));
        EXPECT_EQ(notificationCodes(takeEvents()), QList<int>{3});
        m_waits.clear();
    }
    EXPECT_EQ(served().server().requestCount(ServedClient::publicIndexPath(build2)), 10);
}

TEST_F(ServerManagerTest, ProtectedIndexWaitsForTheTokenAndSendsItStrictlyEncoded)
{
    const SampleClientBuild build = ServedClient::sampleBuild(build1);
    served().publish(build, true);
    const QString token = "ab+cd/ef==";

    // No token at all: four pauses of 10 s, then notice 2 with error 8.
    auto manager = makeManager();
    Observer observer(*manager);
    ASSERT_TRUE(refreshAndWait(*manager, observer));
    EXPECT_EQ(observer.events, failedSignals(build1, 8));
    EXPECT_EQ(m_waits, QList<int>({10000, 10000, 10000, 10000}));
    EXPECT_EQ(observer.failure, "Authentication is required to download Kalmora game client");
    EXPECT_EQ(notificationCodes(takeEvents()), QList<int>{2});
    EXPECT_EQ(served().server().requestCount(ServedClient::protectedIndexPath(build1)), 0);

    // The token arrives during the pauses: the next attempt uses it.
    m_waits.clear();
    observer.clear();
    manager->setRetryTimer([&](int milliseconds, std::function<void()> step) {
        m_waits.append(milliseconds);
        if (m_waits.size() == 2)
            manager->setToken(token);
        QTimer::singleShot(0, std::move(step));
    });
    ASSERT_TRUE(refreshAndWait(*manager, observer));
    EXPECT_EQ(observer.events, withBuild(updatedSignals, build1)) << observer.failure.toStdString();
    EXPECT_EQ(m_waits, QList<int>({10000, 10000}));
    EXPECT_EQ(served().installDifferences(build), QStringList());
    EXPECT_EQ(served().server().requestCount(ServedClient::publicIndexPath(build1)), 0);

    QStringList queries;
    for (const HttpsTestServer::Request& request : served().server().requests()) {
        if (request.path == ServedClient::protectedIndexPath(build1))
            queries.append(request.query);
    }
    EXPECT_EQ(queries, QStringList{"server=kal&token=ab%2Bcd%2Fef%3D%3D"});
    // Neither spelling of the token reaches the log.
    EXPECT_FALSE(m_log.joined().contains(token));
    EXPECT_FALSE(m_log.joined().contains("ab%2Bcd"));
    EXPECT_EQ(m_log.count("Got token for kal"), 1);

    // A failing gateway: the error report names the address without its query.
    served().servePatchInformation(SampleClientBuild::patchInformation(build2, true));
    served().server().serve(ServedClient::protectedIndexPath(build2), HttpsTestServer::status(500));
    observer.clear();
    ASSERT_TRUE(refreshAndWait(*manager, observer));
    EXPECT_EQ(observer.events, failedSignals(build2, 1));
    EXPECT_EQ(m_log.errorReportKinds(), QStringList{"RuntimeError"});
    EXPECT_TRUE(m_log.joined().contains("/gateway/zeduredurmacOS_1002"));
    EXPECT_FALSE(m_log.joined().contains("token="));
    EXPECT_FALSE(m_log.joined().contains("ab%2Bcd"));
}

TEST_F(ServerManagerTest, BinaryIndexAddresses)
{
    EXPECT_EQ(ServerManager::binaryIndexAddress("kal", "1885015", false, "ignored").toString(),
              served().server().url("/bin/zeduredurmacOS_1885015.txt").toString());
    const QUrl protectedAddress = ServerManager::binaryIndexAddress("vant", "7", true, "a+b/c=d é~-._");
    EXPECT_EQ(protectedAddress.toString(QUrl::FullyEncoded),
              served().server().url("/gateway/zeduredurmacOS_7").toString()
                  + "?server=vant&token=a%2Bb%2Fc%3Dd%20%C3%A9~-._");
}

TEST_F(ServerManagerTest, FailureOfEachStageIsRepairedByTheNextRefresh)
{
    // What breaks a stage, and what mends it before the next refresh.
    struct Case {
        const char* name;
        std::function<void(ServedClient&, const SampleClientBuild&)> breakIt;
        std::function<void(ServedClient&, const SampleClientBuild&)> mendIt;
        int error;
        int notice;
    };
    const auto servedPath = [](const SampleFile& file, const QString& folder) {
        return folder + QLatin1Char('/') + file.cachedName;
    };
    const auto hide = [](const QString& path) { ASSERT_TRUE(QFile::rename(path, path + ".away")); };
    const auto unhide = [](const QString& path) { ASSERT_TRUE(QFile::rename(path + ".away", path)); };
    // The cache folder of a missing client file that no cached file shares.
    const auto lonePrefix = [](const SampleClientBuild& b) {
        for (int i = 0; i < 5; ++i) {
            const QString prefix = b.binaries[i].cachedName.left(3);
            int users = 0;
            for (const SampleFile& file : b.binaries + b.prefetch)
                users += file.cachedName.startsWith(prefix) ? 1 : 0;
            if (users == 1)
                return prefix.left(2);
        }
        ADD_FAILURE() << "every missing file shares its cache folder";
        return QString();
    };
    const Case cases[] = {
        {"client file missing on the server",
         [&](ServedClient& s, const SampleClientBuild& b) { hide(servedPath(b.binaries[2], s.binariesFolder())); },
         [&](ServedClient& s, const SampleClientBuild& b) { unhide(servedPath(b.binaries[2], s.binariesFolder())); },
         2, 14},
        {"cache folder cannot be written",
         [&](ServedClient& s, const SampleClientBuild& b) {
             writeFile(s.resFilesFolder() + "/" + lonePrefix(b), "a file in the folder's place");
         },
         [&](ServedClient& s, const SampleClientBuild& b) { QFile::remove(s.resFilesFolder() + "/" + lonePrefix(b)); },
         3, 13},
        {"prefetch file missing on the server",
         [&](ServedClient& s, const SampleClientBuild& b) { hide(servedPath(b.prefetch[1], s.resourcesFolder())); },
         [&](ServedClient& s, const SampleClientBuild& b) { unhide(servedPath(b.prefetch[1], s.resourcesFolder())); },
         2, 14},
        {"client file cannot be installed",
         [&](ServedClient& s, const SampleClientBuild& b) {
             ASSERT_TRUE(QDir().mkpath(s.stagingFolder() + b.binaries[4].name.mid(4) + "/in-the-way"));
         },
         [&](ServedClient& s, const SampleClientBuild& b) {
             ASSERT_TRUE(QDir(s.stagingFolder() + b.binaries[4].name.mid(4)).removeRecursively());
         },
         6, 12},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestEnvironment::resetSettings();
        Config::instance()->initialize();
        m_served.reset(); // its product.ini goes before the next one comes
        m_served = std::make_unique<ServedClient>();
        // Most files are in the cache already, so they come one by one and
        // a failure is the file's own, not the bundle's.
        const SampleClientBuild build = ServedClient::sampleBuild(build1, 3, 40);
        served().publish(build);
        for (int i = 5; i < build.binaries.size(); ++i)
            if (!build.binaries[i].cachedName.startsWith("sym:"))
                writeFile(served().resFilesFolder() + "/" + build.binaries[i].cachedName, build.binaries[i].content);
        for (const SampleFile& file : build.prefetch.mid(2))
            writeFile(served().resFilesFolder() + "/" + file.cachedName, file.content);
        c.breakIt(served(), build);

        auto manager = makeManager();
        Observer observer(*manager);
        takeEvents();
        ASSERT_TRUE(refreshAndWait(*manager, observer));
        EXPECT_EQ(observer.events, failedSignals(build1, c.error));
        EXPECT_EQ(notificationCodes(takeEvents()), QList<int>{c.notice});
        EXPECT_FALSE(manager->isReady());
        // Only a complete chain counts as downloaded; the index that was
        // fetched is kept, the installed one is not replaced.
        EXPECT_TRUE(Config::instance()->getLastDownloadedBuild("kal").isEmpty());
        EXPECT_EQ(readFile(Paths::getClientBinaryIndexFile("kal")), build.binaryIndexText());
        EXPECT_FALSE(manager->getCurrentIndex());

        c.mendIt(served(), build);
        observer.clear();
        ASSERT_TRUE(refreshAndWait(*manager, observer));
        EXPECT_EQ(observer.events, withBuild(updatedSignals, build1)) << observer.failure.toStdString();
        EXPECT_EQ(served().installDifferences(build), QStringList());
        EXPECT_EQ(Config::instance()->getLastDownloadedBuild("kal"), build1);
        settle();
    }
}

TEST_F(ServerManagerTest, DownloadEverythingFetchesEveryResourceInTheBackground)
{
    Config::instance()->setDownloadEverything(true);
    const SampleClientBuild build = ServedClient::sampleBuild(build1);
    auto [manager, observing] = installed(build);
    const Observer& observer = *observing;
    ASSERT_TRUE(QTest::qWaitFor([&] { return observer.events.count("Ready") == 2; }, guardMs));
    ASSERT_TRUE(QTest::qWaitFor([] { return !Scheduler::instance()->hasBackgroundTask(); }, guardMs));
    EXPECT_EQ(served().missingFromCache(build.resources + build.platformResources), QStringList());
    ASSERT_TRUE(manager->getResourceIndex());
    EXPECT_EQ(manager->getResourceIndex()->entries.size(), build.resources.size() + build.platformResources.size());
    EXPECT_EQ(m_log.count("Merging platform specific resource index with resource index"), 1);
    EXPECT_FLOAT_EQ(manager->getDownloadSpeed(), -1.0f);
    EXPECT_TRUE(manager->isReady());
}

// Closing the page's shared-cache section resets every server, also one in
// the middle of its update.
TEST_F(ServerManagerTest, ResetWhileTheIndexDownloadsEndsTheUpdate)
{
    const SampleClientBuild first = ServedClient::sampleBuild(build1);
    const SampleClientBuild second = ServedClient::sampleBuild(build2, 2);
    std::unique_ptr<ServerManager> manager = makeManager();
    Observer observer(*manager);
    for (const SampleClientBuild* build : {&first, &second}) {
        SCOPED_TRACE(build->build.toStdString());
        served().publish(*build);
        HttpsTestServer::Answer delayed = HttpsTestServer::ok(build->binaryIndexText());
        delayed.delayMs = 1000;
        served().server().serve(ServedClient::publicIndexPath(build->build), delayed);
        observer.clear();
        const int ends = observer.ends;

        manager->refresh();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return served().server().requestCount(ServedClient::publicIndexPath(build->build)) > 0; }, guardMs));
        manager->reset();
        ASSERT_TRUE(QTest::qWaitFor([&] { return observer.ends > ends; }, guardMs));

        EXPECT_EQ(observer.events, withBuild(updatedSignals, build->build)) << observer.failure.toStdString();
        EXPECT_EQ(manager->getBuild(), build->build);
        EXPECT_EQ(Config::instance()->getLastDownloadedBuild("kal"), build->build);
        EXPECT_EQ(served().installDifferences(*build), QStringList());
        settle();
    }
}

TEST_F(ServerManagerTest, RefreshWhileBusyIsIgnoredAndInactiveServerIsSkipped)
{
    const SampleClientBuild build = ServedClient::sampleBuild(build1);
    served().publish(build);
    auto manager = makeManager();
    Observer observer(*manager);

    manager->refresh();
    EXPECT_TRUE(manager->isBusy());
    manager->refresh();
    ASSERT_TRUE(QTest::qWaitFor([&] { return observer.ends == 1; }, guardMs));
    settle();
    EXPECT_EQ(observer.ends, 1);
    EXPECT_EQ(observer.events, withBuild(updatedSignals, build1)) << observer.failure.toStdString();
    EXPECT_EQ(served().server().requestCount(served().patchInformationPath()), 1);
    EXPECT_EQ(m_log.count("Refresh for Kalmora ignored: its update check is still running"), 1);

    manager->setActive(false);
    observer.clear();
    manager->refresh();
    settle();
    EXPECT_EQ(observer.events, QStringList());
    EXPECT_FALSE(manager->isBusy());
    EXPECT_TRUE(manager->isReady());
    EXPECT_EQ(m_log.count("Skipping refresh for Kalmora, server not enabled"), 1);
    EXPECT_EQ(served().server().requestCount(served().patchInformationPath()), 1);
}

// The patch base is the main server's ready build, taken from the real server
// list. The list is a process singleton, so this runs in a fresh process.
TEST(PatchBaseTest, FollowsTheMainServersReadyBuild)
{
    TestEnvironment::expectChildPasses("PatchBaseTest.DISABLED_FollowsTheMainServersReadyBuildChild");
}

TEST(PatchBaseTest, DISABLED_FollowsTheMainServersReadyBuildChild)
{
    EventLogger::instance()->captureEventsForTests();
    TestEnvironment::resetSettings();
    Config::instance()->initialize();
    ServedClient served;
    const SampleClientBuild first = ServedClient::sampleBuild(build1, 1);
    served.publish(first);
    bool opened = false;
    Servers::instance()->initializeServers(Servers::builtInList(&opened), Servers::Options());
    ServerManager* main = Servers::instance()->getMainServer();
    ASSERT_NE(main, nullptr);
    ASSERT_EQ(main->getName(), "kal");

    const auto baseOf = [](const SampleFile& file) {
        QSharedDataPointer<IndexEntry> entry(new IndexEntry);
        entry->name = file.name;
        const QSharedDataPointer<IndexEntry> base = PatchManager::instance()->getPatchBase(entry);
        return base ? base->md5 : QString();
    };
    const SampleFile& binary = first.binaries[3];
    const SampleFile& prefetched = first.prefetch[0];
    EXPECT_TRUE(baseOf(binary).isEmpty());

    int readyCount = 0;
    QObject::connect(main, &ServerManager::ready, [&](ServerManager*) { ++readyCount; });
    main->refresh();
    ASSERT_TRUE(QTest::qWaitFor([&] { return readyCount == 1; }, guardMs));
    EXPECT_EQ(baseOf(binary), SampleBuild::md5Hex(binary.content));
    EXPECT_EQ(baseOf(prefetched), SampleBuild::md5Hex(prefetched.content));

    // A new build: the base moves with it once it is ready.
    const SampleClientBuild second = ServedClient::sampleBuild(build2, 5);
    served.publish(second);
    main->refresh();
    ASSERT_TRUE(QTest::qWaitFor([&] { return readyCount == 2; }, guardMs));
    EXPECT_EQ(baseOf(second.binaries[3]), SampleBuild::md5Hex(second.binaries[3].content));
    EXPECT_EQ(baseOf(second.prefetch[0]), SampleBuild::md5Hex(second.prefetch[0].content));
    ASSERT_TRUE(QTest::qWaitFor([] { return !Scheduler::instance()->isRunningTask(); }, guardMs));
}

TEST_F(ServerManagerTest, TheBarFollowsTheBytesOfTheBinariesAsTheyArrive)
{
    // Binaries that hold nearly all the bytes, served slowly in a few chunks.
    const SampleClientBuild build =
        SampleClientBuild::make(build1, SampleBuild::generateFiles(12, 5, 20000, 30000),
                                SampleClientBuild::resourceFiles(4, 6, QStringLiteral("prefetch"), 0, 2000),
                                SampleClientBuild::resourceFiles(2, 7, QStringLiteral("common")),
                                SampleClientBuild::resourceFiles(1, 8, QStringLiteral("platform")));
    served().publish(build, false, 64 << 10);
    const QString binaryChunks = served().binariesFolder() + "/bundles/" + build1;
    qint64 chunkBytes = 0;
    for (QDirIterator it(binaryChunks, {SampleClientBuild::binaryIndexName(build1) + ".bundle.*"}, QDir::Files);
         it.hasNext();) {
        it.next();
        HttpsTestServer::Answer slow = HttpsTestServer::ok(readFile(it.filePath()));
        slow.bytesPerSecond = 40 << 10;
        served().server().serve("/bin/bundles/" + build1 + "/" + it.fileName(), slow);
        chunkBytes += it.fileInfo().size();
    }
    ASSERT_GT(chunkBytes, 100 << 10);

    auto manager = makeManager();
    Observer observer(*manager);
    struct Seen {
        float value;
        qint64 bytes;
        QString msg;
    };
    QList<Seen> seen;
    QObject::connect(manager.get(), &ServerManager::updateProgress, [&](ServerManager*, float value, const QString& msg) {
        seen.append({value, qint64(manager->getDownloadedBytes()), msg});
    });
    ASSERT_TRUE(refreshAndWait(*manager, observer));
    ASSERT_EQ(observer.events, withBuild(updatedSignals, build1)) << observer.failure.toStdString();

    // While the binaries' chunks arrive the bar stands where their bytes put
    // it: the binaries and their copy are the update's bytes, the chunks are
    // the first half of the binaries' stage, so the whole is about a quarter.
    int during = 0;
    for (const Seen& report : seen) {
        if (!report.msg.startsWith("Downloading") || report.bytes >= chunkBytes)
            break;
        const float expected = 0.97f * 0.5f * 0.5f * float(double(report.bytes) / double(chunkBytes));
        EXPECT_NEAR(report.value, expected, 0.04f) << report.bytes << " of " << chunkBytes << " bytes";
        ++during;
    }
    EXPECT_GE(during, 3) << "the slowed download reported along the way";
    for (int i = 1; i < seen.size(); ++i)
        EXPECT_GE(seen[i].value, seen[i - 1].value) << seen[i].msg.toStdString();
}
