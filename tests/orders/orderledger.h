#pragma once

#include "clientintegrity.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

class ServerManager;
struct SampleClientBuild;

// One broken rule: a short cause that groups failures of the same fault, and
// what exactly was seen.
struct OrderViolation {
    QString cause;
    QString detail;
};

// Watches a launcher run through its public signals and checks, as the
// events arrive, the rules every order of events must keep:
//  - every refresh the cycle asks for, and every update a start of the game
//    client sets off, ends exactly once: one updateEnded, or one
//    updateFailed sent while the server is no longer busy; a refusal of
//    Play during an update is no end;
//  - no client starts, and no check or copy ends "Ready", over an installed
//    file whose MD5 differs from the build's index (files the test changed
//    after that check or copy began are its own doing);
//  - no maintenance pass (verify, purge, cache move) starts while a copy or
//    check handles files, no copy or check handles files while a pass runs,
//    and a pass that did not run is not recorded as the last verification;
//  - a pass is refused because of a running task only while one runs.
// The rules that need the run to settle first (nothing left busy, the cycle
// goes on, an unattended run exits) are the run's checks, which add their
// findings here too.
class OrderLedger : public QObject
{
    Q_OBJECT

public:
    using BuildLookup = std::function<const SampleClientBuild*(const QString& build)>;

    explicit OrderLedger(BuildLookup builds, QObject* parent = nullptr);
    ~OrderLedger() override;

    void watch(ServerManager* server);

    // The step of the sequence being run; file changes and the start of a
    // check or a copy are placed by it.
    void setStep(int step) { m_step = step; }

    // The refresh cycle asks a server for its refresh; called before it.
    void cycleAsks(ServerManager* server);
    // play() runs: what it answers meanwhile is its answer, not an update's.
    void playBegins(ServerManager* server) { m_inPlay.insert(server); }
    void playEnds(ServerManager* server) { m_inPlay.remove(server); }

    // The test changed or removed an installed file.
    void fileChanged(const QString& path) { m_changedAt.insert(path, m_step.load()); }

    // A game client is being started from program.
    void clientStarts(const QString& program);

    // What a maintenance pass did (the pass observer's report).
    void onPass(ClientIntegrity::Pass pass, ClientIntegrity::PassStep step, int reason);
    // Called on a pool thread before each file of a copy or check, and
    // when the test lets that file go on: a file held or slowed there is a
    // run the pool is still busy with.
    void copyItem(const QString& destination);
    void copyItemGoesOn() { --m_itemsWaiting; }

    // The last verification the test itself stored.
    void verificationSet(const QDateTime& when) { m_lastVerification = when; }
    // The stored last verification may change only while or after a pass
    // ran; `during` says what happened since the last look.
    void checkRecordedVerification(const QDateTime& stored, const QString& during);

    // True while the server owes the end of a refresh or an update.
    bool owesEnd(ServerManager* server) const { return m_owed.contains(server); }
    QString describeOwed() const;
    int refreshesAsked() const { return m_asks; }
    int endsSeen() const { return m_ends; }
    int passesRun() const { return m_passesRun; }
    int clientStartsSeen() const { return m_clientStarts; }

    void add(const QString& cause, const QString& detail);
    QList<OrderViolation> violations() const;

private:
    struct Owed {
        QString why;
        int step = 0;
    };

    void onUpdateStarted(ServerManager* server);
    void onUpdateEnded(ServerManager* server, bool changesMade);
    void onUpdateFailed(ServerManager* server, int error, const QString& msg);
    void onUpdateProgress(ServerManager* server, const QString& msg);
    void owe(ServerManager* server, const QString& why);
    void settle(ServerManager* server);
    // Every installed file of the server's build against its index; what
    // differs and was not changed by the test since `sinceStep`.
    QStringList installedDifferences(ServerManager* server, int sinceStep) const;
    void checkInstalled(ServerManager* server, const QString& cause, const QString& what);
    bool anythingCopiesOrRuns() const;

    BuildLookup m_builds;
    QList<ServerManager*> m_servers;
    QHash<ServerManager*, Owed> m_owed;
    QSet<ServerManager*> m_inPlay;
    // The step at which a check or copy of the server began to handle
    // files, and whether the update being owed has copied.
    QHash<ServerManager*, int> m_fileWorkStep;
    QSet<ServerManager*> m_copied;
    QHash<ServerManager*, QString> m_lastProgress;
    QHash<QString, int> m_changedAt;
    std::atomic<int> m_step{0};
    int m_asks = 0;
    int m_ends = 0;
    int m_clientStarts = 0;

    // Maintenance passes: which run now, and when the last one that ran ended.
    QList<ClientIntegrity::Pass> m_runningPasses;
    std::atomic<int> m_passesActive{0};
    int m_passesRun = 0;
    // The last verification as last seen, whether a pass ran since, and
    // the passes refused since.
    QDateTime m_lastVerification;
    bool m_passRanSinceLook = false;
    QStringList m_refusedSinceLook;
    // Files of copies and checks held or slowed by the test right now.
    std::atomic<int> m_itemsWaiting{0};

    mutable QMutex m_mutex; // guards m_violations, written from pool threads
    QList<OrderViolation> m_violations;
};
