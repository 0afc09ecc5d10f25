#include "downloadqueueworker.h"

#include "backgroundsaver.h"
#include "downloader.h"
#include "downloadlog.h"
#include "exceptionlogger.h"
#include "fetchregistry.h"
#include "helpers.h"
#include "loggableurl.h"
#include "paths.h"
#include "tlstrust.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMutexLocker>
#include <QThread>
#include <QFile>
#include <QNetworkRequest>
#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>
#include <QtDebug>

#include <cmath>
#include <functional>
#include <limits>
#include <new>
#include <queue>
#include <vector>

namespace {

// Whole seconds, halves up; an estimate beyond what the text can count
// reads as the longest it can show, never as a wrapped negative time.
int roundedSeconds(double milliseconds)
{
    const double seconds = std::floor(milliseconds / 1000.0 + 0.5);
    if (std::isnan(seconds) || seconds <= 0.0)
        return 0;
    return seconds >= double(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max() : int(seconds);
}

// True when less than interval has passed since last (never for the first).
bool tooSoon(qint64 now, qint64 last, qint64 interval)
{
    return last >= 0 && now >= last && now - last < interval;
}

int retryPauseFor(int failures)
{
    if (const DownloadQueue::RetryPause pause = DownloadQueue::retryPause())
        return pause(failures);
    return DownloadQueue::defaultRetryPause(failures, QRandomGenerator::global()->generateDouble());
}

// The connection went away under the request: the file itself is not to
// blame when nothing of its answer had arrived.
bool isConnectionLoss(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        return true;
    default:
        return false;
    }
}

void stopQueueThread();

QThread* makeQueueThread()
{
    auto* thread = new QThread;
    thread->setObjectName(QStringLiteral("Download queue"));
    thread->start();
    // Its objects are ended by their owners; what the registry posts to
    // itself needs this thread's event loop.
    FetchRegistry::instance()->moveToThread(thread);
    qAddPostRoutine(stopQueueThread);
    return thread;
}

void stopQueueThread()
{
    QThread* thread = DownloadQueueWorker::queueThread();
    thread->quit();
    thread->wait();
}

} // namespace

QThread* DownloadQueueWorker::queueThread()
{
    // Made on first use by the owners' (main) thread; never destroyed, as
    // objects living on it may still be deleted later.
    static QThread* const thread = makeQueueThread();
    return thread;
}

DownloadQueueWorker::DownloadQueueWorker(const QString& queueName, const QString& baseUrl, DownloadType type,
                                         const QUuid& updateId, std::shared_ptr<Link> link)
    : m_link(std::move(link)),
      m_name(queueName),
      m_baseUrl(baseUrl),
      m_host(FetchRegistry::hostOf(QUrl(baseUrl))),
      m_resFilesFolder(Paths::getResFilesFolder()),
      m_saver(new BackgroundSaver(this)),
      m_clock(monotonicMilliseconds),
      m_downloadType(type),
      m_updateId(updateId),
      m_speedCheck(new QTimer(this))
{
    m_channel = std::make_shared<FetchThreads::Channel>(this);
    // Direct, and taken only once the handling of a transfer's end has
    // returned (takeSaverAnswers): a file's outcome is never handled in the
    // middle of getFinished, and needs no turn of the event loop of its own.
    connect(m_saver, &BackgroundSaver::fileCorrupt, this, &DownloadQueueWorker::onFileCorrupt);
    connect(m_saver, &BackgroundSaver::fileFailed, this, &DownloadQueueWorker::onFileFailed);
    connect(m_saver, &BackgroundSaver::fileSucceeded, this, &DownloadQueueWorker::onFileSucceeded);
    m_saver->setRootFolder(m_resFilesFolder);
    connect(FetchRegistry::instance(), &FetchRegistry::freed, this, &DownloadQueueWorker::onSharedSlotsFreed);
    connect(m_speedCheck, &QTimer::timeout, this, &DownloadQueueWorker::checkTransferSpeeds);
}

DownloadQueueWorker::~DownloadQueueWorker()
{
    shutdown();
}

