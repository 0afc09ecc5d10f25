/*
 * Reads a regular file's size, times and identity with one stat call.
 */
#include "filestamp.h"

#include <QFile>

#include <sys/stat.h>

namespace {

qint64 nanoseconds(const struct timespec& time)
{
    // Widened before multiplying, so the product is 64-bit: 2 s and 5 ns give 2000000005.
    return qint64(time.tv_sec) * 1000000000 + qint64(time.tv_nsec);
}

} // namespace

FileStamp FileStamp::of(const QString& path)
{
    struct stat info;
    // Links are followed to their target; a failed call or a directory yields the default stamp.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return FileStamp();
    FileStamp stamp;
    stamp.size = qint64(info.st_size);
    stamp.modifiedNs = nanoseconds(info.st_mtim);
    stamp.changedNs = nanoseconds(info.st_ctim);
    stamp.inode = quint64(info.st_ino);
    stamp.device = quint64(info.st_dev);
    return stamp;
}
