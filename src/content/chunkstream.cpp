#include "chunkstream.h"

#include "exceptionlogger.h"

#include <QFile>

ChunkStream::ChunkStream(const QString& basePath) : m_basePath(basePath) {}

ChunkStream::~ChunkStream() = default;

bool ChunkStream::advanceChunk()
{
    m_file.reset();
    ++m_chunkNumber;
    const QString path = m_basePath + QStringLiteral(".bundle.%1").arg(m_chunkNumber);
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly)) {
        ExceptionLogger::instance()->logException(QStringLiteral("OpenChunkFailed"),
                                                  QStringLiteral("Couldn't open chunk file %1").arg(path),
                                                  QStringLiteral("advanceChunk"), QStringLiteral("bundleunpacker"), 44);
        return false;
    }
    m_file = std::move(file);
    return true;
}

QByteArray ChunkStream::read(qint64 n)
{
    QByteArray bytes;
    if (n <= 0)
        return bytes;
    bytes.resize(int(n));
    qint64 collected = 0;
    while (collected < n && m_file) {
        const qint64 got = m_file->read(bytes.data() + collected, n - collected);
        if (got > 0) {
            collected += got;
            continue;
        }
        // This chunk is exhausted (or unreadable): go on with the next.
        if (!advanceChunk())
            break;
    }
    bytes.truncate(int(collected));
    m_position += collected;
    return bytes;
}

void ChunkStream::close()
{
    m_file.reset();
}
