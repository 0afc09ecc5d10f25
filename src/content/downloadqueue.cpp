#include "downloadqueue.h"

#include "backgroundsaver.h"
#include "contenttelemetry.h"
#include "diagnostics.h"
#include "downloader.h"
#include "downloadlog.h"
#include "exceptionlogger.h"
#include "fetchregistry.h"
#include "helpers.h"
#include "loggableurl.h"
#include "patchmanager.h"
#include "paths.h"
#include "tlstrust.h"

#include <QElapsedTimer>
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

qint64 monotonicMilliseconds()
{
    static const QElapsedTimer timer = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return timer.elapsed();
}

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

DownloadQueue::RetryPause s_retryPause;
qint64 s_lowSpeedBytesPerSecond = DownloadQueue::defaultLowSpeedBytesPerSecond;
int s_lowSpeedWindowMs = DownloadQueue::defaultLowSpeedWindowMs;

int retryPauseFor(int failures)
{
    if (s_retryPause)
        return s_retryPause(failures);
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

} // namespace

DownloadQueue::DownloadQueue(const QString& queueName, const QString& baseUrl, DownloadType type,
                             const QUuid& updateId, QObject* parent)
    : QObject(parent),
      m_name(queueName),
      m_baseUrl(baseUrl),
      m_host(FetchRegistry::hostOf(QUrl(baseUrl))),
      m_resFilesFolder(Paths::getResFilesFolder()),
      m_saver(new BackgroundSaver(this)),
      m_clock(monotonicMilliseconds),
      m_downloadType(type),
      m_updateId(updateId)
{
    m_channel = std::make_shared<FetchThreads::Channel>(this);
    // Queued: a file's outcome is handled after the call that caused it
    // has returned, never in the middle of getFinished.
    connect(m_saver, &BackgroundSaver::fileCorrupt, this, &DownloadQueue::onFileCorrupt, Qt::QueuedConnection);
    connect(m_saver, &BackgroundSaver::fileFailed, this, &DownloadQueue::onFileFailed, Qt::QueuedConnection);
    connect(m_saver, &BackgroundSaver::fileSucceeded, this, &DownloadQueue::onFileSucceeded, Qt::QueuedConnection);
    m_saver->setRootFolder(m_resFilesFolder);
    connect(FetchRegistry::instance(), &FetchRegistry::freed, this, &DownloadQueue::onSharedSlotsFreed);
    connect(&m_speedCheck, &QTimer::timeout, this, &DownloadQueue::checkTransferSpeeds);
}

DownloadQueue::~DownloadQueue()
{
    // Nobody is left to read these transfers; nothing of them reaches this
    // queue any more.
    m_channel->close();
    for (Request& request : m_replies) {
        request.transfer->abort();
        FetchRegistry::instance()->returnHostSlot(m_host);
    }
    m_replies.clear();
    const QStringList keys = m_inFlight.keys();
    for (const QString& key : keys)
        takeInFlight(key);
}

void DownloadQueue::setClock(Clock clock)
{
    m_clock = clock ? std::move(clock) : Clock(monotonicMilliseconds);
}

void DownloadQueue::setRetryPause(RetryPause pause)
{
    s_retryPause = std::move(pause);
}

