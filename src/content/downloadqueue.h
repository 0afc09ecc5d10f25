#pragma once

#include "downloadtype.h"
#include "fetchthreads.h"
#include "indexentry.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QSharedDataPointer>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <functional>

class BackgroundSaver;

// Downloads index entries into the shared cache's resource-files folder over
// HTTPS, at most maxInFlight requests at a time (on HTTP/1.1 fewer: the
// queues of the process keep at most six per host, see FetchRegistry): each
// file from the base address followed by its cachedName, streamed through a
// BackgroundSaver that hashes, checks and moves it into place. A cached file
// another queue is fetching is waited for, not fetched beside it.
//
// Retries, each kind with its own count per address, never reset:
// - a network failure is fetched again after a short pause that grows with
//   each failure of the file, at most 11 times in all; a refused connection,
//   an access error or a missing file ends the queue with error 2 at once. A
//   request whose connection went away before any byte of its answer arrived
//   costs no attempt, up to maxFreeRetries times per file. A transfer slower
//   than the low-speed limit is a network failure.
// - a corrupt file (2) or one that cannot be written (3) is fetched again up
//   to 3 times; after that a corrupt file sets error 2 while the other files
//   go on, an unwritable one stops the queue with error 3.
//
// finished() comes when nothing is in flight and nothing is left to do, or
// after a stop or a cancel once every reply in flight has come back. Main
// thread only, except enqueue() and clear() before the queue is started. The
// transfers themselves run on the network threads (FetchThreads), which hand
// each body straight to the saver; every decision stays here.
class DownloadQueue : public QObject
{
    Q_OBJECT

public:
    static constexpr int maxInFlight = 10;
    static constexpr int maxNetworkRetries = 10;
    static constexpr int maxFreeRetries = 10;
    static constexpr int maxReschedules = 3;
    static constexpr qint64 progressIntervalMs = 125;
    static constexpr qint64 timeRemainingIntervalMs = 500;
    // A request that receives less than this in a whole window is a network
    // failure, although it is never silent long enough to time out.
    static constexpr qint64 defaultLowSpeedBytesPerSecond = 1024;
    static constexpr int defaultLowSpeedWindowMs = 60000;

    // Milliseconds from any fixed point; must not go backwards.
    using Clock = std::function<qint64()>;
    // Milliseconds to wait before fetching a file again after its failures-th
    // network failure (from 1).
    using RetryPause = std::function<int(int failures)>;

    // What the queue met, for logs and tests.
    struct Counters {
        int networkRetries = 0; // network failures that cost an attempt
        int freeRetries = 0;    // connections gone before any answer
        int tooSlow = 0;        // transfers ended by the low-speed limit
        int corruptAnswers = 0; // complete bodies with the wrong MD5
        int failedWrites = 0;   // files that could not be written or moved
    };

    DownloadQueue(const QString& queueName, const QString& baseUrl, DownloadType type, const QUuid& updateId,
                  QObject* parent = nullptr);
    ~DownloadQueue() override;

    void enqueue(QSharedDataPointer<IndexEntry> entry);
    // Pending entries (also those waiting for a pause or another queue) and
    // byte counters go; requests in flight, the error, the failure count and
    // the retry counters stay.
    void clear();

    void startDownload();
    // Requests in flight go on; no new one starts until startDownload().
    void pauseDownload();
    // Pending entries go and nothing is fetched again: the queue finishes
    // once the replies in flight are back, paused or not.
    void cancelDownload();

    // 0, 2 or 3 (the Task codes); the last failure sets it.
    int getError() const { return m_error; }
    // The owner's fallback starts the queue again after a failed bundle.
    void resetError()
    {
        m_error = 0;
        m_failedCount = 0;
    }
    int getSize() const { return m_pending.size(); }
    qint64 getBytesToDownload() const { return m_bytesToDownload; }
    qint64 getBytesDownloaded() const { return m_bytesDownloaded; }
    qint64 getTotalBytes() const { return m_totalBytes; }
    int getSucceededCount() const { return m_succeededCount; }
    int getActiveRequests() const { return m_activeRequests; }
    // A download started and not yet settled (its reply, its check, its move).
    bool hasDownloadsInFlight() const { return !m_inFlight.isEmpty(); }
    float getDownloadSpeedValue() const { return m_downloadSpeed; }
    const Counters& counters() const { return m_counters; }

    QString getCachedFilename(const QSharedDataPointer<IndexEntry>& entry) const;

    BackgroundSaver* saver() const { return m_saver; }
    void setClock(Clock clock);

