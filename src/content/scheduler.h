#pragma once

#include "task.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>

// The one runner of the process's tasks: at most one normal, one background
// and one priority task run at a time. Normal tasks wait in queues keyed by
// server (served in the server list's order, then other keys in ascending
// order); the background task yields to every request; a priority task
// pauses the normal one. Requests are signals, delivered queued, so they may
// come from any thread and take effect on a later turn of the event loop.
// The scheduler never owns a task.
class Scheduler : public QObject
{
    Q_OBJECT

public:
    static Scheduler* instance();

    // Tests make their own; the launcher uses instance().
    explicit Scheduler(QObject* parent = nullptr);

    // The server keys in the order their queues are served; by default those
    // of the shared cache's users.
    using ServerOrder = std::function<QStringList()>;
    void setServerOrder(ServerOrder order);

    // After this only priority tasks start, for the rest of the run.
    void block();
    bool isBlocked() const { return m_blocked; }
    // While a maintenance pass over the shared cache runs only priority
    // tasks start; the others wait for its end. Main thread.
    void setMaintenanceRuns(bool runs);

    // True while a normal, background or priority task has started and not
    // finished (a paused one included).
    bool isRunningTask() const;
    bool hasBackgroundTask() const;
    // Keeps the event loop running until no background task runs or waits
    // to start; once blocked, queued background tasks cannot start and are
    // not waited for.
    void waitForBackgroundTasks();
    void pauseBackgroundTask();
    void resumeBackgroundTask();

    static void logLiveCounts();

signals:
    void schedule(const QString& key, Task* task);
    void scheduleBackgroundTask(Task* task);
    void schedulePriorityTask(Task* task);

    // Emitted when the last background task that can still run has ended or
    // gone.
    void backgroundTasksDone();
    // block() was called: tasks queued now wait for good.
    void blocked();

public slots:
    void onSchedule(const QString& key, Task* task);
    void onTaskFinished(Task* task);
    void runNextTask();

private:
    using Queue = QList<QPointer<Task>>;

    static Task* takeNext(Queue& queue);
    static bool holdsWork(const Queue& queue);
    void start(Task* task);
    bool startNormalTask();
    bool backgroundWorkPending() const;
    void checkBackgroundDone();

    QMap<QString, Queue> m_queues;
    Queue m_backgroundQueue;
    Queue m_priorityQueue;
    QPointer<Task> m_currentTask;
    QPointer<Task> m_currentBackgroundTask;
    QPointer<Task> m_currentPriorityTask;
    bool m_currentTaskRunning = false;
    bool m_blocked = false;
    bool m_maintenanceRuns = false;
    ServerOrder m_serverOrder;
};
