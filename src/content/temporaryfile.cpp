#include "temporaryfile.h"

#include <QByteArray>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QLatin1String suffix(".tmp");
// The random part: up to this many base-36 digits, lower case.
constexpr int randomDigits = 6;
constexpr quint64 randomRange = 36ull * 36 * 36 * 36 * 36 * 36;

// Read on the coarse clock the kernel stamps files with, so that a file this
// process makes, even within the same tick, is never stamped before it.
timespec coarseNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

const timespec processStart = coarseNow();

bool isBefore(const timespec& a, const timespec& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

QString besideName(const QString& finalPath)
{
    return finalPath + QLatin1Char('.')
           + QString::number(QRandomGenerator::global()->generate64() % randomRange, 36) + suffix;
}

bool isRandomDigit(QChar c)
{
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('z'));
}

} // namespace

bool TemporaryFile::openBeside(QFile& file, const QString& finalPath, QIODevice::OpenMode mode)
{
    // A name that exists is tried again; any other failure is final.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString name = besideName(finalPath);
        file.setFileName(name);
        if (file.open(mode | QIODevice::NewOnly)) {
            // A writer may send nothing for a while; the lock tells a sweep
            // that someone still writes. Where locks are not supported the
            // file's time alone decides.
            ::flock(file.handle(), LOCK_EX | LOCK_NB);
            return true;
        }
        const QFileInfo taken(name);
        if (!taken.exists() && !taken.isSymLink())
            return false;
    }
    return false;
}

int TemporaryFile::openUnnamed(const QString& folder, int mode, bool readToo)
{
    // An unnamed file is named through /proc; without it the file could
    // never be linked, so none is made.
    static const bool linkable = ::access("/proc/self/fd", X_OK) == 0;
    if (!linkable) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return ::open(QFile::encodeName(folder).constData(), O_TMPFILE | (readToo ? O_RDWR : O_WRONLY) | O_CLOEXEC,
                  mode_t(mode));
}

bool TemporaryFile::linkUnnamed(int fd, const QString& path)
{
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
    return ::linkat(AT_FDCWD, self.constData(), AT_FDCWD, QFile::encodeName(path).constData(), AT_SYMLINK_FOLLOW)
           == 0;
}

bool TemporaryFile::linkUnnamedReplacing(int fd, const QString& path)
{
    if (linkUnnamed(fd, path))
        return true;
    if (errno != EEXIST)
        return false;
    // Named beside the file first, then renamed over it: the name never
    // holds anything but the old file or the new one. Its time may predate
    // another launcher's start, so the lock keeps that launcher's sweep off
    // it for the moment it has a name.
    ::flock(fd, LOCK_EX | LOCK_NB);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString name = besideName(path);
        if (!linkUnnamed(fd, name)) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        const QByteArray beside = QFile::encodeName(name);
        if (::rename(beside.constData(), QFile::encodeName(path).constData()) == 0)
            return true;
        const int error = errno;
        ::unlink(beside.constData());
        errno = error;
        return false;
    }
    errno = EEXIST;
    return false;
}

bool TemporaryFile::hasTemporaryName(const QString& fileName)
{
    if (!fileName.endsWith(suffix))
        return false;
    const int end = fileName.size() - suffix.size();
    const int dot = fileName.lastIndexOf(QLatin1Char('.'), end - 1);
    // A final name comes before the random part.
    if (dot <= 0 || end - dot - 1 < 1 || end - dot - 1 > randomDigits)
        return false;
    for (int i = dot + 1; i < end; ++i) {
        if (!isRandomDigit(fileName.at(i)))
            return false;
    }
    return true;
}

TemporaryFile::LeftOver TemporaryFile::removeIfLeftOver(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat status {};
    if (::lstat(native.constData(), &status) != 0 || !S_ISREG(status.st_mode)
        || !isBefore(status.st_mtim, processStart))
        return LeftOver::Kept;
    // Another launcher that started earlier may still write it.
    const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? LeftOver::Kept : LeftOver::RemoveFailed;
    LeftOver result = LeftOver::Kept;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) {
        if (::unlink(native.constData()) == 0)
            result = LeftOver::Removed;
        else if (errno != ENOENT)
            result = LeftOver::RemoveFailed;
    }
    ::close(fd);
    return result;
}
