/*
 * Plays one sequence of launcher events against a local test server with sample builds, and
 * collects broken rules in a ledger. run() sets the world up, starts the first refresh cycle,
 * executes the steps one by one, lets the work settle, checks the state and then quits as the
 * launcher would. Cycle timers and retry steps are stored instead of timed, so the steps decide
 * when they fire. The copy gate and the recording spawner report to the same ledger, the gate from
 * pool threads. That is why the pool has to be empty before the gate goes away.
 */
#include "orderworld.h"

#include "attachedprocess.h"
#include "clientintegrity.h"
#include "clientprocesses.h"
#include "clientsettingsprofiles.h"
#include "combinedindex.h"
#include "commandline.h"
#include "config.h"
#include "connectionchecker.h"
#include "copier.h"
#include "downloader.h"
#include "downloadqueue.h"
#include "eventlogger.h"
#include "httpstestserver.h"
#include "launchersamplebuild.h"
#include "launcherupdater.h"
#include "launcherversion.h"
#include "paths.h"
#include "processspawner.h"
#include "refreshcycle.h"
#include "samplebuild.h"
#include "scheduler.h"
#include "servedclient.h"
#include "servermanager.h"
#include "servers.h"
#include "settings.h"
#include "sharedcache.h"
#include "testenvironment.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QWaitCondition>

#include <fcntl.h>
#include <sys/stat.h>

// Holds or slows the copies and checks of installed clients before their
// files, as a long check over a large client or a slow disk would; and tells
// the ledger of each file. A hold stops one file of each server's copy or
// check, so the run stays alive while the pool's other threads go on. Pool
// threads pass through it.
class CopyGate
{
public:
    // Registers a process-wide observer that captures this object, so the gate must stay alive
    // until no pool thread can be inside pass().
    explicit CopyGate(OrderLedger& ledger) : m_ledger(ledger)
    {
        Copier::setItemObserver([this](const CopyItem& item) { pass(item); });
    }
    // Releases first, so that a thread waiting in pass() is not left waiting on a condition that
    // is about to be destroyed.
    ~CopyGate()
    {
        release();
        Copier::setItemObserver({});
    }

    void hold()
    {
        QMutexLocker lock(&m_mutex);
        m_held = true;
    }
    // Wakes all waiting threads at once, since there may be one for each server. The slowing set
    // by setSlow() stays as it is.
    void release()
    {
        QMutexLocker lock(&m_mutex);
        m_held = false;
        m_open.wakeAll();
    }
    void setSlow(bool slow) { m_slowMs = slow ? slowItemMs : 0; }
    bool isSlow() const { return m_slowMs.load() > 0; }

    // Long enough that a check of a sample client outlasts a quit's limit.
    static constexpr int slowItemMs = 1500;

private:
    // Runs on the thread that handles the item. The ledger is called before and after the gate,
    // both times without m_mutex held, so its own work cannot block hold() or release().
    void pass(const CopyItem& item)
    {
        m_ledger.copyItem(item.destinationPath);
        {
            // The server is the first path part below the shared cache folder: with the cache at
            // /a/cache, the item /a/cache/live/x/y gives "live".
            const QString server = item.destinationPath.mid(Paths::getSharedCacheFolder().size() + 1).section(QLatin1Char('/'), 0, 0);
            QMutexLocker lock(&m_mutex);
            // Other threads that bring a file of a server already in m_holding go straight
            // through, so a large copy cannot use up the pool with waiting threads.
            if (m_held && !m_holding.contains(server)) {
                m_holding.insert(server);
                // Never for ever: a main thread that waits for the pool must
                // not wait for the test's finger.
                QDeadlineTimer deadline(10000);
                // The wait gives up the mutex, so release() and the items of other servers can get
                // in. The loop looks at m_held again after each wake-up, because a condition may
                // wake without reason.
                while (m_held && !deadline.hasExpired())
                    m_open.wait(&m_mutex, deadline);
                // After a time-out m_held is still true, so the next file of this server is held
                // again for up to ten seconds.
                m_holding.remove(server);
            }
        }
        // Sleeps after the lock's scope has ended, so that slow items on several threads run side
        // by side and do not queue for the mutex.
        if (const int slow = m_slowMs.load())
            QThread::msleep(ulong(slow));
        m_ledger.copyItemGoesOn();
    }

    OrderLedger& m_ledger;
    QMutex m_mutex;
    QWaitCondition m_open;
    bool m_held = false;
    QSet<QString> m_holding;
    // Atomic because the main thread sets it while pool threads read it without taking the mutex.
    std::atomic<int> m_slowMs{0};
};

// Starts game clients with the built-in spawner, after telling the ledger
// what is being started.
class RecordingSpawner : public ProcessSpawner
{
public:
    RecordingSpawner(ProcessSpawner& builtIn, OrderLedger& ledger) : m_builtIn(builtIn), m_ledger(ledger) {}

    // The ledger hears of the program before the start, so it can judge the files as they are at
    // that moment, and it hears of starts that then fail as well.
    Result spawn(const QString& program, const QStringList& arguments) override
    {
        m_ledger.clientStarts(program);
        return m_builtIn.spawn(program, arguments);
    }

private:
    ProcessSpawner& m_builtIn;
    OrderLedger& m_ledger;
};

namespace {

// Answers yes: a profile the test copies over may be written.
class YesPrompter : public SettingsProfilePrompter
{
public:
    bool askOverwrite(QWidget*, const QString&, const QString&) override { return true; }
    void showCopyError(QWidget*, const QString&, const QString&) override {}
};

// Lives as long as the program, because setUp() registers its address and the destructor leaves it
// registered.
YesPrompter yesPrompter;

// The one build offered as a launcher update. It serves as the minimum version too when the update
// is required.
const QString launcherBuild = QStringLiteral("2400000");

QString serverPatchPath(const QString& key)
{
    return QStringLiteral("/bin/") + SampleClientBuild::patchInformationName(key);
}

// Gives each sample build its own content: server 0 gets 100 and 101, server 2 gets 300 and 301.
quint32 buildSeed(int server, int which)
{
    return quint32(100 * (server + 1) + which);
}

} // namespace