void DownloadQueue::setLowSpeedLimit(qint64 bytesPerSecond, int windowMs)
{
    s_lowSpeedBytesPerSecond = bytesPerSecond;
    s_lowSpeedWindowMs = qMax(1, windowMs);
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

void DownloadQueue::enqueue(QSharedDataPointer<IndexEntry> entry)
{
    m_enqueuedCount += 1;
    // Sizes come from the index: a hostile one must not wrap the sums.
    m_totalBytes = saturatingAdd(m_totalBytes, entry->size);
    m_bytesToDownload = saturatingAdd(m_bytesToDownload, entry->compressedSize);
    m_pending.append(QueueEntry{std::move(entry)});
}

void DownloadQueue::clear()
{
    m_pending.clear();
    m_delayed.clear();
    m_waitingForOthers.clear();
    m_enqueuedCount = 0;
    m_succeededCount = 0;
    m_totalBytes = 0;
    m_bytesDownloaded = 0;
    m_bytesToDownload = 0;
    m_startedAt = -1;
    // Counting starts again from here: a reply in flight that fails later
    // must not take back bytes this count never held.
    collectProgress();
    for (Request& request : m_replies)
        request.counted = 0;
}

QString DownloadQueue::getCachedFilename(const QSharedDataPointer<IndexEntry>& entry) const
{
    return m_resFilesFolder + QLatin1Char('/') + entry->cachedName;
}

void DownloadQueue::startDownload()
{
    PatchManager::instance()->resetStats();
    m_paused = false;
    m_cancelled = false;
    m_running = true;
    // Taken once per run: building it walks the whole CA list.
    m_sslConfiguration = TlsTrust::configuration();
    if (m_enqueuedCount != 0) {
        if (m_startedAt < 0) {
            m_startedAt = m_clock();
            m_requestMs = 0;
            m_requestTimeCountedAt = m_startedAt;
        }
        qCDebug(download) << m_name << "has" << m_enqueuedCount - m_succeededCount << "files to download";
        fillRequestSlots();
    } else {
        qCDebug(download) << m_name << "has no files to download";
    }
    checkIfFinished();
}

void DownloadQueue::pauseDownload()
{
    m_paused = true;
}

void DownloadQueue::cancelDownload()
{
    m_cancelled = true;
    clear();
    checkIfFinished();
}

bool DownloadQueue::canIssue() const
{
    return !m_paused && !m_cancelled && m_failedCount == 0;
}

void DownloadQueue::fillRequestSlots()
{
    // Whatever freed a slot (a reply, a rescheduled file, a resume, another
    // queue's reply), the queue tops up to maxInFlight and never beyond, and
    // the host never beyond what its connections carry.
    FetchRegistry* registry = FetchRegistry::instance();
    while (canIssue() && m_activeRequests < maxInFlight && registry->hasHostSlot(m_host)) {
        QueueEntry next;
        QUrl url;
        QString key;
        if (!takeNextEntry(next, url, key))
            return;
        issueRequest(next, url, key);
    }
}

bool DownloadQueue::takeNextEntry(QueueEntry& next, QUrl& url, QString& key)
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

bool DownloadQueue::issueRequest(const QueueEntry& e, const QUrl& url, const QString& key)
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
    FetchRegistry::instance()->takeHostSlot(m_host);
    FetchRegistry::instance()->claim(path, this);
    QNetworkRequest request(url);
    request.setSslConfiguration(m_sslConfiguration);
    // A transfer that stalls ends as a network failure and is retried.
    request.setTransferTimeout(Downloader::transferTimeout());
    // Where the server offers HTTP/2 the requests in flight share one
    // connection per network thread; a server without it is spoken to in
    // HTTP/1.1 over at most six connections (FetchRegistry).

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
            qWarning() << "DownloadQueue::onDataAvailable:" << exception.what();
        }
    };
    start.decideSslErrors = [this, id](const QList<QSslError>& errors) { return decideSslErrors(id, errors); };
    start.finished = [this, id](const FetchThreads::Outcome& outcome) { getFinished(id, outcome); };
    start.dataArrived = [this] {
        collectProgress();
        updateProgress();
    };
    Request tracked;
    tracked.key = key;
    tracked.windowStart = m_clock();
    tracked.transfer = FetchThreads::start(std::move(start));
    countRequestTime();
    m_replies.insert(id, tracked);
    m_inFlight.insert(key, e.entry);
    if (!m_speedCheck.isActive())
        m_speedCheck.start(qBound(50, s_lowSpeedWindowMs / 4, 5000));
    return true;
}

void DownloadQueue::collect(Request& request, qint64 received)
{
    const qint64 arrived = received - request.seen;
    if (arrived <= 0)
        return;
    request.seen = received;
    request.counted += arrived;
    request.windowBytes += arrived;
    m_bytesDownloaded += arrived;
}

void DownloadQueue::collectProgress()
{
    for (Request& request : m_replies)
        collect(request, request.transfer->received());
}

bool DownloadQueue::decideSslErrors(quint64 id, const QList<QSslError>& errors)
{
    const auto it = m_replies.constFind(id);
    if (it == m_replies.constEnd() || errors.isEmpty())
        return false;
    const QString url = loggableUrl(it->key);
    qWarning() << "DownloadQueue got ssl errors on" << url << errors;
    if (m_acceptedSslErrors.value(it->key) == errors)
        return true; // the user let these pass; the request expects them
    // A question to the user spins a modal loop, and the transfer waits for
    // this answer. So the transfer fails first and the question waits until
    // it has ended.
    if (Diagnostics::certificateErrorsNeedQuestion(errors, url)) {
        m_questionedSslErrors.insert(it->key, errors);
        return false;
    }
    return Diagnostics::shouldIgnoreCertificateErrors(errors, url);
}

void DownloadQueue::abortRequest(Request& request)
{
    if (request.abortAsked)
        return;
    request.abortAsked = true;
    request.transfer->abort();
}

bool DownloadQueue::isFinalNetworkError(QNetworkReply::NetworkError error, int retries) const
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::ContentAccessDenied:
    case QNetworkReply::ContentOperationNotPermittedError:
    case QNetworkReply::ContentNotFoundError:
        return true;
    default:
        return retries >= maxNetworkRetries;
    }
}