void DownloadQueueWorker::shutdown()
{
    if (m_shutDown)
        return;
    m_shutDown = true;
    // Nobody is left to read these transfers; nothing of them reaches this
    // queue any more.
    m_channel->close();
    m_speedCheck->stop();
    for (Request& request : m_replies) {
        request.transfer->abort();
        FetchRegistry::instance()->returnHostSlot(m_host, this);
    }
    m_replies.clear();
    m_activeRequests = 0;
    const QStringList keys = m_inFlight.keys();
    for (const QString& key : keys) {
        takeInFlight(key);
        if (m_saver->hasRecord(key))
            m_saver->cancel(key);
    }
    m_delayed.clear();
    m_running = false;
}

void DownloadQueueWorker::setClock(Clock clock)
{
    m_clock = clock ? std::move(clock) : Clock(monotonicMilliseconds);
}

void DownloadQueueWorker::take(const QList<QSharedDataPointer<IndexEntry>>& entries)
{
    for (const QSharedDataPointer<IndexEntry>& entry : entries) {
        m_enqueuedCount += 1;
        // Sizes come from the index: a hostile one must not wrap the sums.
        m_totalBytes = saturatingAdd(m_totalBytes, entry->size);
        m_bytesToDownload = saturatingAdd(m_bytesToDownload, entry->compressedSize);
        m_pending.append(QueueEntry{entry});
    }
    publish();
}

void DownloadQueueWorker::clear()
{
    m_pending.clear();
    m_delayed.clear();
    m_waitingForOthers.clear();
    m_enqueuedCount = 0;
    m_succeededCount = 0;
    m_checkedEntries.clear();
    m_totalBytes = 0;
    m_bytesDownloaded = 0;
    m_bytesToDownload = 0;
    m_startedAt = -1;
    // Counting starts again from here: a reply in flight that fails later
    // must not take back bytes this count never held.
    collectProgress();
    for (Request& request : m_replies)
        request.counted = 0;
    publish();
}

QStringList DownloadQueueWorker::checkedFiles() const
{
    QStringList names;
    names.reserve(m_checkedEntries.size());
    for (const QSharedDataPointer<IndexEntry>& entry : m_checkedEntries)
        names.append(entry->cachedName);
    return names;
}

QString DownloadQueueWorker::getCachedFilename(const QSharedDataPointer<IndexEntry>& entry) const
{
    return m_resFilesFolder + QLatin1Char('/') + entry->cachedName;
}

void DownloadQueueWorker::startDownload()
{
    m_paused = false;
    m_cancelled = false;
    m_running = true;
    // The transfer engine trusts the system's roots by itself; the requests
    // carry only the launcher's own CAs, so Qt never reads the system's whole
    // store for them.
    m_sslConfiguration = QSslConfiguration::defaultConfiguration();
    m_sslConfiguration.setCaCertificates(TlsTrust::extraCaCertificates());
    if (m_enqueuedCount != 0) {
        if (m_startedAt < 0) {
            m_startedAt = m_clock();
            m_requestMs = 0;
            m_requestTimeCountedAt = m_startedAt;
            m_fit = RequestTimeFit();
            m_mostInFlight = 0;
        }
        qCDebug(download) << m_name << "has" << m_enqueuedCount - m_succeededCount << "files to download";
        fillRequestSlots();
    } else {
        qCDebug(download) << m_name << "has no files to download";
    }
    checkIfFinished();
}

void DownloadQueueWorker::resumeDownload()
{
    if (m_running)
        startDownload();
}

void DownloadQueueWorker::pauseDownload()
{
    m_paused = true;
    publish();
}

void DownloadQueueWorker::resetError()
{
    m_error = 0;
    m_failedCount = 0;
    publish();
}

void DownloadQueueWorker::cancelDownload()
{
    m_cancelled = true;
    clear();
    checkIfFinished();
}

bool DownloadQueueWorker::canIssue() const
{
    return !m_paused && !m_cancelled && m_failedCount == 0;
}

void DownloadQueueWorker::fillRequestSlots()
{
    // Whatever freed a slot (a reply, a rescheduled file, a resume, another
    // queue's reply), the queue tops up to maxInFlight and never beyond, and
    // the host never beyond what its connections carry.
    FetchRegistry* registry = FetchRegistry::instance();
    while (canIssue() && m_activeRequests < DownloadQueue::maxInFlight && registry->hasHostSlot(m_host, this)) {
        QueueEntry next;
        QUrl url;
        QString key;
        if (!takeNextEntry(next, url, key))
            return;
        issueRequest(next, url, key);
    }
}

