#include "fetchthreads.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QSemaphore>
#include <QThread>
#include <QVector>

namespace {

// Bytes read from a reply at a time, into one buffer per thread.
constexpr int readBlockSize = 256 * 1024;

// What one reply may hold unread; the socket waits beyond it, so a slow
// disk throttles the transfer instead of filling memory.
constexpr qint64 replyReadBufferSize = qint64(1) << 20;

// How long a network thread waits at a time for the owner's answer about
// certificate errors before it looks whether it should stop waiting.
constexpr int answerPollMs = 100;

std::atomic<bool> s_shuttingDown{false};

} // namespace

void FetchThreads::Channel::close()
{
    QMutexLocker lock(&m_mutex);
    m_owner = nullptr;
}

bool FetchThreads::Channel::post(std::function<void()> call)
{
    // Posted under the lock: the owner cannot go between the check and the
    // post, and its destruction drops what was posted and has not run yet.
    QMutexLocker lock(&m_mutex);
    if (!m_owner)
        return false;
    m_posted.push_back(std::move(call));
    if (!m_scheduled) {
        m_scheduled = true;
        QMetaObject::invokeMethod(m_owner, [self = shared_from_this()] { self->runPosted(); }, Qt::QueuedConnection);
    }
    return true;
}

void FetchThreads::Channel::runPosted()
{
    std::vector<std::function<void()>> calls;
    {
        QMutexLocker lock(&m_mutex);
        calls.swap(m_posted);
        m_scheduled = false;
    }
    for (const std::function<void()>& call : calls) {
        {
            // A call may end the owner (a finished task deleted at once):
            // what follows is dropped with it.
            QMutexLocker lock(&m_mutex);
            if (!m_owner)
                return;
        }
        call();
    }
}

namespace {

class FetchWorker;

struct TransferState : public FetchThreads::Transfer, public std::enable_shared_from_this<TransferState> {
    FetchThreads::Start start;
    FetchWorker* worker = nullptr;
    std::atomic<qint64> receivedBytes{0};
    std::atomic<bool> aborted{false};

    qint64 received() const override { return receivedBytes.load(); }
    void abort() override;
};

// One network thread's side: its manager and its replies. Lives on its
// thread; everything else reaches it by posting.
class FetchWorker : public QObject
{
public:
    std::atomic<int> load{0};

    void begin(const std::shared_ptr<TransferState>& transfer);
    void abortTransfer(const std::shared_ptr<TransferState>& transfer);

private:
    QNetworkAccessManager* manager();
    void readBody(TransferState& transfer, QNetworkReply* reply);
    void onSslErrors(TransferState& transfer, QNetworkReply* reply, const QList<QSslError>& errors);
    void onFinished(const std::shared_ptr<TransferState>& transfer, QNetworkReply* reply);

    QNetworkAccessManager* m_manager = nullptr;
    QHash<TransferState*, QPointer<QNetworkReply>> m_replies;
    QByteArray m_buffer;
};

} // namespace

void TransferState::abort()
{
    aborted.store(true);
    if (s_shuttingDown.load())
        return; // the network threads have gone with their replies
    // The reply lives on the network thread and is aborted there.
    QMetaObject::invokeMethod(
        worker, [self = shared_from_this()] { self->worker->abortTransfer(self); }, Qt::QueuedConnection);
}

QNetworkAccessManager* FetchWorker::manager()
{
    if (!m_manager)
        m_manager = new QNetworkAccessManager(this);
    // The bearer layer may declare the network gone; the requests then fail
    // without trying. They should try.
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    if (m_manager->networkAccessible() != QNetworkAccessManager::Accessible)
        m_manager->setNetworkAccessible(QNetworkAccessManager::Accessible);
    QT_WARNING_POP
    return m_manager;
}

void FetchWorker::begin(const std::shared_ptr<TransferState>& transfer)
{
    const bool aborted = transfer->aborted.load();
    if (aborted || (transfer->start.prepare && !transfer->start.prepare())) {
        FetchThreads::Outcome outcome;
        outcome.prepared = aborted;
        outcome.error = QNetworkReply::OperationCanceledError;
        outcome.errorString = QStringLiteral("Operation canceled");
        --load;
        transfer->start.channel->post([finished = transfer->start.finished, outcome] { finished(outcome); });
        return;
    }
    if (m_buffer.isEmpty())
        m_buffer = QByteArray(readBlockSize, Qt::Uninitialized);
    QNetworkReply* reply = manager()->get(transfer->start.request);
    if (!transfer->start.expectedSslErrors.isEmpty())
        reply->ignoreSslErrors(transfer->start.expectedSslErrors);
    reply->setReadBufferSize(replyReadBufferSize);
    m_replies.insert(transfer.get(), reply);
    TransferState* const state = transfer.get();
    connect(reply, &QNetworkReply::readyRead, this, [this, state, reply] { readBody(*state, reply); });
    connect(reply, &QNetworkReply::sslErrors, this,
            [this, state, reply](const QList<QSslError>& errors) { onSslErrors(*state, reply, errors); });
    connect(reply, &QNetworkReply::finished, this, [this, transfer, reply] { onFinished(transfer, reply); });
}

