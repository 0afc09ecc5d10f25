/*
 * Keeps a running account of what each watched server still owes and records an OrderViolation
 * whenever an event breaks a rule of order. Server signals, maintenance pass reports, file copies
 * and client starts come in. An entry in m_owed opens with a cycle's ask or a server's own update
 * and is closed by settle(). Progress texts mark when file work began, so that a later comparison
 * of installed files can excuse changes made since. Findings go through add(), which takes a mutex
 * because copyItem() runs on pool threads; the step and the two counters read across threads are
 * atomics.
 */
#include "orderledger.h"

#include "launcherupdater.h"
#include "paths.h"
#include "samplebuild.h"
#include "sampleclientbuild.h"
#include "scheduler.h"
#include "servermanager.h"

#include <QMutexLocker>

#include <utility>

namespace {

// These three texts are matched by exact equality against the servers' progress messages, so a
// reworded message would silently switch off the checks that hang on it. This one goes through
// fromUtf8 because of its non-ASCII ellipsis.
const QString checkingText = QString::fromUtf8("Checking files…");
const QString copyingText = QStringLiteral("Copying files");
const QString readyText = QStringLiteral("Ready");

QString passName(ClientIntegrity::Pass pass)
{
    switch (pass) {
    case ClientIntegrity::Pass::Verify: return QStringLiteral("verify");
    case ClientIntegrity::Pass::Purge: return QStringLiteral("purge");
    case ClientIntegrity::Pass::Move: return QStringLiteral("cache move");
    }
    return QString();
}

// ClientIntegrity::RunStart::ContentTasksRunning, as the observer passes it.
constexpr int refusedForContentTasks = int(ClientIntegrity::RunStart::ContentTasksRunning);

} // namespace

OrderLedger::OrderLedger(BuildLookup builds, QObject* parent) : QObject(parent), m_builds(std::move(builds)) {}

OrderLedger::~OrderLedger() = default;

// Call once per server: a second call would connect every signal again, and the second updateEnded
// handled would look like a refresh ending twice.
void OrderLedger::watch(ServerManager* server)
{
    m_servers.append(server);
    connect(server, &ServerManager::updateStarted, this, &OrderLedger::onUpdateStarted);
    connect(server, &ServerManager::updateEnded, this, &OrderLedger::onUpdateEnded);
    connect(server, &ServerManager::updateFailed, this, &OrderLedger::onUpdateFailed);
    connect(server, &ServerManager::updateProgress, this,
            [this](ServerManager* manager, float, const QString& msg) { onUpdateProgress(manager, msg); });
    // By the time destroyed is emitted the ServerManager part of the object is gone, so the
    // pointer serves only as a key here. Dropping it from both containers matters because
    // describeOwed() and the loops over m_servers call methods on what they find.
    connect(server, &QObject::destroyed, this, [this, server] {
        m_servers.removeAll(server);
        m_owed.remove(server);
    });
}

// Asks and ends need not match in number: two asks during one running update raise m_asks by 2 but
// leave a single entry, which one end settles.
void OrderLedger::cycleAsks(ServerManager* server)
{
    ++m_asks;
    // A refresh asked for while an update of the server runs is answered by
    // that update's end.
    if (!m_owed.contains(server))
        owe(server, QStringLiteral("refresh asked by the cycle"));
}

// Opens a debt, noting its reason and step. Forgetting m_copied here keeps a copy made by an
// earlier update from counting for this one.
void OrderLedger::owe(ServerManager* server, const QString& why)
{
    m_owed.insert(server, Owed{why, m_step.load()});
    m_copied.remove(server);
}

void OrderLedger::settle(ServerManager* server)
{
    ++m_ends;
    m_owed.remove(server);
}

void OrderLedger::onUpdateStarted(ServerManager* server)
{
    // What ends "Ready" from here on is an update, not a check before a
    // start that was under way.
    m_lastProgress.remove(server);
    // When the cycle asked first, its entry stays with its original reason and step, so an ask
    // followed by updateStarted still owes one end, not two.
    if (!m_owed.contains(server))
        owe(server, QStringLiteral("update started by the server itself"));
}