bool DownloadQueueWorker::takeNextEntry(QueueEntry& next, QUrl& url, QString& key)
{
    while (!m_pending.isEmpty()) {
        QueueEntry candidate = m_pending.takeFirst();
        if (QFile::exists(getCachedFilename(candidate.entry)))
            continue; // present by name; neither succeeded nor failed
        QUrl candidateUrl(m_baseUrl + candidate.entry->cachedName);
        // The one key of this download: the saver, the in-flight map and the
        // reply's handlers all use this text, whatever spelling the base had.
        QString candidateKey = candidateUrl.toString();
        if (m_inFlight.contains(candidateKey) || m_delayed.contains(candidateKey)) {
            // The same file under a second name: one download brings it.
            qDebug() << "Already downloading" << candidate.entry->cachedName << "(" << candidate.entry->name << ")";
            continue;
        }
        if (FetchRegistry::instance()->isClaimedByOther(getCachedFilename(candidate.entry), this)) {
            // Another queue brings it; once it is done the file is present
            // or, if that download failed, fetched here.
            qDebug() << "Waiting for another download of" << candidate.entry->cachedName;
            m_waitingForOthers.append(candidate);
            continue;
        }
        next = std::move(candidate);
        url = std::move(candidateUrl);
        key = std::move(candidateKey);
        return true;
    }
    return false;
}

bool DownloadQueueWorker::issueRequest(const QueueEntry& e, const QUrl& url, const QString& key)
{
    const IndexEntry& entry = *e.entry;
    const QString path = getCachedFilename(e.entry);
    qDebug() << "Downloading" << entry.cachedName << "(" << entry.name << ")";

    if (!m_saver->createRecord(key, path, entry.md5)) {
        qDebug() << "No temp file for" << entry.cachedName << "(" << entry.name << ")";
        m_failedCount += 1;
        m_error = 3;
        m_pending.prepend(e); // stays pending, like every entry of a stopped queue
        return false;
    }

    m_activeRequests += 1;
    FetchRegistry::instance()->takeHostSlot(m_host, this);
    FetchRegistry::instance()->claim(path, this);
    QNetworkRequest request(url);
    request.setSslConfiguration(m_sslConfiguration);
    // A transfer that stalls ends as a network failure and is retried.
    request.setTransferTimeout(Downloader::transferTimeout());
    // Each request in flight has a connection of its own, HTTP/2 where the
    // server offers it, at most ten to a host (FetchRegistry).

    const quint64 id = ++m_nextRequestId;
    FetchThreads::Start start;
    start.request = request;
    start.expectedSslErrors = m_acceptedSslErrors.value(key);
    start.channel = m_channel;
    // The network thread writes and checks the body itself; the saver only
    // answers once the outcome is here.
    const std::shared_ptr<BackgroundSaver::Sink> sink = m_saver->sink(key);
    start.prepare = [sink] { return sink->open(); };
    start.bodyComplete = [sink] { sink->complete(); };
    start.sink = [sink](const char* data, qint64 size) {
        try {
            sink->addData(data, size);
        } catch (const std::bad_alloc& exception) {
            // Those bytes are lost; the checksum catches it and the file is
            // fetched again.
            qWarning() << "DownloadQueueWorker::onDataAvailable:" << exception.what();
        }
    };
    start.decideSslErrors = [this, id](const QList<QSslError>& errors) { return decideSslErrors(id, errors); };
    start.finished = [this, id](const FetchThreads::Outcome& outcome) { getFinished(id, outcome); };
    start.dataArrived = [this] { onDataArrived(); };
    Request tracked;
    tracked.key = key;
    tracked.windowStart = m_clock();
    tracked.issuedAt = tracked.windowStart;
    tracked.transfer = FetchThreads::start(std::move(start));
    countRequestTime();
    m_replies.insert(id, tracked);
    m_mostInFlight = qMax(m_mostInFlight, int(m_replies.size()));
    m_inFlight.insert(key, e.entry);
    if (!m_speedCheck->isActive())
        m_speedCheck->start(qBound(50, DownloadQueue::lowSpeedWindowMs() / 4, 5000));
    return true;
}

void DownloadQueueWorker::collect(Request& request, qint64 received)
{
    const qint64 arrived = received - request.seen;
    if (arrived <= 0)
        return;
    request.seen = received;
    request.counted += arrived;
    request.windowBytes += arrived;
    m_bytesDownloaded += arrived;
}

