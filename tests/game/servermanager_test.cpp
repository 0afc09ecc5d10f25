/*
 * Drives ServerManager through whole refreshes against a local test server and compares its
 * signals, the installed files, the recorded build and the requests made. A typical test publishes
 * a sample build, makes a manager, attaches an Observer, refreshes and waits for an end while the
 * event loop runs. Helper objects hold the disk sync, the cleaning or the copy at a chosen point,
 * so that a reset, a quit or a deletion can be sent in the middle. Settings, the syncer, the
 * scheduler, the thread pool and the captured events belong to the whole process: a test that
 * replaces a hook has to take it out again, and the fixture starts from fresh settings and waits
 * for leftover work.
 */
#include "servermanager.h"

#include "config.h"
#include "copier.h"
#include "disksync.h"
#include "heldcopieritems.h"
#include "eventlogger.h"
#include "indexentry.h"
#include "logcapture.h"
#include "patchmanager.h"
#include "paths.h"
#include "qtprinters.h"
#include "scheduler.h"
#include "servedclient.h"
#include "servers.h"
#include "stagingfoldercleaner.h"
#include "testenvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QFile>
#include <QFileInfo>
#include <QSemaphore>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include "vyr_launcher/launcher.pb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <memory>

namespace {

// Upper limit of a wait, not a pause: the waits return as soon as their condition holds. It is
// generous so that a slow machine does not fail a test, and it also frees a held worker thread if
// a test stops early.
constexpr int guardMs = 90000;
const QString build1 = QStringLiteral("1001");
const QString build2 = QStringLiteral("1002");

// Everything a manager tells the outside world. Progress goes to a list of
// its own; the events keep only the final "Ready" of it, so the order of
// the signals that callers wait for can be compared whole.
class Observer
{
public:
    // The lambdas keep this object's address and are connected without a context object, so the
    // connections last as long as the manager. An Observer must therefore stay at one address and
    // be alive whenever the manager emits.
    explicit Observer(ServerManager& manager)
    {
        QObject::connect(&manager, &ServerManager::updateStarted, [this](ServerManager*) { add("updateStarted"); });
        QObject::connect(&manager, &ServerManager::versionUpdated,
                         [this](ServerManager*, const QString& version) { add("versionUpdated " + version); });
        QObject::connect(&manager, &ServerManager::ready, [this](ServerManager*) { add("ready"); });
        QObject::connect(&manager, &ServerManager::updateEnded, [this](ServerManager*, bool changesMade) {
            // The flag becomes part of the event text, so comparing the event lists also checks
            // whether the update reported changes.
            add(changesMade ? "updateEnded true" : "updateEnded false");
            ++ends;
        });
        QObject::connect(&manager, &ServerManager::updateFailed, [this](ServerManager*, int error, const QString& msg) {
            // Only the error number goes into the event. The text is kept in `failure`, so
            // expected lists need not know the wording and a test can still print or check it.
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

    // Leaves `ends` as it is: callers wait for it to grow past an earlier value, and setting it
    // back to zero would break such a comparison.
    void clear()
    {
        events.clear();
        progress.clear();
        failure.clear();
    }

    QStringList events;
    QList<QPair<float, QString>> progress;
    QString failure;
    // Updates that ended either way, by updateEnded or by updateFailed. Unlike RefreshEnds, it
    // makes no exception for a refused start.
    int ends = 0;

private:
    void add(const QString& event) { events.append(event); }
};

// The %1 is filled in by withBuild. With nothing to install there is a single "updateStarted", and
// "ready" comes before the end.
const QStringList unchangedSignals{"updateStarted", "versionUpdated %1", "Ready", "ready", "updateEnded false"};
// An installing update emits "updateStarted" twice, the second time after the version is known.
// Here "ready" comes after "updateEnded", the reverse of the unchanged case, and the tests hold
// the manager to both orders.
const QStringList updatedSignals{"updateStarted", "versionUpdated %1", "updateStarted", "Ready", "updateEnded true",
                                 "ready"};

QStringList withBuild(const QStringList& events, const QString& build)
{
    QStringList filled;
    // QString::arg prints a warning for a string without a place marker, hence the check first.
    // With build 1001, "versionUpdated %1" becomes "versionUpdated 1001" while "ready" passes
    // through as it is.
    for (const QString& event : events)
        filled.append(event.contains("%1") ? event.arg(build) : event);
    return filled;
}

// Signals of an update that learned its version and failed afterwards. A failure before the
// version is known gives a shorter list without "versionUpdated", which the tests concerned write
// out themselves.
QStringList failedSignals(const QString& build, int error)
{
    return {"updateStarted", "versionUpdated " + build, "updateStarted", "updateFailed " + QString::number(error)};
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // The marker keeps a file that cannot be opened apart from an empty one, and shows up readably
    // in a failed comparison.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    const QString error = SampleBuild::writeFile(path, bytes);
    // ASSERT_TRUE returns from this helper only. The calling test is marked as failed but carries
    // on with its next line.
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
}

// Index of the first cleaning report, or -1 if there was none. The report at that index marks
// where the downloads' share of the bar ends.
int cleaningAt(const Observer& observer)
{
    for (int i = 0; i < observer.progress.size(); ++i)
        if (observer.progress[i].second == QLatin1String("Deleting excess files"))
            return i;
    return -1;
}

// Holds every sync before a build is recorded until opened, and tells where
// it ran. A sync on the main thread is not held: the window would freeze,
// which is the fault the tests look for. The first sync answers `firstResult`,
// later ones succeed.
class HeldSync
{
public:
    explicit HeldSync(bool firstResult = true)
        : m_firstResult(firstResult)
    {
        // Whatever thread creates the object counts as the main thread, so it has to be created by
        // the test itself and not inside a pool job.
        QThread* const mainThread = QThread::currentThread();
        // The syncer is process-wide and captures `this`; the destructor has to take it out before
        // the members go.
        DiskSync::setSyncer([this, mainThread](const QStringList&) {
            // The atomic post-increment gives exactly one call the value 0, so `firstResult` is
            // used once even if two syncs were to overlap.
            const bool first = m_calls++ == 0;
            if (QThread::currentThread() == mainThread)
                m_onMainThread = true;
            else
                m_held = true;
            // Released after the flags are set and before the wait begins. Once waitUntilReached
            // returns true, onMainThread and held already describe this sync.
            m_reached.release();
            // The permit is taken and put straight back, so the gate stays open for later syncs:
            // open() makes it 1, the worker takes it to 0 and returns it to 1. If nobody opens in
            // time the worker goes on without a permit instead of blocking the pool for good.
            if (QThread::currentThread() != mainThread && m_open.tryAcquire(1, guardMs))
                m_open.release();
            m_held = false;
            return first ? m_firstResult : true;
        });
    }
    ~HeldSync()
    {
        // The order matters. Opening lets a held worker continue, waiting ensures that no job is
        // still inside the lambda, and only then is the syncer taken out and the semaphores
        // destroyed. Waiting before opening would last until the worker's own time limit.
        open();
        QThreadPool::globalInstance()->waitForDone();
        DiskSync::setSyncer({});
    }
    HeldSync(const HeldSync&) = delete;
    HeldSync& operator=(const HeldSync&) = delete;

    // A sync has begun; the event loop runs meanwhile.
    bool waitUntilReached() { return QTest::qWaitFor([this] { return m_reached.tryAcquire(); }, guardMs); }
    void open()
    {
        // The test may open the gate and the destructor then does so again; the check avoids
        // piling up permits.
        if (m_open.available() == 0)
            m_open.release();
    }

    bool onMainThread() const { return m_onMainThread; }
    bool held() const { return m_held; }
    int calls() const { return m_calls; }

private:
    const bool m_firstResult;
    // Gains one permit per sync begun, so a second waitUntilReached waits for a further sync
    // rather than seeing the first one again.
    QSemaphore m_reached;
    QSemaphore m_open;
    // This counter and the two flags below are written on a pool thread and read by the test on
    // the main thread, hence atomics.
    std::atomic<int> m_calls{0};
    std::atomic<bool> m_onMainThread{false};
    std::atomic<bool> m_held{false};
};

// Start of the text in the updateFailed that a refused Play emits. It is the mark by which the
// tests tell such a refusal from the real end of a refresh.
const QString patchingNotice = QStringLiteral("We are currently patching the game client.");

// The ends of a manager's refreshes as the refresh cycle counts them: every
// updateEnded and every updateFailed but a refused start.
class RefreshEnds
{
public:
    explicit RefreshEnds(ServerManager& manager)
    {
        QObject::connect(&manager, &ServerManager::updateEnded, &m_context, [this, &manager](ServerManager*, bool) {
            ++count;
            // The busy state is read inside the signal, since a listener may start the next
            // refresh right there. The OR keeps a single bad end visible however many good ones
            // follow.
            busyAtAnEnd = busyAtAnEnd || manager.isBusy();
        });
        QObject::connect(&manager, &ServerManager::updateFailed, &m_context,
                         [this, &manager](ServerManager*, int, const QString& msg) {
                             // A refused start arrives on the same signal while the update goes
                             // on, so it must not count as an end.
                             if (msg.startsWith(patchingNotice))
                                 return;
                             ++count;
                             busyAtAnEnd = busyAtAnEnd || manager.isBusy();
                         });
        QObject::connect(&manager, &ServerManager::processFailedToStart, &m_context,
                         [this](const QString&, bool) { ++refusedStarts; });
    }

    int count = 0;
    int refusedStarts = 0;
    bool busyAtAnEnd = false;

private:
    // Context of all three connections: they are cut when this object goes, even if the manager
    // lives on. As the last member it is destroyed first, before the counters that the lambdas
    // write.
    QObject m_context;
};

// Gives each test its own served client and default settings, and helpers that make managers and
// run refreshes. Managers made with the same key share settings and folders, which is how a test
// imitates a restart of the launcher.
class ServerManagerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { EventLogger::instance()->captureEventsForTests(); }

    void SetUp() override
    {
        // The settings are cleared before Config reads them, so no value from an earlier test gets
        // in. Taking the events at the end drops whatever was captured before the test proper.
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
        // Leftover tasks are waited for while the server is still there, since one may be in the
        // middle of a request. Only then do the served client and the settings go.
        settle();
        m_served.reset();
        TestEnvironment::resetSettings();
    }

    // Lets deleted tasks and the thread pool's work end before the next test.
    static void settle()
    {
        // EXPECT and not ASSERT, so that the pool and the event queue are still drained when a
        // task does not end in time.
        EXPECT_TRUE(QTest::qWaitFor([] { return !Scheduler::instance()->isRunningTask(); }, guardMs));
        QThreadPool::globalInstance()->waitForDone();
        // Handling one queued event can post another, so a single pass could leave work behind.
        // Ten is a fixed number of turns; nothing checks that the queue is empty afterwards.
        for (int i = 0; i < 10; ++i)
            QCoreApplication::processEvents();
    }

    // The display name stays "Kalmora" whatever the key, so expected log and error texts are the
    // same for each manager made here.
    std::unique_ptr<ServerManager> makeManager(const QString& key = QStringLiteral("kal"))
    {
        auto manager = std::make_unique<ServerManager>(
            key, QJsonObject{{"displayName", "Kalmora"}, {"server", "kalmora"}});
        // A refresh of an inactive server is skipped and emits no end, so without this the waits
        // would run into their limit.
        manager->setActive(true);
        // The pauses are recorded, then the step runs on the next turn.
        manager->setRetryTimer([this](int milliseconds, std::function<void()> step) {
            // The requested pause is noted but not waited for. The step still runs from the event
            // loop and not inside the manager's own call, as with a real timer. The lambda uses
            // the fixture's list, so the manager must not outlive the test.
            m_waits.append(milliseconds);
            QTimer::singleShot(0, std::move(step));
        });
        return manager;
    }

    // Both parts sit behind pointers because the manager's connections hold the observer's
    // address: the struct can be returned and unpacked into a test's variables without moving the
    // observer itself.
    struct Pipeline {
        std::unique_ptr<ServerManager> manager;
        std::unique_ptr<Observer> observer;
    };
    // Serves the build and runs a manager of "kal" through its first refresh,
    // which is to install it.
    Pipeline installed(const SampleClientBuild& build)
    {
        // Publishing comes first and the observer is attached before the refresh, so the very
        // first signal is already recorded.
        served().publish(build);
        Pipeline pipeline{makeManager(), nullptr};
        pipeline.observer = std::make_unique<Observer>(*pipeline.manager);
        // Only EXPECT works in a function that returns a value. After a failed install the caller
        // still gets the pair and reports its own differences.
        EXPECT_TRUE(refreshAndWait(*pipeline.manager, *pipeline.observer));
        EXPECT_EQ(pipeline.observer->events, withBuild(updatedSignals, build.build))
            << pipeline.observer->failure.toStdString();
        return pipeline;
    }

    // Runs one refresh to its end, good or bad, and returns false if none comes in time. It needs
    // an active, idle manager; tests of ignored or skipped refreshes call refresh directly.
    static bool refreshAndWait(ServerManager& manager, Observer& observer)
    {
        // Counted before the refresh starts, so an end emitted during the call itself is seen too:
        // 0 before and 1 right after already satisfies the wait.
        const int before = observer.ends;
        manager.refresh();
        return QTest::qWaitFor([&] { return observer.ends > before; }, guardMs);
    }

    // Hands over the captured events and empties the capture, so a second call returns only what
    // came since the first.
    static std::vector<EventQueueEntry> takeEvents() { return EventLogger::instance()->takeCapturedEventsForTests(); }

    // Picks the events of one message type in their order. The pointers lead into the entries
    // passed in, so the vector has to stay alive while the result is used; a temporary does only
    // within a single expression.
    template <typename Message>
    static QList<const Message*> eventsOf(const std::vector<EventQueueEntry>& events)
    {
        QList<const Message*> found;
        for (const EventQueueEntry& entry : events) {
            // The cast gives null for messages of another type, which filters them out.
            if (const auto* message = dynamic_cast<const Message*>(entry.message.get()))
                found.append(message);
        }
        return found;
    }

    // Codes in the order shown, duplicates included. A comparison with a list of one code
    // therefore also proves that the notice came once.
    static QList<int> notificationCodes(const std::vector<EventQueueEntry>& events)
    {
        QList<int> codes;
        for (const auto* message : eventsOf<vyr_launcher::NotificationDisplayed>(events))
            codes.append(message->notification_code());
        return codes;
    }

    ServedClient& served() { return *m_served; }

    std::unique_ptr<ServedClient> m_served;
    // Pauses asked for by the managers of this test, in milliseconds and in order. A test that
    // runs several updates clears it between them.
    QList<int> m_waits;
    LogCapture m_log;
};

} // namespace

// One install followed by two checks of the same build, one by the same manager and one by a new
// manager with the same key.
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
    // An empty cache takes both bundles; the one file fetched on its own is
    // the prefetch index, read first to forecast the update's stages.
    EXPECT_GT(served().bundleRequests(), 0);
    EXPECT_EQ(served().fileRequests(), 1);
    // Finds the prefetch index by its name and checks that it was requested once. Together with
    // the count of one above, that shows which file was fetched on its own.
    for (const SampleFile& file : build.binaries) {
        if (file.name.endsWith(QLatin1String("/resfileindex_prefetch.txt"))) {
            EXPECT_EQ(served().server().requestCount("/bin/" + file.cachedName), 1);
        }
    }

