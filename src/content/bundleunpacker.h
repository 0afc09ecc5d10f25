#pragma once

#include "index.h"
#include "unpackingtelemetry.h"

#include <QJsonArray>
#include <QMutex>
#include <QObject>
#include <QQueue>
#include <QString>
#include <QUuid>
#include <QWaitCondition>

#include <atomic>

class ChunkStream;
class QJsonObject;

// Unpacks a downloaded bundle: checks each chunk against the chunk list
// (size, MD5), then reads one record per index entry, in index order, from
// the chunks taken as one stream, checks its size and MD5 against the entry
// and writes the good ones below the resource-files folder, each through a
// temporary file renamed into place. A "sym:" entry names no cached file: its
// record is read and dropped. The chunks go when every record was read.
//
// start() runs on the calling (pool) thread and ends with:
// finished() alone when everything was good; error() alone when a chunk
// failed its check, on cancel and when memory ran out (the chunks stay);
// error() then finished() when some entries were bad (those were not
// written). cancel() may come from any thread. The chunks are checked side
// by side on the global pool; while the calling thread inflates a record, a
// writer thread of the unpacking checks and writes the ones before it. At
// most one inflated entry waits for the writer, so memory holds no more than
// three files at a time. All signals come from the calling thread.
class BundleUnpacker : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 progressIntervalMs = 126;

    BundleUnpacker(QUuid updateId, QObject* parent = nullptr);
    ~BundleUnpacker() override;

    // bundlePath: the chunks' path below the resource-files folder without
    // ".bundle.<n>", e.g. "bundles/<build>/<index name>".
    void start(IndexPtr index, QString bundlePath, QJsonArray chunks);
    void cancel();

signals:
    void error();
    void finished();
    // percentage from 0 to 1
    void progressUpdate(float percentage, QString msg);

private:
    enum class EntryResult { Written, Bad, WriteFailed };
    enum class ChunkVerdict { Good, MissingChecksum, MissingSize, WrongSize, Unreadable, WrongChecksum };

    // An inflated record on its way to the writer thread.
    struct InflatedEntry {
        const IndexEntry* entry;
        QByteArray content;
    };

    QString chunkPath(int number) const;
    ChunkVerdict verifyChunk(int number, const QJsonObject& chunk) const;
    bool verifyChunks(const QJsonArray& chunks);
    void chunkFailed(int number, const QString& type, const QString& message, int line);
    // Reads the next record; false when memory ran out. A record that is cut
    // short, whose length field cannot be right or whose content does not
    // inflate to the entry's size gives empty content, which then fails the
    // entry's checks. A link entry's record is read and dropped.
    bool readRecord(ChunkStream& stream, qint64 streamSize, const IndexEntry& entry, QByteArray& content);
    void inflateRecord(const QByteArray& block, const IndexEntry& entry, QByteArray& content) const;
    EntryResult unpackEntry(const IndexEntry& entry, const QByteArray& content, bool& cancelled);
    bool writeEntry(const QString& targetPath, const QByteArray& content) const;
    // The writer thread: checks and writes handed-over entries in order until
    // the reader says there are no more, or until cancelled.
    void writeEntries();
    // One handed-over entry; false when the writer must stop.
    bool writeHandedOver(const InflatedEntry& inflated);
    // Waits while an entry is still waiting for the writer; false when the
    // writer has stopped (cancelled, out of memory).
    bool handOver(const IndexEntry& entry, QByteArray content);
    // Tells the writer that nothing more comes: it ends once it has done
    // what it was handed (or sooner, when cancelled).
    void finishWriting();
    void failedForMemory(const IndexEntry& entry) const;
    bool isCancelled() const { return m_cancelled.load(); }
    void failStage(const QString& fileName, UnpackingTelemetry::Stage stage) const;
    void deleteChunks(int count) const;

    IndexPtr m_index;
    QString m_bundlePath;
    QString m_resFilesFolder;
    // A folder link inside the cache must not carry a write outside it.
    QString m_canonicalResFilesFolder;
    std::atomic<bool> m_cancelled{false};
    QUuid m_updateId;
    // Once a record's length field has proved wrong, nothing after it can be
    // found again: the later records are not read and fail their checks.
    bool m_streamBroken = false;

    // The hand-over between the reading and the writer thread, guarded by
    // the mutex.
    QMutex m_handOverMutex;
    QWaitCondition m_handOverChanged;
    QQueue<InflatedEntry> m_waiting;
    bool m_noMoreEntries = false;
    bool m_writerStopped = false;
    // Set by the writer thread; read by the other once it has ended.
    bool m_writerCancelled = false;
    const IndexEntry* m_writerOutOfMemoryAt = nullptr;
    int m_failed = 0;
    qint64 m_failedBytes = 0;
    // Bytes of the entries the writer is done with, for the progress.
    std::atomic<qint64> m_doneBytes{0};
};
