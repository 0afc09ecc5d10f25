#include "downloadfromindextask.h"

#include "bundlechunkfolders.h"
#include "bundleunpacker.h"
#include "exceptionlogger.h"
#include "downloader.h"
#include "helpers.h"
#include "downloadlog.h"
#include "downloadqueue.h"
#include "livecounts.h"
#include "paths.h"
#include "safepath.h"
#include "temporaryfile.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QtConcurrent>
#include <QtDebug>

#include <algorithm>
#include <utility>

namespace {

std::atomic<int> unfinished{0};

const QLatin1String linkPrefix("sym:");

// A share of the whole in whole percent, truncated as the decision has
// always been made: single precision, toward zero. Nothing counted, no share.
int percentOf(qint64 part, qint64 whole)
{
    if (whole <= 0)
        return 0;
    return int(float(part) / float(whole) * 100.0f);
}

// Temporary files of writers that were killed before they could rename or
// remove them (the launcher ended by force, the power gone). Their names are
// unique, so nothing reuses them; the scan removes them from the folders it
// lists anyway, instead of leaving their space taken until a purge.
class LeftOverSweep
{
public:
    explicit LeftOverSweep(QString root) : m_root(std::move(root)) {}

    // names: the folder's listing. A name an entry of the index expects is
    // the index's own file, whatever it looks like.
    template <typename IsExpected>
    void sweep(const QString& folder, const QStringList& names, IsExpected isExpected)
    {
        bool folderChecked = false;
        for (const QString& name : names) {
            if (!TemporaryFile::hasTemporaryName(name) || isExpected(name))
                continue;
            if (!folderChecked) {
                if (!insideRoot(folder)) {
                    qWarning() << "Not removing temporary files in" << folder << ": the folder leads out of" << m_root;
                    return;
                }
                folderChecked = true;
            }
            switch (TemporaryFile::removeIfLeftOver(folder + QLatin1Char('/') + name)) {
            case TemporaryFile::LeftOver::Removed:
                ++m_removed;
                break;
            case TemporaryFile::LeftOver::RemoveFailed:
                ++m_failed;
                break;
            case TemporaryFile::LeftOver::Kept:
                break;
            }
        }
    }

    // One line for the whole scan: a cache can hold many of them.
    void report(const QString& taskName) const
    {
        if (m_failed > 0)
            qWarning() << taskName << "removed" << m_removed << "temporary files left by an earlier run, couldn't remove"
                       << m_failed;
        else if (m_removed > 0)
            qCDebug(download) << taskName << "removed" << m_removed << "temporary files left by an earlier run";
    }

private:
    bool insideRoot(const QString& folder)
    {
        if (m_canonicalRoot.isEmpty())
            m_canonicalRoot = QFileInfo(m_root).canonicalFilePath();
        return !m_canonicalRoot.isEmpty() && SafePath::resolvesInside(m_canonicalRoot, folder);
    }

    QString m_root;
    QString m_canonicalRoot;
    int m_removed = 0;
    int m_failed = 0;
};

} // namespace

DownloadFromIndexTask::DownloadFromIndexTask(QString queueName, IndexPtr index, QString baseUrl, DownloadType type,
                                             const QUuid& updateId, QObject* parent)
    : Task(parent), m_index(std::move(index)), m_baseUrl(std::move(baseUrl)), m_updateId(updateId)
{
    ++s_DownloadFromIndexTask_alive;
    ++unfinished;
    connect(this, &Task::finished, this, [] { --unfinished; }, Qt::DirectConnection);
    m_queue = new DownloadQueue(queueName, m_baseUrl, type, updateId, this);
    connect(m_queue, &DownloadQueue::progressUpdate, this, &DownloadFromIndexTask::onProgressUpdate);
    connect(m_queue, &DownloadQueue::finished, this, &DownloadFromIndexTask::onDownloadQueueFinished);
    connect(m_queue, &DownloadQueue::downloadSpeedUpdate, this, &DownloadFromIndexTask::downloadSpeedUpdate);
    connect(&m_scanWatcher, &QFutureWatcher<void>::finished, this,
            &DownloadFromIndexTask::onAddMissingFilesToQueueFinished);
    connect(&m_unpackWatcher, &QFutureWatcher<void>::finished, this, &DownloadFromIndexTask::onUnpackBundleFinished);
}