    EXPECT_EQ(Config::instance()->getLastDownloadedBuild("kal"), build1);
    EXPECT_EQ(readFile(Paths::getClientBinaryIndexFile("kal")), build.binaryIndexText());
    ASSERT_TRUE(manager->getCurrentIndex());
    EXPECT_EQ(manager->getCurrentIndex()->entries.size(), build.binaries.size());
    EXPECT_EQ(manager->getCurrentIndex()->getName(), "zeduredurmacOS_1001.txt");
    ASSERT_TRUE(manager->getCurrentPrefetchIndex());
    EXPECT_EQ(manager->getCurrentPrefetchIndex()->entries.size(), build.prefetch.size());
    EXPECT_EQ(manager->getCurrentPrefetchIndex()->getName(), "resfileindexmacOS_prefetch_1001.txt");
    // With no download running the speed reads -1, not 0; the byte count is kept.
    EXPECT_FLOAT_EQ(manager->getDownloadSpeed(), -1.0f);
    EXPECT_GT(manager->getDownloadedBytes(), 0);

    // The bar only goes forward: the downloads, then cleaning and copying
    // from where the downloads left it, then "Ready".
    const int cleaning = cleaningAt(observer);
    // Greater than 0 and not merely found: at least one download report has to come before the
    // cleaning.
    ASSERT_GT(cleaning, 0);
    // value() returns an empty pair when the index is past the end, so a bar without a copying
    // report fails the comparison instead of reading outside the list.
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
    // The shared id ties the completion to the start of the same update.
    EXPECT_EQ(completed[0]->client_update_uuid(), started[0]->client_update_uuid());