void DownloadQueue::getFinished(quint64 id, const FetchThreads::Outcome& outcome)
{
    const auto it = m_replies.find(id);
    if (it == m_replies.end())
        return;
    collect(it.value(), outcome.received);
    const Request request = *it;
    countRequestTime();
    m_replies.erase(it);
    m_activeRequests -= 1;
    FetchRegistry::instance()->returnHostSlot(m_host);
    if (outcome.http2)
        FetchRegistry::instance()->setSpeaksHttp2(m_host);
    if (m_replies.isEmpty())
        m_speedCheck.stop();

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
        m_saver->finalize(request.key);
    } else if (outcome.error == QNetworkReply::SslHandshakeFailedError
               && m_questionedSslErrors.contains(request.key)) {
        // The file stays in flight, so the queue cannot finish before the
        // answer; the question comes on a turn of the event loop of its own.
        m_saver->cancel(request.key);
        const QString key = request.key;
        QTimer::singleShot(0, this, [this, key, errorText = outcome.errorString] {
            askAboutCertificate(key, errorText);
        });
    } else {
        const bool answerStarted = request.seen > 0 || outcome.answered;
        const bool connectionLost = isConnectionLoss(outcome.error) && !answerStarted && !request.tooSlow;
        m_saver->cancel(request.key);
        onNetworkFailure(request.key, outcome.error, outcome.errorString, request.counted, connectionLost);
    }

    updateProgress();
    fillRequestSlots();
    checkIfFinished();
}

