#pragma once

#include <QMutex>
#include <QThread>
#include <QWaitCondition>

#include <list>

#include "processhandle.h"

// The thread that waits for game clients to end. It holds a process
// descriptor for every watched client and sleeps in poll() until one of them
// ends, then reports the pid with its exit code through
// clientProcessExited. Only the report leaves this thread: whoever listens
// connects with a queued connection and does the bookkeeping on its own
// thread.
class KQueueThread : public QThread
{
    Q_OBJECT

public:
    // How long a client whose descriptor could not be had waits before the
    // next try.
    static constexpr int retryOpenMsecs = 2000;

    explicit KQueueThread(QObject* parent = nullptr);
    // Stops the thread and waits for it.
    ~KQueueThread() override;

    // Main thread. A pid already watched is not added twice. A process that
    // no longer exists is reported as ended with code 0, through the same
    // signal, so the report arrives after the caller has finished its own
    // set-up.
    void notifyWhenClientProcessExits(qint64 pid);

signals:
    void clientProcessExited(qulonglong pid, int exitCode);

protected:
    void run() override;

private:
    struct Watched {
        qint64 pid = 0;
        ProcessHandle handle; // not valid while the descriptor is still to be had
    };
    struct PollEntry {
        qint64 pid;
        int fd;
    };

    // Under the mutex: the entries to poll, and whether any waits for its
    // descriptor.
    std::vector<PollEntry> pollEntries(bool* retryPending);
    void reportEnded(qint64 pid);
    void retryPendingOpens();
    // Sleeps after a failed wait, longer each time in a row, so a wait that
    // keeps failing does not spin; returns early when the thread is stopped.
    void backOff(int failuresInRow);
    void wake();
    void stop();
    bool stopping();

    int m_wakeFd = -1;
    QMutex m_mutex;
    QWaitCondition m_stopped;
    std::list<Watched> m_watched;
    bool m_stopping = false;
};
