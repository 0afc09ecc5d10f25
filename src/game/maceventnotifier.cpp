/*
 * Polls the process table for a client whose command line holds a tracking id, and hands exit
 * watching to a thread made on first use. Each search is a shared record that travels inside the
 * timer callbacks, so several can run side by side without a list of them. A look ends its search
 * with one signal or books the next look.
 */
#include "maceventnotifier.h"

#include "kqueuethread.h"
#include "processtable.h"

#include <QTimer>
#include <QtDebug>

#include <chrono>

struct MacEventNotifier::Search {
    QString trackingId;
    // 0 means that no pid is known; the fallback for an ended process is then skipped.
    qint64 startedPid = 0;
    qint64 startedAt = 0;
};

MacEventNotifier* MacEventNotifier::instance()
{
    // Never destroyed: clients may end while the process shuts down.
    static MacEventNotifier* const notifier = new MacEventNotifier;
    return notifier;
}

MacEventNotifier::MacEventNotifier(Clock clock, Timer timer, QObject* parent)
    : QObject(parent), m_clock(std::move(clock)), m_timer(std::move(timer))
{
    // A steady clock, so that setting the system time neither ends a search early nor stretches
    // it.
    if (!m_clock) {
        m_clock = [] {
            using namespace std::chrono;
            return qint64(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
        };
    }
    if (!m_timer) {
        m_timer = [this](int milliseconds, std::function<void()> step) {
            QTimer::singleShot(milliseconds, this, std::move(step));
        };
    }
}

MacEventNotifier::~MacEventNotifier()
{
    // The watcher has no parent, so it is deleted here.
    delete m_watcher;
}

QString MacEventNotifier::getProcessName()
{
    return QStringLiteral("vyrclient");
}

QList<qint64> MacEventNotifier::findProcessIds(const QString& name) const
{
    return ProcessTable::instance().findProcessIds(name);
}

QString MacEventNotifier::getProcessArguments(qint64 pid) const
{
    const QStringList arguments = ProcessTable::instance().arguments(pid);
    // The empty result cannot contain a non-empty tracking id, so look() passes over such a
    // process.
    if (arguments.isEmpty() || arguments.first().isEmpty()) {
        qWarning() << "getting process command line arguments failed";
        return QString();
    }
    return arguments.join(QLatin1Char(' '));
}

void MacEventNotifier::notifyWhenClientProcessStarts(const QString& processTrackingId, qint64 startedPid)
{
    auto search = std::make_shared<Search>();
    search->trackingId = processTrackingId;
    search->startedPid = startedPid;
    search->startedAt = m_clock();
    m_timer(0, [this, search] { look(search); });
}

void MacEventNotifier::look(const std::shared_ptr<Search>& search)
{
    const QList<qint64> pids = findProcessIds(getProcessName());
    for (const qint64 pid : pids) {
        if (getProcessArguments(pid).contains(search->trackingId)) {
            emit clientProcessStarted(search->trackingId, pid);
            return;
        }
    }
    if (search->startedPid > 0 && ProcessTable::instance().hasEnded(search->startedPid)) {
        qDebug() << "Client process" << search->startedPid << "ended before it was found; following it by its pid";
        emit clientProcessStarted(search->trackingId, search->startedPid);
        return;
    }

    const qint64 elapsed = m_clock() - search->startedAt;
    // The look at about 16384 ms still waits as long again, so the one that gives up falls at
    // about 32768 ms, not at 20001.
    if (elapsed >= searchGiveUpMsecs) {
        qWarning().noquote() << QStringLiteral("Aborting waiting for process to start after %1ms").arg(elapsed);
        emit clientProcessNotFound(search->trackingId);
        return;
    }
    // Each wait equals the time spent so far: looks fall at about 0, 1, 2,
    // 4, 8 … ms, which finds a fast start quickly and costs few looks.
    const int wait = int(qBound<qint64>(1, elapsed, searchGiveUpMsecs));
    m_timer(wait, [this, search] { look(search); });
}

void MacEventNotifier::notifyWhenProcessExits(qulonglong pid)
{
    if (!m_watcher) {
        m_watcher = new KQueueThread;
        // Connected before the thread starts, so that its first report already has a receiver.
        connect(m_watcher, &KQueueThread::clientProcessExited, this, &MacEventNotifier::onWatcherReportedExit,
                Qt::QueuedConnection);
        m_watcher->start();
    }
    m_watcher->notifyWhenClientProcessExits(qint64(pid));
}

void MacEventNotifier::onWatcherReportedExit(qulonglong pid, int exitCode)
{
    emit clientProcessExited(qlonglong(pid), exitCode);
}
