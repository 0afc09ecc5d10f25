#include "hashedcopy.h"

#include "md5digest.h"
#include "pendingfile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Large blocks keep the system calls few on big files; small files get a
// buffer of their own size so thousands of them cost no large allocations.
constexpr qint64 largestBlock = qint64(1) << 20;
constexpr qint64 smallestBlock = qint64(16) << 10;

// Only the permission bits: set-user-id and set-group-id bits from downloaded
// data would hand the user's rights to whoever runs the file.
constexpr mode_t permissionBits = 0777;

class Descriptor
{
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return m_fd; }
    bool isOpen() const { return m_fd >= 0; }
    // Closes now and says whether the kernel reported a late write error.
    bool close()
    {
        const int fd = m_fd;
        m_fd = -1;
        return ::close(fd) == 0;
    }

private:
    int m_fd;
};

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Opens a regular file for reading; a pipe or device at the path must not
// block the caller, so the open never waits and anything else is refused.
int openRegularFile(const QByteArray& path, struct stat* info)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return -1;
    if (::fstat(fd, info) != 0 || !S_ISREG(info->st_mode)) {
        ::close(fd);
        errno = EISDIR;
        return -1;
    }
    // Only a file read in many blocks gains from read-ahead; for the small
    // files most of a client is made of it is a system call for nothing.
    if (info->st_size > largestBlock)
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return fd;
}

// The process's file-creation mask, read once: a file made with mode bits
// the mask lets through needs no change of its bits afterwards.
mode_t creationMask()
{
    static const mode_t mask = [] {
        QFile status(QStringLiteral("/proc/self/status"));
        if (status.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : status.readAll().split('\n'))
                if (line.startsWith("Umask:"))
                    return mode_t(line.mid(6).trimmed().toUInt(nullptr, 8));
        }
        return mode_t(0777); // not known: the bits are always set
    }();
    return mask;
}

std::unique_ptr<char[]> blockFor(qint64 fileSize, qint64* blockSize)
{
    *blockSize = qBound(smallestBlock, fileSize + 1, largestBlock);
    return std::unique_ptr<char[]>(new char[size_t(*blockSize)]);
}

ssize_t readSome(int fd, char* buffer, qint64 size)
{
    ssize_t count;
    do
        count = ::read(fd, buffer, size_t(size));
    while (count < 0 && errno == EINTR);
    return count;
}

HashedCopy::Result failure(HashedCopy::Status status, const QString& detail)
{
    return {status, detail};
}

} // namespace

QString HashedCopy::md5OfFile(const QString& path)
{
    struct stat info;
    const Descriptor file(openRegularFile(QFile::encodeName(path), &info));
    if (!file.isOpen())
        return QString();
    qint64 blockSize = 0;
    const std::unique_ptr<char[]> block = blockFor(info.st_size, &blockSize);
    Md5Digest hash;
    for (;;) {
        const ssize_t count = readSome(file.get(), block.get(), blockSize);
        if (count < 0)
            return QString();
        if (count == 0)
            break;
        hash.addData(block.get(), count);
    }
    return hash.hexResult();
}

bool HashedCopy::sameMd5(const QString& a, const QString& b)
{
    return !a.isEmpty() && a.compare(b, Qt::CaseInsensitive) == 0;
}

HashedCopy::Result HashedCopy::copy(const QString& source, const QString& destination, const QString& expectedMd5,
                                    int mode)
{
    struct stat info;
    const Descriptor input(openRegularFile(QFile::encodeName(source), &info));
    if (!input.isOpen()) {
        const int error = errno;
        if (error == ENOENT)
            return failure(Status::SourceMissing, QStringLiteral("%1 does not exist").arg(source));
        return failure(Status::ReadFailed, QStringLiteral("cannot open %1: %2").arg(source, systemError(error)));
    }

    const mode_t bits = mode_t(mode) & permissionBits;
    PendingFile output(destination, int(bits));
    if (!output.isOpen()) {
        return failure(Status::WriteFailed,
                       QStringLiteral("cannot create a file beside %1: %2").arg(destination, systemError(errno)));
    }

    qint64 blockSize = 0;
    const std::unique_ptr<char[]> block = blockFor(info.st_size, &blockSize);
    Md5Digest hash;
    for (;;) {
        const ssize_t count = readSome(input.get(), block.get(), blockSize);
        if (count < 0)
            return failure(Status::ReadFailed, QStringLiteral("cannot read %1: %2").arg(source, systemError(errno)));
        if (count == 0)
            break;
        hash.addData(block.get(), count);
        if (!output.write(block.get(), count)) {
            return failure(Status::WriteFailed,
                           QStringLiteral("cannot write the copy of %1: %2").arg(destination, systemError(errno)));
        }
    }

    const QString actualMd5 = hash.hexResult();
    if (!sameMd5(actualMd5, expectedMd5)) {
        return failure(Status::SourceMismatch, QStringLiteral("%1 has MD5 %2, expected %3")
                                                   .arg(source, actualMd5, expectedMd5));
    }

    // The bits go on the new file itself, never through a path that could be
    // a link; a failure leaves the default bits, as the file is still good.
    // It got them at creation unless the mask took some.
    if ((bits & creationMask()) != 0)
        ::fchmod(output.fd(), bits);
    if (!output.publish()) {
        return failure(Status::WriteFailed,
                       QStringLiteral("cannot move the copy into place at %1: %2").arg(destination, systemError(errno)));
    }
    return {};
}