void DownloadQueueWorker::onDataArrived()
{
    collectProgress();
    updateProgress();
    publish();
}

void DownloadQueueWorker::collectProgress()
{
    for (Request& request : m_replies)
        collect(request, request.transfer->received());
}

bool DownloadQueueWorker::decideSslErrors(quint64 id, const QList<QSslError>& errors)
{
    const auto it = m_replies.constFind(id);
    if (it == m_replies.constEnd() || errors.isEmpty())
        return false;
    qWarning() << "DownloadQueue got ssl errors on" << loggableUrl(it->key) << errors;
    if (m_acceptedSslErrors.value(it->key) == errors)
        return true; // let pass for this file; the request expects them
    // The policy, and the user it may ask, live on the main thread, and this
    // thread never waits for it: the transfer fails first, the main thread
    // decides, and a file whose errors are let pass is fetched again
    // expecting exactly these.
    m_questionedSslErrors.insert(it->key, errors);
    return false;
}

void DownloadQueueWorker::abortRequest(Request& request)
{
    if (request.abortAsked)
        return;
    request.abortAsked = true;
    request.transfer->abort();
}

bool DownloadQueueWorker::isFinalNetworkError(QNetworkReply::NetworkError error, int retries) const
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::ContentAccessDenied:
    case QNetworkReply::ContentOperationNotPermittedError:
    case QNetworkReply::ContentNotFoundError:
        return true;
    default:
        return retries >= DownloadQueue::maxNetworkRetries;
    }
}

void DownloadQueueWorker::getFinished(quint64 id, const FetchThreads::Outcome& outcome)
{
    const auto it = m_replies.find(id);
    if (it == m_replies.end())
        return;
    m_handlingEnd = true;
    collect(it.value(), outcome.received);
    const Request request = *it;
    countRequestTime();
    m_replies.erase(it);
    m_activeRequests -= 1;
    FetchRegistry::instance()->returnHostSlot(m_host, this);
    if (m_replies.isEmpty())
        m_speedCheck->stop();

    if (!outcome.prepared) {
        // No temporary file: the disk is in trouble, so the queue stops and
        // the file stays pending.
        m_saver->cancel(request.key);
        if (const QSharedDataPointer<IndexEntry> entry = takeInFlight(request.key)) {
            qDebug() << "No temp file for" << entry->cachedName << "(" << entry->name << ")";
            m_pending.prepend(QueueEntry{entry});
        }
        m_failedCount += 1;
        m_error = 3;
    } else if (outcome.error == QNetworkReply::NoError) {
        fitRequestTime(request.seen, m_clock() - request.issuedAt);
        m_saver->finalize(request.key);
    } else if (outcome.error == QNetworkReply::SslHandshakeFailedError
               && m_questionedSslErrors.contains(request.key)) {
        // The file stays in flight, so the queue cannot finish before the
        // answer.
        m_saver->cancel(request.key);
        const QString key = request.key;
        m_link->notices->post([link = m_link, key, errors = m_questionedSslErrors.value(key),
                               errorText = outcome.errorString] { link->question(key, errors, errorText); });
    } else {
        const bool answerStarted = request.seen > 0 || outcome.answered;
        const bool connectionLost = isConnectionLoss(outcome.error) && !answerStarted && !request.tooSlow;
        m_saver->cancel(request.key);
        onNetworkFailure(request.key, outcome.error, outcome.errorString, request.counted, connectionLost);
    }
    m_handlingEnd = false;

    updateProgress();
    takeSaverAnswers();
    fillRequestSlots();
    checkIfFinished();
}

void DownloadQueueWorker::onNetworkFailure(const QString& key, QNetworkReply::NetworkError error,
                                     const QString& errorText, qint64 received, bool connectionLost)
{
    if (m_cancelled) {
        dropAfterCancel(key);
        return;
    }
    const int free = m_freeRetries.value(key);
    const int retries = m_networkRetries.value(key);
    if (connectionLost && free < DownloadQueue::maxFreeRetries) {
        // Nothing of the file came; the connection it waited on failed.
        // Such a failure costs no attempt, up to a bound, so a server that
        // drops every connection still ends the update.
        m_freeRetries.insert(key, free + 1);
        ++m_counters.freeRetries;
        rescheduleFile(key, received, retryPauseFor(free + 1 + retries));
        return;
    }
    if (!isFinalNetworkError(error, retries)) {
        m_networkRetries.insert(key, retries + 1);
        ++m_counters.networkRetries;
        // One outage must not spend every attempt of a file in a second.
        rescheduleFile(key, received, retryPauseFor(free + retries + 1));
        return;
    }
    const QUrl url(key);
    ExceptionLogger::instance()->logException(QStringLiteral("DownloadFailed"),
                          QStringLiteral("%1 downloading %2 after %3 retries")
                              .arg(withoutSecrets(errorText, url), loggableUrl(url))
                              .arg(retries),
                          QStringLiteral("getFinished"), QStringLiteral("downloadqueue"), 259);
    m_error = 2;
    takeInFlight(key);
    m_failedCount += 1;
}

