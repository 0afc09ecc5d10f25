#include "downloadqueue.h"

#include "backgroundsaver.h"
#include "contenttelemetry.h"
#include "diagnostics.h"
#include "downloader.h"
#include "downloadlog.h"
#include "exceptionlogger.h"
#include "helpers.h"
#include "loggableurl.h"
#include "patchmanager.h"
#include "paths.h"
#include "tlstrust.h"

#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QtDebug>

#include <new>

namespace {

QNetworkAccessManager* s_queueManager = nullptr;

// Replies are read in blocks of this size into one buffer per queue, so
// reading allocates nothing per block.
constexpr int readBlockSize = 256 * 1024;

qint64 monotonicMilliseconds()
{
    static const QElapsedTimer timer = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return timer.elapsed();
}

// True when less than interval has passed since last (never for the first).
bool tooSoon(qint64 now, qint64 last, qint64 interval)
{
    return last >= 0 && now >= last && now - last < interval;
}

QString shown(const QString& key)
{
    return loggableUrl(QUrl(key));
}

} // namespace

DownloadQueue::DownloadQueue(const QString& queueName, const QString& baseUrl, DownloadType type,
                             const QUuid& updateId, QObject* parent)
    : QObject(parent),
      m_name(queueName),
      m_baseUrl(baseUrl),
      m_resFilesFolder(Paths::getResFilesFolder()),
      m_saver(new BackgroundSaver(this)),
      m_clock(monotonicMilliseconds),
      m_downloadType(type),
      m_updateId(updateId),
      m_readBuffer(readBlockSize, Qt::Uninitialized)
{
    manager();
    // Queued: a file's outcome is handled after the call that caused it
    // has returned, never in the middle of getFinished.
    connect(m_saver, &BackgroundSaver::fileCorrupt, this, &DownloadQueue::onFileCorrupt, Qt::QueuedConnection);
    connect(m_saver, &BackgroundSaver::fileFailed, this, &DownloadQueue::onFileFailed, Qt::QueuedConnection);
    connect(m_saver, &BackgroundSaver::fileSucceeded, this, &DownloadQueue::onFileSucceeded, Qt::QueuedConnection);
}

