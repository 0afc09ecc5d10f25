#include "clientintegrity.h"

#include "cacheusers.h"
#include "config.h"
#include "copier.h"
#include "disksync.h"
#include "downloadfromindextask.h"
#include "hashedcopy.h"
#include "helpers.h"
#include "paths.h"
#include "safepath.h"
#include "scheduler.h"
#include "settings.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMutexLocker>
#include <QtConcurrent>
#include <QtDebug>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// Hashing reads this much at a time; small files get a buffer of their size.
constexpr qint64 hashBlockSize = 1 << 20;

QMutex activityMutex;
ClientIntegrity::Activity installedActivity;
// Passes of every instance that have started and not ended.
std::atomic<int> runningPasses{0};
ClientIntegrity::PassObserver installedPassObserver;

ClientIntegrity::Activity launcherActivity()
{
    ClientIntegrity::Activity activity;
    // Downloads and bundle unpacking run inside download tasks, copies in
    // copier tasks: every one of them is a task the scheduler runs. A download
    // task that exists but was not started yet counts too: it is about to
    // write into the cache. So does every copier run, also the check before
    // a client start, which runs outside the scheduler and reads from the
    // cache. Runs are counted rather than objects: a finished task waiting
    // for its deletion writes nothing, while a run whose copier has gone
    // still works on the pool. An update between two of its tasks counts
    // too: its next task may start in the middle of the pass.
    activity.contentTasksRunning = [] {
        return Scheduler::instance()->isRunningTask() || DownloadFromIndexTask::unfinishedTasks() > 0
               || Copier::runningRuns() > 0 || CacheUsers::installed().anyUpdateUnderWay();
    };
    activity.gameClientsRunning = [] { return CacheUsers::installed().anyClientRuns(); };
    return activity;
}

// Every file beneath folder, hidden ones included: a move must leave none
// behind. Links are entries of their own, never followed.
void scanAllFiles(QList<QFileInfo>& files, const QString& folder)
{
    const QFileInfoList entries = QDir(folder).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QFileInfo& entry : entries) {
        if (entry.isSymLink() || !entry.isDir())
            files.append(entry);
        else
            scanAllFiles(files, entry.filePath());
    }
}

// The paths of the files and links beneath folder, as a purge needs them: a
// path per file instead of all a file's details, which at a few hundred
// thousand files would be most of the pass's memory. Hidden entries are
// left out, links to folders are not followed.
void scanFilePaths(QStringList& paths, const QString& folder)
{
    QDirIterator it(folder, QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo entry = it.fileInfo();
        if (entry.isSymLink() || entry.isFile())
            paths.append(it.filePath());
    }
}

bool holdsAnyFile(const QString& folder)
{
    QList<QFileInfo> files;
    scanAllFiles(files, folder);
    return !files.isEmpty();
}

QString linkTarget(const QString& path)
{
    const QByteArray encoded = QFile::encodeName(path);
    QByteArray target(4096, Qt::Uninitialized);
    const ssize_t length = ::readlink(encoded.constData(), target.data(), size_t(target.size()));
    if (length < 0 || length >= target.size())
        return QString();
    target.truncate(int(length));
    return QFile::decodeName(target);
}

// Renames without replacing an existing target; false with errno set.
bool renameNoReplace(const QString& from, const QString& to)
{
    return ::renameat2(AT_FDCWD, QFile::encodeName(from).constData(), AT_FDCWD, QFile::encodeName(to).constData(),
                       RENAME_NOREPLACE)
           == 0;
}

bool sameFile(const QString& a, const QString& b)
{
    struct stat first {};
    struct stat second {};
    return ::lstat(QFile::encodeName(a).constData(), &first) == 0
           && ::lstat(QFile::encodeName(b).constData(), &second) == 0 && first.st_dev == second.st_dev
           && first.st_ino == second.st_ino;
}

bool sameContents(const QString& a, const QString& b)
{
    QFile first(a);
    QFile second(b);
    if (first.size() != second.size() || !first.open(QIODevice::ReadOnly) || !second.open(QIODevice::ReadOnly))
        return false;
    while (!first.atEnd()) {
        const QByteArray block = first.read(hashBlockSize);
        if (block.isEmpty() || block != second.read(hashBlockSize))
            return false;
    }
    return true;
}

