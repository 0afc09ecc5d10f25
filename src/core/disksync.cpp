/*
 * Flushes the file systems beneath a list of folders, or hands the list to an installed
 * replacement. Without a replacement, each folder is traced to a directory that exists, which is
 * opened to identify and sync its device. The pool variant takes the same path and looks up the
 * replacement when the job runs, not when it is queued.
 */
#include "disksync.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QSet>
#include <QtConcurrent>
#include <QtDebug>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QMutex syncerMutex;
DiskSync::Syncer installedSyncer;

QString nearestExistingFolder(const QString& folder)
{
    QFileInfo info(QDir::cleanPath(QFileInfo(folder).absoluteFilePath()));
    // With only /data present, /data/a/b climbs through /data/a to /data; the root ends the climb.
    while (!info.isDir() && !info.isRoot())
        info = QFileInfo(info.absolutePath());
    return info.absoluteFilePath();
}

bool syncFileSystems(const QStringList& folders)
{
    // One failure doesn't stop the remaining folders, and an empty list counts as success.
    bool synced = true;
    QSet<dev_t> done;
    for (const QString& folder : folders) {
        const QString existing = nearestExistingFolder(folder);
        const int fd = ::open(QFile::encodeName(existing).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            qWarning().noquote() << "Couldn't open" << existing << "to sync its file system:" << std::strerror(errno);
            synced = false;
            continue;
        }
        struct stat status {};
        if (::fstat(fd, &status) == 0 && done.contains(status.st_dev)) {
            ::close(fd);
            continue;
        }
        if (::syncfs(fd) == 0) {
            // Recorded only on success, so a later folder on the same device tries again, though
            // the result stays false.
            done.insert(status.st_dev);
        } else {
            qWarning().noquote() << "Couldn't sync the file system of" << existing << ":" << std::strerror(errno);
            synced = false;
        }
        ::close(fd);
    }
    return synced;
}

} // namespace

bool DiskSync::syncFileSystemsOf(const QStringList& folders)
{
    Syncer syncer;
    {
        QMutexLocker lock(&syncerMutex);
        // Copied so that a slow sync runs without holding the mutex.
        syncer = installedSyncer;
    }
    return syncer ? syncer(folders) : syncFileSystems(folders);
}

QFuture<bool> DiskSync::syncFileSystemsOnPool(const QStringList& folders)
{
    return QtConcurrent::run([folders] { return syncFileSystemsOf(folders); });
}

void DiskSync::setSyncer(Syncer syncer)
{
    QMutexLocker lock(&syncerMutex);
    installedSyncer = std::move(syncer);
}
