#include "downloadqueue.h"

#include "contenttelemetry.h"
#include "diagnostics.h"
#include "downloadqueueworker.h"
#include "helpers.h"
#include "loggableurl.h"
#include "patchmanager.h"

#include <QMetaObject>
#include <QMutexLocker>
#include <QPointer>
#include <QThread>

#include <atomic>
#include <utility>

namespace {

QMutex retryPauseMutex;
DownloadQueue::RetryPause s_retryPause;
std::atomic<qint64> s_lowSpeedBytesPerSecond{DownloadQueue::defaultLowSpeedBytesPerSecond};
std::atomic<int> s_lowSpeedWindowMs{DownloadQueue::defaultLowSpeedWindowMs};

} // namespace

DownloadQueue::DownloadQueue(const QString& queueName, const QString& baseUrl, DownloadType type,
                             const QUuid& updateId, QObject* parent)
    : QObject(parent), m_name(queueName), m_downloadType(type), m_updateId(updateId)
{
    m_link = std::make_shared<DownloadQueueLink>();
    m_link->notices = std::make_shared<FetchThreads::Channel>(this);
    // The notices run on this thread, in the order the worker posted them;
    // the channel is closed before this object goes.
    m_link->progress = [this](const Figures& figures, float fraction, const QString& msg) {
        announce(figures, [&] { emit progressUpdate(fraction, msg); });
    };
    m_link->speed = [this](const Figures& figures, float bytesPerSecond) {
        announce(figures, [&] { emit downloadSpeedUpdate(bytesPerSecond); });
    };
    m_link->finished = [this](const Figures& figures) {
        PatchManager::instance()->logStats(m_name);
        announce(figures, [&] { emit finished(); });
    };
    m_link->fileFailed = [this](unsigned code, bool rescheduled, const QString& url, float speed) {
        ContentTelemetry::fileUpdateFailed(code, rescheduled, url, m_downloadType, speed, m_updateId);
    };
    m_link->question = [this](const QString& key, const QList<QSslError>& errors, const QString& errorText) {
        askAboutCertificate(key, errors, errorText);
    };
    m_worker = new DownloadQueueWorker(queueName, baseUrl, type, updateId, m_link);
    m_worker->moveToThread(DownloadQueueWorker::queueThread());
}

DownloadQueue::~DownloadQueue()
{
    m_link->notices->close();
    DownloadQueueWorker* worker = m_worker;
    if (!runOnWorker([worker] { worker->shutdown(); })) {
        delete worker; // its thread has ended with the application
        return;
    }
    // Inert now; it goes on its own thread, after whatever it had queued.
    worker->deleteLater();
}

bool DownloadQueue::runOnWorker(const std::function<void()>& f) const
{
    QThread* workerThread = m_worker->thread();
    if (!workerThread->isRunning()) {
        f();
        return false;
    }
    if (QThread::currentThread() == workerThread)
        f();
    else
        QMetaObject::invokeMethod(m_worker, f, Qt::BlockingQueuedConnection);
    return true;
}

void DownloadQueue::command(const std::function<void()>& f)
{
    // What the worker reported before this command is passed on before the
    // command runs: an owner that restarts a queue has heard its end first.
    const QPointer<DownloadQueue> self(this);
    deliverNotices();
    if (!self)
        return; // an owner deleted the queue when it heard of the end
    quint64 noticesOfTheCommand = 0;
    const std::shared_ptr<FetchThreads::Channel> notices = m_link->notices;
    runOnWorker([&f, &noticesOfTheCommand, &notices] {
        f();
        noticesOfTheCommand = notices->postedCount();
    });
    // A command may end the run at once (nothing to do, a cancel with
    // nothing in flight): that end is heard before the command returns.
    // What the worker reports after the command comes in its own turn.
    deliverNotices(noticesOfTheCommand);
}

void DownloadQueue::deliverNotices(quint64 upTo)
{
    if (QThread::currentThread() == thread())
        m_link->notices->runPosted(upTo);
}

void DownloadQueue::announce(const Figures& figures, const std::function<void()>& emitIt)
{
    // Slots read the figures of the moment the signal was sent; a nested
    // signal pins its own.
    const std::optional<Figures> outer = m_pinned;
    const QPointer<DownloadQueue> self(this);
    m_pinned = figures;
    emitIt();
    if (self)
        m_pinned = outer;
}

DownloadQueue::Figures DownloadQueue::figures() const
{
    const bool ownersThread = QThread::currentThread() == thread();
    if (m_pinned && ownersThread)
        return *m_pinned;
    Figures figures;
    quint64 noticesBefore = 0;
    {
        QMutexLocker lock(&m_link->mutex);
        figures = m_link->figures;
        noticesBefore = m_link->noticesBefore;
    }
    // The worker posts a turn's notices before it publishes that turn's
    // figures: passing on those posted before these figures means no figure
    // read here is ahead of the signals the owner has heard (a file counted
    // as done before the speed its bytes gave), and none is heard early.
    if (ownersThread)
        const_cast<DownloadQueue*>(this)->deliverNotices(noticesBefore);
    return figures;
}