    // Unchanged: the same manager, and a new one as after a restart, which
    // reads the installed build from start.ini. Nothing but the patch
    // information is fetched.
    const int requests = served().server().requestCount();
    observer.clear();
    ASSERT_TRUE(refreshAndWait(*manager, observer));
    EXPECT_EQ(observer.events, withBuild(unchangedSignals, build1));
    // No stage runs, so the bar has a single report and goes straight to full.
    EXPECT_EQ(observer.progress, (QList<QPair<float, QString>>{{1.0f, "Ready"}}));

    auto restarted = makeManager();
    Observer restartedObserver(*restarted);
    ASSERT_TRUE(refreshAndWait(*restarted, restartedObserver));
    EXPECT_EQ(restartedObserver.events, withBuild(unchangedSignals, build1));
    EXPECT_EQ(restarted->getBuild(), build1);
    ASSERT_TRUE(restarted->getCurrentIndex());
    EXPECT_EQ(restarted->getCurrentIndex()->entries.size(), build.binaries.size());
    // Two refreshes at one request each, the patch information. A new manager that fetched the
    // index again would make it 3 or more.
    EXPECT_EQ(served().server().requestCount(), requests + 2);
    // The install's events were taken earlier, so this looks only at the two unchanged refreshes:
    // neither reports an update.
    EXPECT_TRUE(eventsOf<vyr_launcher::ClientUpdateStarted>(takeEvents()).isEmpty());
}

TEST_F(ServerManagerTest, LaterBuildsTakeTheFileRouteAndCountEveryByte)
{
    // Build 2 shares most files with build 1: under 90 % is missing, so the
    // changed files come one by one. The staging folder loses build 1's files.
    const SampleClientBuild first = ServedClient::sampleBuild(build1, 1, 30);
    auto [manager, observing] = installed(first);
    Observer& observer = *observing;
    // Kept because the count runs on over the life of the manager. The second update has to add to
    // it and not start again from zero.
    const qint64 firstBytes = manager->getDownloadedBytes();

    QList<SampleFile> clientFiles = first.binaries.mid(0, 31);
    // The removed file has to disappear from the staging folder. Taking out index 5 leaves index
    // 3, changed below, where it was.
    clientFiles.removeAt(5);
    clientFiles[3].content = "changed in 1002";
    // The server and the cache both store a file under its cached name, so changed bytes come with
    // a new name. Under the old one the cache would already hold an entry in its place.
    clientFiles[3].cachedName = "cc/changed-in-1002";
    const SampleClientBuild second =
        SampleClientBuild::make(build2, clientFiles, first.prefetch, first.resources, first.platformResources);
    served().publish(second);
    // Zeroed after the install, so the counts below belong to the second update alone.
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
    // The deletion touched only the staging folder. Everything is copied again from the cache, so
    // neither route asks the server for a file.
    EXPECT_EQ(served().fileRequests() + served().bundleRequests(), 0);
    EXPECT_EQ(served().installDifferences(second), QStringList());
}

// The recorded build matches the published one but no client is installed, so the manager goes
// through the whole signal sequence while the download and the copy have nothing to do.
TEST_F(ServerManagerTest, BuildAlreadyDownloadedCompletesWithoutDownloadOrCopy)
{
    const SampleClientBuild build = ServedClient::sampleBuild(build1);
    served().publish(build);
    Config::instance()->setLastDownloadedBuild("kal", build1);
    // The folder has to exist, if only empty. With the folder gone, the recorded build would be
    // forgotten and the whole install would run.
    ASSERT_TRUE(QDir().mkpath(served().stagingFolder()));
    auto manager = makeManager();
    Observer observer(*manager);

    ASSERT_TRUE(refreshAndWait(*manager, observer));
    EXPECT_EQ(observer.events, withBuild(updatedSignals, build1));
    EXPECT_EQ(served().fileRequests() + served().bundleRequests(), 0);
    EXPECT_EQ(readFile(Paths::getClientBinaryIndexFile("kal")), build.binaryIndexText());
    // Still empty, which proves that nothing was copied even though the update reported its end
    // with changes.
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
        // Both rows start without an installed client or a recorded build. Leftovers of the first
        // row would spare the second one its install.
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

        // Only what the server offers changes back. The client in the staging folder and the
        // record still say 1002, so 1001 has to count as a new build.
        served().publish(first);
        if (row.resetFirst)
            manager->reset();
        observer.clear();
        ASSERT_TRUE(refreshAndWait(*manager, observer));
        EXPECT_EQ(observer.events, withBuild(updatedSignals, build1)) << observer.failure.toStdString();
        EXPECT_EQ(manager->getBuild(), build1);
        EXPECT_EQ(served().installDifferences(first), QStringList());
        // Tasks of this row end while its manager and observer still exist; both go at the end of
        // the loop body.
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
        // The recorded build as read from inside the sync. An empty value there shows that the
        // record is written later, which a look after the update could not tell.
        QString recordedThen;
    };
    QList<SyncCall> calls;
    // The first refresh meets a failing sync and the second a working one, without changing the
    // syncer in between.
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
    // The files are all in place by now, yet the update ends as a disk write failure, because
    // their bytes are not known to have reached the disk.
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
    // One call covers both folders: the client that was copied and the cache it was copied from.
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
    // The returned pair is not kept, so the manager and its observer are gone at the end of this
    // statement, as after the launcher has ended.
    installed(build);
    const SampleFile& copied = build.binaries.last();
    // An entry whose cached name begins with "sym:" has no file of its own in the cache, so it
    // would not test the copying from there.
    ASSERT_FALSE(copied.cachedName.startsWith("sym:"));
    // mid(4) drops the "app:" that starts a client file's name: "app:/Vyr.app/old" becomes
    // "/Vyr.app/old" below the staging folder.
    ASSERT_TRUE(QFile::remove(served().stagingFolder() + copied.name.mid(4)));
    // Together with the removed file this is the state of an unfinished copy: start.ini names the
    // build, but no record says that it was completed.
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
    // A folder that is not empty stands where the index file belongs, so the path can neither be
    // opened for writing nor replaced by a rename.
    ASSERT_TRUE(QDir().mkpath(Paths::getClientBinaryIndexFile("kal") + "/in-the-way"));
    installed(build);
    EXPECT_EQ(served().installDifferences(build), QStringList());
    EXPECT_EQ(m_log.count("Failed writing binary index to disk: " + Paths::getClientBinaryIndexFile("kal")), 1);