// The first end settles the entry, so a second updateEnded for the same refresh finds nothing owed
// and is reported. An end sent while busy is reported too, but still settles the debt.
void OrderLedger::onUpdateEnded(ServerManager* server, bool changesMade)
{
    const QString name = server->getName();
    if (server->isBusy())
        add(QStringLiteral("two-ends"), QStringLiteral("%1 sent updateEnded while still busy").arg(name));
    if (!m_owed.contains(server)) {
        add(QStringLiteral("two-ends"),
            QStringLiteral("%1 sent updateEnded(%2) at step %3 with no refresh or update owing an end")
                .arg(name)
                .arg(changesMade)
                .arg(m_step.load()));
        return;
    }
    // Files are compared only if the update reports changes and "Copying files" was seen since the
    // debt opened.
    if (changesMade && m_copied.contains(server))
        checkInstalled(server, QStringLiteral("bad-ready"), QStringLiteral("%1 is ready after its update").arg(name));
    settle(server);
}

void OrderLedger::onUpdateFailed(ServerManager* server, int error, const QString& msg)
{
    const QString name = server->getName();
    // Between playBegins() and playEnds() a failure is taken as Play's answer, so the debt stays
    // open for the update's real end.
    if (m_inPlay.contains(server)) {
        // Play's refusal of a server that is not ready. The cycle tells it
        // from an update's end by the server being busy.
        if (m_owed.contains(server) && !server->isBusy())
            add(QStringLiteral("refusal-as-end"),
                QStringLiteral("%1 refused Play (error %2) at step %3 while owing the end of a %4, without being busy: "
                               "the cycle takes the refusal for that end")
                    .arg(name)
                    .arg(error)
                    .arg(m_step.load())
                    .arg(m_owed.value(server).why));
        return;
    }
    // The debt is kept here as well: the work still running has its own end to send, and that one
    // settles it.
    if (server->isBusy()) {
        add(QStringLiteral("two-ends"), QStringLiteral("%1 sent updateFailed(%2, \"%3\") at step %4 while its %5 still "
                                                       "runs: that refresh ends twice")
                                            .arg(name)
                                            .arg(error)
                                            .arg(msg.left(60))
                                            .arg(m_step.load())
                                            .arg(m_owed.value(server).why));
        return;
    }
    // A failed check before a start with no update owed is a notice only.
    if (m_owed.contains(server))
        settle(server);
}

void OrderLedger::onUpdateProgress(ServerManager* server, const QString& msg)
{
    // The cycle shows the launcher-update notice on every server, also over
    // a running check or copy: it neither begins nor ends that work.
    if (msg == ServerManager::launcherUpdateRequiredMessage())
        return;
    // The previous text has to be read before the insert below replaces it, since both tests that
    // follow look for a change of text.
    const QString previous = m_lastProgress.value(server);
    m_lastProgress.insert(server, msg);
    // Only a change of phase moves the step. "Checking files…" at steps 3 and 5 keeps 3; "Copying
    // files" at step 6 then sets 6, and only test changes from step 6 on are excused.
    if ((msg == checkingText || msg == copyingText) && previous != msg)
        m_fileWorkStep.insert(server, m_step.load());
    if (msg == copyingText)
        m_copied.insert(server);
    // Only "Ready" directly after checking counts as a check's end. After copying, the previous
    // text differs and onUpdateEnded() does the comparison instead.
    if (msg == readyText && previous == checkingText)
        checkInstalled(server, QStringLiteral("bad-ready"),
                       QStringLiteral("%1's check before a start ended \"Ready\"").arg(server->getName()));
}

void OrderLedger::checkInstalled(ServerManager* server, const QString& cause, const QString& what)
{
    // With no file work seen for this server the current step stands in, so only files the test
    // changed in this very step are excused.
    const QStringList differences = installedDifferences(server, m_fileWorkStep.value(server, m_step.load()));
    if (!differences.isEmpty())
        add(cause, QStringLiteral("%1 at step %2 while %3")
                       .arg(what)
                       .arg(m_step.load())
                       .arg(differences.join(QStringLiteral(", "))));
}

