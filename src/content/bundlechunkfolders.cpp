#include "bundlechunkfolders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QtDebug>

namespace {

// Claims and removals under one lock: a task claims its build before it
// writes a chunk, so no removal can take a chunk being written.
QMutex claimsMutex;
QHash<QString, int> claims;

int removeChunkFolder(QDir& bundles, const QString& build)
{
    QDir folder(bundles.filePath(build));
    int removed = 0;
    const QStringList names = folder.entryList(QDir::Files | QDir::System | QDir::Hidden);
    for (const QString& name : names) {
        if (QFile::remove(folder.filePath(name)))
            ++removed;
        else
            qWarning().noquote() << "Couldn't remove the chunk" << folder.filePath(name);
    }
    // Fails, and leaves the folder, when anything else is inside.
    bundles.rmdir(build);
    return removed;
}

} // namespace

void BundleChunkFolders::claim(const QString& build)
{
    QMutexLocker lock(&claimsMutex);
    ++claims[build];
}

void BundleChunkFolders::release(const QString& build)
{
    QMutexLocker lock(&claimsMutex);
    auto it = claims.find(build);
    if (it == claims.end())
        return;
    if (--it.value() <= 0)
        claims.erase(it);
}

int BundleChunkFolders::removeUnclaimed(const QString& resFilesFolder)
{
    const QFileInfo bundlesInfo(resFilesFolder + QStringLiteral("/bundles"));
    if (bundlesInfo.isSymLink() || !bundlesInfo.isDir())
        return 0;
    QDir bundles(bundlesInfo.filePath());
    QMutexLocker lock(&claimsMutex);
    int removed = 0;
    const QStringList builds = bundles.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks | QDir::Hidden);
    for (const QString& build : builds) {
        if (!claims.contains(build))
            removed += removeChunkFolder(bundles, build);
    }
    QDir(resFilesFolder).rmdir(QStringLiteral("bundles"));
    if (removed > 0)
        qDebug() << "Removed" << removed << "chunks of bundles no longer in use";
    return removed;
}