void DownloadQueue::enqueue(QSharedDataPointer<IndexEntry> entry)
{
    QMutexLocker lock(&m_incomingMutex);
    // Sizes come from the index: a hostile one must not wrap the sums.
    m_incomingTotalBytes = saturatingAdd(m_incomingTotalBytes, entry->size);
    m_incomingBytesToDownload = saturatingAdd(m_incomingBytesToDownload, entry->compressedSize);
    m_incoming.append(std::move(entry));
}

QList<QSharedDataPointer<IndexEntry>> DownloadQueue::takeIncoming()
{
    QMutexLocker lock(&m_incomingMutex);
    m_incomingTotalBytes = 0;
    m_incomingBytesToDownload = 0;
    return std::exchange(m_incoming, {});
}

void DownloadQueue::clear()
{
    takeIncoming();
    DownloadQueueWorker* worker = m_worker;
    command([worker] { worker->clear(); });
}

void DownloadQueue::startDownload()
{
    PatchManager::instance()->resetStats();
    const QList<QSharedDataPointer<IndexEntry>> entries = takeIncoming();
    DownloadQueueWorker* worker = m_worker;
    command([worker, &entries] {
        worker->take(entries);
        worker->startDownload();
    });
}

void DownloadQueue::resumeDownload()
{
    DownloadQueueWorker* worker = m_worker;
    command([worker] { worker->resumeDownload(); });
}

void DownloadQueue::pauseDownload()
{
    DownloadQueueWorker* worker = m_worker;
    command([worker] { worker->pauseDownload(); });
}

void DownloadQueue::cancelDownload()
{
    takeIncoming();
    DownloadQueueWorker* worker = m_worker;
    command([worker] { worker->cancelDownload(); });
}

void DownloadQueue::resetError()
{
    DownloadQueueWorker* worker = m_worker;
    command([worker] { worker->resetError(); });
}

int DownloadQueue::getSize() const
{
    const int pending = figures().pending;
    QMutexLocker lock(&m_incomingMutex);
    return pending + m_incoming.size();
}

qint64 DownloadQueue::getBytesToDownload() const
{
    const qint64 queued = figures().bytesToDownload;
    QMutexLocker lock(&m_incomingMutex);
    return saturatingAdd(queued, m_incomingBytesToDownload);
}

qint64 DownloadQueue::getTotalBytes() const
{
    const qint64 queued = figures().totalBytes;
    QMutexLocker lock(&m_incomingMutex);
    return saturatingAdd(queued, m_incomingTotalBytes);
}

QStringList DownloadQueue::checkedFiles() const
{
    QStringList names;
    runOnWorker([this, &names] { names = m_worker->checkedFiles(); });
    return names;
}

BackgroundSaver* DownloadQueue::saver() const
{
    return m_worker->saver();
}

void DownloadQueue::setClock(Clock clock)
{
    DownloadQueueWorker* worker = m_worker;
    command([worker, &clock] { worker->setClock(clock); });
}

void DownloadQueue::askAboutCertificate(const QString& key, const QList<QSslError>& errors, const QString& errorText)
{
    if (Diagnostics::certificateQuestionOpen()) {
        // One question at a time; its answer may be this one's too.
        Diagnostics::whenNoCertificateQuestion(this, [this, key, errors, errorText] {
            askAboutCertificate(key, errors, errorText);
        });
        return;
    }
    const QPointer<DownloadQueue> self(this);
    const bool ignore = Diagnostics::shouldIgnoreCertificateErrors(errors, loggableUrl(key));
    if (!self)
        return; // the owner deleted the queue while the user was asked
    DownloadQueueWorker* worker = m_worker;
    command([worker, &key, &errors, ignore, &errorText] { worker->certificateAnswered(key, errors, ignore, errorText); });
}

void DownloadQueue::setRetryPause(RetryPause pause)
{
    QMutexLocker lock(&retryPauseMutex);
    s_retryPause = std::move(pause);
}

DownloadQueue::RetryPause DownloadQueue::retryPause()
{
    QMutexLocker lock(&retryPauseMutex);
    return s_retryPause;
}

void DownloadQueue::setLowSpeedLimit(qint64 bytesPerSecond, int windowMs)
{
    s_lowSpeedBytesPerSecond.store(bytesPerSecond);
    s_lowSpeedWindowMs.store(qMax(1, windowMs));
}

qint64 DownloadQueue::lowSpeedBytesPerSecond()
{
    return s_lowSpeedBytesPerSecond.load();
}

int DownloadQueue::lowSpeedWindowMs()
{
    return s_lowSpeedWindowMs.load();
}

int DownloadQueue::defaultRetryPause(int failures, double jitter)
{
    constexpr double first = 100.0;
    constexpr double longest = 2000.0;
    const int doublings = qBound(0, failures - 1, 5);
    const double nominal = qMin(first * double(1 << doublings), longest);
    // Spread, so files that failed together do not all come back together.
    return int(nominal * (0.5 + qBound(0.0, jitter, 1.0)));
}
