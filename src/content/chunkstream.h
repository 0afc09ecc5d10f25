#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

class QFile;

// The chunks of one bundle read as one byte stream: basePath.bundle.1, then
// .bundle.2 and so on, with nothing between them, so a read may span a chunk
// boundary. Lives for one unpacking on one thread.
class ChunkStream
{
public:
    explicit ChunkStream(const QString& basePath);
    ~ChunkStream();
    ChunkStream(const ChunkStream&) = delete;
    ChunkStream& operator=(const ChunkStream&) = delete;

    // Closes the current chunk and opens the next; false (reported) when it
    // cannot be opened, after which the stream has ended.
    bool advanceChunk();

    // Up to n bytes; fewer only when the stream has ended. May throw
    // std::bad_alloc, so callers bound n by what the chunks can hold.
    QByteArray read(qint64 n);

    // Bytes handed out so far.
    qint64 position() const { return m_position; }

    void close();

private:
    QString m_basePath;
    int m_chunkNumber = 0;
    std::unique_ptr<QFile> m_file;
    qint64 m_position = 0;
};