// Compares by MD5 each binary of the server's current build with its file in the staging folder.
// An empty list means nothing is left to report.
QStringList OrderLedger::installedDifferences(ServerManager* server, int sinceStep) const
{
    const SampleClientBuild* build = m_builds(server->getBuild());
    // An unknown build yields one entry instead of an empty list, so the caller reports it rather
    // than taking the install as matching.
    if (!build)
        return {QStringLiteral("its build \"%1\" is not one the test published").arg(server->getBuild())};
    const QString staging = Paths::getStagingFolder(server->getName());
    QStringList differences;
    for (const SampleFile& file : build->binaries) {
        // Entries whose cached name starts with "sym:" are left out of the comparison.
        if (file.cachedName.startsWith(QLatin1String("sym:")))
            continue;
        // The first four characters of the indexed name are dropped before it is joined to the
        // staging folder. The result must equal, character for character, the path given to
        // fileChanged(), or the lookup below misses.
        const QString path = staging + file.name.mid(4);
        if (SampleBuild::md5OfFile(path) == SampleBuild::md5Hex(file.content))
            continue;
        const auto changed = m_changedAt.constFind(path);
        // With sinceStep 3, a file changed at step 3 or 5 is excused, while one last changed at
        // step 2 is reported.
        if (changed != m_changedAt.cend() && changed.value() >= sinceStep)
            continue;
        differences.append(QStringLiteral("%1 differs from build %2").arg(file.name.mid(4), build->build));
    }
    return differences;
}

// Finds the server by comparing its client binary path with program; the strings must be
// identical. A path that matches no watched server is itself a violation.
void OrderLedger::clientStarts(const QString& program)
{
    ++m_clientStarts;
    for (ServerManager* server : qAsConst(m_servers)) {
        if (Paths::getClientBinaryFile(server->getName()) != program)
            continue;
        checkInstalled(server, QStringLiteral("bad-start"),
                       QStringLiteral("the client of %1 starts").arg(server->getName()));
        return;
    }
    add(QStringLiteral("bad-start"), QStringLiteral("a client starts from %1, which is no server's").arg(program));
}

bool OrderLedger::anythingCopiesOrRuns() const
{
    // A busy server has its update's next task queued or running; a
    // launcher download writes into the cache too.
    if (Scheduler::instance()->isRunningTask() || LauncherUpdater::instance()->isDownloading())
        return true;
    for (ServerManager* server : m_servers) {
        if (server->isCheckingClient() || server->isBusy())
            return true;
    }
    // Files held by the test count as running work even when no server or scheduler task shows it.
    return m_itemsWaiting.load() > 0;
}