// The ledger's lookup runs only when the ledger asks for a build, by which time publishBuilds()
// has filled m_builds.
OrderWorld::OrderWorld(const OrderSequence& sequence)
    : m_sequence(sequence)
    , m_ledger([this](const QString& build) { return buildNamed(build); })
{
}

OrderWorld::~OrderWorld()
{
    // Copies and checks on the pool still call the gate and the ledger; the
    // application object would wait for them too.
    if (m_gate)
        m_gate->release();
    // Has to come after the release, or held items would keep it waiting until their time-outs,
    // and before the gate is reset, because its observer is still in use until the pool is empty.
    QThreadPool::globalInstance()->waitForDone();
    ClientIntegrity::setPassObserver({});
    // Takes the recording spawner out of use before the member that owns it is destroyed.
    ProcessSpawner::setInstanceForTests(nullptr);
    m_gate.reset();
    m_cycle.reset();
}

// --- set-up ---------------------------------------------------------------------

bool OrderWorld::setUp()
{
    TestEnvironment::resetSettings();
    Config::instance()->initialize();
    Settings::resetForTests();
    EventLogger::instance()->captureEventsForTests();

    // Folders of this run that outlive the test body: a quit must find its
    // checks still reading their files.
    QTemporaryDir folder(TestEnvironment::root() + QStringLiteral("/orders-XXXXXX"));
    folder.setAutoRemove(false);
    m_folder = folder.path();
    // Two cache folders with the same last name, below cache0 and cache1. The run starts in the
    // first, and a move of the cache goes to the other.
    for (int i = 0; i < 2; ++i)
        m_cacheFolders[i] = QStringLiteral("%1/cache%2/%3").arg(m_folder).arg(i).arg(Paths::getSharedCacheFolderName());
    Paths::setVyrLocalAppDataFolder(m_folder + QStringLiteral("/data"));

    // The sample client sleeps for as long as the sequence says: a clientMs of 1500 becomes
    // /testSleep=1.5.
    QStringList arguments{QStringLiteral("vyrlauncher"), QStringLiteral("--client-args"),
                          QStringLiteral("/testSleep=%1").arg(m_sequence.clientMs / 1000.0)};
    if (m_sequence.unattended)
        arguments << QStringLiteral("--exit-after-refresh");
    if (m_sequence.verifyAfterRefresh)
        arguments << QStringLiteral("--verify-after-refresh");
    CommandLine::instance()->readFromArgumentList(arguments);

    m_served = std::make_unique<ServedClient>();
    Paths::setSharedCacheFolder(m_cacheFolders[0]);
    // Short limits and no pause between retries keep stalled and failed answers from using up the
    // time the run has to settle.
    Downloader::setTransferTimeout(1000);
    DownloadQueue::setRetryPause([](int) { return 0; });
    DownloadQueue::setLowSpeedLimit(1, 1000);
    setSettingsProfilePrompter(&yesPrompter);
    // A missing index is looked for again a few times; the pauses between
    // are the disk's, not the order's.
    setCombinedIndexPause([](int milliseconds) { QThread::msleep(ulong(milliseconds / 20)); });

    // One day old, so well short of the purge that Event::PurgeDue brings about. The ledger gets
    // the same value, so it can tell this date from one that a pass records later.
    const QDateTime lastVerification = QDateTime::currentDateTime().addDays(-1);
    Config::instance()->setLastVerification(lastVerification);
    m_ledger.verificationSet(lastVerification);
    Settings::instance()->setShouldVerifyAndPurgeBecauseOfHuxMigration(false);

    publishBuilds();
    // A sample build that could not be written is in the ledger by now. Stopping here keeps run()
    // from playing the sequence against half a server.
    if (!m_ledger.violations().isEmpty())
        return false;
    serveLauncherVersion(QString());
    createLauncherParts();
    return true;
}

// Writes two builds for each server at the start, so that publishing a build later only has to
// change the served patch information.
void OrderWorld::publishBuilds()
{
    const QStringList keys = orderServerKeys();
    for (int server = 0; server < keys.size(); ++server) {
        QList<SampleClientBuild> builds;
        for (int which = 0; which < 2; ++which) {
            // The build name is a 7, the server's index and a three-digit count from 1: server 1
            // has the builds 71001 and 71002. Names must differ between servers, because
            // buildNamed() searches them all.
            SampleClientBuild build = ServedClient::sampleBuild(QStringLiteral("7%1%2").arg(server).arg(which + 1, 3, 10,
                                                                                                QLatin1Char('0')),
                                                                buildSeed(server, which));
            // Has to stay the last entry, because changeCachedFile() and changeInstalledFile()
            // find the client binary by that position.
            build.binaries.append(SampleBuild::fakeClient());
            const QString error = build.write(m_served->binariesFolder(), m_served->resourcesFolder(), 4096);
            if (!error.isEmpty())
                m_ledger.add(QStringLiteral("set-up"), error);
            builds.append(build);
        }
        m_builds.insert(keys.at(server), builds);
        m_publishedBuild.insert(keys.at(server), 0);
        serve(serverPatchPath(keys.at(server)), SampleClientBuild::patchInformation(builds.first().build));
    }
}

// Until a launcher build has been published the documents name the running version, so there is
// nothing to update to. After that they name launcherBuild, whether or not a minimum makes it
// required.
void OrderWorld::serveLauncherVersion(const QString& minimum)
{
    const QString version = minimum.isEmpty() && m_launcherFiles.isEmpty() ? Settings::getLauncherVersion()
                                                                            : launcherBuild;
    for (const QString& channel : {QStringLiteral("release"), QStringLiteral("beta")})
        SampleBuild::writeFile(m_served->binariesFolder() + QLatin1Char('/') + LauncherSampleBuild::versionDocumentName(channel),
                               LauncherSampleBuild::versionDocument(version, minimum));
}

