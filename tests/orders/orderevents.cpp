#include "orderevents.h"

#include <QDateTime>
#include <QRandomGenerator>

namespace {

struct Weighted {
    Event event;
    int weight;
};

// How often each event comes up. A required launcher build holds the
// servers for the rest of a run, so it is rare; the requests a page makes
// all the time are common.
const QList<Weighted> weights{
    {Event::CycleRefresh, 12},
    {Event::CycleTimer, 12},
    {Event::Play, 20},
    {Event::PlayTwice, 8},
    {Event::PlayWithoutRecord, 10},
    {Event::CloseSharedCache, 12},
    {Event::Verify, 8},
    {Event::Purge, 6},
    {Event::MoveCache, 6},
    {Event::PurgeDue, 2},
    {Event::AddServer, 6},
    {Event::RemoveServer, 4},
    {Event::ProfileChange, 4},
    {Event::ChannelChange, 2},
    {Event::PublishBuild, 10},
    {Event::PublishRequiredLauncher, 1},
    {Event::PublishOptionalLauncher, 2},
    {Event::CacheFileMissing, 10},
    {Event::CacheFileChanged, 6},
    {Event::StagedFileChanged, 6},
    {Event::StagingObstructed, 2},
    {Event::AnswersFail, 6},
    {Event::AnswersStall, 3},
    {Event::AnswersHeal, 6},
    {Event::HostsUnreachable, 2},
    {Event::HoldCopies, 8},
    {Event::ReleaseCopies, 8},
    {Event::SlowDisk, 2},
    {Event::ClientsEnd, 4},
    {Event::Wait, 16},
    {Event::Rest, 3},
};

Event pick(QRandomGenerator& random)
{
    int total = 0;
    for (const Weighted& w : weights)
        total += w.weight;
    int roll = int(random.bounded(total));
    for (const Weighted& w : weights) {
        if (roll < w.weight)
            return w.event;
        roll -= w.weight;
    }
    return Event::Wait;
}

} // namespace

QString eventName(Event event)
{
    switch (event) {
    case Event::CycleRefresh: return QStringLiteral("CycleRefresh");
    case Event::CycleTimer: return QStringLiteral("CycleTimer");
    case Event::Play: return QStringLiteral("Play");
    case Event::PlayTwice: return QStringLiteral("PlayTwice");
    case Event::PlayWithoutRecord: return QStringLiteral("PlayWithoutRecord");
    case Event::CloseSharedCache: return QStringLiteral("CloseSharedCache");
    case Event::Verify: return QStringLiteral("Verify");
    case Event::Purge: return QStringLiteral("Purge");
    case Event::MoveCache: return QStringLiteral("MoveCache");
    case Event::PurgeDue: return QStringLiteral("PurgeDue");
    case Event::AddServer: return QStringLiteral("AddServer");
    case Event::RemoveServer: return QStringLiteral("RemoveServer");
    case Event::ProfileChange: return QStringLiteral("ProfileChange");
    case Event::ChannelChange: return QStringLiteral("ChannelChange");
    case Event::PublishBuild: return QStringLiteral("PublishBuild");
    case Event::PublishRequiredLauncher: return QStringLiteral("PublishRequiredLauncher");
    case Event::PublishOptionalLauncher: return QStringLiteral("PublishOptionalLauncher");
    case Event::CacheFileMissing: return QStringLiteral("CacheFileMissing");
    case Event::CacheFileChanged: return QStringLiteral("CacheFileChanged");
    case Event::StagedFileChanged: return QStringLiteral("StagedFileChanged");
    case Event::StagingObstructed: return QStringLiteral("StagingObstructed");
    case Event::AnswersFail: return QStringLiteral("AnswersFail");
    case Event::AnswersStall: return QStringLiteral("AnswersStall");
    case Event::AnswersHeal: return QStringLiteral("AnswersHeal");
    case Event::HostsUnreachable: return QStringLiteral("HostsUnreachable");
    case Event::HoldCopies: return QStringLiteral("HoldCopies");
    case Event::ReleaseCopies: return QStringLiteral("ReleaseCopies");
    case Event::SlowDisk: return QStringLiteral("SlowDisk");
    case Event::ClientsEnd: return QStringLiteral("ClientsEnd");
    case Event::ManagerGone: return QStringLiteral("ManagerGone");
    case Event::Wait: return QStringLiteral("Wait");
    case Event::Rest: return QStringLiteral("Rest");
    case Event::Quit: return QStringLiteral("Quit");
    }
    return QStringLiteral("?");
}