DownloadFromIndexTask::~DownloadFromIndexTask()
{
    m_stopScan.store(true);
    m_scanWatcher.waitForFinished();
    if (m_unpacker)
        m_unpacker->cancel();
    m_unpackWatcher.waitForFinished();
    releaseChunkFolder();
    if (m_chunkListDownloader)
        m_chunkListDownloader->deleteLater();
    if (!hasFinished())
        --unfinished;
    --s_DownloadFromIndexTask_alive;
}

int DownloadFromIndexTask::unfinishedTasks()
{
    return unfinished.load();
}

qint64 DownloadFromIndexTask::getDownloadedBytes() const
{
    return m_queue ? m_queue->getBytesDownloaded() : 0;
}

void DownloadFromIndexTask::go()
{
    if (m_cancelled) {
        finishIfIdleAfterCancel();
        return;
    }
    m_stage = Stage::Scanning;
    const QString taskName = name();
    m_scanWatcher.setFuture(QtConcurrent::run([this, taskName] { addMissingFilesToQueue(taskName); }));
}

void DownloadFromIndexTask::addMissingFilesToQueue(const QString& taskName)
{
    if (!m_index) {
        ExceptionLogger::instance()->logException(
            QStringLiteral("InvalidIndex"), QStringLiteral("Invalid index for %1").arg(taskName),
            QStringLiteral("addMissingFilesToQueue"), QStringLiteral("downloadfromindextask"), 69);
        return;
    }
    qCDebug(download) << taskName << "addMissingFilesToQueue checking" << m_index->entries.size() << "files";
    QElapsedTimer timer;
    timer.start();

    QMap<QString, QList<QSharedDataPointer<IndexEntry>>> entriesByFolder;
    for (const auto& entry : qAsConst(m_index->entries))
        entriesByFolder[entry->cachedName.left(2)].append(entry);

    m_totalFiles = 0;
    m_totalCompressedBytes = 0;
    const QString resFilesFolder = Paths::getResFilesFolder();
    LeftOverSweep leftOvers(resFilesFolder);
    for (auto it = entriesByFolder.cbegin(); it != entriesByFolder.cend(); ++it) {
        if (m_stopScan.load())
            return;
        // One listing per folder instead of one lookup per file: a client
        // holds tens of thousands of files in a few hundred folders.
        const QString folder = resFilesFolder + QLatin1Char('/') + it.key();
        const QStringList listing = QDir(folder).entryList();
        const QSet<QString> present(listing.cbegin(), listing.cend());
        const QList<QSharedDataPointer<IndexEntry>>& entries = it.value();
        for (const auto& entry : entries) {
            if (entry->cachedName.startsWith(linkPrefix))
                continue;
            ++m_totalFiles;
            m_totalCompressedBytes = saturatingAdd(m_totalCompressedBytes, entry->compressedSize);
            if (!present.contains(entry->cachedName.mid(3)))
                m_queue->enqueue(entry);
        }
        leftOvers.sweep(folder, listing, [&entries](const QString& name) {
            return std::any_of(entries.cbegin(), entries.cend(),
                               [&name](const auto& entry) { return entry->cachedName.mid(3) == name; });
        });
    }
    qCDebug(download) << taskName << "addMissingFilesToQueue took" << float(timer.elapsed()) / 1000.0f << "seconds";

    m_bundle = false;
    if (shouldTakeBundle()) {
        qDebug() << "Downloading bundle for" << m_index->getName();
        m_bundle = true;
        m_claimedBuild = m_index->getBuild();
        BundleChunkFolders::claim(m_claimedBuild);
    }
    BundleChunkFolders::removeUnclaimed(resFilesFolder);
    if (m_bundle) {
        m_queue->clear();
        // Chunks are the largest files in flight, and a run killed during a
        // bundle download finds most files still missing, so takes this
        // road again; the chunk folder is listed only then.
        const QString chunkFolder = resFilesFolder + QStringLiteral("/bundles/") + m_index->getBuild();
        leftOvers.sweep(chunkFolder, QDir(chunkFolder).entryList(QDir::Files), [](const QString&) { return false; });
    }
    leftOvers.report(taskName);
}

