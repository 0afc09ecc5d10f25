#pragma once

#include "downloadtype.h"
#include "index.h"
#include "task.h"

#include <QFutureWatcher>
#include <QPointer>
#include <QSet>
#include <QJsonArray>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <atomic>

class BundleUnpacker;
class Downloader;
class DownloadQueue;

// Makes every file of one index present in the shared cache's resource-files
// folder. A scan on the thread pool finds the missing files (one listing per
// two-letter folder); they are then fetched file by file through the
// download queue, or, when more than 90 % of a named index is missing, as
// the index's bundle: the chunk list, the chunks through the same queue, and
// the unpacker on the pool. Any failure of the bundle route falls back, once
// and for good, to a new scan and file-by-file downloads.
//
// Ends with finished() exactly once carrying the queue's error code (0, 2 or
// 3), also after cancel(), which drops what has not started and ends once
// the requests in flight are back.
class DownloadFromIndexTask : public Task
{
    Q_OBJECT

public:
    // Shares above this percentage of files or bytes take the bundle route.
    static constexpr int bundleThresholdPercent = 90;

    DownloadFromIndexTask(QString queueName, IndexPtr index, QString baseUrl, DownloadType type,
                          const QUuid& updateId, QObject* parent = nullptr);
    ~DownloadFromIndexTask() override;

    void go() override;
    void cancel() override;
    void pause() override;
    void resume() override;

    qint64 getDownloadedBytes() const;

    // The work of a download and how far it is: what the update's bar
    // prices. A bundle is fetched, then unpacked and written file by file;
    // single files are only fetched.
    struct Work {
        bool known = false; // false until the scan has found what is missing
        bool bundle = false;
        qint64 fetchBytes = 0;
        int fetchRequests = 0;
        qint64 writeBytes = 0;
        int writeFiles = 0;
    };
    struct Progress {
        Work work;
        bool unpacking = false;
        // Of the fetching, or of the unpacking while it runs.
        float fraction = 0.0f;
    };
    Progress progress() const;
    // What a download of the index would do now, from what the cache holds:
    // the same scan and route decision as go(). Any thread.
    static Work forecast(const IndexPtr& index);

    // Tasks made and not yet finished, started or not: each may still write
    // into the shared cache. A finished one awaiting deletion writes nothing.
    static int unfinishedTasks();

    // For tests and owners that tune the queue (clock, move retries).
    DownloadQueue* queue() const { return m_queue; }

signals:
    // percentage: a fraction from 0 to 1
    void progressUpdate(float percentage, QString msg);
    void downloadSpeedUpdate(float bytesPerSecond);

private slots:
    void onProgressUpdate(float percentage, QString msg);
    void onAddMissingFilesToQueueFinished();
    void onBundleInfoDownloadFinished(Task* task);
    void onDownloadQueueFinished();
    void onUnpackBundleFinished();
    void OnUnpackBundleProgressUpdate(float percentage, QString msg);
    void onUnpackBundleFailed();

private:
    enum class Stage { Idle, Scanning, FetchingChunkList, Downloading, Unpacking };

    void addMissingFilesToQueue(const QString& taskName);
    bool shouldTakeBundle() const;
    static bool takesBundle(qint64 missingBytes, qint64 allBytes, int missingFiles, int allFiles);
    QString bundlePrefix() const;
    void addBundleChunksToQueue();
    bool enqueueChunks();
    void unpackBundle();
    QSet<int> chunksJustChecked() const;
    void fallBack();
    void removeBundleChunks();
    void releaseChunkFolder();
    void finishWith(int errorCode);
    // After a cancel: ends the task unless something still runs that will
    // end it (a reply in flight, the scan, the chunk list, the unpacker).
    void finishIfIdleAfterCancel();

    IndexPtr m_index;
    QString m_baseUrl;
    DownloadQueue* m_queue = nullptr;
    bool m_paused = false;
    QFutureWatcher<void> m_scanWatcher;
    QFutureWatcher<void> m_unpackWatcher;
    BundleUnpacker* m_unpacker = nullptr;
    QJsonArray m_chunks;
    // The chunks' cachedNames, as fetched: removed once the files came one
    // by one instead.
    QStringList m_chunkNames;
    bool m_bundle = false;
    bool m_bundleFailed = false;
    // The build whose chunk folder this task holds while on the bundle road.
    QString m_claimedBuild;
    qint32 m_totalFiles = 0;
    qint64 m_totalCompressedBytes = 0;
    QUuid m_updateId;
    Work m_work;
    float m_unpackFraction = 0.0f;

    QPointer<Downloader> m_chunkListDownloader;
    Stage m_stage = Stage::Idle;
    // The queue's run of the current stage was started and its end not yet
    // heard: a resume lets that run go on rather than start another.
    bool m_runStarted = false;
    bool m_cancelled = false;
    // Read by the scan on its pool thread: the task is going away.
    std::atomic<bool> m_stopScan{false};
};
