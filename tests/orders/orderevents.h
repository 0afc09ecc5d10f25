#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// What can happen to a running launcher, as the test of the orders drives
// it: the user's and the page's requests, the refresh cycle's timer, the
// content and launcher services changing their answers, the disk changing
// under the launcher, and the test's own fingers on the pool (held and slow
// copies).
enum class Event {
    CycleRefresh,           // a trigger starts a cycle (page ready, menu, token)
    CycleTimer,             // the next cycle's timer comes due
    Play,                   // one press of Play
    PlayTwice,              // two presses at once: the same server (arg even) or two servers
    PlayWithoutRecord,      // the install record is gone, then a press of Play
    CloseSharedCache,       // the page's shared-cache section closes: every server forgets its build
    Verify,                 // the page's verify
    Purge,                  // the page's purge
    MoveCache,              // the page's cache move, to the other of two folders
    PurgeDue,               // the last verification lies 15 days back: the periodic purge is due
    AddServer,              // a test server joins the list
    RemoveServer,           // a test server leaves it
    ProfileChange,          // a client settings profile is created, renamed or deleted
    ChannelChange,          // the launcher channel switches between release and beta
    PublishBuild,           // the server's patch information names its other build
    PublishRequiredLauncher, // a newer launcher build, the minimum of every channel (arg odd: its index comes slowly)
    PublishOptionalLauncher, // a newer launcher build, not required (arg odd: its index comes slowly)
    CacheFileMissing,       // a cached file of the server's build is deleted (arg 0: the client binary)
    CacheFileChanged,       // a cached file of the server's build gets other bytes
    StagedFileChanged,      // an installed file gets other bytes, its times put back (arg 0: the binary)
    StagingObstructed,      // a file stands where a folder of the installed client belongs
    AnswersFail,            // the server's answers fail (arg: which and how)
    AnswersStall,           // the server's patch information stalls mid-body
    AnswersHeal,            // the server answers normally again
    HostsUnreachable,       // the host check's hosts (arg % 3): answer, refuse, or accept and stay silent
    HoldCopies,             // each server's copy or check waits before one of its files
    ReleaseCopies,          // they go on
    SlowDisk,               // each file of a copy or check takes long (arg even), or not any more (odd)
    ClientsEnd,             // every running game client is closed
    ManagerGone,            // the server's pipeline object goes (named cases only)
    Wait,                   // time passes
    Rest,                   // nothing happens until the run is at rest (or 5 s passed)
    Quit,                   // the launcher quits: the sequence ends
};

QString eventName(Event event);

// One event of a sequence and the time the launcher gets before the next.
struct OrderStep {
    Event event = Event::Wait;
    int server = 0; // 0 kal, 1 vant, 2 brontara
    int arg = 0;
    int waitMs = 0;
};

// A sequence of events over one launcher run.
struct OrderSequence {
    quint64 seed = 0;
    QString name;                   // of a named case; empty for a seed
    bool unattended = false;        // --exit-after-refresh
    bool verifyAfterRefresh = false; // --verify-after-refresh (unattended runs only)
    int clientMs = 200;             // how long a started game client runs
    QList<OrderStep> steps;

    // The whole sequence, one step per line, as a failure prints it.
    QString describe() const;
};

// 20 to 60 events from the seed; the same seed gives the same sequence.
OrderSequence generateSequence(quint64 seed);

// The fixed orders that reproduce faults the seeds found, by name.
QList<OrderSequence> namedCases();
OrderSequence namedCase(const QString& name);

// The seeds VYR_SEEDS names: "<seed>", "<a>-<b>" (inclusive), "<a>,<b>,…",
// or "random:<count>". Empty when the text is none of these.
QList<quint64> parseSeeds(const QString& text);

// The server keys of the built-in list, in its order; the first is the
// main server, the others are test servers.
QStringList orderServerKeys();
