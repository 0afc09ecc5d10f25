/*
 * Maps positions in one continuous stream onto a row of open chunk files. open() records each
 * chunk's descriptor, start and size; read() searches those starts and walks on from chunk to
 * chunk. Reads change no member, while open() and close() rewrite the table and must not overlap
 * them.
 */
#include "chunkstream.h"

#include "exceptionlogger.h"

#include <QFile>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

ChunkStream::ChunkStream(const QString& basePath) : m_basePath(basePath) {}

ChunkStream::~ChunkStream()
{
    close();
}

void ChunkStream::open(int count)
{
    close();
    for (int number = 1; number <= count; ++number) {
        const QString path = m_basePath + QStringLiteral(".bundle.%1").arg(number);
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        struct stat info;
        if (fd < 0 || ::fstat(fd, &info) != 0) {
            // The descriptor is not in m_chunks yet, so close() would not reach it.
            if (fd >= 0)
                ::close(fd);
            ExceptionLogger::instance()->logException(QStringLiteral("OpenChunkFailed"),
                                                      QStringLiteral("Couldn't open chunk file %1").arg(path),
                                                      QStringLiteral("advanceChunk"), QStringLiteral("bundleunpacker"),
                                                      44);
            return;
        }
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        // The size so far is the new chunk's start: chunks of 100 and 50 bytes start at 0 and 100.
        m_chunks.append({fd, m_size, qint64(info.st_size)});
        m_size += info.st_size;
    }
}

qint64 ChunkStream::read(qint64 position, char* buffer, qint64 n) const
{
    if (position < 0 || n <= 0)
        return 0;
    // The chunk that holds position: the last one starting at or before it.
    auto chunk = std::upper_bound(m_chunks.cbegin(), m_chunks.cend(), position,
                                  [](qint64 at, const Chunk& c) { return at < c.start; });
    // The first chunk starts at 0, so this happens only when no chunk is open.
    if (chunk == m_chunks.cbegin())
        return 0;
    --chunk;
    qint64 collected = 0;
    for (; chunk != m_chunks.cend() && collected < n; ++chunk) {
        // With those chunks, 20 bytes from 90 take 10 at offset 90, then 10 at offset 0 of the
        // second. A position past the end skips the inner loop and yields 0.
        qint64 offset = position + collected - chunk->start;
        while (collected < n && offset < chunk->size) {
            const qint64 want = qMin(n - collected, chunk->size - offset);
            // pread leaves the descriptor's own file position alone, so parallel reads don't
            // disturb each other.
            const ssize_t got = ::pread(chunk->fd, buffer + collected, size_t(want), off_t(offset));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return collected; // unreadable, or shorter than it was
            collected += got;
            offset += got;
        }
    }
    return collected;
}

void ChunkStream::close()
{
    for (const Chunk& chunk : qAsConst(m_chunks))
        ::close(chunk.fd);
    m_chunks.clear();
    m_size = 0;
}