// A pass over a large cache frees hundreds of thousands of small blocks (file
// names, file details, the union's lookup) from the main and pool threads'
// heaps. The allocator keeps freed pages that lie below blocks still in use;
// after such a pass they would stay with the process until it ends.
void releaseFreedMemory(int files)
{
    constexpr int largePass = 10000;
    if (files >= largePass)
        ::malloc_trim(0);
}

void cancelAndWait(QFuture<void> future, const char* name)
{
    if (future.isFinished())
        return;
    QElapsedTimer timer;
    timer.start();
    future.cancel();
    future.waitForFinished();
    qDebug().noquote() << QStringLiteral("Cancelling %1 took").arg(QLatin1String(name))
                       << double(timer.elapsed()) / 1000.0 << "seconds";
}

} // namespace

void ClientIntegrity::setActivity(const Activity& activity)
{
    QMutexLocker lock(&activityMutex);
    installedActivity = activity;
}

void ClientIntegrity::setPassObserver(PassObserver observer)
{
    QMutexLocker lock(&activityMutex);
    installedPassObserver = std::move(observer);
}

void ClientIntegrity::observePass(Pass pass, PassStep step, int reason)
{
    PassObserver observer;
    {
        QMutexLocker lock(&activityMutex);
        observer = installedPassObserver;
    }
    if (observer)
        observer(pass, step, reason);
}

bool ClientIntegrity::passRuns()
{
    return runningPasses.load() > 0;
}

void ClientIntegrity::beginObservedPass(Pass pass)
{
    m_observedPass = pass;
    // Tasks queued meanwhile wait for the pass: a download or copy would
    // write files the pass deletes or moves.
    if (++runningPasses == 1)
        Scheduler::instance()->setMaintenanceRuns(true);
    observePass(pass, PassStep::Started);
}

void ClientIntegrity::endObservedPass()
{
    const std::optional<Pass> pass = std::exchange(m_observedPass, std::nullopt);
    if (!pass)
        return;
    if (--runningPasses == 0)
        Scheduler::instance()->setMaintenanceRuns(false);
    observePass(*pass, PassStep::Ended);
}

ClientIntegrity::Activity ClientIntegrity::activity()
{
    Activity result = launcherActivity();
    QMutexLocker lock(&activityMutex);
    if (installedActivity.contentTasksRunning)
        result.contentTasksRunning = installedActivity.contentTasksRunning;
    if (installedActivity.gameClientsRunning)
        result.gameClientsRunning = installedActivity.gameClientsRunning;
    return result;
}

ClientIntegrity::ClientIntegrity(QObject* parent) : QObject(parent)
{
    connect(this, &ClientIntegrity::corruptFile, this, &ClientIntegrity::onCorruptFile, Qt::QueuedConnection);
}

ClientIntegrity::~ClientIntegrity()
{
    // The pool's work holds this object; it must end before the object goes.
    stopWork();
    endObservedPass();
}

template <typename T>
QFutureWatcher<T>* ClientIntegrity::newWatcher()
{
    auto* watcher = new QFutureWatcher<T>(this);
    connect(watcher, &QFutureWatcherBase::finished, watcher, &QObject::deleteLater);
    connect(watcher, &QFutureWatcherBase::progressRangeChanged, this, &ClientIntegrity::progressRangeChanged);
    return watcher;
}

void ClientIntegrity::buildIndex()
{
    // A run reads the keep set from pool threads; it is not replaced under it.
    if (m_ended || m_running || m_moving || m_buildState == BuildState::Building)
        return;
    m_buildState = BuildState::Building;
    m_combinedIndex = IndexPtr::create();
    m_combinedNames.clear();
    m_serverNames = CacheUsers::installed().serverKeys();

    QStringList names = m_serverNames;
    const LauncherVersion pending = CacheUsers::installed().pendingLauncherBuild();
    if (!pending.isEmpty())
        names.append(pending.getVersion());

    auto* watcher = newWatcher<CombinedIndex>();
    connect(watcher, &QFutureWatcherBase::progressValueChanged, this, &ClientIntegrity::buildIndexProgressValueChanged);
    connect(watcher, &QFutureWatcherBase::finished, this, &ClientIntegrity::onBuildIndexFinished);
    m_buildIndexResults = QtConcurrent::mapped(names, getCombinedIndexForServerOrUpdate);
    watcher->setFuture(m_buildIndexResults);
}