DownloadQueue::~DownloadQueue()
{
    // Nobody is left to read these transfers.
    const QList<QNetworkReply*> replies = m_replies.keys();
    for (QNetworkReply* reply : replies) {
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
}

QNetworkAccessManager* DownloadQueue::manager()
{
    if (!s_queueManager) {
        // One manager for every queue of the run, apart from the single
        // downloads' one; it is never destroyed.
        s_queueManager = new QNetworkAccessManager;
    } else {
        // The bearer layer may declare the network gone; the requests then
        // fail without trying. They should try.
        QT_WARNING_PUSH
        QT_WARNING_DISABLE_DEPRECATED
        if (s_queueManager->networkAccessible() != QNetworkAccessManager::Accessible)
            s_queueManager->setNetworkAccessible(QNetworkAccessManager::Accessible);
        QT_WARNING_POP
    }
    return s_queueManager;
}

void DownloadQueue::setClock(Clock clock)
{
    m_clock = clock ? std::move(clock) : Clock(monotonicMilliseconds);
}

void DownloadQueue::enqueue(QSharedDataPointer<IndexEntry> entry)
{
    m_enqueuedCount += 1;
    m_totalBytes += entry->size;
    m_bytesToDownload += entry->compressedSize;
    m_pending.append(QueueEntry{std::move(entry)});
}

void DownloadQueue::clear()
{
    m_pending.clear();
    m_enqueuedCount = 0;
    m_succeededCount = 0;
    m_totalBytes = 0;
    m_bytesDownloaded = 0;
    m_bytesToDownload = 0;
    m_startedAt = -1;
    // Counting starts again from here: a reply in flight that fails later
    // must not take back bytes this count never held.
    for (Request& request : m_replies)
        request.received = 0;
}

QString DownloadQueue::getCachedFilename(const QSharedDataPointer<IndexEntry>& entry) const
{
    return m_resFilesFolder + QLatin1Char('/') + entry->cachedName;
}

void DownloadQueue::startDownload()
{
    PatchManager::instance()->resetStats();
    m_paused = false;
    m_running = true;
    // Taken once per run: building it walks the whole CA list.
    m_sslConfiguration = TlsTrust::configuration();
    if (m_enqueuedCount != 0) {
        if (m_startedAt < 0)
            m_startedAt = m_clock();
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

bool DownloadQueue::canIssue() const
{
    return !m_paused && m_failedCount == 0;
}

void DownloadQueue::fillRequestSlots()
{
    // Whatever freed a slot (a reply, a rescheduled file, a resume), the
    // queue tops up to maxInFlight and never beyond.
    while (canIssue() && m_activeRequests < maxInFlight) {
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
        if (m_inFlight.contains(candidateKey)) {
            // The same file under a second name: one download brings it.
            qDebug() << "Already downloading" << candidate.entry->cachedName << "(" << candidate.entry->name << ")";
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

    if (!m_saver->createTempFile(key, path, entry.md5)) {
        qDebug() << "No temp file for" << entry.cachedName << "(" << entry.name << ")";
        m_failedCount += 1;
        m_error = 3;
        m_pending.prepend(e); // stays pending, like every entry of a stopped queue
        return false;
    }

    m_activeRequests += 1;
    QNetworkRequest request(url);
    request.setSslConfiguration(m_sslConfiguration);
    // A transfer that stalls ends as a network failure and is retried.
    request.setTransferTimeout(Downloader::transferTimeout());
    // Where the server offers HTTP/2 all requests in flight share one
    // connection; Qt 5 otherwise opens at most six per host, each with its
    // own TLS session. A server without it is spoken to in HTTP/1.1.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, true);
    QNetworkReply* reply = manager()->get(request);
    const auto accepted = m_acceptedSslErrors.constFind(key);
    if (accepted != m_acceptedSslErrors.constEnd())
        reply->ignoreSslErrors(accepted.value());
    // Bytes wait in the socket rather than in memory when the disk or the
    // hash falls behind the network.
    reply->setReadBufferSize(replyReadBufferSize);
    m_replies.insert(reply, Request{key, 0});
    m_inFlight.insert(key, e.entry);

    connect(reply, &QNetworkReply::readyRead, this, [this, reply] { onDataAvailable(reply); });
    connect(reply, &QNetworkReply::sslErrors, this,
            [this, reply](const QList<QSslError>& errors) { onSslErrors(reply, errors); });
    // Queued, so checkIfFinished may abort replies while it walks them.
    connect(
        reply, &QNetworkReply::finished, this, [this, reply] { getFinished(reply); }, Qt::QueuedConnection);
    return true;
}

void DownloadQueue::onDataAvailable(QNetworkReply* reply)
{
    const auto it = m_replies.find(reply);
    if (it == m_replies.end())
        return;
    Request& request = it.value();
    try {
        for (;;) {
            const qint64 read = reply->read(m_readBuffer.data(), m_readBuffer.size());
            if (read <= 0)
                break;
            request.received += read;
            m_bytesDownloaded += read;
            m_saver->addData(request.key, m_readBuffer.constData(), read);
        }
    } catch (const std::bad_alloc& exception) {
        // Those bytes are lost; the checksum catches it and the file is
        // fetched again.
        qWarning() << "DownloadQueue::onDataAvailable:" << exception.what();
    }
    updateProgress();
}

void DownloadQueue::onSslErrors(QNetworkReply* reply, const QList<QSslError>& errors)
{
    const auto it = m_replies.constFind(reply);
    if (it == m_replies.constEnd() || errors.isEmpty())
        return;
    const QString url = shown(it->key);
    qWarning() << "DownloadQueue got ssl errors on" << url << errors;
    if (m_acceptedSslErrors.value(it->key) == errors)
        return; // the user let these pass; the request expects them
    // A question to the user spins a modal loop, in which the network layer
    // could delete this very reply while its handler (this one) still runs.
    // So the reply fails first and the question waits until it has ended.
    if (Diagnostics::certificateErrorNeedsQuestion(url)) {
        m_questionedSslErrors.insert(it->key, errors);
        return;
    }
    const QSslError& first = errors.first();
    if (Diagnostics::shouldIgnoreCertificateError(int(first.error()), first.errorString(), url))
        reply->ignoreSslErrors();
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

void DownloadQueue::getFinished(QNetworkReply* reply)
{
    if (!m_replies.contains(reply))
        return;
    onDataAvailable(reply); // whatever arrived after the last readyRead
    const Request request = m_replies.take(reply);
    reply->deleteLater();
    m_activeRequests -= 1;

    if (reply->error() == QNetworkReply::NoError) {
        m_saver->finalize(request.key);
    } else if (reply->error() == QNetworkReply::SslHandshakeFailedError
               && m_questionedSslErrors.contains(request.key)) {
        // The file stays in flight, so the queue cannot finish before the
        // answer; the question comes on a turn of the event loop of its own.
        m_saver->cancel(request.key);
        const QString key = request.key;
        QTimer::singleShot(0, this, [this, key, errorText = reply->errorString()] {
            askAboutCertificate(key, errorText);
        });
    } else {
        onNetworkFailure(request.key, reply->error(), reply->errorString(), request.received);
        m_saver->cancel(request.key);
    }

    updateProgress();
    fillRequestSlots();
    checkIfFinished();
}

void DownloadQueue::onNetworkFailure(const QString& key, QNetworkReply::NetworkError error,
                                     const QString& errorText, qint64 received)
{
    const int retries = m_retries.value(key);
    if (!isFinalNetworkError(error, retries)) {
        m_retries.insert(key, retries + 1);
        rescheduleFile(key, received);
        return;
    }
    const QUrl url(key);
    ExceptionLogger::instance()->logException(QStringLiteral("DownloadFailed"),
                          QStringLiteral("%1 downloading %2 after %3 retries")
                              .arg(withoutSecrets(errorText, url), loggableUrl(url))
                              .arg(retries),
                          QStringLiteral("getFinished"), QStringLiteral("downloadqueue"), 259);
    m_error = 2;
    m_inFlight.remove(key);
    m_failedCount += 1;
}

void DownloadQueue::askAboutCertificate(const QString& key, const QString& errorText)
{
    const QList<QSslError> errors = m_questionedSslErrors.take(key);
    if (errors.isEmpty() || !m_inFlight.contains(key))
        return;
    const QPointer<DownloadQueue> self(this);
    const QSslError& first = errors.first();
    const bool ignore = Diagnostics::shouldIgnoreCertificateError(int(first.error()), first.errorString(), shown(key));
    if (!self)
        return; // the owner deleted the queue while the user was asked
    if (ignore) {
        // Fetched again at once, expecting exactly these errors; the
        // question costs the file no retry.
        m_acceptedSslErrors.insert(key, errors);
        rescheduleFile(key, 0);
    } else {
        onNetworkFailure(key, QNetworkReply::SslHandshakeFailedError, errorText, 0);
    }
    fillRequestSlots();
    checkIfFinished();
}

void DownloadQueue::onFileSucceeded(const QString& url)
{
    if (m_inFlight.remove(url) == 0)
        qWarning() << "DownloadQueue got a result for" << shown(url) << "that it is not downloading";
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
    const int retries = m_retries.value(url);
    const bool reschedule = retries < maxReschedules;
    ContentTelemetry::fileUpdateFailed(unsigned(code), reschedule, shown(url), m_downloadType, m_downloadSpeed,
                                       m_updateId);
    if (reschedule) {
        m_retries.insert(url, retries + 1);
        rescheduleFile(url, -1);
        fillRequestSlots();
        checkIfFinished();
        return;
    }
    // A corrupt file lets the others go on; a file that cannot be written
    // means the disk is in trouble, so the queue stops.
    m_inFlight.remove(url);
    m_error = code;
    if (code == 3)
        m_failedCount += 1;
    checkIfFinished();
}

void DownloadQueue::rescheduleFile(const QString& url, qint64 lastDownloaded)
{
    const auto it = m_inFlight.find(url);
    if (it == m_inFlight.end()) {
        qWarning() << "Couldn't reschedule" << shown(url);
        return;
    }
    const QSharedDataPointer<IndexEntry> entry = it.value();
    m_inFlight.erase(it);

    QString note;
    if (lastDownloaded < 0) {
        // A file result: all of it had been counted as received.
        m_totalBytes += entry->size;
        note = QStringLiteral("Added %1 bytes to remaining to download").arg(entry->size);
    } else {
        m_bytesDownloaded -= lastDownloaded;
        note = QStringLiteral("Reset progress by %1 bytes").arg(lastDownloaded);
    }
    m_pending.prepend(QueueEntry{entry});
    qDebug().nospace() << "Rescheduling " << entry->cachedName << " (" << m_retries.value(url) << ", "
                       << entry->name << ") " << note;
}

void DownloadQueue::checkIfFinished()
{
    if (!m_running)
        return;
    if (m_failedCount != 0) {
        // Each comes back through getFinished as a failure to retry; with the
        // queue stopped, nothing new is issued.
        const QList<QNetworkReply*> replies = m_replies.keys();
        for (QNetworkReply* reply : replies)
            reply->abort();
    }
    if (!m_inFlight.isEmpty())
        return;
    if (m_failedCount == 0 && !m_pending.isEmpty())
        return; // paused

    const qint64 seconds = elapsedMs() / 1000;
    qCDebug(download).noquote() << "Downloaded" << m_succeededCount << "files (" << formatMemory(m_bytesDownloaded)
                                << ")" << formatToTimeRemaining(int(seconds));
    PatchManager::instance()->logStats(m_name);
    m_startedAt = -1;
    m_running = false;
    emit finished();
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
                            .arg(formatMemory(static_cast<long long>(m_totalBytes - m_bytesDownloaded)), speed,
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
    m_timeRemaining = formatToTimeRemaining(static_cast<long long>(elapsedMs()), m_bytesDownloaded, m_totalBytes);
}
