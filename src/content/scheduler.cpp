/*
 * Runs tasks one after another by keeping a queue and a current slot for each kind of task:
 * normal, background and priority. A request arrives as a queued signal, onSchedule() files it and
 * pauses whatever must yield, and runNextTask() picks what starts or resumes. start() connects the
 * task's end to onTaskFinished(), which frees the slot and calls runNextTask() again, so each end
 * drives the next start. The queues and slots have no lock.
 */
#include "scheduler.h"

#include "cacheusers.h"
#include "livecounts.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QtDebug>

#include <utility>

namespace {

// Reserved keys: onSchedule() compares by text, so schedule() with one of these also lands in the
// background or priority queue, not in m_queues.
const QString backgroundKey = QStringLiteral("background");
const QString priorityKey = QStringLiteral("priority");

} // namespace

Scheduler* Scheduler::instance()
{
    // Created on first use and never destroyed: tasks may still finish while
    // the process shuts down.
    static Scheduler* const scheduler = new Scheduler;
    return scheduler;
}

Scheduler::Scheduler(QObject* parent)
    : QObject(parent), m_serverOrder([] { return CacheUsers::installed().serverKeys(); })
{
    // The queued event carries a plain pointer; a QPointer guards the task only once onSchedule()
    // has filed it, so a task must live at least until then.
    connect(this, &Scheduler::schedule, this, &Scheduler::onSchedule, Qt::QueuedConnection);
    connect(
        this, &Scheduler::scheduleBackgroundTask, this, [this](Task* task) { onSchedule(backgroundKey, task); },
        Qt::QueuedConnection);
    connect(
        this, &Scheduler::schedulePriorityTask, this, [this](Task* task) { onSchedule(priorityKey, task); },
        Qt::QueuedConnection);
}

void Scheduler::setServerOrder(ServerOrder order)
{
    // An empty function is ignored, so startNormalTask() can call m_serverOrder without a check.
    if (order)
        m_serverOrder = std::move(order);
}

void Scheduler::onSchedule(const QString& key, Task* task)
{
    if (!task) {
        qWarning() << "Scheduler asked to run no task under" << key;
        return;
    }
    qDebug() << "Scheduled task" << task->name();
    if (key == backgroundKey)
        m_backgroundQueue.append(task);
    else if (key == priorityKey)
        m_priorityQueue.append(task);
    else
        m_queues[key].append(task);

    // Whatever arrives, the background download yields first; runNextTask
    // resumes it when nothing else wants to run.
    if (m_currentBackgroundTask)
        m_currentBackgroundTask->pause();

    // With no normal task current, runNextTask() also undoes the pause above when nothing goes
    // first: if background task B runs and C is queued behind it, B is paused, then resumed, and C
    // waits.
    if (key != priorityKey) {
        if (!m_currentTask)
            runNextTask();
        else
            qDebug() << m_currentTask->name() << "is still running";
        return;
    }
    if (m_currentPriorityTask) {
        qDebug() << m_currentPriorityTask->name() << "is still running (with priority)";
        return;
    }
    if (m_currentTask) {
        m_currentTask->pause();
        // Tells runNextTask() that this task is paused and needs resume() once the priority tasks
        // are done.
        m_currentTaskRunning = false;
    }
    runNextTask();
}

void Scheduler::runNextTask()
{
    if (m_currentPriorityTask)
        return;
    if (Task* task = takeNext(m_priorityQueue)) {
        // The slot is filled before start(), because go() may finish the task at once and
        // onTaskFinished() recognises it only by its slot.
        m_currentPriorityTask = task;
        start(task);
        return;
    }
    // This gate and the next stand before the resume below too, so a normal task paused for a
    // priority task stays paused while either holds.
    if (m_blocked) {
        qDebug() << "Only listening for priority tasks by request";
        return;
    }
    if (m_maintenanceRuns) {
        qDebug() << "Only priority tasks start while the shared cache is verified, purged or moved";
        return;
    }
    if (m_currentTask) {
        if (!m_currentTaskRunning) {
            m_currentTaskRunning = true;
            m_currentTask->resume();
        }
        return;
    }
    if (startNormalTask())
        return;
    if (m_currentBackgroundTask) {
        m_currentBackgroundTask->resume();
        return;
    }
    if (Task* task = takeNext(m_backgroundQueue)) {
        m_currentBackgroundTask = task;
        start(task);
    }
}

// With the server order "b", "a" and queues "a", "b" and "c", the queues are tried as b, a, c. The
// second loop meets a and b again, but takeNext() has emptied them by then.
bool Scheduler::startNormalTask()
{
    auto startFrom = [this](Queue& queue) {
        Task* task = takeNext(queue);
        if (!task)
            return false;
        m_currentTask = task;
        m_currentTaskRunning = true;
        start(task);
        // Returns without touching the queue again: a task that ends inside start() has already
        // led back through runNextTask() to these queues.
        return true;
    };
    // Listed servers first, in the server list's order; then every other key
    // (the launcher's own, servers no longer listed) in ascending order.
    const QStringList servers = m_serverOrder();
    for (const QString& server : servers) {
        auto queue = m_queues.find(server);
        if (queue != m_queues.end() && startFrom(*queue))
            return true;
    }
    for (auto queue = m_queues.begin(); queue != m_queues.end(); ++queue)
        if (startFrom(*queue))
            return true;
    return false;
}