bool DownloadFromIndexTask::takesBundle(qint64 missingBytes, qint64 allBytes, int missingFiles, int allFiles)
{
    const int byteShare = percentOf(missingBytes, allBytes);
    const int fileShare = percentOf(missingFiles, allFiles);
    return byteShare > bundleThresholdPercent || fileShare > bundleThresholdPercent;
}

bool DownloadFromIndexTask::shouldTakeBundle() const
{
    if (m_bundleFailed || m_index->getName().isEmpty())
        return false;
    if (!takesBundle(m_queue->getBytesToDownload(), m_totalCompressedBytes, m_queue->getSize(), m_totalFiles))
        return false;
    // Both become folder names below the cache and parts of addresses.
    if (!SafePath::isFileName(m_index->getBuild()) || !SafePath::isFileName(m_index->getName())) {
        qWarning() << "No bundle for" << m_index->getName() << "of build" << m_index->getBuild()
                   << ": not a plain file name";
        return false;
    }
    return true;
}

QString DownloadFromIndexTask::bundlePrefix() const
{
    return QStringLiteral("bundles/") + m_index->getBuild() + QLatin1Char('/') + m_index->getName();
}

void DownloadFromIndexTask::onAddMissingFilesToQueueFinished()
{
    if (m_cancelled) {
        // Emptied only now: until the scan ended its thread was appending.
        m_queue->cancelDownload();
        m_stage = Stage::Downloading;
        finishIfIdleAfterCancel();
        return;
    }
    if (m_bundle) {
        addBundleChunksToQueue();
        return;
    }
    m_work = Work();
    m_work.known = true;
    m_work.fetchBytes = m_queue->getTotalBytes();
    m_work.fetchRequests = m_queue->getSize();
    m_stage = Stage::Downloading;
    if (!m_paused)
        resume();
}

void DownloadFromIndexTask::addBundleChunksToQueue()
{
    m_stage = Stage::FetchingChunkList;
    const QString address = QStringLiteral("%1bundles/%2/%3")
                                .arg(m_baseUrl)
                                .arg(m_index->getBuild())
                                .arg(m_index->getName() + QStringLiteral(".bundle.chunks"));
    auto* downloader = new Downloader(QUrl(address));
    downloader->setProperty("name", QStringLiteral("Bundle info downloader for %1").arg(m_index->getName()));
    connect(downloader, &Task::finished, this, &DownloadFromIndexTask::onBundleInfoDownloadFinished,
            Qt::QueuedConnection);
    m_chunkListDownloader = downloader;
    downloader->go();
}

void DownloadFromIndexTask::onBundleInfoDownloadFinished(Task* task)
{
    task->deleteLater();
    m_chunkListDownloader = nullptr;
    if (m_cancelled) {
        m_stage = Stage::Downloading;
        finishIfIdleAfterCancel();
        return;
    }
    if (task->isError()) {
        qWarning() << "Couldn't get bundle info for" << m_index->getName() << " - " << task->getErrorString();
        fallBack();
        return;
    }
    m_chunks = QJsonDocument::fromJson(static_cast<Downloader*>(task)->getContents()).array();
    if (m_chunks.isEmpty() || !enqueueChunks()) {
        qWarning() << "Bundle info invalid for" << m_index->getName();
        fallBack();
        return;
    }
    m_work = Work();
    m_work.known = true;
    m_work.bundle = true;
    m_work.fetchBytes = m_queue->getTotalBytes();
    m_work.fetchRequests = m_queue->getSize();
    // The unpacker writes every file of the index.
    for (const auto& entry : qAsConst(m_index->entries)) {
        if (entry->cachedName.startsWith(linkPrefix))
            continue;
        m_work.writeBytes = saturatingAdd(m_work.writeBytes, qMax<qint64>(0, entry->size));
        ++m_work.writeFiles;
    }
    m_stage = Stage::Downloading;
    resume();
}