// Builds the parts around the real singletons and replaces their timers, host list and exit with
// hooks. The order matters: the managers must exist before the ledger can watch them, and the
// hooks must be filled before the cycle is created from them.
void OrderWorld::createLauncherParts()
{
    Servers* servers = Servers::instance();
    servers->initializeServers();
    for (const QString& key : orderServerKeys()) {
        ServerManager* server = servers->getServer(key);
        m_ledger.watch(server);
        // The delay is ignored; the step waits in m_retries for fireRetryTimers(). The guarded
        // pointer lets that method drop the steps of a manager deleted in the meantime.
        server->setRetryTimer([this, server](int, std::function<void()> step) {
            m_retries.append({QPointer<ServerManager>(server), std::move(step)});
        });
    }

    RefreshCycle::Hooks hooks;
    // The request is recorded first, so that an end reported while refresh() is still running
    // already has its request in the ledger.
    hooks.refreshServer = [this](ServerManager* server) {
        m_ledger.cycleAsks(server);
        server->refresh();
    };
    // The timer remembers how many cycles had started when it was set. checkCycleGoesOn() uses
    // this to tell the latest cycle's timer from a leftover one.
    hooks.timer = [this](int milliseconds, std::function<void()> then) {
        m_cycleTimers.append(Timer{milliseconds, std::move(then), m_cycleStarts});
    };
    // An empty list leaves no host to check. The flag can be set before the check has run, because
    // m_hosts already decides how it will end; checkUnattendedExit() reads it.
    hooks.hostsToCheck = [this] {
        m_lastHostCheckFailed = m_hosts != Hosts::Answer;
        return m_hosts == Hosts::Answer ? QStringList() : QStringList{QStringLiteral("127.0.0.1")};
    };
    // The silent host accepts and says nothing, so that check lasts the full three seconds. An
    // unused port refuses the connection, so that check fails quickly.
    hooks.prepareConnectionChecker = [this](ConnectionChecker* checker) {
        checker->setPort(m_hosts == Hosts::Silent ? m_silentHost->serverPort() : HttpsTestServer::unusedPort());
        checker->setTimeout(3000);
    };
    // Only records the code, and the process goes on. The loops in run(), rest() and settle() stop
    // once m_exitCodes has an entry. The check runs right here because the servers' state may
    // change after this moment.
    hooks.exitApplication = [this](int code) {
        m_exitCodes.append(code);
        checkUnattendedExit();
    };
    // A host that takes the connection and never answers holds the host
    // check until its time-out, as an unreachable network does.
    m_silentHost = std::make_unique<QTcpServer>();
    m_silentHost->listen(QHostAddress::LocalHost);
    connect(m_silentHost.get(), &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = m_silentHost->nextPendingConnection())
            socket->setParent(m_silentHost.get());
    });
    m_cycle = std::make_unique<RefreshCycle>(hooks);
    // As the main window connects them.
    connect(servers, &Servers::serverListChanged, m_cycle.get(), &RefreshCycle::onServerListChanged);
    connect(LauncherUpdater::instance(), &LauncherUpdater::downloadFinished, m_cycle.get(),
            &RefreshCycle::onLauncherUpdateDownloadFinished);
    // Cycle starts are counted by this exact status text. If the cycle's wording changes,
    // m_cycleStarts stays at 0 and checkCycleGoesOn() reports that no cycle was started.
    connect(m_cycle.get(), &RefreshCycle::statusMessage, this, [this](const QString& message) {
        if (message == QLatin1String("Checking hosts"))
            ++m_cycleStarts;
    });
    // Stays true once a required build has been downloaded, even if an optional one follows,
    // because the expected exit codes depend on it to the end of the run.
    connect(LauncherUpdater::instance(), &LauncherUpdater::downloadFinished, this,
            [this](const LauncherVersion& version) { m_launcherRequired = m_launcherRequired || version.isRequired(); });
    LauncherUpdater::instance()->setExitHook([](int) {});

    // The page's shared-cache section, as the launcher keeps it: for the run.
    m_sharedCache = new SharedCache({}, [this](const QString&, const QString&) {
        // Stands in for the folder dialog and flips the index before answering: the first move
        // goes to folder 1, the next one back to folder 0.
        m_cacheFolder = 1 - m_cacheFolder;
        return m_cacheFolders[m_cacheFolder];
    });

    // The built-in spawner has to be fetched before the replacement is installed; afterwards
    // instance() would return the recorder, which would then call itself.
    m_spawner = std::make_unique<RecordingSpawner>(ProcessSpawner::instance(), m_ledger);
    ProcessSpawner::setInstanceForTests(m_spawner.get());
    m_gate = std::make_unique<CopyGate>(m_ledger);
    ClientIntegrity::setPassObserver([this](ClientIntegrity::Pass pass, ClientIntegrity::PassStep step, int reason) {
        // A pass refused by a dialog opened inside one step is looked at
        // before the next pass of the same step can hide it.
        m_ledger.onPass(pass, step, reason);
        if (step == ClientIntegrity::PassStep::Refused)
            m_ledger.checkRecordedVerification(Config::instance()->getLastVerification(),
                                               QStringLiteral("a refused pass"));
    });
}

// --- the run ---------------------------------------------------------------------