void DownloadQueueWorker::certificateAnswered(const QString& key, const QList<QSslError>& errors, bool ignore,
                                              const QString& errorText)
{
    if (m_questionedSslErrors.value(key) != errors || !m_inFlight.contains(key))
        return; // cleared, stopped or shut down meanwhile
    m_questionedSslErrors.remove(key);
    if (m_cancelled) {
        dropAfterCancel(key);
    } else if (ignore) {
        // Fetched again at once, expecting exactly these errors; the
        // question costs the file no retry.
        m_acceptedSslErrors.insert(key, errors);
        rescheduleFile(key, 0);
    } else {
        onNetworkFailure(key, QNetworkReply::SslHandshakeFailedError, errorText, 0, false);
    }
    fillRequestSlots();
    checkIfFinished();
}

void DownloadQueueWorker::onFileSucceeded(const QString& url)
{
    onSaverAnswer(url, 0);
}

void DownloadQueueWorker::onFileCorrupt(const QString& url)
{
    onSaverAnswer(url, 2);
}

void DownloadQueueWorker::onFileFailed(const QString& url)
{
    onSaverAnswer(url, 3);
}

void DownloadQueueWorker::onSaverAnswer(const QString& url, int code)
{
    m_saverAnswers.append(SaverAnswer{url, code});
    if (!m_handlingEnd)
        takeSaverAnswers();
}

void DownloadQueueWorker::takeSaverAnswers()
{
    while (!m_saverAnswers.isEmpty()) {
        const SaverAnswer answer = m_saverAnswers.takeFirst();
        if (answer.code != 0) {
            onFileResult(answer.url, answer.code);
            continue;
        }
        if (const QSharedDataPointer<IndexEntry> entry = takeInFlight(answer.url))
            m_checkedEntries.append(entry);
        else
            qWarning() << "DownloadQueue got a result for" << loggableUrl(answer.url) << "that it is not downloading";
        m_succeededCount += 1;
        checkIfFinished();
    }
}

void DownloadQueueWorker::onFileResult(const QString& url, int code)
{
    if (code == 2)
        ++m_counters.corruptAnswers;
    else
        ++m_counters.failedWrites;
    if (m_cancelled) {
        dropAfterCancel(url);
        checkIfFinished();
        return;
    }
    // Counted apart from network failures: a file whose connection broke
    // twice has not used up its chances of a correct answer.
    const int reschedules = m_reschedules.value(url);
    const bool reschedule = reschedules < DownloadQueue::maxReschedules;
    m_link->notices->post([link = m_link, code, reschedule, shown = loggableUrl(url), speed = m_downloadSpeed] {
        link->fileFailed(unsigned(code), reschedule, shown, speed);
    });
    if (reschedule) {
        m_reschedules.insert(url, reschedules + 1);
        rescheduleFile(url, -1);
        fillRequestSlots();
        checkIfFinished();
        return;
    }
    // A corrupt file lets the others go on; a file that cannot be written
    // means the disk is in trouble, so the queue stops.
    takeInFlight(url);
    m_error = code;
    if (code == 3)
        m_failedCount += 1;
    checkIfFinished();
}

QSharedDataPointer<IndexEntry> DownloadQueueWorker::takeInFlight(const QString& url)
{
    const QSharedDataPointer<IndexEntry> entry = m_inFlight.take(url);
    if (entry)
        FetchRegistry::instance()->release(getCachedFilename(entry), this);
    return entry;
}

void DownloadQueueWorker::dropAfterCancel(const QString& url)
{
    if (const QSharedDataPointer<IndexEntry> entry = takeInFlight(url))
        qDebug() << "Not fetching" << entry->cachedName << "again: the download was cancelled";
}