bool DownloadFromIndexTask::enqueueChunks()
{
    // The names become paths below the cache and the sizes are what the
    // downloads are checked against: one bad name or size refuses the list.
    for (const QJsonValue& chunk : qAsConst(m_chunks)) {
        if (!SafePath::isFileName(chunk.toObject().value(QLatin1String("name")).toString())
            || BundleUnpacker::chunkSize(chunk.toObject()) < 0)
            return false;
    }
    const QString folder = QStringLiteral("bundles/") + m_index->getBuild() + QLatin1Char('/');
    for (const QJsonValue& value : qAsConst(m_chunks)) {
        const QJsonObject chunk = value.toObject();
        QSharedDataPointer<IndexEntry> entry(new IndexEntry);
        entry->name = folder + chunk.value(QLatin1String("name")).toString();
        m_chunkNames.append(entry->name);
        entry->cachedName = entry->name;
        entry->size = BundleUnpacker::chunkSize(chunk);
        entry->compressedSize = entry->size;
        entry->md5 = chunk.value(QLatin1String("checksum")).toString();
        entry->mode = 0;
        m_queue->enqueue(entry);
    }
    return true;
}

void DownloadFromIndexTask::onDownloadQueueFinished()
{
    m_runStarted = false;
    m_errorCode = m_queue->getError();
    if (m_errorCode != 0)
        qWarning() << "DownloadFromIndexTask error code" << m_errorCode;
    if (m_cancelled || !m_bundle) {
        if (m_bundleFailed)
            removeBundleChunks();
        finishWith(m_errorCode);
        return;
    }
    if (m_errorCode != 0) {
        qWarning() << "Bundle download failed, rescanning missing files";
        fallBack();
        return;
    }
    m_stage = Stage::Unpacking;
    m_unpacker = new BundleUnpacker(m_updateId, this);
    // Both are emitted on the pool thread and delivered here queued; error
    // arrives before the watcher's finished.
    connect(m_unpacker, &BundleUnpacker::error, this, &DownloadFromIndexTask::onUnpackBundleFailed);
    connect(m_unpacker, &BundleUnpacker::progressUpdate, this, &DownloadFromIndexTask::OnUnpackBundleProgressUpdate);
    m_unpacker->setCheckedChunks(chunksJustChecked());
    m_unpackWatcher.setFuture(QtConcurrent::run([this] { unpackBundle(); }));
}

void DownloadFromIndexTask::unpackBundle()
{
    m_unpacker->start(m_index, bundlePrefix(), m_chunks);
}

QSet<int> DownloadFromIndexTask::chunksJustChecked() const
{
    // The saver hashed each chunk as it arrived and checked what reached the
    // disk; a chunk found in the cache by its name was not, and is hashed by
    // the unpacker. A chunk counts only where the name the download wrote is
    // the one the unpacker reads for its number, so it was checked against
    // that chunk's own checksum.
    const QStringList checked = m_queue->checkedFiles();
    const QSet<QString> checkedNames(checked.cbegin(), checked.cend());
    QSet<int> numbers;
    for (int number = 1; number <= m_chunkNames.size(); ++number) {
        const QString& name = m_chunkNames.at(number - 1);
        if (name == bundlePrefix() + QStringLiteral(".bundle.%1").arg(number) && checkedNames.contains(name))
            numbers.insert(number);
    }
    return numbers;
}

void DownloadFromIndexTask::onUnpackBundleFailed()
{
    if (m_cancelled)
        return; // the watcher's finished ends the task
    fallBack();
}

