#include "stagingfoldercleaner.h"

#include "cacheusers.h"
#include "paths.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSet>
#include <QtDebug>

namespace {

// "app:" and the like: what is left is the path below the staging folder.
constexpr int namePrefixLength = 4;

} // namespace

StagingFolderCleaner::StagingFolderCleaner(IndexPtr index, QString serverKey, QObject* parent)
    : Task(parent)
    , m_index(std::move(index))
    , m_serverKey(std::move(serverKey))
    , m_folder(Paths::getStagingFolder(m_serverKey))
{
}

QStringList StagingFolderCleaner::filesToDelete() const
{
    QSet<QString> keep;
    for (const auto& entry : qAsConst(m_index->entries))
        keep.insert(entry->name.mid(namePrefixLength));

    const QString root = QDir(m_folder).path();
    QStringList candidates;
    QDirIterator files(root, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString relative = files.next().mid(root.size());
        if (!keep.contains(relative))
            candidates.append(relative);
    }
    return candidates;
}

void StagingFolderCleaner::go()
{
    // Deleting under a running client would leave it a broken install, and
    // the copier after us would refuse to mend it while the client runs.
    if (CacheUsers::installed().clientsRunOf(m_serverKey)) {
        qDebug().noquote() << "A game client of" << m_serverKey << "is running; leaving" << m_folder << "as it is";
        finish(0);
        return;
    }

    // A refused or unreadable index is null by design, and an empty one names
    // nothing: either as the keep set would wipe the installed client.
    if (!m_index || m_index->entries.isEmpty()) {
        qWarning().noquote() << QStringLiteral("No index entries for %1; deleting nothing").arg(m_folder);
        finish(0);
        return;
    }

    const QStringList candidates = filesToDelete();
    qDebug().noquote() << "Found" << candidates.size() << "files to delete in" << m_folder;
    if (!candidates.isEmpty()) {
        int deleted = 0;
        for (const QString& relative : candidates) {
            const QString file = m_folder + QLatin1Char('/') + relative;
            qDebug().noquote() << "Deleting" << file;
            if (QFile::remove(file))
                ++deleted;
            else
                qDebug().noquote() << "Could not delete" << file;
        }
        qDebug().noquote() << "Succcessfully deleted" << deleted << "out of" << candidates.size() << "files";
    }
    finish(0);
}