bool OrderWorld::run()
{
    // Each restart() returns the time since the last one, so every entry in the timings covers a
    // single phase.
    QElapsedTimer clock;
    clock.start();
    if (!setUp())
        return false;
    m_timings << QStringLiteral("set-up %1 ms").arg(clock.restart());
    // The first cycle, as the window's first show starts it.
    m_cycle->refresh();
    // An exit code ends the sequence early, since the launcher would be gone and the remaining
    // steps would have nothing to act on.
    for (int i = 0; i < m_sequence.steps.size() && m_exitCodes.isEmpty(); ++i) {
        const OrderStep& step = m_sequence.steps.at(i);
        // Steps count from 1 in the reports. The time after the sequence counts as one step more,
        // so three steps are followed by step 4.
        m_step = i + 1;
        m_ledger.setStep(m_step);
        // Leaves before anything settles, so that quitLikeTheLauncher() meets the copies, checks
        // and downloads still under way. The checks at rest do not apply to such a run.
        if (step.event == Event::Quit) {
            m_quit = true;
            break;
        }
        QElapsedTimer stepClock;
        stepClock.start();
        execute(step);
        spin(step.waitMs);
        m_ledger.checkRecordedVerification(Config::instance()->getLastVerification(), eventName(step.event));
        if (stepClock.elapsed() > 1000)
            m_timings << QStringLiteral("step %1 (%2) %3 ms").arg(m_step).arg(eventName(step.event)).arg(stepClock.elapsed());
    }
    m_step = m_sequence.steps.size() + 1;
    m_ledger.setStep(m_step);
    m_timings << QStringLiteral("events %1 ms").arg(clock.restart());
    if (!m_quit && m_exitCodes.isEmpty()) {
        const bool rested = settle();
        m_timings << QStringLiteral("settling %1 ms").arg(clock.restart());
        if (m_sequence.unattended) {
            // Asked again because settle() also returns true when the exit arrived while it was
            // waiting.
            if (m_exitCodes.isEmpty())
                m_ledger.add(QStringLiteral("no-exit"),
                             QStringLiteral("the unattended run did not exit %1 once nothing obstructed it; "
                                            "cycle refreshing %2, held %3, waiting on \"%4\", launcher update required %5")
                                 .arg(rested ? QStringLiteral("and came to rest")
                                             : QStringLiteral("within %1 s").arg(settleMs / 1000))
                                 .arg(m_cycle->isRefreshing())
                                 .arg(m_cycle->isHeldForLauncherUpdate())
                                 .arg(m_cycle->refreshingServer())
                                 .arg(m_launcherRequired));
        } else {
            checkAtRest(rested ? QStringLiteral("after the sequence")
                               : QStringLiteral("%1 s after the sequence").arg(settleMs / 1000));
            // A world that did not come to rest has no defined starting point for another cycle,
            // and checkAtRest() has already reported what is still going on.
            if (rested)
                checkCycleGoesOn();
            m_timings << QStringLiteral("next cycle %1 ms").arg(clock.restart());
        }
    }
    m_ledger.checkRecordedVerification(Config::instance()->getLastVerification(), QStringLiteral("settling"));
    quitLikeTheLauncher();
    m_timings << QStringLiteral("quit %1 ms").arg(clock.restart());
    return true;
}

// Runs the event loop, which steps need for queued signals and network answers to arrive. With 0
// only the events already pending are handled, so the next step follows almost at once.
void OrderWorld::spin(int milliseconds)
{
    if (milliseconds > 0)
        QTest::qWait(milliseconds);
    else
        QCoreApplication::processEvents();
}

// Once a server's manager is gone, steps naming that server are skipped, which also prevents a
// second delete. Moving the cache needs no manager, and releasing the copies must get through, or
// a hold would stay on.
void OrderWorld::execute(const OrderStep& step)
{
    if (m_gone.contains(key(step.server)) && step.event != Event::MoveCache && step.event != Event::ReleaseCopies)
        return;
    switch (step.event) {
    case Event::CycleRefresh: m_cycle->refresh(); break;
    case Event::CycleTimer: fireCycleTimers(); break;
    case Event::Play: play(step, 1, false); break;
    case Event::PlayTwice: play(step, 2, false); break;
    case Event::PlayWithoutRecord: play(step, 1, true); break;
    case Event::CloseSharedCache: closeSharedCache(); break;
    case Event::Verify:
    case Event::Purge:
    case Event::MoveCache: maintenance(step.event); break;
    // One day past the purge period, so that the date is overdue whatever the time of day. The
    // ledger is told as well, because this date comes from the test and not from a finished pass.
    case Event::PurgeDue: {
        const QDateTime due = QDateTime::currentDateTime().addDays(-RefreshCycle::periodicPurgeDays - 1);
        Config::instance()->setLastVerification(due);
        m_ledger.verificationSet(due);
        break;
    }
    case Event::AddServer: changeServerList(step, true); break;
    case Event::RemoveServer: changeServerList(step, false); break;
    case Event::ProfileChange: changeProfile(step); break;
    case Event::ChannelChange: changeChannel(); break;
    case Event::PublishBuild: publishBuild(step); break;
    case Event::PublishRequiredLauncher: publishLauncher(true, step.arg % 2 == 1); break;
    case Event::PublishOptionalLauncher: publishLauncher(false, step.arg % 2 == 1); break;
    case Event::CacheFileMissing: changeCachedFile(step, true); break;
    case Event::CacheFileChanged: changeCachedFile(step, false); break;
    case Event::StagedFileChanged: changeInstalledFile(step); break;
    case Event::StagingObstructed: obstructStaging(step); break;
    case Event::AnswersFail: failAnswers(step, false); break;
    case Event::AnswersStall: failAnswers(step, true); break;
    case Event::AnswersHeal: healAnswers(step.server); break;
    case Event::HostsUnreachable: m_hosts = Hosts(step.arg % 3); break;
    case Event::HoldCopies: m_gate->hold(); break;
    case Event::ReleaseCopies: m_gate->release(); break;
    // An even arg makes the disk slow, an odd one makes it fast again.
    case Event::SlowDisk: m_gate->setSlow(step.arg % 2 == 0); break;
    case Event::ClientsEnd: endClients(); break;
    case Event::ManagerGone: dropManager(step); break;
    case Event::Rest: rest(); break;
    // Waiting itself is done by spin() with the step's waitMs; this only lets the stored retries
    // go ahead.
    case Event::Wait: fireRetryTimers(); break;
    case Event::Quit: break;
    }
}

// --- the executors ------------------------------------------------------------------

