#pragma once

#include <QString>
#include <QVector>

// The chunks of one bundle read as one byte stream: basePath.bundle.1, then
// .bundle.2 and so on, with nothing between them, so a read may span a chunk
// boundary. Read at any position, from several threads at once; opened and
// closed by one.
class ChunkStream
{
public:
    explicit ChunkStream(const QString& basePath);
    ~ChunkStream();
    ChunkStream(const ChunkStream&) = delete;
    ChunkStream& operator=(const ChunkStream&) = delete;

    // Opens chunks 1 to count. A chunk that cannot be opened is reported and
    // ends the stream before it.
    void open(int count);

    // The bytes of the chunks that opened, one after another from the first.
    qint64 size() const { return m_size; }

    // Up to n bytes from position into buffer; fewer only at the end of the
    // stream or when a chunk cannot be read.
    qint64 read(qint64 position, char* buffer, qint64 n) const;

    void close();

private:
    struct Chunk {
        int fd = -1;
        qint64 start = 0; // position of the chunk's first byte in the stream
        qint64 size = 0;
    };

    QString m_basePath;
    QVector<Chunk> m_chunks;
    qint64 m_size = 0;
};
