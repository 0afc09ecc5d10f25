#include "pendingfile.h"

#include "temporaryfile.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace {

// A large file starts its write-back while it is still being written, so its
// dirty pages never pile up in the page cache.
constexpr qint64 writeBackStep = 8 * 1024 * 1024;

} // namespace

PendingFile::PendingFile(const QString& destination, int mode) : m_destination(QFile::encodeName(destination))
{
    m_fd = TemporaryFile::openUnnamed(QFileInfo(destination).path(), mode);
    if (m_fd >= 0) {
        m_unnamed = true;
        return;
    }
    // A name that exists is tried again; any other failure is final.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray name =
            m_destination + '.' + QByteArray::number(QRandomGenerator::global()->generate64() % 2176782336u, 36) + ".tmp";
        m_fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_t(mode));
        if (m_fd >= 0) {
            m_temporaryName = name;
            return;
        }
        if (errno != EEXIST)
            return;
    }
}

PendingFile::~PendingFile()
{
    discard();
}

bool PendingFile::write(const char* data, qint64 size)
{
    while (size > 0) {
        const ssize_t written = ::write(m_fd, data, size_t(size));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            if (written == 0)
                errno = ENOSPC;
            return false;
        }
        data += written;
        size -= written;
        m_written += written;
    }
    if (m_written - m_writeBackStart >= writeBackStep)
        startWriteBack();
    return true;
}

void PendingFile::startWriteBack()
{
    // Only a start: the call queues the pages and returns. A failure costs
    // nothing, the sync before the record still writes them.
    if (m_written == m_writeBackStart)
        return;
    ::sync_file_range(m_fd, m_writeBackStart, m_written - m_writeBackStart, SYNC_FILE_RANGE_WRITE);
    m_writeBackStart = m_written;
}

bool PendingFile::publish()
{
    if (m_fd < 0) {
        errno = EBADF;
        return false;
    }
    startWriteBack();
    if (m_unnamed) {
        if (!TemporaryFile::linkUnnamedReplacing(m_fd, QFile::decodeName(m_destination))) {
            const int error = errno;
            discard();
            errno = error;
            return false;
        }
        // A late write error the kernel reports at the close takes the file
        // away again.
        if (::close(std::exchange(m_fd, -1)) != 0) {
            const int error = errno;
            ::unlink(m_destination.constData());
            errno = error;
            return false;
        }
        return true;
    }
    const bool closed = ::close(std::exchange(m_fd, -1)) == 0;
    const int error = errno;
    if (!closed || ::rename(m_temporaryName.constData(), m_destination.constData()) != 0) {
        const int failure = closed ? errno : error;
        discard();
        errno = failure;
        return false;
    }
    m_temporaryName.clear();
    return true;
}

void PendingFile::discard()
{
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
    if (!m_temporaryName.isEmpty())
        ::unlink(std::exchange(m_temporaryName, QByteArray()).constData());
}