void DownloadQueueWorker::rescheduleFile(const QString& url, qint64 lastDownloaded, int pauseMs)
{
    const QSharedDataPointer<IndexEntry> entry = takeInFlight(url);
    if (!entry) {
        qWarning() << "Couldn't reschedule" << loggableUrl(url);
        return;
    }

    QString note;
    if (lastDownloaded < 0) {
        // A file result: all of it had been counted as received.
        m_totalBytes = saturatingAdd(m_totalBytes, entry->size);
        note = QStringLiteral("Added %1 bytes to remaining to download").arg(entry->size);
    } else {
        m_bytesDownloaded -= lastDownloaded;
        note = QStringLiteral("Reset progress by %1 bytes").arg(lastDownloaded);
    }
    const int attempts = m_networkRetries.value(url) + m_freeRetries.value(url) + m_reschedules.value(url);
    if (pauseMs > 0) {
        const quint64 token = ++m_nextRetryToken;
        m_delayed.insert(url, DelayedRetry{QueueEntry{entry}, token});
        QTimer::singleShot(pauseMs, this, [this, url, token] { onRetryDue(url, token); });
        note += QStringLiteral(", again in %1 ms").arg(pauseMs);
    } else {
        m_pending.prepend(QueueEntry{entry});
    }
    qDebug().nospace() << "Rescheduling " << entry->cachedName << " (" << attempts << ", " << entry->name << ") "
                       << note;
}

void DownloadQueueWorker::onRetryDue(const QString& url, quint64 token)
{
    const auto it = m_delayed.find(url);
    if (it == m_delayed.end() || it->token != token)
        return; // cleared or stopped meanwhile
    m_pending.prepend(it->entry);
    m_delayed.erase(it);
    fillRequestSlots();
    checkIfFinished();
}

void DownloadQueueWorker::takeBackWaitingEntries()
{
    for (auto it = m_delayed.cbegin(); it != m_delayed.cend(); ++it)
        m_pending.prepend(it->entry);
    m_delayed.clear();
    m_pending = m_waitingForOthers + m_pending;
    m_waitingForOthers.clear();
}

void DownloadQueueWorker::onSharedSlotsFreed()
{
    if (!m_running)
        return;
    // A file another queue was fetching is now present, or free to fetch.
    m_pending = m_waitingForOthers + m_pending;
    m_waitingForOthers.clear();
    fillRequestSlots();
    checkIfFinished();
}

void DownloadQueueWorker::checkTransferSpeeds()
{
    const qint64 now = m_clock();
    const int windowMs = DownloadQueue::lowSpeedWindowMs();
    const qint64 least = DownloadQueue::lowSpeedBytesPerSecond() * windowMs / 1000;
    collectProgress();
    for (Request& request : m_replies) {
        if (request.tooSlow || now - request.windowStart < windowMs)
            continue;
        if (request.windowBytes >= least) {
            request.windowStart = now;
            request.windowBytes = 0;
            continue;
        }
        // Never silent long enough for the transfer timeout, and never
        // going to end either.
        qWarning() << "Too slow:" << request.windowBytes << "bytes of" << loggableUrl(request.key) << "in"
                   << windowMs / 1000.0 << "s";
        request.tooSlow = true;
        ++m_counters.tooSlow;
        abortRequest(request);
    }
    publish();
}

void DownloadQueueWorker::checkIfFinished()
{
    const bool ended = finishIfDone();
    publish();
    if (ended)
        m_link->notices->post([link = m_link, figures = currentFigures()] { link->finished(figures); });
}

bool DownloadQueueWorker::finishIfDone()
{
    if (!m_running)
        return false;
    if (m_failedCount != 0) {
        // Each comes back through getFinished as a failure to retry; with the
        // queue stopped, nothing new is issued.
        for (Request& request : m_replies)
            abortRequest(request);
        takeBackWaitingEntries();
    }
    if (!m_inFlight.isEmpty())
        return false;
    const bool workLeft = !m_pending.isEmpty() || !m_delayed.isEmpty() || !m_waitingForOthers.isEmpty();
    if (!m_cancelled && m_failedCount == 0 && workLeft)
        return false; // paused, or waiting for a pause or another queue

    const qint64 seconds = elapsedMs() / 1000;
    qCDebug(download).noquote() << "Downloaded" << m_succeededCount << "files (" << formatMemory(m_bytesDownloaded)
                                << ")" << formatToTimeRemaining(int(seconds));
    m_startedAt = -1;
    m_running = false;
    return true;
}

