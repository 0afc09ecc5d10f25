/*
 * Waits in poll() on one descriptor per watched process plus an eventfd in slot 0, and turns each
 * ending into a clientProcessExited signal. Pids enter through notifyWhenClientProcessExits, which
 * lists them under the mutex and wakes the loop; run() rebuilds its descriptor set from that list
 * every round. Entries without a valid descriptor stay listed and are tried again after a timeout.
 * The mutex guards the list and the stop flag, and signals go out after it is released, so a
 * directly connected listener can call back in without a deadlock.
 */
#include "kqueuethread.h"

#include <QMutexLocker>
#include <QtDebug>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

constexpr int firstBackOffMsecs = 100;
constexpr int longestBackOffMsecs = 5000;

// The code the rest of the launcher sees for an ended client: its exit code,
// the signal that ended it, or 0 when the launcher cannot learn either.
int exitCodeOf(qint64 pid, const ProcessHandle::Exit& exit)
{
    switch (exit.kind) {
    case ProcessHandle::Exit::Kind::Exited:
        return exit.value;
    case ProcessHandle::Exit::Kind::Signalled:
        qDebug() << "Process" << pid << "was ended by signal" << exit.value;
        return exit.value;
    case ProcessHandle::Exit::Kind::NotAChild:
        qDebug() << "Process" << pid
                 << "ended; it was not started by this launcher, so its exit code is unknown and taken as 0";
        return 0;
    case ProcessHandle::Exit::Kind::Unknown:
        break;
    }
    qWarning().noquote() << "Process" << pid << "ended; its exit code could not be read:" << exit.detail;
    return 0;
}

} // namespace

KQueueThread::KQueueThread(QObject* parent) : QThread(parent)
{
    // Non-blocking, so neither the write in wake() nor the read in run() can hang; close-on-exec
    // keeps the descriptor out of programs the launcher starts.
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0)
        qWarning() << "Exit watcher cannot be woken:" << std::strerror(errno);
}