void OrderWorld::play(const OrderStep& step, int presses, bool withoutRecord)
{
    for (int press = 0; press < presses; ++press) {
        // A second press on another server when the arg is odd.
        const int server = press > 0 && step.arg % 2 == 1 ? (step.server + 1) % 3 : step.server;
        // The second press may land on a server whose manager is gone. Only that press is dropped.
        ServerManager* target = manager(server);
        if (!target)
            continue;
        if (withoutRecord)
            QFile::remove(Paths::getClientInstallRecordFile(key(server)));
        const QStringList profiles = getSettingsProfiles(key(server));
        // An arg with remainder 0 or 1 by 4 plays without a profile. With 2 or 3 the first profile
        // is used, if the server has one.
        const QString profile = step.arg % 4 < 2 || profiles.isEmpty() ? QString() : profiles.first();
        // The count goes into the token, the player name, the number and the refresh token, so two
        // presses never pass the same values and a mix-up can be seen.
        ++m_presses;
        m_ledger.playBegins(target);
        target->play(QStringLiteral("sso-%1").arg(m_presses), profile, QStringLiteral("player%1").arg(m_presses),
                     m_presses, QStringLiteral("refresh-%1").arg(m_presses));
        m_ledger.playEnds(target);
    }
}

// Returns whether the section is ready to use. Does nothing when it is already open, so
// maintenance steps in a row share one section.
bool OrderWorld::openSharedCacheSection()
{
    if (m_sectionOpen)
        return true;
    m_sectionOpen = true;
    bool built = false;
    // Connected before initialize(), so that a signal sent from inside that call is not missed.
    const QMetaObject::Connection done =
        connect(m_sharedCache, &SharedCache::updateCacheButtonsState, this, [&built] { built = true; });
    m_sharedCache->initialize();
    // The page shows the buttons once the combined index is read.
    built = QTest::qWaitFor([&built] { return built; }, 3000);
    // The lambda refers to a local variable, so the connection must not outlive this method.
    disconnect(done);
    return built;
}

void OrderWorld::closeSharedCache()
{
    // Closing a section that is not open changes nothing; the page opens
    // and closes it.
    openSharedCacheSection();
    m_sharedCache->close();
    m_sectionOpen = false;
}

void OrderWorld::maintenance(Event event)
{
    // Verify and purge are pressed on buttons that appear only once the section is built. A move
    // goes on even if that took too long, but it still opens the section first.
    if (!openSharedCacheSection() && event != Event::MoveCache)
        return;
    if (event == Event::Verify)
        m_sharedCache->verify();
    else if (event == Event::Purge)
        m_sharedCache->purge();
    else
        m_sharedCache->moveSharedCacheFolder();
}

void OrderWorld::changeServerList(const OrderStep& step, bool add)
{
    // Server 0 is never added or removed here: an even arg takes server 1 in its place, an odd one
    // server 2. This keeps one server listed throughout the run.
    const QString server = key(step.server == 0 ? 1 + step.arg % 2 : step.server);
    QStringList enabled = Servers::instance()->getTestServers();
    if (add && !enabled.contains(server))
        enabled.append(server);
    if (!add)
        enabled.removeAll(server);
    Servers::instance()->setEnabledTestServers(enabled);
}

// The same step does different things depending on what exists. With arg 4 the name is profile0:
// the first time it is created, the next time renamed to profile0b, since 4 % 3 is 1. With arg 3,
// profile1 is created and then deleted.
void OrderWorld::changeProfile(const OrderStep& step)
{
    const QString server = key(step.server);
    const QString name = QStringLiteral("profile%1").arg(step.arg % 2);
    const QStringList profiles = getSettingsProfiles(server);
    if (!profiles.contains(name))
        createSettingsProfile(nullptr, server, name, QString(), QString());
    else if (step.arg % 3 == 0)
        deleteSettingsProfile(nullptr, server, name);
    else
        renameSettingsProfile(server, name, name + QStringLiteral("b"));
}

void OrderWorld::changeChannel()
{
    const bool beta = Config::instance()->getLauncherVersionType() == LAUNCHER_RELEASE;
    // The new channel is stored before the cycle is told, so that the check this causes can
    // already read it.
    Config::instance()->setLauncherVersionType(beta ? LAUNCHER_BETA : LAUNCHER_RELEASE);
    m_cycle->onLauncherEnvironmentChanged();
}

// Switches between the server's two builds, so publishing twice brings the first one back, as a
// withdrawn build would.
void OrderWorld::publishBuild(const OrderStep& step)
{
    const QString server = key(step.server);
    const int which = 1 - m_publishedBuild.value(server);
    m_publishedBuild.insert(server, which);
    serve(serverPatchPath(server), SampleClientBuild::patchInformation(m_builds.value(server).at(which).build));
}

void OrderWorld::publishLauncher(bool required, bool slowFiles)
{
    // The launcher build is written once. Later calls only change how fast its index comes and
    // whether the build is required.
    if (m_launcherFiles.isEmpty()) {
        m_launcherFiles = LauncherSampleBuild::files(launcherBuild, m_folder + QStringLiteral("/updater-record"));
        const QString error =
            LauncherSampleBuild::write(m_served->binariesFolder(), launcherBuild, m_launcherFiles, {});
        if (!error.isEmpty())
            m_ledger.add(QStringLiteral("set-up"), error);
    }
    // The build's index comes slowly: longer than a silent host check, so a
    // cycle can start while the download waits for it.
    const QString indexPath = QStringLiteral("/bin/") + LauncherSampleBuild::indexFileName(launcherBuild);
    HttpsTestServer::Answer index = HttpsTestServer::ok(servedBytes(indexPath));
    // A fifth of the size per second, plus one so that it never becomes 0, which stands for full
    // speed here. An index of 1000 bytes comes at 201 bytes a second and takes about five seconds,
    // against three for the host check.
    index.bytesPerSecond = slowFiles ? int(index.body.size() / 5 + 1) : 0;
    m_served->server().serve(indexPath, index);
    // Comes last, so that a launcher reading the new version finds the build's files and its index
    // already being served.
    serveLauncherVersion(required ? launcherBuild : QString());
}