    // For every queue of the process; an empty pause restores the default.
    static void setRetryPause(RetryPause pause);
    static void setLowSpeedLimit(qint64 bytesPerSecond, int windowMs);
    // 100 ms doubling with each failure up to 2 s, spread by jitter (from 0
    // to 1) between half and one and a half of that.
    static int defaultRetryPause(int failures, double jitter);

signals:
    // fraction from 0 to 1
    void progressUpdate(float fraction, QString msg);
    void finished();
    void downloadSpeedUpdate(float bytesPerSecond);

private slots:
    void onFileSucceeded(const QString& url);
    void onFileFailed(const QString& url);
    void onFileCorrupt(const QString& url);

private:
    struct QueueEntry {
        QSharedDataPointer<IndexEntry> entry;
    };
    // What the queue knows of one request in flight.
    struct Request {
        QString key;
        std::shared_ptr<FetchThreads::Transfer> transfer;
        // Bytes of the transfer seen so far, and those of them counted in
        // m_bytesDownloaded (a clear() starts that count again).
        qint64 seen = 0;
        qint64 counted = 0;
        qint64 windowStart = 0;
        qint64 windowBytes = 0;
        bool tooSlow = false;
        bool abortAsked = false;
    };
    // A file waiting out its pause before it is fetched again.
    struct DelayedRetry {
        QueueEntry entry;
        quint64 token = 0;
    };

    void fillRequestSlots();
    bool canIssue() const;
    bool takeNextEntry(QueueEntry& next, QUrl& url, QString& key);
    bool issueRequest(const QueueEntry& e, const QUrl& url, const QString& key);
    // Takes in the bytes the transfers received since the last look.
    void collectProgress();
    void collect(Request& request, qint64 received);
    bool decideSslErrors(quint64 id, const QList<QSslError>& errors);
    void getFinished(quint64 id, const FetchThreads::Outcome& outcome);
    void abortRequest(Request& request);
    bool isFinalNetworkError(QNetworkReply::NetworkError error, int retries) const;
    // Retries the file or, when the error is final, stops the queue with 2.
    // connectionLost: the connection went away before any byte of the answer.
    void onNetworkFailure(const QString& key, QNetworkReply::NetworkError error, const QString& errorText,
                          qint64 received, bool connectionLost);
    void askAboutCertificate(const QString& key, const QString& errorText);
    void onFileResult(const QString& url, int code);
    // Takes the file out of flight and releases its claim on the cached file.
    QSharedDataPointer<IndexEntry> takeInFlight(const QString& url);
    // After a cancel: the file is not fetched again.
    void dropAfterCancel(const QString& url);
    // Puts the file back, first in line, at once or after pauseMs.
    void rescheduleFile(const QString& url, qint64 lastDownloaded, int pauseMs = 0);
    void onRetryDue(const QString& url, quint64 token);
    // Entries waiting for a pause or for another queue go back to pending.
    void takeBackWaitingEntries();
    void onSharedSlotsFreed();
    void checkTransferSpeeds();
    void checkIfFinished();
    void updateProgress();
    QString getDownloadSpeed();
    void updateTimeRemaining();
    // What the files still to come take at the rate seen so far; 0 while
    // nothing can be said yet.
    double estimateRemainingMs() const;
    // Adds the time since the last count times the requests in flight;
    // called before their number changes.
    void countRequestTime();
    qint64 elapsedMs() const;

    QString m_name;
    QString m_baseUrl;
    // "scheme://host:port" of the base address: every request goes there.
    QString m_host;
    QList<QueueEntry> m_pending;
    QHash<QString, QSharedDataPointer<IndexEntry>> m_inFlight;
    QHash<QString, DelayedRetry> m_delayed;
    quint64 m_nextRetryToken = 0;
    // Entries whose cached file another queue is fetching.
    QList<QueueEntry> m_waitingForOthers;
    int m_activeRequests = 0;
    QString m_resFilesFolder;
    int m_enqueuedCount = 0;
    int m_succeededCount = 0;
    int m_failedCount = 0;
    qint64 m_totalBytes = 0;
    qint64 m_bytesDownloaded = 0;
    qint64 m_bytesToDownload = 0;
    bool m_paused = false;
    bool m_cancelled = false;
    // From startDownload() until finished(): only a started queue finishes.
    bool m_running = false;
    BackgroundSaver* m_saver = nullptr;
    QHash<quint64, Request> m_replies;
    quint64 m_nextRequestId = 0;
    std::shared_ptr<FetchThreads::Channel> m_channel;
    QHash<QString, int> m_networkRetries;
    QHash<QString, int> m_freeRetries;
    QHash<QString, int> m_reschedules;
    Counters m_counters;
    int m_error = 0;
    Clock m_clock;
    qint64 m_lastProgressTime = -1;
    qint64 m_startedAt = -1; // -1 while the timer does not run
    // Milliseconds of requests in flight since the start, summed over the
    // requests, up to m_requestTimeCountedAt.
    qint64 m_requestMs = 0;
    qint64 m_requestTimeCountedAt = 0;
    QString m_timeRemaining;
    qint64 m_lastTimeRemainingTime = -1;
    float m_downloadSpeed = 0.0f;
    DownloadType m_downloadType;
    QUuid m_updateId;
    QSslConfiguration m_sslConfiguration;
    // Certificate errors refused inside a reply's handler until the user has
    // been asked, and those the user let pass, by download key.
    QHash<QString, QList<QSslError>> m_questionedSslErrors;
    QHash<QString, QList<QSslError>> m_acceptedSslErrors;
    QTimer m_speedCheck;
};
