#pragma once

#include "downloadtype.h"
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
#include <QUrl>
#include <QUuid>

#include <functional>

class BackgroundSaver;
class QNetworkAccessManager;

// Downloads index entries into the shared cache's resource-files folder over
// HTTPS, at most maxInFlight requests at a time: each file from the base
// address followed by its cachedName, streamed through a BackgroundSaver that
// hashes, checks and moves it into place.
//
// Retries: a network failure is fetched again, at most 11 times in all; a
// refused connection, an access error or a missing file ends the queue with
// error 2. A corrupt file (2) or one that cannot be written (3) is fetched
// again up to 3 times; after that a corrupt file sets error 2 while the other
// files go on, an unwritable one stops the queue with error 3. One counter per
// address serves both rules and is never reset.
//
// finished() comes when nothing is in flight and nothing is left to do, or
// after a stop once every reply in flight has come back. Main thread only,
// except enqueue() and clear() before the queue is started.
class DownloadQueue : public QObject
{
    Q_OBJECT

public:
    static constexpr int maxInFlight = 10;
    static constexpr int maxNetworkRetries = 10;
    static constexpr int maxReschedules = 3;
    static constexpr qint64 progressIntervalMs = 125;
    static constexpr qint64 timeRemainingIntervalMs = 500;
    // What one reply may hold unread; the socket waits beyond it, so a slow
    // disk throttles the transfer instead of filling memory.
    static constexpr qint64 replyReadBufferSize = 1 << 20;

    // Milliseconds from any fixed point; must not go backwards.
    using Clock = std::function<qint64()>;

    DownloadQueue(const QString& queueName, const QString& baseUrl, DownloadType type, const QUuid& updateId,
                  QObject* parent = nullptr);
    ~DownloadQueue() override;

    void enqueue(QSharedDataPointer<IndexEntry> entry);
    // Pending entries and byte counters go; requests in flight, the error,
    // the failure count and the retry counters stay.
    void clear();

    void startDownload();
    // Requests in flight go on; no new one starts until startDownload().
    void pauseDownload();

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
    float getDownloadSpeedValue() const { return m_downloadSpeed; }

    QString getCachedFilename(const QSharedDataPointer<IndexEntry>& entry) const;

    BackgroundSaver* saver() const { return m_saver; }
    void setClock(Clock clock);

    // The one network manager of every queue; made by the first queue.
    static QNetworkAccessManager* manager();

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
    // What the queue knows of one reply in flight.
    struct Request {
        QString key;
        qint64 received = 0;
    };

    void fillRequestSlots();
    bool canIssue() const;
    bool takeNextEntry(QueueEntry& next, QUrl& url, QString& key);
    bool issueRequest(const QueueEntry& e, const QUrl& url, const QString& key);
    void onDataAvailable(QNetworkReply* reply);
    void onSslErrors(QNetworkReply* reply, const QList<QSslError>& errors);
    void getFinished(QNetworkReply* reply);
    bool isFinalNetworkError(QNetworkReply::NetworkError error, int retries) const;
    // Retries the file or, when the error is final, stops the queue with 2.
    void onNetworkFailure(const QString& key, QNetworkReply::NetworkError error, const QString& errorText,
                          qint64 received);
    void askAboutCertificate(const QString& key, const QString& errorText);
    void onFileResult(const QString& url, int code);
    void rescheduleFile(const QString& url, qint64 lastDownloaded);
    void checkIfFinished();
    void updateProgress();
    QString getDownloadSpeed();
    void updateTimeRemaining();
    qint64 elapsedMs() const;

    QString m_name;
    QString m_baseUrl;
    QList<QueueEntry> m_pending;
    QHash<QString, QSharedDataPointer<IndexEntry>> m_inFlight;
    int m_activeRequests = 0;
    QString m_resFilesFolder;
    int m_enqueuedCount = 0;
    int m_succeededCount = 0;
    int m_failedCount = 0;
    qint64 m_totalBytes = 0;
    qint64 m_bytesDownloaded = 0;
    qint64 m_bytesToDownload = 0;
    bool m_paused = false;
    // From startDownload() until finished(): only a started queue finishes.
    bool m_running = false;
    BackgroundSaver* m_saver = nullptr;
    QHash<QNetworkReply*, Request> m_replies;
    QHash<QString, int> m_retries;
    int m_error = 0;
    Clock m_clock;
    qint64 m_lastProgressTime = -1;
    qint64 m_startedAt = -1; // -1 while the timer does not run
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
    QByteArray m_readBuffer;
};