DownloadQueueWorker::Figures DownloadQueueWorker::currentFigures() const
{
    Figures figures;
    figures.pending = m_pending.size();
    figures.succeeded = m_succeededCount;
    figures.activeRequests = m_activeRequests;
    figures.inFlight = !m_inFlight.isEmpty();
    figures.error = m_error;
    figures.totalBytes = m_totalBytes;
    figures.bytesDownloaded = m_bytesDownloaded;
    figures.bytesToDownload = m_bytesToDownload;
    figures.speed = m_downloadSpeed;
    figures.counters = m_counters;
    return figures;
}

void DownloadQueueWorker::publish()
{
    const Figures figures = currentFigures();
    const quint64 notices = m_link->notices->postedCount();
    QMutexLocker lock(&m_link->mutex);
    m_link->figures = figures;
    m_link->noticesBefore = notices;
}

void DownloadQueueWorker::countRequestTime()
{
    const qint64 now = m_clock();
    if (m_startedAt >= 0)
        m_requestMs += (now - m_requestTimeCountedAt) * qint64(m_replies.size());
    m_requestTimeCountedAt = now;
}

qint64 DownloadQueueWorker::elapsedMs() const
{
    return m_startedAt < 0 ? 0 : m_clock() - m_startedAt;
}

void DownloadQueueWorker::updateProgress()
{
    const qint64 now = m_clock();
    if (tooSoon(now, m_lastProgressTime, DownloadQueue::progressIntervalMs))
        return;
    m_lastProgressTime = now;

    const QString speed = getDownloadSpeed();
    const QString msg = DownloadQueue::tr("Downloading %1 @ %2 %3")
                            .arg(formatMemory(static_cast<long long>(qMax<qint64>(0, saturatingSubtract(m_totalBytes, m_bytesDownloaded)))),
                                 speed,
                                 m_timeRemaining);
    const float fraction = m_totalBytes > 0 ? float(m_bytesDownloaded) / float(m_totalBytes) : 0.0f;
    m_link->notices->post([link = m_link, figures = currentFigures(), fraction, msg] {
        link->progress(figures, fraction, msg);
    });
}

QString DownloadQueueWorker::getDownloadSpeed()
{
    const qint64 elapsed = elapsedMs();
    // The average since the queue started, not the rate of the moment.
    const float speed = elapsed > 0 ? float(double(m_bytesDownloaded) * 1000.0 / double(elapsed)) : 0.0f;
    if (speed != m_downloadSpeed) {
        m_downloadSpeed = speed;
        m_link->notices->post([link = m_link, figures = currentFigures(), speed] { link->speed(figures, speed); });
    }
    updateTimeRemaining();
    return DownloadQueue::tr("%1/s").arg(formatMemory(speed));
}

void DownloadQueueWorker::updateTimeRemaining()
{
    const qint64 now = m_clock();
    if (tooSoon(now, m_lastTimeRemainingTime, DownloadQueue::timeRemainingIntervalMs))
        return;
    m_lastTimeRemainingTime = now;
    m_timeRemaining = formatToTimeRemaining(roundedSeconds(estimateRemainingMs()));
}

void DownloadQueueWorker::fitRequestTime(qint64 bytes, qint64 ms)
{
    const double x = double(qMax<qint64>(0, bytes));
    const double y = double(qMax<qint64>(0, ms));
    m_fit.count += 1.0;
    m_fit.bytes += x;
    m_fit.ms += y;
    m_fit.bytesSquared += x * x;
    m_fit.bytesTimesMs += x * y;
}