void FetchWorker::abortTransfer(const std::shared_ptr<TransferState>& transfer)
{
    const QPointer<QNetworkReply> reply = m_replies.value(transfer.get());
    if (reply)
        reply->abort();
}

void FetchWorker::readBody(TransferState& transfer, QNetworkReply* reply)
{
    bool arrived = false;
    for (;;) {
        const qint64 read = reply->read(m_buffer.data(), m_buffer.size());
        if (read <= 0)
            break;
        transfer.start.sink(m_buffer.constData(), read);
        transfer.receivedBytes += read;
        arrived = true;
    }
    const std::shared_ptr<FetchThreads::Channel>& channel = transfer.start.channel;
    if (arrived && transfer.start.dataArrived && channel->markDataPosted()) {
        // One call for however many arrivals come before the owner takes it.
        channel->post([channel, dataArrived = transfer.start.dataArrived] {
            channel->takeDataNews();
            dataArrived();
        });
    }
}

void FetchWorker::onSslErrors(TransferState& transfer, QNetworkReply* reply, const QList<QSslError>& errors)
{
    if (!transfer.start.expectedSslErrors.isEmpty() && errors == transfer.start.expectedSslErrors)
        return; // let pass before the request went out
    if (!transfer.start.decideSslErrors)
        return;
    // The handshake waits inside this handler for the owner's answer; the
    // owner answers from its own state without asking anyone.
    struct Answer {
        QSemaphore given;
        bool ignore = false;
    };
    const auto answer = std::make_shared<Answer>();
    const bool posted = transfer.start.channel->post([answer, decide = transfer.start.decideSslErrors, errors] {
        answer->ignore = decide(errors);
        answer->given.release();
    });
    if (!posted)
        return;
    while (!answer->given.tryAcquire(1, answerPollMs)) {
        // An owner that went away, or an application that ends, answers no.
        if (transfer.aborted.load() || s_shuttingDown.load())
            return;
    }
    if (answer->ignore)
        reply->ignoreSslErrors();
}

void FetchWorker::onFinished(const std::shared_ptr<TransferState>& transfer, QNetworkReply* reply)
{
    readBody(*transfer, reply); // whatever came after the last readyRead
    m_replies.remove(transfer.get());
    if (reply->error() == QNetworkReply::NoError && transfer->start.bodyComplete)
        transfer->start.bodyComplete();
    FetchThreads::Outcome outcome;
    outcome.error = reply->error();
    outcome.errorString = reply->errorString();
    outcome.answered = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    outcome.http2 = reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool();
    outcome.received = transfer->receivedBytes.load();
    reply->disconnect(this);
    reply->deleteLater();
    --load;
    transfer->start.channel->post([finished = transfer->start.finished, outcome] { finished(outcome); });
}

namespace {

struct NetworkThreads {
    QVector<QThread*> threads;
    QVector<FetchWorker*> workers;
};

void stopNetworkThreads();

NetworkThreads& networkThreads()
{
    // Made on first use by the owners' (main) thread; stopped when the
    // application ends, so no manager outlives what it needs.
    static NetworkThreads* const all = [] {
        // A manager registers the types of its signals on construction, and
        // Qt's registration is not safe when several threads make their
        // first manager at once: one made and dropped here does it first.
        delete new QNetworkAccessManager;
        auto* made = new NetworkThreads;
        const int count = FetchThreads::threadCount();
        for (int i = 0; i < count; ++i) {
            auto* thread = new QThread;
            thread->setObjectName(QStringLiteral("Download network %1").arg(i + 1));
            auto* worker = new FetchWorker;
            worker->moveToThread(thread);
            QObject::connect(thread, &QThread::finished, worker, &QObject::deleteLater);
            thread->start();
            made->threads.append(thread);
            made->workers.append(worker);
        }
        qAddPostRoutine(stopNetworkThreads);
        return made;
    }();
    return *all;
}

void stopNetworkThreads()
{
    s_shuttingDown.store(true);
    const NetworkThreads& all = networkThreads();
    for (QThread* thread : all.threads)
        thread->quit();
    for (QThread* thread : all.threads)
        thread->wait();
}

} // namespace

int FetchThreads::threadCount()
{
    // TLS and HTTP of a manager take a core at full speed; the bytes go on to
    // the writer threads. A few managers carry what the disk and the hashing
    // can take without crowding them.
    return qBound(1, QThread::idealThreadCount() / 2, 4);
}

std::shared_ptr<FetchThreads::Transfer> FetchThreads::start(Start start)
{
    const NetworkThreads& all = networkThreads();
    FetchWorker* worker = all.workers.first();
    for (FetchWorker* candidate : all.workers)
        if (candidate->load.load() < worker->load.load())
            worker = candidate;
    ++worker->load;
    auto transfer = std::make_shared<TransferState>();
    transfer->start = std::move(start);
    transfer->worker = worker;
    QMetaObject::invokeMethod(worker, [worker, transfer] { worker->begin(transfer); }, Qt::QueuedConnection);
    return transfer;
}