// Deletes or alters one file of the served build in the cache. An arg of 0 takes the client
// binary, others spread over the list: with 10 files, arg 2 takes index 14 % 10, which is 4.
void OrderWorld::changeCachedFile(const OrderStep& step, bool remove)
{
    const SampleClientBuild& build = servedBuild(step.server);
    QList<SampleFile> files;
    for (const SampleFile& file : build.binaries + build.prefetch) {
        if (!file.cachedName.startsWith(QLatin1String("sym:")))
            files.append(file);
    }
    // The client binary is the last of the binaries.
    const SampleFile& file = step.arg == 0 ? build.binaries.last() : files.at(step.arg * 7 % files.size());
    const QString path = Paths::getResFilesFolder() + QLatin1Char('/') + file.cachedName;
    // A file that has not been downloaded yet is left alone; writing it would put a file into the
    // cache that no download made.
    if (!QFileInfo::exists(path))
        return;
    if (remove) {
        QFile::remove(path);
    } else {
        // Changes only the first byte, so the size stays right and only the content gives it away.
        // An empty file has no byte to change and gets some text instead.
        QByteArray other = file.content;
        if (other.isEmpty())
            other = "not empty";
        else
            other[0] = char(other[0] ^ 0x5a);
        SampleBuild::writeFile(path, other);
    }
}

void OrderWorld::changeInstalledFile(const OrderStep& step)
{
    ServerManager* server = manager(step.server);
    // Goes by the manager's own build, not by the served one, because after a new build is
    // published the installed files may still be those of the old one. An unknown build changes
    // nothing.
    const SampleClientBuild* build = server ? buildNamed(server->getBuild()) : nullptr;
    if (!build)
        return;
    QList<SampleFile> files;
    for (const SampleFile& file : build->binaries) {
        if (!file.cachedName.startsWith(QLatin1String("sym:")))
            files.append(file);
    }
    // The client binary itself now and then.
    const SampleFile& file = step.arg == 0 ? files.last() : files.at(step.arg * 5 % files.size());
    // The first four characters of the name are a prefix that is not part of the path below the
    // staging folder.
    const QString path = Paths::getStagingFolder(key(step.server)) + file.name.mid(4);
    // The times have to be read before the file is written, as they are put back at the end.
    struct stat before {};
    if (::stat(QFile::encodeName(path).constData(), &before) != 0)
        return;
    QFile installed(path);
    if (!installed.open(QIODevice::ReadWrite))
        return;
    QByteArray bytes = installed.readAll();
    if (bytes.isEmpty())
        return;
    bytes[0] = char(bytes[0] ^ 0x5a);
    installed.seek(0);
    installed.write(bytes);
    // Closed before the times are put back, because bytes still in the buffer would be written
    // later and set a new modification time.
    installed.close();
    // The times put back: only the change time and the content tell.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0);
    // Reached only when the bytes were really rewritten, so the ledger does not expect a repair of
    // a file that stayed as it was.
    m_ledger.fileChanged(path);
}

// Makes one path of the server's update fail. A stall sends five bytes of the patch information
// and then nothing; otherwise the arg picks an error status, a missing index, a connection reset
// after ten bytes, or wrong content.
void OrderWorld::failAnswers(const OrderStep& step, bool stall)
{
    const QString server = key(step.server);
    const SampleClientBuild& build = servedBuild(step.server);
    QString path;
    HttpsTestServer::Answer answer;
    if (stall) {
        path = serverPatchPath(server);
        answer = HttpsTestServer::ok(servedBytes(path));
        answer.stallAfter = 5;
    } else {
        switch (step.arg % 4) {
        case 0:
            path = serverPatchPath(server);
            answer = HttpsTestServer::status(500);
            break;
        case 1:
            path = ServedClient::publicIndexPath(build.build);
            answer = HttpsTestServer::status(404);
            break;
        case 2:
            path = QStringLiteral("/bin/bundles/%1/%2").arg(build.build, SampleBuild::chunkName(SampleClientBuild::binaryIndexName(build.build), 1));
            answer = HttpsTestServer::ok(servedBytes(path));
            answer.resetAfter = 10;
            break;
        default:
            // Only args with remainder 3 by 4 get here: 3 takes binary 3, 7 takes binary 2, 11
            // takes binary 1. The sample build needs at least five binaries for this.
            path = QStringLiteral("/bin/") + build.binaries.at(step.arg % 5).cachedName;
            answer = HttpsTestServer::ok(servedBytes(path));
            answer.wrongBytes = true;
            break;
        }
    }
    m_served->server().serve(path, answer);
    // Remembered by server, so that healAnswers() can put back exactly the paths that were made to
    // fail.
    m_faultyPaths[step.server].append(path);
}

void OrderWorld::healAnswers(int server)
{
    // The answer is made anew from what is published now. Patch information that failed before a
    // new build was published therefore heals to the new build. Taking the list out leaves nothing
    // to heal a second time.
    for (const QString& path : m_faultyPaths.take(server))
        m_served->server().serve(path, HttpsTestServer::ok(servedBytes(path)));
}

void OrderWorld::obstructStaging(const OrderStep& step)
{
    const QString folder = Paths::getStagingFolder(key(step.server)) + QStringLiteral("/Vyr.app/Contents/Resources/data");
    // Also false when a file already stands in the folder's place, so obstructing twice does no
    // more than once.
    if (!QFileInfo(folder).isDir())
        return;
    // The names have to be read before the folder is removed, since afterwards there is nothing
    // left to list.
    for (const QString& name : QDir(folder).entryList(QDir::Files))
        m_ledger.fileChanged(folder + QLatin1Char('/') + name);
    QDir(folder).removeRecursively();
    SampleBuild::writeFile(folder, "a file where the client's data folder belongs");
}

// Waits at most five seconds and, unlike settle(), leaves holds, slowness and failing answers as
// they are. A run that cannot rest under them simply goes on to the next step.
void OrderWorld::rest()
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 5000 && m_exitCodes.isEmpty() && !atRest()) {
        fireRetryTimers();
        QTest::qWait(20);
    }
}

void OrderWorld::endClients()
{
    for (AttachedProcess* process : ClientProcesses::instance()->all())
        process->close();
}

