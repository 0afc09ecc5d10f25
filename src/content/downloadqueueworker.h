#pragma once

#include "downloadqueue.h"
#include "downloadtype.h"
#include "fetchthreads.h"
#include "indexentry.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QNetworkReply>
#include <QObject>
#include <QSharedDataPointer>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QUuid>
#include <QVector>

#include <functional>
#include <memory>
#include <queue>
#include <vector>

class BackgroundSaver;
class QThread;

// What a worker shares with its owner: the figures of the last turn, and the
// way to the owner's thread.
struct DownloadQueueLink {
    QMutex mutex;
    DownloadQueue::Figures figures;
    // The notices posted before those figures were published.
    quint64 noticesBefore = 0;
    std::shared_ptr<FetchThreads::Channel> notices;
    // The owner's handlers of the notices; each runs on the owner's thread.
    std::function<void(const DownloadQueue::Figures&, float fraction, const QString& msg)> progress;
    std::function<void(const DownloadQueue::Figures&, float bytesPerSecond)> speed;
    std::function<void(const DownloadQueue::Figures&)> finished;
    std::function<void(unsigned code, bool rescheduled, const QString& url, float speed)> fileFailed;
    std::function<void(const QString& key, const QList<QSslError>& errors, const QString& errorText)> question;
};

// The download queue's work on the queue thread: every decision about every
// file (what to fetch next, what a transfer's end means, retries, the saver's
// answers, the limits in flight) is taken here, one file after the other,
// away from the window's thread. Its owner, the DownloadQueue on the main
// thread, gives it commands and waits for them; it answers through the
// owner's notices (progress, speed, file failures, certificate questions,
// the end), posted in order, and through the figures it publishes after
// every turn. It never waits for the owner's thread.
//
// All queues of the process share the one queue thread, and with it the
// FetchRegistry: which cached files are being fetched, and the requests in
// flight per host.
class DownloadQueueWorker : public QObject
{
    Q_OBJECT

public:
    using Figures = DownloadQueue::Figures;
    using Clock = DownloadQueue::Clock;

    using Link = DownloadQueueLink;

    DownloadQueueWorker(const QString& queueName, const QString& baseUrl, DownloadType type, const QUuid& updateId,
                        std::shared_ptr<Link> link);
    ~DownloadQueueWorker() override;

    // The thread every worker lives on; started on first use, stopped when
    // the application ends.
    static QThread* queueThread();

    // The commands; each runs on the queue thread.
    void take(const QList<QSharedDataPointer<IndexEntry>>& entries);
    void clear();
    // The cached names of the files this run fetched, checked and put into
    // place, in the order they ended; clear() forgets them.
    QStringList checkedFiles() const;
    void startDownload();
    // Lets a paused run go on; a run that has ended is not started again.
    void resumeDownload();
    void pauseDownload();
    void cancelDownload();
    void resetError();
    void setClock(Clock clock);
    // The answer to a certificate question put to the owner.
    void certificateAnswered(const QString& key, const QList<QSslError>& errors, bool ignore,
                             const QString& errorText);
    // Ends every transfer without a word more to the owner; the worker is
    // then inert and can be deleted.
    void shutdown();

    BackgroundSaver* saver() const { return m_saver; }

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
        qint64 issuedAt = 0;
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
    // A saver's answer given while a transfer's end is handled: it is taken
    // once that handling is done, as the queue has always taken them.
    struct SaverAnswer {
        QString url;
        int code; // 0 succeeded, 2 corrupt, 3 failed
    };