QStringList orderServerKeys()
{
    return {QStringLiteral("kal"), QStringLiteral("vant"), QStringLiteral("brontara")};
}

QString OrderSequence::describe() const
{
    QStringList lines;
    const QString title = name.isEmpty() ? QStringLiteral("seed %1").arg(seed) : QStringLiteral("case %1").arg(name);
    lines << QStringLiteral("%1: %2%3, game clients run %4 ms, %5 events")
                 .arg(title, unattended ? QStringLiteral("--exit-after-refresh") : QStringLiteral("attended"),
                      verifyAfterRefresh ? QStringLiteral(" --verify-after-refresh") : QString())
                 .arg(clientMs)
                 .arg(steps.size());
    const QStringList keys = orderServerKeys();
    for (int i = 0; i < steps.size(); ++i) {
        const OrderStep& step = steps.at(i);
        lines << QStringLiteral("  %1. %2 %3 arg %4, then %5 ms")
                     .arg(i + 1, 2)
                     .arg(eventName(step.event), keys.value(step.server))
                     .arg(step.arg)
                     .arg(step.waitMs);
    }
    return lines.join(QLatin1Char('\n'));
}

OrderSequence generateSequence(quint64 seed)
{
    QRandomGenerator random(quint32(seed ^ (seed >> 32)) * 2654435761u + 17u);
    OrderSequence sequence;
    sequence.seed = seed;
    sequence.unattended = random.bounded(4) == 0;
    sequence.verifyAfterRefresh = sequence.unattended && random.bounded(2) == 0;
    static const int clientTimes[] = {150, 150, 1500, 20000};
    sequence.clientMs = clientTimes[random.bounded(4)];
    static const int waits[] = {0, 0, 2, 10, 30, 60, 120, 250};
    const int count = 20 + int(random.bounded(41));
    // An unattended run has one cycle, whose version check follows the
    // start at once: a launcher build it is to find is published first.
    if (sequence.unattended && random.bounded(10) < 3) {
        OrderStep publish;
        publish.event = random.bounded(2) == 0 ? Event::PublishRequiredLauncher : Event::PublishOptionalLauncher;
        publish.arg = int(random.bounded(8));
        sequence.steps.append(publish);
    }
    for (int i = sequence.steps.size(); i < count; ++i) {
        OrderStep step;
        step.event = pick(random);
        // The main server is always listed; the test servers only once added.
        const int server = int(random.bounded(4));
        step.server = server < 2 ? 0 : server - 1;
        step.arg = int(random.bounded(8));
        step.waitMs = waits[random.bounded(8)];
        sequence.steps.append(step);
    }
    if (random.bounded(100) < 35) {
        // Now and then the quit comes while a start checks every file of
        // its client on a slow disk.
        if (random.bounded(3) == 0) {
            OrderStep slow;
            slow.event = Event::SlowDisk;
            OrderStep play;
            play.event = Event::PlayWithoutRecord;
            play.server = int(random.bounded(3));
            play.waitMs = waits[random.bounded(8)];
            sequence.steps << slow << play;
        }
        OrderStep quit;
        quit.event = Event::Quit;
        sequence.steps.append(quit);
    }
    return sequence;
}

namespace {

OrderStep at(Event event, int server = 0, int arg = 0, int waitMs = 0)
{
    OrderStep step;
    step.event = event;
    step.server = server;
    step.arg = arg;
    step.waitMs = waitMs;
    return step;
}

OrderSequence named(const QString& name, bool unattended, QList<OrderStep> steps)
{
    OrderSequence sequence;
    sequence.name = name;
    sequence.unattended = unattended;
    sequence.steps = std::move(steps);
    return sequence;
}

constexpr int kal = 0;
constexpr int vant = 1;

} // namespace