    // After a restart the installed build has no index to check its files
    // and its client binary against: the index is fetched again, nothing else.
    served().server().resetCounters();
    auto restarted = makeManager();
    // Nothing readable was saved, so the new manager starts without the installed index. That is
    // the condition which makes the refresh below do more than an unchanged one.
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
    // Shows that the bait lies in the right place: the path built from this key does point at the
    // file just written, so the empty build below comes from the manager's check and not from a
    // wrong path.
    ASSERT_EQ(Paths::getClientStartIniFile("../kal"), served().cacheFolder() + "/../kal/Vyr.app/Contents/Resources/build/start.ini");

    auto manager = makeManager("../kal");
    EXPECT_TRUE(manager->getStagingFolderBuild().isEmpty());
    EXPECT_FALSE(manager->readResourceIndexFromDisk());
    Observer observer(*manager);
    ASSERT_TRUE(refreshAndWait(*manager, observer));
    // The refusal comes before any version is known, so "versionUpdated" is absent, and the count
    // below shows that no request was sent either.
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
    // No build could be read, so the update ends before "versionUpdated" and before the second
    // "updateStarted".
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
        // A capture for each case, so that the report kinds compared below are those of this case
        // alone.
        LogCapture log;
        ASSERT_TRUE(refreshAndWait(*manager, observer));
        EXPECT_EQ(observer.events, c.events);
        EXPECT_EQ(log.errorReportKinds(), QStringList{c.reportKind});
        // The forced build gets past the version check and fails later, at its index, so the text
        // and notice of an unknown version do not apply to it.
        if (c.events == refused) {
            EXPECT_TRUE(observer.failure.startsWith("Launcher could not determine server version for Kalmora"));
            EXPECT_EQ(notificationCodes(takeEvents()), QList<int>{1});
        }
        EXPECT_FALSE(manager->isReady());
        EXPECT_FALSE(manager->isBusy());
        // Joined to a folder one level below the cache, "../1001" would give this path; it must
        // not have been created.
        EXPECT_FALSE(QFileInfo::exists(served().cacheFolder() + "/1001"));
        // Drops the events of the forced-build case, whose notices are not taken above, so that
        // the next case counts only its own.
        takeEvents();
        settle();
    }
}

TEST_F(ServerManagerTest, PlatformMissingFromThePatchInformationIsOnlyLogged)
{
    const SampleClientBuild build = ServedClient::sampleBuild(build1);
    served().publish(build);
    // Replaces the published patch information with one that lists another platform. The index and
    // the files stay served, so the update is able to finish.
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
        // The number carried by updateFailed. The notice below is what the player sees and has a
        // numbering of its own: 404 gives error 2 with notice 3.
        int error;
        int notice;
        QStringList reportKinds;
    };
    // An unauthorised answer has its own error and notice and sends no error report. An index that
    // arrives but cannot be used is treated like one that was not found, except for the kind of
    // report. One refused line is enough to refuse the index.
    const Case cases[] = {
        {"not found", HttpsTestServer::status(404), 2, 3, {"RuntimeError"}},
        {"unauthorised", HttpsTestServer::status(401), 9, 2, {}},
        {"server error", HttpsTestServer::status(500), 1, 4, {"RuntimeError"}},
        {"empty", HttpsTestServer::ok(""), 2, 3, {"InvalidIndex"}},
        {"no valid line", HttpsTestServer::ok("\n\n"), 2, 3, {"InvalidIndex"}},
        {"refused line", HttpsTestServer::ok("app:/../../outside,aa/aa,0123456789abcdef0123456789abcdef,1,1,420\n"), 2,
         3, {"InvalidIndex"}},
    };
    // Stands for an earlier install, with one index line and one file. It is written once before
    // the loop because no case may change it.
    const QByteArray savedIndex = "app:/Vyr.app/old,aa/old,0123456789abcdef0123456789abcdef,1,1,420\n";
    writeFile(Paths::getClientBinaryIndexFile("kal"), savedIndex);
    writeFile(served().stagingFolder() + "/Vyr.app/old", "installed");

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the patch information and the answer for the index are served. The update has to
        // stop at the index, so no files are needed.
        served().servePatchInformation(SampleClientBuild::patchInformation(build1));
        served().server().serve(ServedClient::publicIndexPath(build1), c.answer);
        auto manager = makeManager();
        Observer observer(*manager);
        LogCapture log;
        ASSERT_TRUE(refreshAndWait(*manager, observer));
        EXPECT_EQ(observer.events, failedSignals(build1, c.error));
        // A failure takes the bar back to 0 and shows the same text that updateFailed carries.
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
    // The status is a success and only the body tells of the time-out, so the manager has to look
    // at the text before reading it as an index.
    const HttpsTestServer::Answer timedOut = HttpsTestServer::ok(R"({"errorMessage":"Task timed out after 29.03 seconds"})");

    // Twice, then the index: the update goes on.
    served().server().failThenServe(ServedClient::publicIndexPath(build1), 2, timedOut,
                                    HttpsTestServer::ok(build.binaryIndexText()));
    auto manager = makeManager();
    Observer observer(*manager);
    ASSERT_TRUE(refreshAndWait(*manager, observer));
    EXPECT_EQ(observer.events, withBuild(updatedSignals, build1)) << observer.failure.toStdString();
    // Two failing answers cost two pauses of 3 s each; the third request brings the index.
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
        // Four pauses lie between five requests. The same list in the second round shows that the
        // retry count does not carry over from one update to the next.
        EXPECT_EQ(m_waits, QList<int>({3000, 3000, 3000, 3000}));
        EXPECT_EQ(notificationCodes(takeEvents()), QList<int>{3});
        m_waits.clear();
    }
    // Two updates with five requests each.
    EXPECT_EQ(served().server().requestCount(ServedClient::publicIndexPath(build2)), 10);
}