void DownloadFromIndexTask::onUnpackBundleFinished()
{
    if (m_unpacker) {
        m_unpacker->deleteLater();
        m_unpacker = nullptr;
    }
    if (m_cancelled) {
        if (m_stage == Stage::Unpacking)
            m_stage = Stage::Downloading;
        finishIfIdleAfterCancel();
        return;
    }
    if (m_bundleFailed)
        return;
    // The unpacker removed the chunks it read; what else the folder holds
    // (chunks of a killed run that this bundle no longer names) goes too.
    releaseChunkFolder();
    BundleChunkFolders::removeUnclaimed(Paths::getResFilesFolder());
    finishWith(m_errorCode);
}

void DownloadFromIndexTask::releaseChunkFolder()
{
    if (!m_claimedBuild.isEmpty())
        BundleChunkFolders::release(std::exchange(m_claimedBuild, QString()));
}

void DownloadFromIndexTask::fallBack()
{
    releaseChunkFolder();
    m_bundleFailed = true;
    m_bundle = false;
    // Known again once the new scan has found the single files to fetch.
    m_work = Work();
    m_unpackFraction = 0.0f;
    m_queue->resetError();
    // Chunks still pending from the failed attempt would only be fetched to
    // be removed: the bundle is never tried again by this task.
    m_queue->clear();
    m_errorCode = 0;
    go();
}

void DownloadFromIndexTask::removeBundleChunks()
{
    // After the files came one by one the chunks are of no use; left
    // behind they would hold their space until a purge.
    const QString resFiles = Paths::getResFilesFolder();
    const QString root = QFileInfo(resFiles).canonicalFilePath();
    const QStringList names = std::exchange(m_chunkNames, {});
    for (const QString& name : names) {
        const QString path = resFiles + QLatin1Char('/') + name;
        if (!QFileInfo::exists(path))
            continue;
        if (!SafePath::resolvesInside(root, QFileInfo(path).path())) {
            qWarning() << "Not removing" << path << ": its folder leads out of" << resFiles;
            continue;
        }
        if (QFile::remove(path))
            qDebug() << "Removed the chunk" << name << "of the abandoned bundle";
        else
            qWarning() << "Couldn't remove the chunk" << path;
    }
    if (!names.isEmpty()) {
        // Emptied folders go too; rmdir leaves any that still hold something.
        QDir cache(resFiles);
        cache.rmdir(QFileInfo(names.first()).path());
        cache.rmdir(QStringLiteral("bundles"));
    }
}

void DownloadFromIndexTask::onProgressUpdate(float percentage, QString msg)
{
    // The chunks fill the first half of a bundle's bar, unpacking the rest.
    emit progressUpdate(m_bundle ? percentage * 0.5f : percentage, msg);
}

void DownloadFromIndexTask::OnUnpackBundleProgressUpdate(float percentage, QString msg)
{
    m_unpackFraction = percentage;
    emit progressUpdate(0.5f + percentage * 0.5f, msg);
}

DownloadFromIndexTask::Progress DownloadFromIndexTask::progress() const
{
    Progress progress;
    progress.work = m_work;
    if (!m_work.known)
        return progress;
    if (m_stage == Stage::Unpacking) {
        progress.unpacking = true;
        progress.fraction = m_unpackFraction;
        return progress;
    }
    const qint64 total = m_queue->getTotalBytes();
    const qint64 done = m_queue->getBytesDownloaded();
    if (total > 0)
        progress.fraction = float(qBound(0.0, double(done) / double(total), 1.0));
    else if (m_work.fetchRequests > 0)
        progress.fraction = 1.0f - float(m_queue->getSize()) / float(m_work.fetchRequests);
    return progress;
}