QList<OrderSequence> namedCases()
{
    QList<OrderSequence> cases;
    // An unattended run that finds a required launcher build holds its
    // servers until the build is downloaded, and must still end by itself.
    cases << named(QStringLiteral("UnattendedRunWithARequiredLauncherBuild"), true,
                   {at(Event::PublishRequiredLauncher), at(Event::Wait, kal, 0, 100)});

    // A check before a start that finds a cached file missing, while both a
    // refresh and a reset (the shared-cache section closing) arrive: the
    // refresh must still end once.
    cases << named(QStringLiteral("RefreshAndResetDuringACheckThatFindsASourceMissing"), false,
                   {at(Event::Rest), at(Event::StagedFileChanged, kal, 0), at(Event::CacheFileMissing, kal, 0),
                    at(Event::HoldCopies), at(Event::Play, kal, 0, 100), at(Event::CycleTimer, kal, 0, 800),
                    at(Event::CloseSharedCache, kal, 0, 50), at(Event::ReleaseCopies, kal, 0, 200)});

    // A check whose copy fails while the cycle's refresh waits for it: that
    // refresh ends once, not with the check's failure and again later.
    cases << named(QStringLiteral("ACheckWhoseCopyFailsWhileARefreshWaits"), false,
                   {at(Event::Rest), at(Event::StagingObstructed, kal), at(Event::HoldCopies),
                    at(Event::Play, kal, 0, 100), at(Event::CycleTimer, kal, 0, 800),
                    at(Event::ReleaseCopies, kal, 0, 200)});

    // A quit while a start checks every file of a large client on a slow
    // disk: the check stops at its next file.
    OrderSequence quit = named(QStringLiteral("AQuitDuringALongCheck"), false,
                               {at(Event::Rest), at(Event::SlowDisk), at(Event::PlayWithoutRecord, kal, 0, 300),
                                at(Event::Quit)});
    cases << quit;

    // A cache move after the object of a running check is gone: the run
    // itself still copies, so the move must wait for it.
    cases << named(QStringLiteral("ACacheMoveAfterTheChecksManagerIsGone"), false,
                   {at(Event::AddServer, vant), at(Event::Rest), at(Event::RemoveServer, vant), at(Event::Rest),
                    at(Event::HoldCopies), at(Event::PlayWithoutRecord, vant, 0, 100), at(Event::ManagerGone, vant),
                    at(Event::MoveCache, vant, 0, 100), at(Event::ReleaseCopies, vant, 0, 500)});

    // A channel change finds a launcher build that the new channel makes
    // required while a cycle checks its hosts: the cycle's own check then
    // finds the same build still downloading, takes it for optional and
    // goes on to the servers, whose refresh the finished download blocks for
    // good.
    cases << named(QStringLiteral("ARequiredBuildFoundBesideTheCycleStrandsItsRefresh"), false,
                   {at(Event::Rest), at(Event::HostsUnreachable, kal, 2), at(Event::PublishOptionalLauncher, kal, 1),
                    at(Event::CycleRefresh, kal, 0, 100), at(Event::ChannelChange)});

    // An update installs a new build; the server goes back to the build
    // before it and the shared-cache section closes (a reset) before the
    // next refresh: that refresh takes the old build for the installed one,
    // calls the server ready with it and starts the newer client in its name.
    cases << named(QStringLiteral("AResetAfterAnUpdateLeavesTheOldBuildForTheInstalledOne"), false,
                   {at(Event::Rest), at(Event::PublishBuild), at(Event::CycleRefresh), at(Event::Rest),
                    at(Event::PublishBuild), at(Event::CloseSharedCache), at(Event::Rest),
                    at(Event::Play, kal, 0, 300)});

    // A test server's refresh waits for the check of its client, and the
    // server leaves the list before the check ends: the waiting refresh
    // finds the server disabled and ends without a word, while the cycle
    // waits for its end.
    cases << named(QStringLiteral("ARefreshWaitingForACheckOfAServerThatLeavesTheList"), false,
                   {at(Event::AddServer, vant), at(Event::Rest), at(Event::HoldCopies),
                    at(Event::Play, vant, 0, 100), at(Event::CycleRefresh, kal, 0, 800),
                    at(Event::RemoveServer, vant), at(Event::ReleaseCopies, kal, 0, 300)});

    // Play while the page's verify runs: the check of the installed client
    // reads and copies files of the cache the verification deletes from.
    cases << named(QStringLiteral("PlayWhileThePagesVerifyRuns"), false,
                   {at(Event::Rest), at(Event::Verify), at(Event::PlayWithoutRecord, kal, 0, 200)});

    // The periodic purge is due when a check whose copy fails ends the
    // refresh that waited for it: the cycle's end asks for the purge while
    // the copier's run is still being announced as ended.
    cases << named(QStringLiteral("APurgeDueAtTheEndOfACheckThatFailed"), false,
                   {at(Event::Rest), at(Event::StagingObstructed, kal), at(Event::PurgeDue), at(Event::HoldCopies),
                    at(Event::Play, kal, 0, 100), at(Event::CycleTimer, kal, 0, 800),
                    at(Event::ReleaseCopies, kal, 0, 300)});

    // A required launcher build, found by a channel change while the cycle
    // updates the server, is downloaded before the update's next step: the
    // blocked scheduler never starts that step, so the update must end.
    cases << named(QStringLiteral("ARequiredLauncherBuildBlocksTheNextStepOfAnUpdate"), false,
                   {at(Event::Rest), at(Event::PublishBuild), at(Event::CycleRefresh, kal, 0, 30),
                    at(Event::PublishRequiredLauncher), at(Event::ChannelChange, kal, 0, 300),
                    at(Event::CycleRefresh, kal, 0, 300)});

    // The same in an unattended run, while its one cycle's update copies:
    // the blocked update ends the loop, and the downloaded build is handed
    // to its updater at the exit.
    cases << named(QStringLiteral("AnUnattendedRunWhoseUpdateARequiredLauncherBuildBlocks"), true,
                   {at(Event::HoldCopies), at(Event::Wait, kal, 0, 400), at(Event::PublishRequiredLauncher),
                    at(Event::ChannelChange, kal, 0, 800), at(Event::ReleaseCopies, kal, 0, 300)});

    // The same while the update's copy runs (held at a file): the launcher
    // download runs beside it, the block ends the update, and the copy's end
    // comes after that and is dropped.
    cases << named(QStringLiteral("AStepEndingAsALauncherBuildBlocksTheScheduler"), false,
                   {at(Event::Rest), at(Event::PublishBuild), at(Event::HoldCopies),
                    at(Event::CycleRefresh, kal, 0, 800), at(Event::PublishRequiredLauncher),
                    at(Event::ChannelChange, kal, 0, 800), at(Event::ReleaseCopies, kal, 0, 300)});

    // A cache move asked for while an update runs, between two of its
    // tasks: the move would take the cache away from under the next one.
    cases << named(QStringLiteral("ACacheMoveBetweenTheStepsOfAnUpdate"), false,
                   {at(Event::Rest), at(Event::PublishBuild), at(Event::CycleRefresh, kal, 0, 2),
                    at(Event::MoveCache, kal, 0, 2), at(Event::MoveCache, kal, 0, 10), at(Event::MoveCache, kal, 0, 30),
                    at(Event::MoveCache, kal, 0, 60)});

    // --verify-after-refresh after a run that installed the client: the
    // pass runs once the install's tasks have ended, and a pass that did
    // not run is not recorded.
    OrderSequence verify = named(QStringLiteral("VerifyAfterARefreshThatInstalled"), true, {at(Event::Wait, kal, 0, 10)});
    verify.verifyAfterRefresh = true;
    cases << verify;
    return cases;
}

