#include "temporaryfile.h"

#include <QByteArray>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

bool TemporaryFile::openBeside(QFile& file, const QString& finalPath, QIODevice::OpenMode mode)
{
    // A name that exists is tried again; any other failure is final.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString name = finalPath + QLatin1Char('.')
                             + QString::number(QRandomGenerator::global()->generate64() % 2176782336u, 36)
                             + QStringLiteral(".tmp");
        file.setFileName(name);
        if (file.open(mode | QIODevice::NewOnly))
            return true;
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
    // holds anything but the old file or the new one.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString name = path + QLatin1Char('.')
                             + QString::number(QRandomGenerator::global()->generate64() % 2176782336u, 36)
                             + QStringLiteral(".tmp");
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