DownloadFromIndexTask::Work DownloadFromIndexTask::forecast(const IndexPtr& index)
{
    Work work;
    if (!index)
        return work;
    QMap<QString, QList<QSharedDataPointer<IndexEntry>>> entriesByFolder;
    for (const auto& entry : qAsConst(index->entries))
        if (!entry->cachedName.startsWith(linkPrefix))
            entriesByFolder[entry->cachedName.left(2)].append(entry);
    const QString resFilesFolder = Paths::getResFilesFolder();
    Work files;
    qint64 missingCompressed = 0;
    qint64 allCompressed = 0;
    for (auto it = entriesByFolder.cbegin(); it != entriesByFolder.cend(); ++it) {
        const QStringList listing = QDir(resFilesFolder + QLatin1Char('/') + it.key()).entryList();
        const QSet<QString> present(listing.cbegin(), listing.cend());
        for (const auto& entry : it.value()) {
            allCompressed = saturatingAdd(allCompressed, entry->compressedSize);
            work.writeBytes = saturatingAdd(work.writeBytes, qMax<qint64>(0, entry->size));
            ++work.writeFiles;
            if (present.contains(entry->cachedName.mid(3)))
                continue;
            missingCompressed = saturatingAdd(missingCompressed, entry->compressedSize);
            files.fetchBytes = saturatingAdd(files.fetchBytes, qMax<qint64>(0, entry->size));
            ++files.fetchRequests;
        }
    }
    files.known = true;
    const bool bundle = !index->getName().isEmpty() && SafePath::isFileName(index->getBuild())
                        && SafePath::isFileName(index->getName())
                        && takesBundle(missingCompressed, allCompressed, files.fetchRequests, work.writeFiles);
    if (!bundle)
        return files;
    // The chunks hold every file, packed; their number is not known before
    // their list arrives, so a few large ones are assumed.
    constexpr qint64 assumedChunkBytes = 16 << 20;
    work.known = true;
    work.bundle = true;
    work.fetchBytes = allCompressed;
    work.fetchRequests = int(1 + allCompressed / assumedChunkBytes);
    return work;
}

void DownloadFromIndexTask::pause()
{
    qCDebug(download) << "Pausing" << name();
    m_paused = true;
    m_queue->pauseDownload();
}

void DownloadFromIndexTask::resume()
{
    qCDebug(download) << "Resuming" << name();
    m_paused = false;
    if (m_cancelled)
        return;
    if (!m_scanWatcher.isFinished()) {
        qCDebug(download) << name() << "still scanning for files";
        return;
    }
    // Before go(), while the chunk list is fetched and while unpacking the
    // queue has nothing to start; the end of each step starts what follows.
    if (m_stage != Stage::Downloading)
        return;
    // Once the stage's run has started, it is only let go on: it may have
    // ended on the queue thread without this thread having heard it yet,
    // and a second, empty run would end too and move the task on twice (two
    // unpackings of one bundle).
    if (m_runStarted) {
        m_queue->resumeDownload();
        return;
    }
    m_runStarted = true;
    m_queue->startDownload();
}

void DownloadFromIndexTask::cancel()
{
    if (m_cancelled || hasFinished())
        return;
    m_cancelled = true;
    // While the scan runs its thread appends to the queue; the queue is
    // emptied when the scan has ended.
    if (m_stage != Stage::Scanning)
        m_queue->cancelDownload();
    qDebug().noquote() << QStringLiteral("Cancelling %1").arg(name());
    switch (m_stage) {
    case Stage::Scanning:
        m_stopScan.store(true);
        break;
    case Stage::Unpacking:
        if (m_unpacker)
            m_unpacker->cancel();
        break;
    case Stage::Downloading:
        finishIfIdleAfterCancel();
        break;
    case Stage::Idle:
    case Stage::FetchingChunkList:
        break;
    }
}

void DownloadFromIndexTask::finishIfIdleAfterCancel()
{
    if (hasFinished() || m_stage == Stage::Scanning || m_stage == Stage::FetchingChunkList
        || m_stage == Stage::Unpacking || !m_unpackWatcher.isFinished() || m_queue->hasDownloadsInFlight())
        return;
    // On the next turn: the caller of cancel() may still use the task, and
    // the owner deletes it when finished arrives.
    QMetaObject::invokeMethod(this, [this] { finishWith(m_queue->getError()); }, Qt::QueuedConnection);
}

void DownloadFromIndexTask::finishWith(int errorCode)
{
    releaseChunkFolder();
    if (!hasFinished())
        finish(errorCode);
}