void DownloadQueue::onNetworkFailure(const QString& key, QNetworkReply::NetworkError error,
                                     const QString& errorText, qint64 received, bool connectionLost)
{
    if (m_cancelled) {
        dropAfterCancel(key);
        return;
    }
    const int free = m_freeRetries.value(key);
    const int retries = m_networkRetries.value(key);
    if (connectionLost && free < maxFreeRetries) {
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

void DownloadQueue::askAboutCertificate(const QString& key, const QString& errorText)
{
    if (Diagnostics::certificateQuestionOpen()) {
        // One question at a time; its answer may be this one's too.
        Diagnostics::whenNoCertificateQuestion(this, [this, key, errorText] { askAboutCertificate(key, errorText); });
        return;
    }
    const QList<QSslError> errors = m_questionedSslErrors.take(key);
    if (errors.isEmpty() || !m_inFlight.contains(key))
        return;
    if (m_cancelled) {
        dropAfterCancel(key);
        checkIfFinished();
        return;
    }
    const QPointer<DownloadQueue> self(this);
    const bool ignore = Diagnostics::shouldIgnoreCertificateErrors(errors, loggableUrl(key));
    if (!self)
        return; // the owner deleted the queue while the user was asked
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

void DownloadQueue::onFileSucceeded(const QString& url)
{
    if (!takeInFlight(url))
        qWarning() << "DownloadQueue got a result for" << loggableUrl(url) << "that it is not downloading";
    m_succeededCount += 1;
    checkIfFinished();
}

void DownloadQueue::onFileCorrupt(const QString& url)
{
    onFileResult(url, 2);
}

void DownloadQueue::onFileFailed(const QString& url)
{
    onFileResult(url, 3);
}

void DownloadQueue::onFileResult(const QString& url, int code)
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
    const bool reschedule = reschedules < maxReschedules;
    ContentTelemetry::fileUpdateFailed(unsigned(code), reschedule, loggableUrl(url), m_downloadType, m_downloadSpeed,
                                       m_updateId);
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

QSharedDataPointer<IndexEntry> DownloadQueue::takeInFlight(const QString& url)
{
    const QSharedDataPointer<IndexEntry> entry = m_inFlight.take(url);
    if (entry)
        FetchRegistry::instance()->release(getCachedFilename(entry), this);
    return entry;
}

void DownloadQueue::dropAfterCancel(const QString& url)
{
    if (const QSharedDataPointer<IndexEntry> entry = takeInFlight(url))
        qDebug() << "Not fetching" << entry->cachedName << "again: the download was cancelled";
}

void DownloadQueue::rescheduleFile(const QString& url, qint64 lastDownloaded, int pauseMs)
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

void DownloadQueue::onRetryDue(const QString& url, quint64 token)
{
    const auto it = m_delayed.find(url);
    if (it == m_delayed.end() || it->token != token)
        return; // cleared or stopped meanwhile
    m_pending.prepend(it->entry);
    m_delayed.erase(it);
    fillRequestSlots();
    checkIfFinished();
}

void DownloadQueue::takeBackWaitingEntries()
{
    for (auto it = m_delayed.cbegin(); it != m_delayed.cend(); ++it)
        m_pending.prepend(it->entry);
    m_delayed.clear();
    m_pending = m_waitingForOthers + m_pending;
    m_waitingForOthers.clear();
}

void DownloadQueue::onSharedSlotsFreed()
{
    if (!m_running)
        return;
    // A file another queue was fetching is now present, or free to fetch.
    m_pending = m_waitingForOthers + m_pending;
    m_waitingForOthers.clear();
    fillRequestSlots();
    checkIfFinished();
}

void DownloadQueue::checkTransferSpeeds()
{
    const qint64 now = m_clock();
    const qint64 least = s_lowSpeedBytesPerSecond * s_lowSpeedWindowMs / 1000;
    collectProgress();
    for (Request& request : m_replies) {
        if (request.tooSlow || now - request.windowStart < s_lowSpeedWindowMs)
            continue;
        if (request.windowBytes >= least) {
            request.windowStart = now;
            request.windowBytes = 0;
            continue;
        }
        // Never silent long enough for the transfer timeout, and never
        // going to end either.
        qWarning() << "Too slow:" << request.windowBytes << "bytes of" << loggableUrl(request.key) << "in"
                   << s_lowSpeedWindowMs / 1000.0 << "s";
        request.tooSlow = true;
        ++m_counters.tooSlow;
        abortRequest(request);
    }
}

void DownloadQueue::checkIfFinished()
{
    if (!m_running)
        return;
    if (m_failedCount != 0) {
        // Each comes back through getFinished as a failure to retry; with the
        // queue stopped, nothing new is issued.
        for (Request& request : m_replies)
            abortRequest(request);
        takeBackWaitingEntries();
    }
    if (!m_inFlight.isEmpty())
        return;
    const bool workLeft = !m_pending.isEmpty() || !m_delayed.isEmpty() || !m_waitingForOthers.isEmpty();
    if (!m_cancelled && m_failedCount == 0 && workLeft)
        return; // paused, or waiting for a pause or another queue

    const qint64 seconds = elapsedMs() / 1000;
    qCDebug(download).noquote() << "Downloaded" << m_succeededCount << "files (" << formatMemory(m_bytesDownloaded)
                                << ")" << formatToTimeRemaining(int(seconds));
    PatchManager::instance()->logStats(m_name);
    m_startedAt = -1;
    m_running = false;
    emit finished();
}

void DownloadQueue::countRequestTime()
{
    const qint64 now = m_clock();
    if (m_startedAt >= 0)
        m_requestMs += (now - m_requestTimeCountedAt) * qint64(m_replies.size());
    m_requestTimeCountedAt = now;
}

qint64 DownloadQueue::elapsedMs() const
{
    return m_startedAt < 0 ? 0 : m_clock() - m_startedAt;
}

void DownloadQueue::updateProgress()
{
    const qint64 now = m_clock();
    if (tooSoon(now, m_lastProgressTime, progressIntervalMs))
        return;
    m_lastProgressTime = now;

    const QString speed = getDownloadSpeed();
    const QString msg = tr("Downloading %1 @ %2 %3")
                            .arg(formatMemory(static_cast<long long>(qMax<qint64>(0, saturatingSubtract(m_totalBytes, m_bytesDownloaded)))),
                                 speed,
                                 m_timeRemaining);
    const float fraction = m_totalBytes > 0 ? float(m_bytesDownloaded) / float(m_totalBytes) : 0.0f;
    emit progressUpdate(fraction, msg);
}

QString DownloadQueue::getDownloadSpeed()
{
    const qint64 elapsed = elapsedMs();
    // The average since the queue started, not the rate of the moment.
    const float speed = elapsed > 0 ? float(double(m_bytesDownloaded) * 1000.0 / double(elapsed)) : 0.0f;
    if (speed != m_downloadSpeed) {
        m_downloadSpeed = speed;
        emit downloadSpeedUpdate(speed);
    }
    updateTimeRemaining();
    return tr("%1/s").arg(formatMemory(speed));
}

void DownloadQueue::updateTimeRemaining()
{
    const qint64 now = m_clock();
    if (tooSoon(now, m_lastTimeRemainingTime, timeRemainingIntervalMs))
        return;
    m_lastTimeRemainingTime = now;
    m_timeRemaining = formatToTimeRemaining(roundedSeconds(estimateRemainingMs()));
}

double DownloadQueue::estimateRemainingMs() const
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
    std::priority_queue<double, std::vector<double>, std::greater<double>> requestEnds;
    for (const Request& request : m_replies) {
        const QSharedDataPointer<IndexEntry> entry = m_inFlight.value(request.key);
        const qint64 rest = entry ? qMax<qint64>(0, entry->size - request.seen) : 0;
        requestEnds.push(double(rest) / perStreamBytesPerMs);
    }
    while (int(requestEnds.size()) < streams)
        requestEnds.push(0.0);
    const auto issue = [&](const QueueEntry& queued) {
        const double start = requestEnds.top();
        requestEnds.pop();
        requestEnds.push(start + double(qMax<qint64>(0, queued.entry->size)) / perStreamBytesPerMs);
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
    return qMax(double(left) / bytesPerMs, lastEnd);
}
