#pragma once

#include "downloadtype.h"
#include "indexentry.h"

#include <QList>
#include <QMutex>
#include <QObject>
#include <QSharedDataPointer>
#include <QSslError>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

class BackgroundSaver;
class DownloadQueueWorker;
struct DownloadQueueLink;

// Downloads index entries into the shared cache's resource-files folder over
// HTTPS, at most maxInFlight requests at a time (the queues of the process
// keep at most requestsPerHost per host, see FetchRegistry): each file from
// the base address followed by its cachedName, streamed through a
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
// after a stop or a cancel once every reply in flight has come back.
//
// A build holds tens of thousands of small files, and the window shares the
// main thread: so the work per file runs on the queue thread
// (DownloadQueueWorker), and this object, on the main thread, only gives it
// commands and passes on what it reports: progress and speed at most eight
// times a second, file failures, certificate questions and the end. A
// command returns once the worker has carried it out, and the figures read
// afterwards include it; inside a slot of one of the signals they are those
// of the moment the signal was sent. A figure is never ahead of the signals:
// reading one on the owner's thread first sends what the worker reported
// before it, so a slot may run inside the read (an end included). A command
// sends what the worker reported before it and what the command itself
// caused (the end of a queue with nothing to do, or of a cancel with nothing
// in flight); anything later comes in a turn of the event loop of its own.
// enqueue() may come from another thread before the queue is started.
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

    // Milliseconds from any fixed point; must not go backwards. Read on the
    // queue thread.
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

    // The queue's figures at the end of one turn of its worker.
    struct Figures {
        int pending = 0;
        int succeeded = 0;
        int activeRequests = 0;
        bool inFlight = false;
        int error = 0;
        qint64 totalBytes = 0;
        qint64 bytesDownloaded = 0;
        qint64 bytesToDownload = 0;
        float speed = 0.0f;
        Counters counters;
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
    // Lets the paused run go on. A run that has ended on the queue thread,
    // its end not yet heard here, is not started again: its end comes once.
    void resumeDownload();
    // Requests in flight go on; no new one starts until startDownload().
    void pauseDownload();
    // Pending entries go and nothing is fetched again: the queue finishes
    // once the replies in flight are back, paused or not.
    void cancelDownload();

    // 0, 2 or 3 (the Task codes); the last failure sets it.
    int getError() const { return figures().error; }
    // The owner's fallback starts the queue again after a failed bundle.
    void resetError();
    int getSize() const;
    qint64 getBytesToDownload() const;
    qint64 getBytesDownloaded() const { return figures().bytesDownloaded; }
    qint64 getTotalBytes() const;
    int getSucceededCount() const { return figures().succeeded; }
    // The cached names of the files this run fetched, checked against their
    // entries and put into place (a file found present by its name is not
    // among them); clear() forgets them.
    QStringList checkedFiles() const;
    int getActiveRequests() const { return figures().activeRequests; }
    // A download started and not yet settled (its reply, its check, its move).
    bool hasDownloadsInFlight() const { return figures().inFlight; }
    float getDownloadSpeedValue() const { return figures().speed; }
    Counters counters() const { return figures().counters; }

    // Lives on the queue thread; only its settings are for the owner.
    BackgroundSaver* saver() const;
    void setClock(Clock clock);

    // For every queue of the process; an empty pause restores the default.
    static void setRetryPause(RetryPause pause);
    static void setLowSpeedLimit(qint64 bytesPerSecond, int windowMs);
    static RetryPause retryPause();
    static qint64 lowSpeedBytesPerSecond();
    static int lowSpeedWindowMs();
    // 100 ms doubling with each failure up to 2 s, spread by jitter (from 0
    // to 1) between half and one and a half of that.
    static int defaultRetryPause(int failures, double jitter);

signals:
    // fraction from 0 to 1
    void progressUpdate(float fraction, QString msg);
    void finished();
    void downloadSpeedUpdate(float bytesPerSecond);

private:
    Figures figures() const;
    // Runs f on the queue thread and returns once it has run; what the
    // worker reported before and during it is passed on first.
    void command(const std::function<void()>& f);
    // False when the queue thread has ended: f then ran on the caller's.
    bool runOnWorker(const std::function<void()>& f) const;
    // Passes on the notices the worker has posted, up to the upTo-th.
    void deliverNotices(quint64 upTo = ~quint64(0));
    void announce(const Figures& figures, const std::function<void()>& emitIt);
    void askAboutCertificate(const QString& key, const QList<QSslError>& errors, const QString& errorText);
    // The entries enqueued and not yet handed to the worker; none are left.
    QList<QSharedDataPointer<IndexEntry>> takeIncoming();

    QString m_name;
    DownloadType m_downloadType;
    QUuid m_updateId;
    DownloadQueueWorker* m_worker = nullptr;
    std::shared_ptr<DownloadQueueLink> m_link;
    // Entries enqueued and not yet handed to the worker, with their sums.
    mutable QMutex m_incomingMutex;
    QList<QSharedDataPointer<IndexEntry>> m_incoming;
    qint64 m_incomingTotalBytes = 0;
    qint64 m_incomingBytesToDownload = 0;
    // The figures of the signal being sent, while its slots run.
    std::optional<Figures> m_pinned;
};