OrderSequence namedCase(const QString& name)
{
    for (const OrderSequence& sequence : namedCases()) {
        if (sequence.name == name)
            return sequence;
    }
    return OrderSequence();
}

QList<quint64> parseSeeds(const QString& text)
{
    const QString trimmed = text.trimmed();
    QList<quint64> seeds;
    bool ok = false;
    if (trimmed.startsWith(QLatin1String("random:"))) {
        const int count = trimmed.mid(7).toInt(&ok);
        if (!ok || count <= 0)
            return {};
        QRandomGenerator random(quint32(QDateTime::currentMSecsSinceEpoch()));
        for (int i = 0; i < count; ++i)
            seeds.append(random.bounded(1000000000u));
        return seeds;
    }
    const int dash = trimmed.indexOf(QLatin1Char('-'));
    if (dash > 0) {
        bool lastOk = false;
        const quint64 first = trimmed.left(dash).toULongLong(&ok);
        const quint64 last = trimmed.mid(dash + 1).toULongLong(&lastOk);
        if (!ok || !lastOk || last < first)
            return {};
        for (quint64 seed = first; seed <= last; ++seed)
            seeds.append(seed);
        return seeds;
    }
    for (const QString& part : trimmed.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const quint64 seed = part.trimmed().toULongLong(&ok);
        if (!ok)
            return {};
        seeds.append(seed);
    }
    return seeds;
}