void OrderLedger::onPass(ClientIntegrity::Pass pass, ClientIntegrity::PassStep step, int reason)
{
    switch (step) {
    case ClientIntegrity::PassStep::Started:
        // The tests below are independent, so one start can add several violations. They run
        // before the pass is entered as active.
        if (m_itemsWaiting.load() > 0)
            add(QStringLiteral("maintenance-beside-content"),
                QStringLiteral("a %1 started at step %2 while a copy or check still handles files")
                    .arg(passName(pass))
                    .arg(m_step.load()));
        if (Scheduler::instance()->isRunningTask())
            add(QStringLiteral("maintenance-beside-content"),
                QStringLiteral("a %1 started at step %2 while a task runs").arg(passName(pass)).arg(m_step.load()));
        for (ServerManager* server : qAsConst(m_servers)) {
            if (server->isCheckingClient())
                add(QStringLiteral("maintenance-beside-content"),
                    QStringLiteral("a %1 started at step %2 while %3 checks its client")
                        .arg(passName(pass))
                        .arg(m_step.load())
                        .arg(server->getName()));
        }
        m_runningPasses.append(pass);
        // Mirrors the length of m_runningPasses in an atomic, so that copyItem() can ask from a
        // pool thread without touching the list.
        ++m_passesActive;
        m_passRanSinceLook = true;
        break;
    case ClientIntegrity::PassStep::Ended:
        // An end without a recorded start changes nothing, which keeps the active count from
        // falling below zero.
        if (m_runningPasses.removeOne(pass)) {
            --m_passesActive;
            ++m_passesRun;
            // A pass may record its time as it ends.
            m_passRanSinceLook = true;
        }
        break;
    case ClientIntegrity::PassStep::Refused:
        // Kept until the next checkRecordedVerification(), which names these refusals if a
        // verification was stored without a pass.
        m_refusedSinceLook << QStringLiteral("a %1 (reason %2)").arg(passName(pass)).arg(reason);
        // Cache moves are exempt from this rule, as are refusals for other reasons.
        if (pass != ClientIntegrity::Pass::Move && reason == refusedForContentTasks && !anythingCopiesOrRuns())
            add(QStringLiteral("refused-idle"),
                QStringLiteral("a %1 was refused at step %2 for running downloads, unpacks or copies while none ran")
                    .arg(passName(pass))
                    .arg(m_step.load()));
        break;
    }
}

void OrderLedger::copyItem(const QString& destination)
{
    // Counted whether or not a rule is broken, because each call is balanced by one
    // copyItemGoesOn().
    ++m_itemsWaiting;
    if (m_passesActive.load() > 0)
        add(QStringLiteral("content-during-maintenance"),
            QStringLiteral("a copy or check of %1 handles files at step %2 while a maintenance pass runs")
                .arg(destination.mid(Paths::getSharedCacheFolder().size() + 1).section(QLatin1Char('/'), 0, 0))
                .arg(m_step.load()));
}

void OrderLedger::checkRecordedVerification(const QDateTime& stored, const QString& during)
{
    // Must be read before the flag is cleared. A pass still running counts at every look, a
    // finished one only at the first look after it.
    const bool ran = m_passRanSinceLook || !m_runningPasses.isEmpty();
    const QStringList refused = std::exchange(m_refusedSinceLook, {});
    m_passRanSinceLook = false;
    if (stored == m_lastVerification)
        return;
    // The new time becomes the baseline even when it is a violation, so one wrong store is
    // reported once.
    m_lastVerification = stored;
    if (ran)
        return;
    add(QStringLiteral("refused-recorded"),
        QStringLiteral("the last verification was stored anew at step %1 (%2) although no verify or purge ran%3")
            .arg(m_step.load())
            .arg(during,
                 refused.isEmpty() ? QString() : QStringLiteral("; refused: ") + refused.join(QStringLiteral(", "))));
}

QString OrderLedger::describeOwed() const
{
    QStringList owed;
    // Calls into every key, which relies on watch() having removed destroyed servers.
    for (auto it = m_owed.cbegin(); it != m_owed.cend(); ++it)
        owed << QStringLiteral("%1 (%2 at step %3, busy %4, checking %5, ready %6)")
                    .arg(it.key()->getName(), it.value().why)
                    .arg(it.value().step)
                    .arg(it.key()->isBusy())
                    .arg(it.key()->isCheckingClient())
                    .arg(it.key()->isReady());
    return owed.join(QStringLiteral("; "));
}

void OrderLedger::add(const QString& cause, const QString& detail)
{
    // Held over both search and append, so two threads with the same finding cannot both add it.
    // Details that name a step differ from step to step and stay separate lines.
    QMutexLocker lock(&m_mutex);
    // One line per cause and detail: a rule broken in a loop says so once.
    for (const OrderViolation& known : qAsConst(m_violations)) {
        if (known.cause == cause && known.detail == detail)
            return;
    }
    m_violations.append(OrderViolation{cause, detail});
}

QList<OrderViolation> OrderLedger::violations() const
{
    // The list is returned by value under the lock, so the caller can walk it while pool threads
    // go on adding.
    QMutexLocker lock(&m_mutex);
    return m_violations;
}
