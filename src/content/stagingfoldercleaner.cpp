#include "stagingfoldercleaner.h"

#include "cacheusers.h"
#include "paths.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMutex>
#include <QSet>
#include <QtConcurrent>
#include <QtDebug>

namespace {

// "app:" and the like: what is left is the path below the staging folder.
constexpr int namePrefixLength = 4;

QMutex observerMutex;
StagingFolderCleaner::DeleteObserver deleteObserver;

void observeDelete(const QString& file)
{
    StagingFolderCleaner::DeleteObserver observer;
    {
        QMutexLocker lock(&observerMutex);
        observer = deleteObserver;
    }
    if (observer)
        observer(file);
}

QStringList filesToDelete(const IndexPtr& index, const QString& folder, const std::atomic<bool>& stop)
{
    QSet<QString> keep;
    for (const auto& entry : qAsConst(index->entries))
        keep.insert(entry->name.mid(namePrefixLength));

    const QString root = QDir(folder).path();
    QStringList candidates;
    QDirIterator files(root, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext() && !stop) {
        const QString relative = files.next().mid(root.size());
        if (!keep.contains(relative))
            candidates.append(relative);
    }
    return candidates;
}

// On the pool: holds only what it was given, so the cleaner may go first.
void clean(const IndexPtr& index, const QString& folder, const std::shared_ptr<std::atomic<bool>>& stop)
{
    const QStringList candidates = filesToDelete(index, folder, *stop);
    if (*stop) {
        qDebug().noquote() << "The cleaning of" << folder << "was stopped";
        return;
    }
    qDebug().noquote() << "Found" << candidates.size() << "files to delete in" << folder;
    if (candidates.isEmpty())
        return;
    int deleted = 0;
    for (const QString& relative : candidates) {
        if (*stop) {
            qDebug().noquote() << "The cleaning of" << folder << "was stopped after" << deleted << "files";
            return;
        }
        const QString file = folder + QLatin1Char('/') + relative;
        observeDelete(file);
        qDebug().noquote() << "Deleting" << file;
        if (QFile::remove(file))
            ++deleted;
        else
            qDebug().noquote() << "Could not delete" << file;
    }
    qDebug().noquote() << "Succcessfully deleted" << deleted << "out of" << candidates.size() << "files";
}

} // namespace

StagingFolderCleaner::StagingFolderCleaner(IndexPtr index, QString serverKey, QObject* parent)
    : Task(parent)
    , m_index(std::move(index))
    , m_serverKey(std::move(serverKey))
    , m_folder(Paths::getStagingFolder(m_serverKey))
{
    connect(&m_watcher, &QFutureWatcherBase::finished, this, &StagingFolderCleaner::onCleaned);
}

StagingFolderCleaner::~StagingFolderCleaner()
{
    *m_stop = true;
}

void StagingFolderCleaner::setDeleteObserver(DeleteObserver observer)
{
    QMutexLocker lock(&observerMutex);
    deleteObserver = std::move(observer);
}

void StagingFolderCleaner::go()
{
    if (*m_stop) {
        finish(TaskError::Unknown);
        return;
    }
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

    m_watcher.setFuture(QtConcurrent::run(clean, m_index, m_folder, m_stop));
}

void StagingFolderCleaner::cancel()
{
    *m_stop = true;
}

void StagingFolderCleaner::onCleaned()
{
    finish(*m_stop ? TaskError::Unknown : TaskError::None);
}