KQueueThread::~KQueueThread()
{
    // The order matters: without stop() the wait could last forever, and closing the descriptor
    // before the thread has left run() would pull it from under poll().
    stop();
    wait();
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

void KQueueThread::stop()
{
    {
        // The flag changes under the mutex that backOff() holds while testing it, so the wake-up
        // cannot fall between that test and the sleep. The condition ends a back-off; wake() below
        // ends a poll().
        QMutexLocker lock(&m_mutex);
        m_stopping = true;
        m_stopped.wakeAll();
    }
    wake();
}

bool KQueueThread::stopping()
{
    QMutexLocker lock(&m_mutex);
    return m_stopping;
}

void KQueueThread::wake()
{
    if (m_wakeFd >= 0) {
        const quint64 one = 1;
        // A full counter already wakes the thread; nothing is lost.
        [[maybe_unused]] const ssize_t written = ::write(m_wakeFd, &one, sizeof one);
    }
}

void KQueueThread::notifyWhenClientProcessExits(qint64 pid)
{
    {
        QMutexLocker lock(&m_mutex);
        const bool watched = std::any_of(m_watched.begin(), m_watched.end(),
                                         [pid](const Watched& entry) { return entry.pid == pid; });
        if (watched)
            return;
        ProcessHandle handle(pid);
        if (handle.processGone()) {
            // Released before the emit, because the mutex is not recursive and a direct listener
            // may call this method again.
            lock.unlock();
            qDebug() << "Process" << pid << "has already ended";
            emit clientProcessExited(qulonglong(pid), 0);
            return;
        }
        // An invalid handle is listed all the same; pollEntries() then asks for a retry.
        if (!handle.isValid())
            qWarning().noquote() << "error subscribing to process exit event for pid" << pid << ":"
                                 << handle.openErrorString();
        m_watched.push_back(Watched{pid, std::move(handle)});
    }
    wake();
}

std::vector<KQueueThread::PollEntry> KQueueThread::pollEntries(bool* retryPending)
{
    QMutexLocker lock(&m_mutex);
    std::vector<PollEntry> entries;
    *retryPending = false;
    // Bare descriptor numbers are enough here: entries are erased or given a new handle only on
    // the polling thread, and other callers just append.
    for (const Watched& watched : m_watched) {
        if (watched.handle.isValid())
            entries.push_back({watched.pid, watched.handle.fd()});
        else
            *retryPending = true;
    }
    return entries;
}

void KQueueThread::reportEnded(qint64 pid)
{
    ProcessHandle handle;
    {
        QMutexLocker lock(&m_mutex);
        const auto found = std::find_if(m_watched.begin(), m_watched.end(),
                                        [pid](const Watched& entry) { return entry.pid == pid; });
        if (found == m_watched.end())
            return;
        // Moved out before the erase, so the handle outlives its entry and the exit code is read
        // with the mutex released.
        handle = std::move(found->handle);
        m_watched.erase(found);
    }
    // Taken whatever it says, so a descriptor that stays readable is never
    // polled again.
    emit clientProcessExited(qulonglong(pid), exitCodeOf(pid, handle.takeExit()));
}

void KQueueThread::retryPendingOpens()
{
    std::vector<qint64> gone;
    {
        QMutexLocker lock(&m_mutex);
        for (auto it = m_watched.begin(); it != m_watched.end();) {
            if (!it->handle.isValid()) {
                it->handle = ProcessHandle(it->pid);
                if (it->handle.processGone()) {
                    gone.push_back(it->pid);
                    it = m_watched.erase(it);
                    continue;
                }
            }
            ++it;
        }
    }
    for (const qint64 pid : gone) {
        qDebug() << "Process" << pid << "ended while its exit could not be watched";
        emit clientProcessExited(qulonglong(pid), 0);
    }
}

void KQueueThread::backOff(int failuresInRow)
{
    // Failures 1, 2 and 3 in a row wait 100, 200 and 400 ms; the sixth waits 3200, and the seventh
    // would give 6400 and is held at 5000. Capping the shift at 10 keeps the product within an int
    // however long the failures go on.
    const int shift = std::min(failuresInRow - 1, 10);
    const int delay = std::min(firstBackOffMsecs << shift, longestBackOffMsecs);
    QMutexLocker lock(&m_mutex);
    if (!m_stopping)
        m_stopped.wait(&m_mutex, static_cast<unsigned long>(delay));
}

void KQueueThread::run()
{
    int failuresInRow = 0;
    while (!stopping()) {
        bool retryPending = false;
        const std::vector<PollEntry> entries = pollEntries(&retryPending);
        std::vector<pollfd> fds;
        fds.reserve(entries.size() + 1);
        // Slot 0 is the wake-up descriptor, so entries[i] lies at fds[i + 1]. poll() ignores a
        // negative descriptor, so the slot may stay even when the eventfd could not be made.
        fds.push_back({m_wakeFd, POLLIN, 0});
        for (const PollEntry& entry : entries)
            fds.push_back({entry.fd, POLLIN, 0});

        // Without a wake-up descriptor new clients are picked up by polling.
        const int timeout = retryPending ? retryOpenMsecs : m_wakeFd < 0 ? 500 : -1;
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            qWarning() << "Waiting for game clients to end failed:" << std::strerror(errno);
            backOff(++failuresInRow);
            continue;
        }
        failuresInRow = 0;

        if (fds[0].revents & POLLIN) {
            quint64 count = 0;
            // Reading sets the counter back to zero; otherwise the descriptor would stay readable
            // and poll() would return at once in every round.
            [[maybe_unused]] const ssize_t read = ::read(m_wakeFd, &count, sizeof count);
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents != 0)
                reportEnded(entries[i - 1].pid);
        }
        if (retryPending)
            retryPendingOpens();
    }
}