void ClientIntegrity::onBuildIndexFinished()
{
    if (m_buildIndexResults.isCanceled() || m_ended) {
        qDebug() << "building index for verification/purge was cancelled";
        m_buildState = BuildState::Cancelled;
        emit buildIndexFinished(m_combinedIndex->entries.size(), 0, true);
        return;
    }

    const QList<CombinedIndex> shares = m_buildIndexResults.results();
    CombinedIndex combined = shares.value(0);
    for (int i = 1; i < shares.size(); ++i)
        combineIndices(combined, shares.at(i));
    if (!combined.index)
        combined.index = IndexPtr::create();

    m_combinedIndex = combined.index;
    m_combinedNames.clear();
    m_combinedNames.reserve(m_combinedIndex->entries.size());
    for (const QSharedDataPointer<IndexEntry>& entry : qAsConst(m_combinedIndex->entries))
        m_combinedNames.insert(entry->cachedName);
    m_buildState = combined.errorCount == 0 ? BuildState::Complete : BuildState::Incomplete;
    emit buildIndexFinished(m_combinedIndex->entries.size(), combined.errorCount, false);
}

bool ClientIntegrity::contentTasksRunning()
{
    return activity().contentTasksRunning();
}

ClientIntegrity::RunStart ClientIntegrity::checkRunStart() const
{
    if (m_ended)
        return RunStart::Ended;
    if (m_running || m_moving)
        return RunStart::AlreadyRunning;
    // With a partial union the purge would delete the files of a server
    // whose index was not read.
    if (m_buildState != BuildState::Complete)
        return RunStart::IndexNotReady;
    if (activity().contentTasksRunning()) {
        qWarning() << "Not verifying or purging the shared cache: a download, unpack or copy task is running";
        return RunStart::ContentTasksRunning;
    }
    return RunStart::Started;
}

ClientIntegrity::RunStart ClientIntegrity::verify()
{
    const RunStart start = checkRunStart();
    if (start != RunStart::Started) {
        observePass(Pass::Verify, PassStep::Refused, int(start));
        return start;
    }
    m_running = true;
    beginObservedPass(Pass::Verify);
    m_verifyTimer.start();
    resetBuildInfo();
    deleteHuxTestFolder();
    m_corruptFileCount = 0;

    m_resFilesFolder = Paths::getResFilesFolder();
    m_canonicalResFiles = QFileInfo(m_resFilesFolder).canonicalFilePath();
    m_verifyEntries = m_combinedIndex->entries;
    auto* watcher = newWatcher<void>();
    connect(watcher, &QFutureWatcherBase::progressValueChanged, this,
            [this](int value) { emit verifyProgressValueChanged(value, m_corruptFileCount); });
    connect(watcher, &QFutureWatcherBase::finished, this, &ClientIntegrity::onVerifyFinished);
    m_verifyResults = QtConcurrent::map(m_verifyEntries, VerifyForwarder{this});
    watcher->setFuture(m_verifyResults);
    return RunStart::Started;
}

void ClientIntegrity::resetBuildInfo()
{
    for (const QString& key : qAsConst(m_serverNames))
        CacheUsers::installed().forgetLastDownload(key);
}

bool ClientIntegrity::verifyFile(const QSharedDataPointer<IndexEntry>& entry)
{
    // A link entry names no file of the cache.
    if (entry->cachedName.startsWith(QLatin1String("sym:")))
        return true;
    const QString path = m_resFilesFolder + QLatin1Char('/') + entry->cachedName;
    const QString md5 = HashedCopy::md5OfFile(path);
    if (md5.isEmpty() && !QFileInfo::exists(path))
        return true; // the next update fetches it
    const bool readable = !md5.isEmpty();
    if (readable && HashedCopy::sameMd5(md5, entry->md5))
        return true;

    if (!readable)
        qWarning().noquote() << "Couldn't read" << path << "- removing it";
    else
        qWarning().noquote() << "Checksum mismatch for" << path << "expected" << entry->md5 << "got" << md5;
    // A folder of the cache may be a link to anywhere; what lies there is
    // not the cache's to delete.
    if (SafePath::resolvesInside(m_canonicalResFiles, QFileInfo(path).path()))
        QFile::remove(path);
    else
        qWarning().noquote() << "Not removing" << path << ": its folder leads out of the cache";
    emit corruptFile();
    return false;
}