TEST_F(ServerManagerTest, ProtectedIndexWaitsForTheTokenAndSendsItStrictlyEncoded)
{
    const SampleClientBuild build = ServedClient::sampleBuild(build1);
    // The second argument publishes the build as protected, so its index is served at the gateway
    // address and needs a token.
    served().publish(build, true);
    // Contains "+", "/" and "=", which a loosely encoded query would pass on as they are.
    const QString token = "ab+cd/ef==";

    // No token at all: four pauses of 10 s, then notice 2 with error 8.
    auto manager = makeManager();
    Observer observer(*manager);
    ASSERT_TRUE(refreshAndWait(*manager, observer));
    EXPECT_EQ(observer.events, failedSignals(build1, 8));
    EXPECT_EQ(m_waits, QList<int>({10000, 10000, 10000, 10000}));
    EXPECT_EQ(observer.failure, "Authentication is required to download Kalmora game client");
    EXPECT_EQ(notificationCodes(takeEvents()), QList<int>{2});
    // Without a token the gateway is not asked at all; the attempts only wait for one to arrive.
    EXPECT_EQ(served().server().requestCount(ServedClient::protectedIndexPath(build1)), 0);

    // The token arrives during the pauses: the next attempt uses it.
    m_waits.clear();
    observer.clear();
    // Takes the place of the fixture's timer. The token is set during the second pause, before the
    // step is queued: attempts one and two find none, the third one sends it, which gives the two
    // pauses checked below.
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
    // A single request in all, with "+" sent as %2B, "/" as %2F and "=" as %3D. The earlier
    // attempts without a token left no query behind.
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
    // An unprotected index has a plain address, and the token passed in does not appear in it.
    EXPECT_EQ(ServerManager::binaryIndexAddress("kal", "1885015", false, "ignored").toString(),
              served().server().url("/bin/zeduredurmacOS_1885015.txt").toString());
    const QUrl protectedAddress = ServerManager::binaryIndexAddress("vant", "7", true, "a+b/c=d é~-._");
    // The fully encoded form is compared, since the default one decodes some of the escapes. The
    // space becomes %20 and "é" its two UTF-8 bytes, %C3%A9, while "~-._" stay as they are.
    EXPECT_EQ(protectedAddress.toString(QUrl::FullyEncoded),
              served().server().url("/gateway/zeduredurmacOS_7").toString()
                  + "?server=vant&token=a%2Bb%2Fc%3Dd%20%C3%A9~-._");
}