void OrderWorld::dropManager(const OrderStep& step)
{
    // Servers keeps its pointer; nothing of this run asks for the server
    // again (named cases drop only a server that is not listed).
    ServerManager* server = manager(step.server);
    // Marked as gone before the delete, so that code run by the destruction no longer gets this
    // pointer from manager() or listedManagers().
    m_gone.append(key(step.server));
    delete server;
}

void OrderWorld::fireCycleTimers()
{
    // The list is emptied before the callbacks run, because a callback may start a cycle that sets
    // a new timer. That one lands in the new list and waits for the next call.
    const QList<Timer> timers = std::exchange(m_cycleTimers, {});
    for (const Timer& timer : timers)
        timer.then();
}

void OrderWorld::fireRetryTimers()
{
    // Taken out first for the same reason: a step that fails again may store its next retry at
    // once.
    const auto retries = std::exchange(m_retries, {});
    for (const auto& [server, step] : retries) {
        // Looked at right before the call, as an earlier step in this loop may have led to the
        // manager's deletion.
        if (server)
            step();
    }
}

// --- settling and the checks after it ---------------------------------------------

bool OrderWorld::settle()
{
    for (int server = 0; server < 3; ++server)
        healAnswers(server);
    m_gate->release();
    m_gate->setSlow(false);
    QElapsedTimer timer;
    timer.start();
    QElapsedTimer resting;
    while (timer.elapsed() < settleMs) {
        // Fired in every round, because atRest() does not look at the stored retries and nothing
        // else would start them here.
        fireRetryTimers();
        if (!m_exitCodes.isEmpty())
            return true;
        // An unattended run at rest has a moment to ask for its exit.
        if (!atRest())
            resting.invalidate();
        else if (!m_sequence.unattended)
            return true;
        else if (!resting.isValid())
            resting.start();
        else if (resting.elapsed() > 2000)
            return true;
        QTest::qWait(20);
    }
    return false;
}

// Listed servers must also owe the ledger no end. The second loop covers servers taken off the
// list, whose copy or check may still be running.
bool OrderWorld::atRest() const
{
    if (Scheduler::instance()->isRunningTask() || LauncherUpdater::instance()->isDownloading())
        return false;
    for (ServerManager* server : listedManagers()) {
        if (server->isBusy() || server->isCheckingClient() || m_ledger.owesEnd(server))
            return false;
    }
    for (const QString& key : orderServerKeys()) {
        ServerManager* server = m_gone.contains(key) ? nullptr : Servers::instance()->getServer(key);
        if (server && (server->isBusy() || server->isCheckingClient()))
            return false;
    }
    return !m_cycle->isRefreshing();
}

// Reports separately each reason that keeps the world from resting, so that a failed run names the
// server or the cycle that is stuck.
void OrderWorld::checkAtRest(const QString& when)
{
    for (const QString& key : orderServerKeys()) {
        ServerManager* server = m_gone.contains(key) ? nullptr : Servers::instance()->getServer(key);
        if (!server)
            continue;
        if (server->isBusy() || server->isCheckingClient())
            m_ledger.add(QStringLiteral("busy-idle"), QStringLiteral("%1 is still busy %2 (checking %3, ready %4)")
                                                         .arg(key, when)
                                                         .arg(server->isCheckingClient())
                                                         .arg(server->isReady()));
        if (m_ledger.owesEnd(server))
            m_ledger.add(QStringLiteral("never-ended"), QStringLiteral("%1 %2: %3").arg(key, when, m_ledger.describeOwed()));
    }
    if (m_cycle->isRefreshing())
        m_ledger.add(QStringLiteral("cycle-stuck"),
                     QStringLiteral("the refresh cycle still runs %1, waiting on \"%2\" (held for a launcher update %3)")
                         .arg(when, m_cycle->refreshingServer())
                         .arg(m_cycle->isHeldForLauncherUpdate()));
}

void OrderWorld::checkCycleGoesOn()
{
    // A downloaded required launcher build ends every cycle until the
    // launcher is restarted; there is no next cycle to wait for then.
    if (Scheduler::instance()->isBlocked())
        return;
    bool scheduled = false;
    // A timer set by an earlier cycle does not count, since it does not show that the latest cycle
    // planned a next one.
    for (const Timer& timer : qAsConst(m_cycleTimers))
        scheduled = scheduled || timer.cycleStarts == m_cycleStarts;
    if (!scheduled) {
        m_ledger.add(QStringLiteral("cycle-stops"), QStringLiteral("no next refresh cycle is scheduled at rest"));
        return;
    }
    // The next cycle runs through the servers and rests again.
    const int startsBefore = m_cycleStarts;
    fireCycleTimers();
    if (m_cycleStarts == startsBefore)
        m_ledger.add(QStringLiteral("cycle-stops"), QStringLiteral("the next cycle's timer started no cycle"));
    // The next cycle gets the full time to settle again, and the same checks apply to it as to the
    // first rest.
    const bool rested = settle();
    checkAtRest(rested ? QStringLiteral("after the next cycle")
                       : QStringLiteral("%1 s into the next cycle").arg(settleMs / 1000));
}