double DownloadQueueWorker::estimateRemainingMs() const
{
    // A few requests say little of the rest; the bytes' rate serves until then.
    constexpr double leastRequests = 3.0;
    if (m_fit.count < leastRequests || elapsedMs() < 1000)
        return estimateRemainingMsByRate();
    // A request takes a part of its own (the round trip, the server's wait)
    // and a part per byte; on many small files the first is most of it, so
    // the bytes left alone say little of the time left.
    double perRequest = 0.0;
    double perByte = 0.0;
    const double spread = m_fit.count * m_fit.bytesSquared - m_fit.bytes * m_fit.bytes;
    if (spread > 1e-9 * m_fit.count * m_fit.bytesSquared && spread > 0.0) {
        perByte = (m_fit.count * m_fit.bytesTimesMs - m_fit.bytes * m_fit.ms) / spread;
        perRequest = (m_fit.ms - perByte * m_fit.bytes) / m_fit.count;
    }
    if (spread <= 0.0 || perByte < 0.0 || perRequest < 0.0) {
        // Files of one size cannot tell the parts apart, nor can a fit that
        // goes below zero: one part alone then carries the time.
        if (perRequest < 0.0 && m_fit.bytesSquared > 0.0) {
            perRequest = 0.0;
            perByte = m_fit.bytesTimesMs / m_fit.bytesSquared;
        } else {
            perByte = 0.0;
            perRequest = m_fit.ms / m_fit.count;
        }
    }
    const auto requestMs = [&](qint64 size) { return perRequest + perByte * double(qMax<qint64>(0, size)); };

    // The files still to come go, one by one, to whichever request ends
    // first, as the queue issues them, on as many requests as it kept in
    // flight: at the end fewer remain, and the last files come alone.
    const qint64 now = m_clock();
    RequestEnds requestEnds;
    for (const Request& request : m_replies) {
        const QSharedDataPointer<IndexEntry> entry = m_inFlight.value(request.key);
        const qint64 size = entry ? entry->size : request.seen;
        const double byAge = requestMs(size) - double(now - request.issuedAt);
        const double byBytes = perByte * double(qMax<qint64>(0, size - request.seen));
        requestEnds.push(qMax(0.0, qMax(byAge, byBytes)));
    }
    const int streams = qMax(1, qMax(m_mostInFlight, int(m_replies.size())));
    while (int(requestEnds.size()) < streams)
        requestEnds.push(0.0);
    return lastEndOfFilesToCome(requestEnds, requestMs);
}

double DownloadQueueWorker::estimateRemainingMsByRate() const
{
    const qint64 elapsed = elapsedMs();
    const qint64 left = saturatingSubtract(m_totalBytes, m_bytesDownloaded);
    // A rate from less than a second of transfer says little.
    if (elapsed < 1000 || m_bytesDownloaded <= 0 || left <= 0)
        return 0.0;
    const double bytesPerMs = double(m_bytesDownloaded) / double(elapsed);
    // A server that paces each request, or a link that carries only so much
    // per connection, ends the download with fewer requests in flight than
    // it began with: from the total rate alone the figure read as a fraction
    // of the real rest. So the rate of one request counts too, bytes per
    // millisecond of a request in flight (its connection set-up included),
    // and the files still to come go, one by one, to whichever request ends
    // first, as the queue issues them.
    const qint64 requestMs = m_requestMs + (m_clock() - m_requestTimeCountedAt) * qint64(m_replies.size());
    const int streams = qMax(1, int(m_replies.size()));
    const double perStreamBytesPerMs = double(m_bytesDownloaded) / double(qMax<qint64>(elapsed, requestMs));
    RequestEnds requestEnds;
    for (const Request& request : m_replies) {
        const QSharedDataPointer<IndexEntry> entry = m_inFlight.value(request.key);
        const qint64 rest = entry ? qMax<qint64>(0, entry->size - request.seen) : 0;
        requestEnds.push(double(rest) / perStreamBytesPerMs);
    }
    while (int(requestEnds.size()) < streams)
        requestEnds.push(0.0);
    const double lastEnd = lastEndOfFilesToCome(
        requestEnds, [perStreamBytesPerMs](qint64 size) { return double(qMax<qint64>(0, size)) / perStreamBytesPerMs; });
    return qMax(double(left) / bytesPerMs, lastEnd);
}

double DownloadQueueWorker::lastEndOfFilesToCome(RequestEnds& requestEnds,
                                                 const std::function<double(qint64 size)>& requestMs) const
{
    const auto issue = [&](const QueueEntry& queued) {
        const double start = requestEnds.top();
        requestEnds.pop();
        requestEnds.push(start + requestMs(queued.entry->size));
    };
    for (const QueueEntry& queued : m_pending)
        issue(queued);
    for (const DelayedRetry& delayed : m_delayed)
        issue(delayed.entry);
    for (const QueueEntry& queued : m_waitingForOthers)
        issue(queued);
    double lastEnd = 0.0;
    for (; !requestEnds.empty(); requestEnds.pop())
        lastEnd = requestEnds.top();
    return lastEnd;
}