TEST_F(ServerManagerTest, FailureOfEachStageIsRepairedByTheNextRefresh)
{
    // What breaks a stage, and what mends it before the next refresh.
    struct Case {
        const char* name;
        // The served client and the build are passed in because the loop makes new ones for each
        // case, after this table has been built.
        std::function<void(ServedClient&, const SampleClientBuild&)> breakIt;
        std::function<void(ServedClient&, const SampleClientBuild&)> mendIt;
        int error;
        int notice;
    };
    const auto servedPath = [](const SampleFile& file, const QString& folder) {
        return folder + QLatin1Char('/') + file.cachedName;
    };
    // Under its new name the file no longer answers to the path the index gives. Renaming it back
    // mends the server without making the file anew.
    const auto hide = [](const QString& path) { ASSERT_TRUE(QFile::rename(path, path + ".away")); };
    const auto unhide = [](const QString& path) { ASSERT_TRUE(QFile::rename(path + ".away", path)); };
    // The cache folder of a missing client file that no cached file shares.
    const auto lonePrefix = [](const SampleClientBuild& b) {
        // Looks at the first five files because the loop below leaves just those out of the cache,
        // so the update has to write them there.
        for (int i = 0; i < 5; ++i) {
            // Three characters take in the slash: "cc/changed-in-1002" gives "cc/", so whole
            // folder names are compared. The returned two characters drop it again.
            const QString prefix = b.binaries[i].cachedName.left(3);
            int users = 0;
            for (const SampleFile& file : b.binaries + b.prefetch)
                users += file.cachedName.startsWith(prefix) ? 1 : 0;
            // One user is the file itself. With a second one the folder could already exist from
            // filling the cache, and the plain file could not be put in its place.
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
             // A plain file takes the name of the folder that the download has to create.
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
             // The download of this file works, but a folder with something in it sits where the
             // copy has to put it, so the failure belongs to the copy stage.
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
        // Files 0 to 4 stay out of the cache, among them number 2, which one case hides, and
        // number 4, which another blocks. Entries with "sym:" have no cached file to write.
        for (int i = 5; i < build.binaries.size(); ++i)
            if (!build.binaries[i].cachedName.startsWith("sym:"))
                writeFile(served().resFilesFolder() + "/" + build.binaries[i].cachedName, build.binaries[i].content);
        // The first two prefetch files stay out, so that number 1, hidden by one case, still has
        // to be fetched.
        for (const SampleFile& file : build.prefetch.mid(2))
            writeFile(served().resFilesFolder() + "/" + file.cachedName, file.content);
        // Done after the cache is filled: one case needs a cache folder that the filling did not
        // create.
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
        // The index just fetched is on disk, yet the manager names no installed index, because
        // nothing was installed completely.
        EXPECT_FALSE(manager->getCurrentIndex());

        c.mendIt(served(), build);
        observer.clear();
        // The same manager is used again, so a failed update must leave no state in it that stops
        // the next one.
        ASSERT_TRUE(refreshAndWait(*manager, observer));
        EXPECT_EQ(observer.events, withBuild(updatedSignals, build1)) << observer.failure.toStdString();
        EXPECT_EQ(served().installDifferences(build), QStringList());
        EXPECT_EQ(Config::instance()->getLastDownloadedBuild("kal"), build1);
        settle();
    }
}

TEST_F(ServerManagerTest, DownloadEverythingFetchesEveryResourceInTheBackground)
{
    // Set before the manager exists, so its first refresh already runs with it.
    Config::instance()->setDownloadEverything(true);
    const SampleClientBuild build = ServedClient::sampleBuild(build1);
    auto [manager, observing] = installed(build);
    const Observer& observer = *observing;
    // The first "Ready" ends the install; the second one comes from the background download, after
    // the update itself has ended.
    ASSERT_TRUE(QTest::qWaitFor([&] { return observer.events.count("Ready") == 2; }, guardMs));
    ASSERT_TRUE(QTest::qWaitFor([] { return !Scheduler::instance()->hasBackgroundTask(); }, guardMs));
    EXPECT_EQ(served().missingFromCache(build.resources + build.platformResources), QStringList());
    ASSERT_TRUE(manager->getResourceIndex());
    // The common and the platform resources end up in one index, so its size is the sum of both
    // lists.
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
    // The first round resets an update into an empty staging folder, the second one an update over
    // an installed build.
    for (const SampleClientBuild* build : {&first, &second}) {
        SCOPED_TRACE(build->build.toStdString());
        served().publish(*build);
        HttpsTestServer::Answer delayed = HttpsTestServer::ok(build->binaryIndexText());
        // Holds the index back for a second, which leaves time for the reset to arrive during the
        // download.
        delayed.delayMs = 1000;
        served().server().serve(ServedClient::publicIndexPath(build->build), delayed);
        observer.clear();
        // Noted before the refresh, because this test has to act between the start and the end and
        // so cannot use refreshAndWait.
        const int ends = observer.ends;

        manager->refresh();
        // Once the server has counted the request, the download has begun and its answer is still
        // delayed, so the reset falls in between.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return served().server().requestCount(ServedClient::publicIndexPath(build->build)) > 0; }, guardMs));
        manager->reset();
        ASSERT_TRUE(QTest::qWaitFor([&] { return observer.ends > ends; }, guardMs));

        // The reset does not cancel the update: it runs on to the same signals and the same
        // installed files as an undisturbed one.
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
    // Busy as soon as refresh returns, before the event loop has run. The second call relies on
    // this to be turned away.
    EXPECT_TRUE(manager->isBusy());
    manager->refresh();
    ASSERT_TRUE(QTest::qWaitFor([&] { return observer.ends == 1; }, guardMs));
    // Gives a second end time to appear, in case the ignored refresh had been queued after all.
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
    // Skipping the refresh leaves the state alone: the installed build stays ready.
    EXPECT_TRUE(manager->isReady());
    EXPECT_EQ(m_log.count("Skipping refresh for Kalmora, server not enabled"), 1);
    EXPECT_EQ(served().server().requestCount(served().patchInformationPath()), 1);
}

// The patch base is the main server's ready build, taken from the real server
// list. The list is a process singleton, so this runs in a fresh process.
TEST(PatchBaseTest, FollowsTheMainServersReadyBuild)
{
    // Runs the test below by its full name in a child process. The DISABLED_ prefix keeps it out
    // of an ordinary run, where other tests share the process.
    TestEnvironment::expectChildPasses("PatchBaseTest.DISABLED_FollowsTheMainServersReadyBuildChild");
}

TEST(PatchBaseTest, DISABLED_FollowsTheMainServersReadyBuildChild)
{
    // There is no fixture here, so the event capture, the settings and Config are set up by hand,
    // in the fixture's order.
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

    // Looks up the base with an entry that carries nothing but a name, and gives its md5, or an
    // empty string if there is no base.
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
    // Counts "ready" and not the end of the update, since the base follows the ready build and
    // "ready" comes after "updateEnded".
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
    // Tasks still running would use the served client, which goes when this function returns.
    ASSERT_TRUE(QTest::qWaitFor([] { return !Scheduler::instance()->isRunningTask(); }, guardMs));
}

// One build of the table below: what is served, and which of its files the
// cache holds already (a share of each list, so the rest comes file by file).
struct BarCase {
    const char* name;
    QList<SampleFile> clientFiles;
    QList<SampleFile> prefetch;
    // None cached means that everything is missing, which leads to the bundles. With 20 cached, 80
    // percent is missing, below the 90 at which the route changes, so the files come one by one.
    int cachedPercent; // of the binaries and of the prefetch files
    int bytesPerSecond; // of the line all requests share
    int delayMs;        // per request
};

// The same files with bytes that do not compress: the bundle's chunks then
// hold as many bytes as the index says, as a real build's do.
QList<SampleFile> incompressible(QList<SampleFile> files, quint32 seed)
{
    // A fixed seed, so each run serves the same bytes and takes about the same time.
    QRandomGenerator random(seed);
    for (SampleFile& file : files) {
        // Same length as before, so the sizes chosen in the table still hold. The loop below fills
        // every byte of the uninitialised array.
        QByteArray bytes(file.content.size(), Qt::Uninitialized);
        for (char& byte : bytes)
            byte = char(random.bounded(256));
        file.content = bytes;
    }
    return files;
}

QList<SampleFile> firstPercent(const QList<SampleFile>& files, int percent)
{
    // The integer division rounds down: 20 percent of 8 files is 1, and 15 percent of 4 files is
    // none.
    return files.mid(0, files.size() * percent / 100);
}

// The server paces every request, so each stage lasts as long as its bytes
// and requests take; the bar is read against the wall time of the update,
// from its first value to "Ready". The sync before the record is not part of
// the bar and is made instant here.
TEST_F(ServerManagerTest, TheBarTellsHowMuchOfTheWaitIsOverOnEveryRoute)
{
    const QList<BarCase> cases{
        {"bundle route", SampleBuild::generateFiles(10, 21, 20000, 30000),
         SampleClientBuild::resourceFiles(6, 22, QStringLiteral("prefetch"), 15000, 25000), 0, 120 << 10, 20},
        {"file route", SampleBuild::generateFiles(10, 23, 20000, 30000),
         SampleClientBuild::resourceFiles(8, 24, QStringLiteral("prefetch"), 15000, 25000), 20, 120 << 10, 20},
        {"zero-size binaries", SampleBuild::generateFiles(40, 25, 0, 0),
         SampleClientBuild::resourceFiles(6, 26, QStringLiteral("prefetch"), 15000, 25000), 0, 50 << 10, 20},
        {"no binaries", {}, SampleClientBuild::resourceFiles(6, 27, QStringLiteral("prefetch"), 15000, 25000), 0,
         50 << 10, 20},
        {"tiny binaries beside a large prefetch", SampleBuild::generateFiles(2, 28, 300, 500),
         SampleClientBuild::resourceFiles(8, 29, QStringLiteral("prefetch"), 20000, 30000), 0, 80 << 10, 20},
        {"many small files", SampleBuild::generateFiles(250, 30, 0, 3000),
         SampleClientBuild::resourceFiles(4, 31, QStringLiteral("prefetch"), 0, 2000), 15, 150 << 10, 40},
    };
    DiskSync::setSyncer([](const QStringList&) { return true; });
    for (const BarCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_served.reset();
        TestEnvironment::resetSettings();
        Config::instance()->initialize();
        m_served = std::make_unique<ServedClient>();
        const QList<SampleFile> clientFiles = incompressible(c.clientFiles, 1);
        const QList<SampleFile> prefetch = incompressible(c.prefetch, 2);
        const SampleClientBuild build = SampleClientBuild::make(
            build1, clientFiles, prefetch, SampleClientBuild::resourceFiles(2, 32, QStringLiteral("common")),
            SampleClientBuild::resourceFiles(1, 33, QStringLiteral("platform")));
        served().publish(build, false, 64 << 10);
        for (const SampleFile& file : firstPercent(clientFiles, c.cachedPercent) + firstPercent(prefetch, c.cachedPercent))
            writeFile(served().resFilesFolder() + '/' + file.cachedName, file.content);
        // The rates are chosen so that an update takes a few seconds. On the bundle route, ten
        // files of 20000 to 30000 bytes and six of 15000 to 25000 make 290000 to 450000 bytes,
        // which at 122880 a second take about 2.4 to 3.7 s.
        served().server().paceFolders(c.bytesPerSecond, c.delayMs);

        auto manager = makeManager();
        Observer observer(*manager);
        struct Seen {
            qint64 at;
            float value;
            QString msg;
        };
        QList<Seen> seen;
        QElapsedTimer clock;
        // A second listener beside the Observer, because the Observer keeps no times.
        QObject::connect(manager.get(), &ServerManager::updateProgress, [&](ServerManager*, float value, const QString& msg) {
            // The clock starts with the first report, which is therefore at 0 ms. The time before
            // it, such as fetching the patch information, is not judged.
            if (!clock.isValid())
                clock.start();
            seen.append({clock.elapsed(), value, msg});
        });
        ASSERT_TRUE(refreshAndWait(*manager, observer));
        ASSERT_EQ(observer.events, withBuild(updatedSignals, build1)) << observer.failure.toStdString();
        ASSERT_EQ(served().installDifferences(build), QStringList());
        ASSERT_GE(seen.size(), 2);
        ASSERT_EQ(seen.last().msg, QString("Ready"));
        const double wall = double(seen.last().at);
        EXPECT_GT(wall, 2000.0) << "the paced update lasts long enough to judge its bar";

        int judged = 0;
        // Stops one short of the end: the last report is "Ready", which gives the wall time and
        // has its own check after the loop.
        for (int i = 0; i + 1 < seen.size(); ++i) {
            const Seen& report = seen[i];
            EXPECT_LT(report.value, 1.0f) << report.at << " ms: " << report.msg.toStdString();
            if (i > 0) {
                EXPECT_GE(report.value, seen[i - 1].value) << report.at << " ms: " << report.msg.toStdString();
            }
            // Reports of the first second still have to rise and stay below full, but they are not
            // yet compared with the clock.
            if (report.at < 1000)
                continue;
            ++judged;
            // In an update of 3000 ms, a report at 1500 ms has to lie between 0.4 and 0.6.
            EXPECT_NEAR(report.value, double(report.at) / wall, 0.1)
                << report.at << " of " << wall << " ms: " << report.msg.toStdString();
        }
        // Guards against passing with nothing compared: a bar that is silent after its first
        // second would otherwise go through.
        EXPECT_GE(judged, 3);
        EXPECT_EQ(seen.last().value, 1.0f);
    }
    DiskSync::setSyncer({});
}

// A sync writes every dirty page of the file system, other programs' too:
// with a large write elsewhere it takes seconds. It runs on the pool while
// the window goes on, the bar keeps "Copying files", and the build is
// recorded only once the sync has ended.
TEST_F(ServerManagerTest, TheSyncRunsOffTheMainThreadAndTheBuildIsRecordedAfterIt)
{
    served().publish(ServedClient::sampleBuild(build1));
    auto manager = makeManager();
    Observer observer(*manager);
    // Created before the refresh, so the update's first sync is already held. Declared after the
    // manager, it goes first and empties the pool while the manager still exists.
    HeldSync sync;
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    // A tick can only fire while the event loop runs, so the ticks show whether the window would
    // still respond.
    ticker.start(5);

    manager->refresh();
    ASSERT_TRUE(sync.waitUntilReached());
    EXPECT_FALSE(sync.onMainThread());
    const int ticksAtSync = ticks;
    QTest::qWait(200);
    EXPECT_TRUE(sync.held());
    // At 5 ms a tick, 200 ms leave room for about 40. More than five is enough as proof and allows
    // for a busy machine.
    EXPECT_GT(ticks, ticksAtSync + 5);
    EXPECT_EQ(manager->state(), ServerManager::State::Syncing);
    EXPECT_TRUE(manager->isBusy());
    EXPECT_FALSE(manager->isReady());
    EXPECT_EQ(observer.ends, 0);
    EXPECT_EQ(Config::instance()->getLastDownloadedBuild("kal"), QString());
    ASSERT_GE(observer.progress.size(), 2);
    EXPECT_EQ(observer.progress.last().second, QString("Copying files"));
    // The last report may repeat the value of the one before it but must not fall below it.
    EXPECT_GE(observer.progress.last().first, observer.progress[observer.progress.size() - 2].first);

    sync.open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return observer.ends == 1; }, guardMs));
    EXPECT_EQ(observer.events, withBuild(updatedSignals, build1)) << observer.failure.toStdString();
    EXPECT_EQ(Config::instance()->getLastDownloadedBuild("kal"), build1);
    EXPECT_TRUE(manager->isReady());
    EXPECT_EQ(sync.calls(), 1);
}