// Called from the exit hook, so the servers and the last checks are judged as they were when the
// code was chosen. A run takes one exit, and only an unattended run may ask for it.
void OrderWorld::checkUnattendedExit()
{
    const int code = m_exitCodes.last();
    if (!m_sequence.unattended) {
        m_ledger.add(QStringLiteral("exit-code"), QStringLiteral("an attended run asked to exit with %1").arg(code));
        return;
    }
    if (m_exitCodes.size() > 1) {
        m_ledger.add(QStringLiteral("exit-code"), QStringLiteral("the run asked to exit twice (%1)").arg(code));
        return;
    }
    // The README's table of exit codes, from what the run saw.
    QList<int> expected;
    QString why;
    // With no server listed this stays true, and the run is expected to exit as ready.
    bool allReady = true;
    for (ServerManager* server : listedManagers())
        allReady = allReady && server->isReady();
    if (allReady) {
        expected = {CommandLine::exitReady};
        why = QStringLiteral("every listed server is ready");
    } else if (m_lastHostCheckFailed || m_cycle->versionCheck()->lastCheckFailed()) {
        expected = {CommandLine::exitCheckFailed};
        why = QStringLiteral("a server is not ready and a host or version check failed");
    } else {
        expected = {CommandLine::exitUpdateFailed};
        why = QStringLiteral("a server is not ready");
    }
    // A downloaded required launcher build may be handed to its updater at
    // the exit, or count as the update that did not happen.
    if (Scheduler::instance()->isBlocked() || m_launcherRequired) {
        // Adds to the codes and does not replace them: with all servers ready and a required build
        // downloaded, the ready code, 1 and the update-failed code are all accepted.
        expected << 1 << CommandLine::exitUpdateFailed;
        why += QStringLiteral(", and a required launcher build was downloaded");
    }
    m_expectedExitCodes = expected;
    if (!expected.contains(code))
        m_ledger.add(QStringLiteral("exit-code"),
                     QStringLiteral("the unattended run exits with %1 at step %2, but %3").arg(code).arg(m_step).arg(why));
}

void OrderWorld::quitLikeTheLauncher()
{
    // The test's own finger on the pool is no part of the launcher; a slow
    // disk is.
    m_gate->release();
    // The cycle is closed before the event loop runs once more, as it would be when the window
    // closes before the application ends.
    m_cycle->close();
    // quit() has no effect before exec() runs, so it is queued here and carried out as soon as the
    // loop starts.
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    qApp->exec();
    // An update's copy is not stopped part-way: a half-installed client is
    // worse than the wait. On a slow disk it may take a few files longer.
    bool updating = false;
    // Asked after the event loop has ended, so only an update that outlived the quit earns the
    // longer limit.
    for (const QString& serverKey : orderServerKeys()) {
        ServerManager* server = m_gone.contains(serverKey) ? nullptr : Servers::instance()->getServer(serverKey);
        updating = updating || (server && server->isBusy());
    }
    // The extra time is four slow items of 1500 ms, so 6000 ms on top of quitMs. A check that
    // keeps running gets none, since a quit is expected to stop it.
    const int limit = quitMs + (updating && m_gate->isSlow() ? 4 * CopyGate::slowItemMs : 0);
    if (!QThreadPool::globalInstance()->waitForDone(limit))
        m_ledger.add(QStringLiteral("quit-hangs"),
                     QStringLiteral("%1 ms after the quit the thread pool still runs %2 job(s)%3")
                         .arg(limit)
                         .arg(QThreadPool::globalInstance()->activeThreadCount())
                         .arg(m_gate->isSlow() ? QStringLiteral(" (slow disk)") : QString()));
}

// --- lookups ---------------------------------------------------------------------------

QString OrderWorld::key(int server) const
{
    return orderServerKeys().value(server);
}

// Null once dropManager() has deleted the manager, so callers must test the result. Asking Servers
// directly would hand back the deleted pointer.
ServerManager* OrderWorld::manager(int server) const
{
    if (m_gone.contains(key(server)))
        return nullptr;
    return Servers::instance()->getServer(key(server));
}

// Follows the launcher's current list, which changes with the add and remove steps, and leaves out
// managers already deleted.
QList<ServerManager*> OrderWorld::listedManagers() const
{
    QList<ServerManager*> listed;
    for (const QString& key : Servers::instance()->getServerList()) {
        if (!m_gone.contains(key))
            listed.append(Servers::instance()->getServer(key));
    }
    return listed;
}

// value() returns a copy of the list, but Qt's lists share their data, so the reference stays
// valid as long as m_builds keeps its own. Nothing changes m_builds after the set-up.
const SampleClientBuild& OrderWorld::servedBuild(int server) const
{
    const QString serverKey = key(server);
    return m_builds.value(serverKey).at(m_publishedBuild.value(serverKey));
}

// Searches both builds of each server, so that a build no longer published is still found. Null
// for an unknown name; otherwise the pointer leads into m_builds and must not be kept beyond it.
const SampleClientBuild* OrderWorld::buildNamed(const QString& build) const
{
    for (auto it = m_builds.cbegin(); it != m_builds.cend(); ++it) {
        for (const SampleClientBuild& candidate : it.value()) {
            if (candidate.build == build)
                return &candidate;
        }
    }
    return nullptr;
}

void OrderWorld::serve(const QString& path, const QByteArray& body)
{
    m_served->server().serve(path, HttpsTestServer::ok(body));
}

// Gives the proper body for a path, from which the failing, slow and healed answers are made.
// Patch information is produced from the build published at this moment, not read from a file.
QByteArray OrderWorld::servedBytes(const QString& path) const
{
    if (path.startsWith(QLatin1String("/bin/vyrclient_"))) {
        const QStringList keys = orderServerKeys();
        for (int server = 0; server < keys.size(); ++server) {
            if (path == serverPatchPath(keys.at(server)))
                return SampleClientBuild::patchInformation(servedBuild(server).build);
        }
    }
    // Only "/bin" is cut off and the slash stays: /bin/bundles/x becomes bundles/x below the
    // binaries folder. An unreadable file gives an empty body.
    QFile file(m_served->binariesFolder() + path.mid(4));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Only the first exit code is shown; a second one is in the ledger as a violation.
QString OrderWorld::summary() const
{
    return QStringLiteral("%1 refreshes asked by the cycle, %2 ends, %3 cycles, %4 maintenance passes ran, %5 clients "
                          "started%6")
        .arg(m_ledger.refreshesAsked())
        .arg(m_ledger.endsSeen())
        .arg(m_cycleStarts)
        .arg(m_ledger.passesRun())
        .arg(m_ledger.clientStartsSeen())
        .arg(m_exitCodes.isEmpty() ? QString() : QStringLiteral(", exit code %1").arg(m_exitCodes.first()))
        + QStringLiteral("; ") + m_timings.join(QStringLiteral(", "));
}
