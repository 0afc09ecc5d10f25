#pragma once

#include "index.h"
#include "unpackingtelemetry.h"

#include <QJsonArray>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>

#include <atomic>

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
// written). cancel() may come from any thread.
//
// The chunks are checked side by side on the global pool. The records are
// independent once found, so threads of the unpacking inflate, hash and
// write several at once, each in steps of a bounded size straight into its
// temporary file: no file is ever in memory whole, and only a fixed number of
// records is ahead of the calling thread. That thread takes the results in
// index order: it sends the failures, moves the good files into place and
// sends progress, so files appear, reports come and a cancel takes effect
// entry by entry, as if one thread did everything. All signals come from the
// calling thread.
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
    // Chunks (numbered from 1) that a download has just fetched and checked
    // against this chunk list, before start(): their sizes are checked, their
    // MD5s are not computed again. Every record's MD5 is checked all the same.
    void setCheckedChunks(QSet<int> numbers) { m_checkedChunks = std::move(numbers); }

    // A chunk's size from the chunk list: a whole number of bytes a file can
    // have, else -1.
    static qint64 chunkSize(const QJsonObject& chunk);

signals:
    void error();
    void finished();
    // percentage from 0 to 1
    void progressUpdate(float percentage, QString msg);

private:
    enum class ChunkVerdict { Good, MissingChecksum, MissingSize, WrongSize, Unreadable, WrongChecksum };
    struct Run;

    QString chunkPath(int number) const;
    ChunkVerdict verifyChunk(int number, const QJsonObject& chunk) const;
    bool verifyChunks(const QJsonArray& chunks);
    void chunkFailed(int number, const QString& type, const QString& message, int line);
    void failedForMemory(const IndexEntry& entry) const;
    bool isCancelled() const { return m_cancelled.load(); }
    void failStage(const QString& fileName, UnpackingTelemetry::Stage stage) const;
    void deleteChunks(int count) const;

    IndexPtr m_index;
    QString m_bundlePath;
    QString m_resFilesFolder;
    QSet<int> m_checkedChunks;
    std::atomic<bool> m_cancelled{false};
    QUuid m_updateId;
};