TEST_F(ServerManagerTest, AManagerDeletedDuringItsSyncLeavesTheJobNothingToTouch)
{
    served().publish(ServedClient::sampleBuild(build1));
    auto manager = makeManager();
    Observer observer(*manager);
    HeldSync sync;
    manager->refresh();
    ASSERT_TRUE(sync.waitUntilReached());
    ASSERT_TRUE(sync.held());
    // Destroys the manager while its sync job is still held on the pool thread.
    manager.reset();

    sync.open();
    // The job ends first; then the event loop gets 50 ms to deliver whatever the job may have
    // posted for the manager that is gone.
    QThreadPool::globalInstance()->waitForDone();
    QTest::qWait(50);
    EXPECT_EQ(observer.ends, 0);
    EXPECT_EQ(Config::instance()->getLastDownloadedBuild("kal"), QString());
}

// Every order of refresh, reset, Play and quit around the sync, for a sync
// that succeeds and one that fails. Events before the "|" come while the
// sync is held, those after it on the turn after the refresh's end. Whatever
// the order, each refresh ends once, never while the server says it is busy,
// and nothing is left running.
TEST_F(ServerManagerTest, EveryOrderOfEventsAroundTheSyncEndsEachRefreshOnce)
{
    struct Order {
        bool syncSucceeds;
        const char* events;
        // Ends expected as RefreshEnds counts them, without the refused starts, which have their
        // own column.
        int ends;
        int refusedStarts;
        // State when all is quiet. It can differ from `recorded`: a reset after the end leaves the
        // server not ready, while the record of the build stays.
        bool readyAfter;
        bool recorded;
    };
    const Order orders[] = {
        {true, "|", 1, 0, true, true},
        // A refresh during the sync joins the update: its end is the update's.
        {true, "refresh |", 1, 0, true, true},
        {true, "refresh refresh |", 1, 0, true, true},
        // The update owns the build it installs.
        {true, "reset |", 1, 0, true, true},
        {true, "refresh reset |", 1, 0, true, true},
        {true, "play |", 1, 1, true, true},
        {true, "play refresh |", 1, 1, true, true},
        // Nothing is recorded or announced at exit.
        {true, "quit |", 0, 0, false, false},
        {true, "refresh quit |", 0, 0, false, false},
        {true, "quit refresh |", 0, 0, false, false},
        {true, "| refresh", 2, 0, true, true},
        {true, "| reset", 1, 0, false, true},
        {true, "| reset refresh", 2, 0, true, true},
        // A failed sync is the update's notice; the next refresh installs again.
        {false, "|", 1, 0, false, false},
        {false, "refresh |", 1, 0, false, false},
        {false, "reset |", 1, 0, false, false},
        {false, "play |", 1, 1, false, false},
        {false, "quit |", 0, 0, false, false},
        {false, "| refresh", 2, 0, true, true},
        {false, "| reset refresh", 2, 0, true, true},
    };
    served().publish(ServedClient::sampleBuild(build1));
    for (const Order& order : orders) {
        SCOPED_TRACE(QStringLiteral("sync %1: %2")
                         .arg(order.syncSucceeds ? "succeeds" : "fails", order.events)
                         .toStdString());
        // Without a record the build has to be installed again, so each order reaches a sync,
        // although the files are in the cache from the first one on.
        Config::instance()->setLastDownloadedBuild("kal", QString());
        auto manager = makeManager();
        RefreshEnds ends(*manager);
        // The split gives two parts even if a side is empty: "play |" gives "play " and "", and a
        // bare "|" gives two empty strings. Empty pieces between blanks are dropped when the
        // events are sent.
        const QStringList parts = QString::fromLatin1(order.events).split('|');
        const auto send = [&manager](const QString& events) {
            for (const QString& event : events.split(' ', Qt::SkipEmptyParts)) {
                if (event == "refresh")
                    manager->refresh();
                else if (event == "reset")
                    manager->reset();
                else if (event == "play")
                    manager->play(QString(), QString(), QStringLiteral("player"), 1, QString());
                else if (event == "quit")
                    manager->onQuit();
            }
        };
        // Cuts the two connections below at the end of each round, before the manager goes.
        QObject context;
        bool afterSent = false;
        const auto afterTheEnd = [&] {
            // The exchange returns the old value and sets the flag in one step, so the later
            // events are sent after the first end only. In "| refresh" the second refresh also
            // ends, and without the flag each end would start another one.
            if (std::exchange(afterSent, true))
                return;
            // Sent on the next turn and not inside the signal, so the manager has finished ending
            // its update. As the context object, the manager also drops the call if it is gone by
            // then.
            QTimer::singleShot(0, manager.get(), [&send, &parts] { send(parts.value(1)); });
        };
        QObject::connect(manager.get(), &ServerManager::updateEnded, &context, afterTheEnd);
        QObject::connect(manager.get(), &ServerManager::updateFailed, &context,
                         [&afterTheEnd](ServerManager*, int, const QString& msg) {
                             if (!msg.startsWith(patchingNotice))
                                 afterTheEnd();
                         });
        {
            // The scope sets the length of the hold: the events before the "|" are sent inside it,
            // and leaving it opens the sync, waits for the pool and takes the syncer out.
            HeldSync sync(order.syncSucceeds);
            manager->refresh();
            ASSERT_TRUE(sync.waitUntilReached());
            ASSERT_EQ(manager->state(), ServerManager::State::Syncing);
            send(parts.value(0));
        }
        // After a quit no end is announced, so the test waits for the idle state and for running
        // copies instead of a signal.
        const auto settled = [&manager] { return !manager->isBusy() && Copier::runningRuns() == 0; };
        ASSERT_TRUE(QTest::qWaitFor(settled, guardMs)) << "busy " << manager->isBusy();
        // A late second end would come now.
        QTest::qWait(100);
        // The pause lets events sent after the end take effect, and a refresh started by them has
        // to finish before the counts are read.
        ASSERT_TRUE(QTest::qWaitFor(settled, guardMs));
        QThreadPool::globalInstance()->waitForDone();
        DiskSync::setSyncer({});
        EXPECT_EQ(ends.count, order.ends);
        EXPECT_FALSE(ends.busyAtAnEnd);
        EXPECT_EQ(ends.refusedStarts, order.refusedStarts);
        EXPECT_EQ(manager->isReady(), order.readyAfter);
        EXPECT_EQ(Config::instance()->getLastDownloadedBuild("kal"), order.recorded ? build1 : QString());
        settle();
    }
}