Task* Scheduler::takeNext(Queue& queue)
{
    // A queued task may have been deleted or cancelled (and so ended) by its
    // owner before its turn; it is dropped, never started.
    while (!queue.isEmpty()) {
        Task* task = queue.takeFirst();
        if (task && !task->hasFinished())
            return task;
    }
    return nullptr;
}

// Applies the same test as takeNext() but drops nothing; if the two differed, a wait could count a
// task that will never start.
bool Scheduler::holdsWork(const Queue& queue)
{
    for (const QPointer<Task>& task : queue)
        if (task && !task->hasFinished())
            return true;
    return false;
}

void Scheduler::start(Task* task)
{
    // Copied now, since the task may be gone when go() returns.
    const QString name = task->name();
    qDebug() << "Starting task" << name;
    // Direct, so the slot is free before the emission returns; unique, so a task started twice is
    // not reported twice.
    connect(task, &Task::finished, this, &Scheduler::onTaskFinished,
            Qt::ConnectionType(Qt::DirectConnection | Qt::UniqueConnection));
    // A task deleted before it finished empties its QPointer, and this check then lets a waiting
    // loop end.
    connect(task, &QObject::destroyed, this, &Scheduler::checkBackgroundDone, Qt::UniqueConnection);
    QElapsedTimer timer;
    timer.start();
    task->go();
    // The task may have finished (and the next one started) inside go().
    qDebug() << name << "go:" << float(timer.elapsed()) / 1000.0f;
}

void Scheduler::onTaskFinished(Task* task)
{
    qDebug() << "Finished task" << (task ? task->name() : QString());
    if (task && task == m_currentPriorityTask) {
        m_currentPriorityTask = nullptr;
    } else if (task && task == m_currentBackgroundTask) {
        m_currentBackgroundTask = nullptr;
    } else if (task && task == m_currentTask) {
        m_currentTask = nullptr;
        m_currentTaskRunning = false;
    } else {
        qWarning() << "Scheduler: a task it does not run finished";
        return;
    }
    runNextTask();
    checkBackgroundDone();
}

void Scheduler::block()
{
    const bool wasBlocked = std::exchange(m_blocked, true);
    // A wait may be running for background tasks that can no longer start.
    checkBackgroundDone();
    if (!wasBlocked)
        emit blocked();
}

void Scheduler::setMaintenanceRuns(bool runs)
{
    // Only a change from true to false goes on; a repeated false, or any true, has nothing to
    // start.
    if (std::exchange(m_maintenanceRuns, runs) == runs || runs)
        return;
    // On a later turn: the pass's end is still being announced.
    QMetaObject::invokeMethod(this, &Scheduler::runNextTask, Qt::QueuedConnection);
}

bool Scheduler::isRunningTask() const
{
    return m_currentTask || m_currentBackgroundTask || m_currentPriorityTask;
}

// Counts queued tasks even after block(), unlike backgroundWorkPending().
bool Scheduler::hasBackgroundTask() const
{
    return m_currentBackgroundTask || holdsWork(m_backgroundQueue);
}

bool Scheduler::backgroundWorkPending() const
{
    // Once blocked, a queued background task never starts: waiting for it
    // would never end.
    return m_currentBackgroundTask || (!m_blocked && holdsWork(m_backgroundQueue));
}

// Reports a state, not a change: the signal can come repeatedly, and also after a normal task ends
// with no background work pending.
void Scheduler::checkBackgroundDone()
{
    if (!backgroundWorkPending())
        emit backgroundTasksDone();
}

void Scheduler::waitForBackgroundTasks()
{
    // Without this return the loop could wait for a signal that nothing is left to send.
    if (!backgroundWorkPending())
        return;
    QEventLoop loop;
    connect(this, &Scheduler::backgroundTasksDone, &loop, &QEventLoop::quit);
    loop.exec();
}

// The pause is not recorded: runNextTask() resumes the task when it next finds nothing to put
// ahead of it.
void Scheduler::pauseBackgroundTask()
{
    if (m_currentBackgroundTask)
        m_currentBackgroundTask->pause();
}

void Scheduler::resumeBackgroundTask()
{
    if (m_currentBackgroundTask)
        m_currentBackgroundTask->resume();
}

void Scheduler::logLiveCounts()
{
    qDebug() << "Downloader:" << s_Downloader_alive.load();
    qDebug() << "DownloadFromIndexTask:" << s_DownloadFromIndexTask_alive.load();
    qDebug() << "IndexParser:" << s_IndexParser_alive.load();
    qDebug() << "Index:" << s_Index_alive.load();
    qDebug() << "IndexEntry:" << s_IndexEntry_alive.load();
}
