/*
 * Counts the work of a client update from the binary index and, where it can be had, the prefetch
 * index. go() reaches scan() with a cached file, with fetched text, or with neither, in which case
 * only the binaries are counted. The counting runs on a pool thread, and the watcher's finished
 * signal brings the plan back to onScanned(). Cancelling before the scan, or having no binary
 * index, finishes with an all-zero plan.
 */
#include "updateforecast.h"

#include "downloader.h"
#include "helpers.h"
#include "indexparser.h"
#include "paths.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSaveFile>
#include <QtConcurrent>
#include <QtDebug>

namespace {

IndexPtr parsed(const QByteArray& text)
{
    IndexParser parser;
    if (!parser.parse(text.constData(), static_cast<unsigned long>(text.size())))
        return IndexPtr();
    return parser.getIndex();
}

// Written under a temporary name and renamed, as every file of the cache.
void storeInCache(const QByteArray& text, const QString& path)
{
    QSaveFile file(path);
    // The order matters: the folders must exist before the file is opened, and commit() runs only
    // after a complete write. A failure is only logged, since the forecast works from the text in
    // memory.
    const bool stored = createFoldersForFile(path) && file.open(QIODevice::WriteOnly)
                        && file.write(text) == text.size() && file.commit();
    if (!stored)
        qWarning().noquote() << "The prefetch index could not be kept in the cache:" << path << file.errorString();
}

UpdateProgress::Plan planFor(const IndexPtr& binaries, const IndexPtr& prefetch)
{
    UpdateProgress::Plan plan{};
    plan[0] = UpdateForecast::downloadWork(DownloadFromIndexTask::forecast(binaries));
    if (prefetch)
        plan[1] = UpdateForecast::downloadWork(DownloadFromIndexTask::forecast(prefetch));
    // Cleaning and copying count every binary entry, whether cached or not. Sizes 100, -1 and 50
    // give 3 files for each stage and 150 bytes to copy.
    for (const auto& entry : qAsConst(binaries->entries)) {
        ++plan[UpdateProgress::cleaningStage].cleanFiles;
        ++plan[UpdateProgress::copyStage].copyFiles;
        plan[UpdateProgress::copyStage].copyBytes += qMax<qint64>(0, entry->size);
    }
    return plan;
}

} // namespace

UpdateForecast::UpdateForecast(IndexPtr binaries, QString binariesBase, QString prefetchIndexEntry,
                               QString prefetchIndexName, QObject* parent)
    : Task(parent)
    , m_binaries(std::move(binaries))
    , m_binariesBase(std::move(binariesBase))
    , m_prefetchEntry(std::move(prefetchIndexEntry))
    , m_prefetchName(std::move(prefetchIndexName))
{
    connect(&m_scan, &QFutureWatcher<UpdateProgress::Plan>::finished, this, &UpdateForecast::onScanned);
}

UpdateForecast::~UpdateForecast()
{
    // A job started by QtConcurrent::run cannot be cancelled, so destruction blocks until a
    // running scan ends.
    m_scan.waitForFinished();
    if (m_fetch)
        m_fetch->deleteLater();
}

UpdateProgress::Work UpdateForecast::downloadWork(const DownloadFromIndexTask::Work& work)
{
    UpdateProgress::Work priced;
    priced.fetchBytes = work.fetchBytes;
    priced.fetchRequests = work.fetchRequests;
    // Writing is counted only for work with a bundle. Without one, 1000 bytes to fetch and 4000 to
    // write are priced as 1000 and 0, and the bar expects no writing step.
    priced.writeBytes = work.bundle ? work.writeBytes : 0;
    priced.writeFiles = work.bundle ? work.writeFiles : 0;
    return priced;
}

void UpdateForecast::go()
{
    if (m_cancelled || !m_binaries) {
        finish(0);
        return;
    }
    QSharedDataPointer<IndexEntry> prefetch;
    for (const auto& entry : qAsConst(m_binaries->entries)) {
        if (entry->name == m_prefetchEntry) {
            prefetch = entry;
            break;
        }
    }
    const QString cached = prefetch ? Paths::getResFilesFolder() + QLatin1Char('/') + prefetch->cachedName : QString();
    if (!prefetch || QFile::exists(cached)) {
        scan(QByteArray(), cached, QString());
        return;
    }
    // Nothing is put between base and name, so the base must already end in its separator.
    auto* fetch = new Downloader(QUrl(m_binariesBase + prefetch->cachedName));
    fetch->setProperty("name", QStringLiteral("Prefetch index forecast"));
    fetch->setProperty("md5", prefetch->md5.toString());
    fetch->setProperty("cachedPath", cached);
    // Queued, so the handler runs from the event loop after go() has returned, even if the
    // download finishes inside that call.
    connect(fetch, &Task::finished, this, &UpdateForecast::onPrefetchIndexFetched, Qt::QueuedConnection);
    m_fetch = fetch;
    fetch->go();
}

// Sets a flag that go() and onPrefetchIndexFetched() test before they scan. A scan already running
// goes on, and its plan is still stored.
void UpdateForecast::cancel()
{
    m_cancelled = true;
    if (m_fetch)
        m_fetch->cancel();
}

void UpdateForecast::onPrefetchIndexFetched(Task* task)
{
    // Deletion waits for the event loop, so the task's contents and properties can still be read
    // below.
    task->deleteLater();
    m_fetch = nullptr;
    const QByteArray text = static_cast<Downloader*>(task)->getContents();
    const QString md5 = task->property("md5").toString();
    const bool good =
        !task->isError()
        && QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex()).compare(
               md5, Qt::CaseInsensitive)
               == 0;
    if (!good)
        qDebug() << "No forecast of the prefetch resources: their index could not be fetched";
    if (m_cancelled) {
        finish(0);
        return;
    }
    scan(good ? text : QByteArray(), QString(), good ? task->property("cachedPath").toString() : QString());
}

void UpdateForecast::scan(const QByteArray& prefetchText, const QString& prefetchPath, const QString& storeAs)
{
    // Local copies let the job run without touching this object's members from the pool thread.
    const IndexPtr binaries = m_binaries;
    const QString name = m_prefetchName;
    m_scan.setFuture(QtConcurrent::run([binaries, prefetchText, prefetchPath, name, storeAs] {
        // The index is one of the client's files: kept in the cache, its
        // download finds it there instead of fetching it a second time.
        if (!storeAs.isEmpty())
            storeInCache(prefetchText, storeAs);
        IndexPtr prefetch;
        // Fetched text takes precedence over the path. If both are empty or parsing the text
        // fails, prefetch stays null and its stage is forecast as no work.
        if (!prefetchText.isEmpty())
            prefetch = parsed(prefetchText);
        else if (!prefetchPath.isEmpty())
            prefetch = getIndexFromFile(prefetchPath);
        if (prefetch) {
            // Named as its download will name it: the name decides the bundle.
            prefetch->setName(name);
            prefetch->setBuild(binaries->getBuild());
        }
        return planFor(binaries, prefetch);
    }));
}

void UpdateForecast::onScanned()
{
    // Stored before finish(), so plan() is valid for whoever reacts to the end of the task.
    m_plan = m_scan.result();
    finish(0);
}