void ClientIntegrity::onCorruptFile()
{
    ++m_corruptFileCount;
}

void ClientIntegrity::onVerifyFinished()
{
    qDebug() << "Verified files in" << double(m_verifyTimer.elapsed()) / 1000.0 << "seconds";
    if (m_ended)
        return;
    startPurge();
}

ClientIntegrity::RunStart ClientIntegrity::purge()
{
    const RunStart start = checkRunStart();
    if (start != RunStart::Started) {
        observePass(Pass::Purge, PassStep::Refused, int(start));
        return start;
    }
    m_running = true;
    beginObservedPass(Pass::Purge);
    startPurge();
    return RunStart::Started;
}

void ClientIntegrity::startPurge()
{
    m_purgeTimer.start();
    emit purgeObsoleteFoldersStarted();
    auto* watcher = newWatcher<void>();
    connect(watcher, &QFutureWatcherBase::finished, this, &ClientIntegrity::onFolderPurgeFinished);
    m_purgeResults = QtConcurrent::run([] {
        deleteHuxTestFolder();
        deleteWineParentFolder();
    });
    watcher->setFuture(m_purgeResults);
}

void ClientIntegrity::onFolderPurgeFinished()
{
    if (m_ended)
        return;
    const QString folder = Paths::getResFilesFolder();
    m_purgePrefix = endWithSlash(folder);
    m_purgeFiles.clear();
    {
        QMutexLocker lock(&m_purgedFilesMutex);
        m_purgedFiles.clear();
    }
    m_scanTimer.start();
    emit purgeFileScanStarted();
    auto* watcher = newWatcher<void>();
    connect(watcher, &QFutureWatcherBase::finished, this, &ClientIntegrity::onPurgeScanFinished);
    m_purgeResults = QtConcurrent::run([this, folder] { scanFilePaths(m_purgeFiles, folder); });
    watcher->setFuture(m_purgeResults);
}

void ClientIntegrity::onPurgeScanFinished()
{
    qDebug().noquote() << QStringLiteral("Purging extra files, scanning took %1ms, found %2 files.")
                              .arg(m_scanTimer.elapsed())
                              .arg(m_purgeFiles.size());
    if (m_ended)
        return;
    // A download may have started during the verification; its temporary
    // files and chunks are named by no index.
    if (activity().contentTasksRunning()) {
        qWarning() << "Purge stopped before deleting: a download, unpack or copy task started";
        m_purgeFiles.clear();
        emit purgeStopped();
        finishPurge(false);
        return;
    }
    auto* watcher = newWatcher<void>();
    connect(watcher, &QFutureWatcherBase::progressValueChanged, this,
            [this](int value) { emit purgeProgressValueChanged(value, purgedFileCount()); });
    connect(watcher, &QFutureWatcherBase::finished, this, &ClientIntegrity::onPurgeFinished);
    m_purgeResults = QtConcurrent::map(m_purgeFiles, PurgeCheckForwarder{this});
    watcher->setFuture(m_purgeResults);
}

int ClientIntegrity::purgedFileCount()
{
    QMutexLocker lock(&m_purgedFilesMutex);
    return m_purgedFiles.size();
}

void ClientIntegrity::purgeCheckFile(const QString& path)
{
    const QString relativeName = path.startsWith(m_purgePrefix) ? path.mid(m_purgePrefix.size()) : path;
    // A name the index texts do not hold is no entry's.
    const IndexText name = IndexText::find(relativeName);
    if (!name.isEmpty() && m_combinedNames.contains(name))
        return;
    {
        QMutexLocker lock(&m_purgedFilesMutex);
        m_purgedFiles.append(path);
    }
    if (QFile::remove(path))
        qDebug().noquote() << "Deleted" << path;
    else
        qWarning().noquote() << "Couldn't delete" << path;
}

