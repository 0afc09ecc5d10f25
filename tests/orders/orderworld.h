#pragma once

#include "orderevents.h"
#include "orderledger.h"
#include "sampleclientbuild.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

class CopyGate;
class RecordingSpawner;
class RefreshCycle;
class QTcpServer;
class ServedClient;
class ServerManager;
class SharedCache;

// One launcher run for the test of the orders, in a process of its own: the
// real server list, pipelines, refresh cycle, launcher updater, scheduler,
// shared-cache section and client tracking, against the content services of
// the test HTTPS server on 127.0.0.1. Only the cycle's timer, the pipelines'
// retry pauses, the folder chooser of a cache move and the spawner of game
// clients (which checks what it starts, then starts it) are the test's.
// Runs a sequence's events, lets the run settle and checks what must hold
// after every order.
class OrderWorld : public QObject
{
    Q_OBJECT

public:
    // How long a run may take to settle once nothing obstructs it any more,
    // and how long a quit may keep the pool busy.
    static constexpr int settleMs = 20000;
    static constexpr int quitMs = 3000;

    explicit OrderWorld(const OrderSequence& sequence);
    ~OrderWorld() override;

    // Runs the whole sequence and the checks after it; false when the world
    // could not be set up (the reason is among the violations).
    bool run();

    QList<OrderViolation> violations() const { return m_ledger.violations(); }
    // What happened, for the report: asks, ends, passes, starts, exit code.
    QString summary() const;

private:
    struct Timer {
        int milliseconds = 0;
        std::function<void()> then;
        int cycleStarts = 0; // cycles started when it was asked for
    };

    bool setUp();
    void publishBuilds();
    void serveLauncherVersion(const QString& minimum);
    void createLauncherParts();

    void execute(const OrderStep& step);
    // The executors, one per event.
    void play(const OrderStep& step, int presses, bool withoutRecord);
    void closeSharedCache();
    void maintenance(Event event);
    void changeServerList(const OrderStep& step, bool add);
    void changeProfile(const OrderStep& step);
    void changeChannel();
    void publishBuild(const OrderStep& step);
    void publishLauncher(bool required, bool slowFiles);
    void changeCachedFile(const OrderStep& step, bool remove);
    void changeInstalledFile(const OrderStep& step);
    void obstructStaging(const OrderStep& step);
    void rest();
    void failAnswers(const OrderStep& step, bool stall);
    void healAnswers(int server);
    void endClients();
    void dropManager(const OrderStep& step);

    bool openSharedCacheSection();
    void fireCycleTimers();
    void fireRetryTimers();
    void spin(int milliseconds);

    // Lets every road end: faults healed, copies let go, retries fired.
    // True when the run came to rest (or an unattended run asked to exit).
    bool settle();
    bool atRest() const;
    void checkAtRest(const QString& when);
    void checkCycleGoesOn();
    void checkUnattendedExit();
    // What the launcher's quit does that this process can do: the window's
    // close ends the cycle, the event loop ends (the application is about
    // to quit), and the application object's end waits for the thread
    // pool, which must be free within quitMs whatever ran.
    void quitLikeTheLauncher();

    ServerManager* manager(int server) const;
    QString key(int server) const;
    QList<ServerManager*> listedManagers() const;
    const SampleClientBuild& servedBuild(int server) const;
    const SampleClientBuild* buildNamed(const QString& build) const;
    void serve(const QString& path, const QByteArray& body);
    QByteArray servedBytes(const QString& path) const;

    OrderSequence m_sequence;
    OrderLedger m_ledger;
    QString m_folder;
    QString m_cacheFolders[2];
    int m_cacheFolder = 0;
    std::unique_ptr<ServedClient> m_served;
    // Two builds per server; m_publishedBuild says which one is served.
    QMap<QString, QList<SampleClientBuild>> m_builds;
    QMap<QString, int> m_publishedBuild;
    // Paths whose answers the test changed, per server, to serve again.
    QMap<int, QStringList> m_faultyPaths;
    QList<SampleFile> m_launcherFiles;

    std::unique_ptr<RefreshCycle> m_cycle;
    SharedCache* m_sharedCache = nullptr;
    bool m_sectionOpen = false;
    std::unique_ptr<RecordingSpawner> m_spawner;
    std::unique_ptr<CopyGate> m_gate;
    QList<Timer> m_cycleTimers;
    QList<std::pair<QPointer<ServerManager>, std::function<void()>>> m_retries;
    int m_cycleStarts = 0;
    enum class Hosts { Answer, Refuse, Silent };
    Hosts m_hosts = Hosts::Answer;
    // Accepts the host check's connections and never answers them.
    std::unique_ptr<QTcpServer> m_silentHost;
    bool m_lastHostCheckFailed = false;
    bool m_launcherRequired = false;
    QStringList m_gone;
    int m_presses = 0;

    QList<int> m_exitCodes;
    QList<int> m_expectedExitCodes;
    int m_step = 0;
    bool m_quit = false;
    QStringList m_timings;
};