// The exit waits for the thread pool: a quit stops the cleaning of the
// staging folder at its next file and no copy starts after it; during the
// copy, the copy stops at its next file. Nothing is announced, and no build
// is recorded: once the cleaning began, the folder holds neither build whole.
TEST_F(ServerManagerTest, AQuitStopsTheCleaningOrTheCopyAtItsNextFile)
{
    const SampleClientBuild first = ServedClient::sampleBuild(build1);
    auto [manager, observing] = installed(first);
    Observer& observer = *observing;
    // These bytes are compared again after each of the first two quits: unchanged bytes mean that
    // nothing of build 2 was copied over them.
    const QByteArray installedStartIni = readFile(Paths::getClientStartIniFile("kal"));
    const SampleClientBuild second = ServedClient::sampleBuild(build2, 2, 40);
    served().publish(second);

    // During the download: its end starts no cleaning, no copy.
    {
        // Atomic because the hooks can be called from pool threads. The hooks refer to these
        // locals and are taken out before the block ends.
        std::atomic<int> cleanerDeletions{0};
        StagingFolderCleaner::setDeleteObserver([&](const QString&) { ++cleanerDeletions; });
        std::atomic<int> copiedFiles{0};
        Copier::setItemObserver([&copiedFiles](const CopyItem&) { ++copiedFiles; });
        // At 20480 bytes a second the download is still going on when the quit arrives.
        served().server().paceFolders(20 << 10);
        auto downloading = makeManager();
        Observer downloadingObserver(*downloading);
        const int requestsBefore = served().server().requestCount();
        downloading->refresh();
        // The patch information, the binary index, then the download's own.
        ASSERT_TRUE(QTest::qWaitFor([&] { return served().server().requestCount() >= requestsBefore + 3; }, guardMs));
        downloading->onQuit();
        // A quit announces no end, so the busy state is the thing to wait for.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !downloading->isBusy(); }, guardMs));
        settle();
        served().server().paceFolders(0);
        StagingFolderCleaner::setDeleteObserver({});
        Copier::setItemObserver({});
        EXPECT_EQ(cleanerDeletions.load(), 0);
        EXPECT_EQ(copiedFiles.load(), 0);
        EXPECT_EQ(downloadingObserver.ends, 0);
        // Still recorded: the quit came before the cleaning, so build 1 is untouched in the
        // staging folder.
        EXPECT_EQ(Config::instance()->getLastDownloadedBuild("kal"), build1);
        EXPECT_EQ(readFile(Paths::getClientStartIniFile("kal")), installedStartIni);
    }

    // During the cleaning.
    constexpr int staleFiles = 20;
    // Files that belong to no build, enough of them that a cleaning which ignored the quit would
    // delete well more than one.
    for (int i = 0; i < staleFiles; ++i)
        writeFile(served().stagingFolder() + QStringLiteral("/stale%1").arg(i), "stale");
    QSemaphore reached;
    QSemaphore open;
    std::atomic<int> deletions{0};
    StagingFolderCleaner::setDeleteObserver([&](const QString&) {
        // Only the first deletion is held. It tells the test that the cleaning has begun and waits
        // until the quit is in place; a later one would pass at once and be counted.
        if (deletions++ == 0) {
            reached.release();
            open.tryAcquire(1, guardMs);
        }
    });
    std::atomic<int> copied{0};
    Copier::setItemObserver([&copied](const CopyItem&) { ++copied; });
    const int endsBefore = observer.ends;
    manager->refresh();
    ASSERT_TRUE(QTest::qWaitFor([&] { return reached.tryAcquire(); }, guardMs));
    // The quit has to come before the release. The other way round, the cleaner could go on to
    // further files and the count of one would not hold.
    manager->onQuit();
    open.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !manager->isBusy(); }, guardMs));
    settle();
    StagingFolderCleaner::setDeleteObserver({});
    EXPECT_EQ(deletions.load(), 1);
    EXPECT_EQ(copied.load(), 0);
    EXPECT_EQ(observer.ends, endsBefore);
    // The record named build 1 until the cleaning began. It is empty now, so the next start
    // installs again.
    EXPECT_EQ(Config::instance()->getLastDownloadedBuild("kal"), QString());
    EXPECT_EQ(readFile(Paths::getClientStartIniFile("kal")), installedStartIni);
    // The next phase does copy files, and the hook writes to a local of this test, so it is taken
    // out first.
    Copier::setItemObserver({});

    // During the copy.
    auto restarted = makeManager();
    Observer restartedObserver(*restarted);
    // Nothing is meant to reach it: it is here to count syncs, and the count of 0 below shows that
    // a copy cut short is not synced.
    HeldSync sync;
    {
        HeldCopierItems held;
        restarted->refresh();
        ASSERT_TRUE(held.waitUntilReached(guardMs));
        restarted->onQuit();
        held.open();
        ASSERT_TRUE(HeldCopierItems::waitForRunsToEnd(guardMs));
        // At the moment of the quit each pool thread can have one file in hand and may finish it.
        // A larger number would mean that files were started afterwards.
        EXPECT_LE(held.handled(), QThreadPool::globalInstance()->maxThreadCount());
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return !restarted->isBusy(); }, guardMs));
    settle();
    EXPECT_EQ(restartedObserver.ends, 0);
    EXPECT_EQ(sync.calls(), 0);
    EXPECT_EQ(Config::instance()->getLastDownloadedBuild("kal"), QString());
    // Every file is whole under its final name or not there: no temporary
    // name of the copy is left either.
    QDirIterator files(served().stagingFolder(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext())
        EXPECT_FALSE(files.next().contains("vyrcopy-")) << files.filePath().toStdString();
}