void ClientIntegrity::onPurgeFinished()
{
    if (m_ended)
        return;
    finishPurge(true);
}

void ClientIntegrity::finishPurge(bool whole)
{
    qDebug().noquote()
        << QStringLiteral("Purged %1 files in %2ms.").arg(purgedFileCount()).arg(m_purgeTimer.elapsed());
    // The time decides when the next periodic purge is due: a pass that was
    // refused, cancelled or stopped short did not happen.
    if (whole)
        Config::instance()->setLastVerification(QDateTime::currentDateTime());
    m_purgeFiles.clear();
    {
        QMutexLocker lock(&m_purgedFilesMutex);
        m_purgedFiles.clear();
    }
    emit purgeFinished();
    m_running = false;
    endObservedPass();
    releaseFreedMemory(m_combinedNames.size());
}

void ClientIntegrity::deleteHuxTestFolder()
{
    QDir folder(Paths::getHuxTestFolder());
    if (!folder.exists())
        return;
    qDebug().noquote() << "Deleting Hux test folder:" << folder.path();
    if (!folder.removeRecursively())
        qWarning() << "Could not delete Hux test folder";
}

void ClientIntegrity::deleteWineParentFolder()
{
    QDir folder(Paths::getWineParentFolder());
    if (!folder.exists())
        return;
    qDebug().noquote() << "Deleting entire Wine parent folder:" << folder.path();
    if (!folder.removeRecursively())
        qWarning() << "Could not delete Wine parent folder";
}

SharedCacheFolderMoveResult ClientIntegrity::moveSharedCacheFolder(const QString& currentFolder, QString newFolder)
{
    if (newFolder.isEmpty()) {
        qDebug() << "Moving cache folder cancelled";
        return Cancelled;
    }
    // The cache always lives in a folder of this name; "MySharedCache" is not
    // one.
    const QString cacheFolderName = Paths::getSharedCacheFolderName();
    if (QFileInfo(newFolder).fileName() != cacheFolderName)
        newFolder = endWithSlash(newFolder) + cacheFolderName;
    if (QDir::cleanPath(newFolder) == QDir::cleanPath(currentFolder)) {
        qDebug() << "Selected cache folder location is identical to the current location";
        return SameLocation;
    }
    // Files that are being written or read would be moved half-done, or
    // deleted from under their writer.
    // The build reads index files of the cache folder that the move changes.
    const bool building = m_buildState == BuildState::Building;
    if (m_ended || m_running || m_moving || building || activity().contentTasksRunning()) {
        qWarning() << "Not moving the shared cache: an index build, verify, purge, move, download, unpack or "
                      "copy is running";
        observePass(Pass::Move, PassStep::Refused, Busy);
        return Busy;
    }
    if (activity().gameClientsRunning()) {
        qWarning() << "Not moving the shared cache: game clients are running";
        observePass(Pass::Move, PassStep::Refused, GameClientsRunning);
        return GameClientsRunning;
    }

    const QString absoluteNew = QDir::cleanPath(QFileInfo(newFolder).absoluteFilePath());
    const QString resFiles = absoluteNew + QLatin1Char('/') + Paths::getResFilesFolderName();
    if (!QDir().mkpath(absoluteNew) || !QDir().mkpath(resFiles) || !QFileInfo(resFiles).isDir()) {
        qWarning().noquote()
            << QStringLiteral("Cancelled moving shared cache to \"%1\", as the launcher lacks the permissions to do so.")
                   .arg(absoluteNew);
        observePass(Pass::Move, PassStep::Refused, PermissionDenied);
        return PermissionDenied;
    }

    qDebug().noquote() << "Moving cache folder from" << currentFolder << "to" << newFolder;
    // The new folder is stored once every file is there (onMovePlaced): until
    // then the old folder stays in use and complete, so a move cut short by a
    // crash or a kill loses nothing and orphans nothing.
    moveSharedCacheFiles(QDir::cleanPath(QFileInfo(currentFolder).absoluteFilePath()), absoluteNew, newFolder);
    return Success;
}