    void fillRequestSlots();
    bool canIssue() const;
    bool takeNextEntry(QueueEntry& next, QUrl& url, QString& key);
    bool issueRequest(const QueueEntry& e, const QUrl& url, const QString& key);
    // Takes in the bytes the transfers received since the last look.
    void collectProgress();
    void collect(Request& request, qint64 received);
    void onDataArrived();
    bool decideSslErrors(quint64 id, const QList<QSslError>& errors);
    void getFinished(quint64 id, const FetchThreads::Outcome& outcome);
    void abortRequest(Request& request);
    bool isFinalNetworkError(QNetworkReply::NetworkError error, int retries) const;
    // Retries the file or, when the error is final, stops the queue with 2.
    // connectionLost: the connection went away before any byte of the answer.
    void onNetworkFailure(const QString& key, QNetworkReply::NetworkError error, const QString& errorText,
                          qint64 received, bool connectionLost);
    void onSaverAnswer(const QString& url, int code);
    void onFileResult(const QString& url, int code);
    void takeSaverAnswers();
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
    // Ends the run when nothing is left to do, then publishes the figures.
    void checkIfFinished();
    bool finishIfDone();
    void publish();
    Figures currentFigures() const;
    void updateProgress();
    QString getDownloadSpeed();
    void updateTimeRemaining();
    // What the files still to come take at the rate seen so far; 0 while
    // nothing can be said yet.
    double estimateRemainingMs() const;
    // The same from the bytes alone, while too few requests have ended.
    double estimateRemainingMsByRate() const;
    // When each request in flight ends, earliest first (milliseconds from now).
    using RequestEnds = std::priority_queue<double, std::vector<double>, std::greater<double>>;
    // Gives the files still to come, one by one, to whichever request ends
    // first, as the queue issues them; the last of those ends.
    double lastEndOfFilesToCome(RequestEnds& requestEnds, const std::function<double(qint64 size)>& requestMs) const;
    // Adds a request that brought its file to the fit of request times.
    void fitRequestTime(qint64 bytes, qint64 ms);
    // Adds the time since the last count times the requests in flight;
    // called before their number changes.
    void countRequestTime();
    qint64 elapsedMs() const;
    QString getCachedFilename(const QSharedDataPointer<IndexEntry>& entry) const;

    std::shared_ptr<Link> m_link;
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
    // The entries themselves: a name is decoded only when asked for, which
    // only the bundle route does, for its few chunks.
    QVector<QSharedDataPointer<IndexEntry>> m_checkedEntries;
    int m_failedCount = 0;
    qint64 m_totalBytes = 0;
    qint64 m_bytesDownloaded = 0;
    qint64 m_bytesToDownload = 0;
    bool m_paused = false;
    bool m_cancelled = false;
    // From startDownload() until finished(): only a started queue finishes.
    bool m_running = false;
    bool m_shutDown = false;
    BackgroundSaver* m_saver = nullptr;
    QHash<quint64, Request> m_replies;
    quint64 m_nextRequestId = 0;
    std::shared_ptr<FetchThreads::Channel> m_channel;
    QHash<QString, int> m_networkRetries;
    QHash<QString, int> m_freeRetries;
    QHash<QString, int> m_reschedules;
    DownloadQueue::Counters m_counters;
    int m_error = 0;
    Clock m_clock;
    qint64 m_lastProgressTime = -1;
    qint64 m_startedAt = -1; // -1 while the timer does not run
    // Milliseconds of requests in flight since the start, summed over the
    // requests, up to m_requestTimeCountedAt.
    qint64 m_requestMs = 0;
    qint64 m_requestTimeCountedAt = 0;
    // The time of each request that brought its file, fitted as a part per
    // request plus a part per byte (least squares): sums over those requests.
    struct RequestTimeFit {
        double count = 0.0;
        double bytes = 0.0;
        double ms = 0.0;
        double bytesSquared = 0.0;
        double bytesTimesMs = 0.0;
    };
    RequestTimeFit m_fit;
    // The most requests in flight at once in this run: what the queue keeps
    // in flight while it has files to issue.
    int m_mostInFlight = 0;
    QString m_timeRemaining;
    qint64 m_lastTimeRemainingTime = -1;
    float m_downloadSpeed = 0.0f;
    DownloadType m_downloadType;
    QUuid m_updateId;
    QSslConfiguration m_sslConfiguration;
    // Certificate errors refused inside a transfer until the owner has
    // decided on them, and those let pass, by download key.
    QHash<QString, QList<QSslError>> m_questionedSslErrors;
    QHash<QString, QList<QSslError>> m_acceptedSslErrors;
    // Set while a transfer's end is handled: the saver's answers wait.
    bool m_handlingEnd = false;
    QList<SaverAnswer> m_saverAnswers;
    QTimer* m_speedCheck = nullptr;
};