void ClientIntegrity::renameClientSettingsFolder(const QString& oldName, const QString& newName)
{
    QDir dataFolder(Paths::getVyrLocalAppDataFolder());
    const QStringList folders =
        dataFolder.entryList({oldName + QLatin1Char('*')}, QDir::Dirs | QDir::NoDotAndDotDot, QDir::NoSort);
    qDebug() << "Client settings folders:" << folders;
    if (oldName == newName)
        return;
    for (const QString& folder : folders) {
        const QString renamed = QString(folder).replace(oldName, newName);
        qDebug().noquote() << QStringLiteral("Renaming %1 to %2").arg(folder, renamed);
        dataFolder.rename(folder, renamed);
    }
}

void ClientIntegrity::moveSharedCacheFiles(const QString& source, const QString& destination,
                                           const QString& storedFolder)
{
    m_scannedFiles.clear();
    scanAllFiles(m_scannedFiles, source);
    qDebug().noquote() << QStringLiteral("Moving %1 files").arg(m_scannedFiles.size());

    m_moving = true;
    beginObservedPass(Pass::Move);
    m_moveSource = source;
    m_moveDestination = destination;
    m_moveFailures = 0;
    auto* watcher = newWatcher<void>();
    connect(watcher, &QFutureWatcherBase::progressValueChanged, this, &ClientIntegrity::moveProgressValueChanged);
    connect(watcher, &QFutureWatcherBase::finished, this,
            [this, watcher, storedFolder] { onMovePlaced(storedFolder, watcher->isCanceled()); });
    m_moveResults = QtConcurrent::map(m_scannedFiles, [this](const QFileInfo& file) {
        if (!placeFile(file))
            ++m_moveFailures;
    });
    watcher->setFuture(m_moveResults);
}

// Puts the file's twin into the new folder and leaves the file itself where it
// is: a hard link on the same file system, else a copy, each under a
// temporary name renamed into place.
bool ClientIntegrity::placeFile(const QFileInfo& file) const
{
    const QString from = file.filePath();
    const QString sourcePrefix = m_moveSource + QLatin1Char('/');
    if (!from.startsWith(sourcePrefix))
        return false;
    const QString to = m_moveDestination + QLatin1Char('/') + from.mid(sourcePrefix.size());
    if (!createFoldersForFile(to)) {
        qWarning().noquote() << "Couldn't create the folder of" << to;
        return false;
    }
    const QString temporary = to + QStringLiteral(".vyrmove");
    QFile::remove(temporary);

    if (file.isSymLink()) {
        // A link stays a link; one that points into the old cache points
        // into the new one.
        QString target = linkTarget(from);
        if (target.isEmpty())
            return false;
        if (target == m_moveSource || target.startsWith(sourcePrefix))
            target = m_moveDestination + target.mid(m_moveSource.size());
        if (QFileInfo(to).isSymLink() && linkTarget(to) == target)
            return true; // made by an earlier attempt of this move
        if (::symlink(QFile::encodeName(target).constData(), QFile::encodeName(temporary).constData()) != 0
            || !renameNoReplace(temporary, to)) {
            QFile::remove(temporary);
            qWarning().noquote() << "Couldn't create the link" << to;
            return false;
        }
        return true;
    }

    if (QFileInfo::exists(to) || QFileInfo(to).isSymLink()) {
        // An earlier attempt of this move that was cut short left it there.
        if (sameFile(from, to) || sameContents(from, to))
            return true;
        qWarning().noquote() << "Not moving" << from << "over the existing" << to;
        return false;
    }
    if (::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    // Another file system, or one without hard links.
    if (!QFile::copy(from, temporary) || !renameNoReplace(temporary, to)) {
        QFile::remove(temporary);
        qWarning().noquote() << "Couldn't copy" << from << "to" << to;
        return false;
    }
    return true;
}

void ClientIntegrity::onMovePlaced(const QString& storedFolder, bool cancelled)
{
    if (cancelled || m_moveFailures > 0) {
        endFailedMove(cancelled);
        return;
    }
    // The stored folder is the record; the old copies are deleted after it,
    // so the new ones must be on disk before it names them. The sync may take
    // seconds with other programs writing: the window goes on meanwhile.
    // The watcher is this object's child, so an instance that goes during the
    // sync leaves the job nothing to call.
    auto* watcher = new QFutureWatcher<bool>(this);
    connect(watcher, &QFutureWatcherBase::finished, watcher, &QObject::deleteLater);
    connect(watcher, &QFutureWatcherBase::finished, this,
            [this, watcher, storedFolder] { onMoveSynced(storedFolder, watcher->result()); });
    watcher->setFuture(DiskSync::syncFileSystemsOnPool({m_moveDestination}));
}

void ClientIntegrity::onMoveSynced(const QString& storedFolder, bool synced)
{
    // Ended meanwhile: the section that asked for the move has closed, and
    // nobody would see the old copies go.
    if (m_ended) {
        qDebug().noquote() << "The move of the shared cache was ended during its sync; it stays in" << m_moveSource;
        m_scannedFiles.clear();
        m_moving = false;
        return;
    }
    if (!synced) {
        m_moveFailures = 1;
        endFailedMove(false);
        return;
    }
    storeMovedFolder(storedFolder);
}

void ClientIntegrity::endFailedMove(bool cancelled)
{
    qWarning().noquote() << QStringLiteral("Moving the shared cache to \"%1\" failed: %2 of %3 files could not be "
                                           "placed there. It stays in \"%4\".")
                                .arg(m_moveDestination)
                                .arg(cancelled ? m_scannedFiles.size() : int(m_moveFailures))
                                .arg(m_scannedFiles.size())
                                .arg(m_moveSource);
    m_scannedFiles.clear();
    m_moving = false;
    endObservedPass();
    emit moveFinished(false);
}

void ClientIntegrity::storeMovedFolder(const QString& storedFolder)
{
    const QString oldMangledName = Paths::getMangledSharedCacheFolderName();
    Settings::instance()->saveSharedCacheFolder(storedFolder);
    const QString newMangledName = Paths::getMangledSharedCacheFolderName();
    renameClientSettingsFolder(oldMangledName, newMangledName);

    // Only now may the old names go.
    auto* watcher = newWatcher<void>();
    const QString source = m_moveSource;
    connect(watcher, &QFutureWatcherBase::finished, this, [this, source] { onMoveFinished(source); });
    m_moveResults = QtConcurrent::map(m_scannedFiles, [](const QFileInfo& file) { QFile::remove(file.filePath()); });
    watcher->setFuture(m_moveResults);
}

void ClientIntegrity::onMoveFinished(QString sourceFolder)
{
    qDebug().noquote() << QStringLiteral("Moved %1 files").arg(m_scannedFiles.size());
    m_scannedFiles.clear();
    m_moving = false;
    endObservedPass();
    // A file that appeared in the old folder meanwhile keeps it alive; it is
    // never deleted.
    if (!holdsAnyFile(sourceFolder))
        QDir(sourceFolder).removeRecursively();
    emit moveFinished(true);
}

void ClientIntegrity::stopWork()
{
    if (!m_buildIndexResults.isFinished()) {
        QElapsedTimer timer;
        timer.start();
        m_buildIndexResults.cancel();
        m_buildIndexResults.waitForFinished();
        qDebug() << "Cancelling m_buildIndexResults took" << double(timer.elapsed()) / 1000.0 << "seconds";
    }
    cancelAndWait(m_verifyResults, "m_verifyResults");
    cancelAndWait(m_purgeResults, "m_purgeResults");
    cancelAndWait(m_moveResults, "m_moveResults");
}

void ClientIntegrity::end()
{
    m_ended = true;
    stopWork();
    endObservedPass();
    const int size = m_combinedIndex ? m_combinedIndex->entries.size() : 0;
    m_combinedNames.clear();
    // A build's end may still be on its way; it reads an index, empty now.
    m_combinedIndex = IndexPtr::create();
    m_verifyEntries.clear();
    releaseFreedMemory(size);
    for (const QString& key : qAsConst(m_serverNames))
        CacheUsers::installed().resetServer(key);
}
