#include "copier.h"

#include "cacheusers.h"
#include "copiertelemetry.h"
#include "filestamp.h"
#include "hashedcopy.h"
#include "installrecord.h"
#include "livecounts.h"
#include "paths.h"
#include "safepath.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QRandomGenerator>
#include <QtConcurrent>
#include <QtDebug>

#include <atomic>
#include <cerrno>
#include <memory>

#include <limits.h>
#include <unistd.h>

namespace {

const QLatin1String appPrefix("app:");
const QLatin1String linkPrefix("sym:");
// "sym:" and the "app:" of the target's name.
constexpr int linkTargetPrefixLength = 8;

// A link that cannot be made counts as a failed disk write.
constexpr int LinkFailed = TaskError::DiskWriteFailed;

QByteArray readLink(const QString& path)
{
    QByteArray target(PATH_MAX, Qt::Uninitialized);
    const ssize_t length = ::readlink(QFile::encodeName(path).constData(), target.data(), size_t(target.size()));
    if (length < 0 || length >= target.size())
        return QByteArray();
    target.truncate(int(length));
    return target;
}

// Puts a link in place in one step: made under a free name in the same
// folder, then renamed over whatever file or link was there.
bool replaceWithLink(const QString& linkPath, const QByteArray& target)
{
    const QByteArray destination = QFile::encodeName(linkPath);
    const QByteArray folder = QFile::encodeName(QFileInfo(linkPath).path());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray temporary =
            folder + "/vyrlink-" + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
        if (::symlink(target.constData(), temporary.constData()) != 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        if (::rename(temporary.constData(), destination.constData()) != 0) {
            ::unlink(temporary.constData());
            return false;
        }
        return true;
    }
    return false;
}

// Folders of the staging folder already made and found inside it during
// one run. Most items of a build share a few hundred folders; each is
// resolved once instead of twice per file. Links are made only after every
// copy, so nothing of the run can turn a checked folder into a link.
class CheckedFolders
{
public:
    enum class State { Unchecked, Checked, MadeByThisRun };

    State state(const QString& folder) const
    {
        QMutexLocker lock(&m_mutex);
        const auto found = m_folders.constFind(folder);
        if (found == m_folders.cend())
            return State::Unchecked;
        return found.value() ? State::MadeByThisRun : State::Checked;
    }
    void insert(const QString& folder, bool madeByThisRun)
    {
        QMutexLocker lock(&m_mutex);
        m_folders.insert(folder, madeByThisRun);
    }

private:
    mutable QMutex m_mutex;
    // True for a folder that did not exist before this run made it.
    QHash<QString, bool> m_folders;
};

struct PlannedItem {
    // The item's place among the run's items.
    int position = 0;
    QSharedDataPointer<IndexEntry> entry;
};

// What became of one item; written only by the pool call of that item.
struct ItemState {
    int code = TaskError::None;
    quint64 key = 0;
    FileStamp stamp;
};

QMutex observerMutex;
Copier::ItemObserver installedObserver;

std::atomic<int> liveRuns{0};

// A stopped run's items that were not handled, and the run's result.
constexpr int Stopped = TaskError::Unknown;

} // namespace

// One run of a copier: built on the calling thread, planned and handled on
// the pool. Every pool call holds it, so a run outlives its copier; it counts
// itself, so the shared cache counts as in use until its last pool call ends.
struct Copier::Run {
    Run() { ++liveRuns; }
    ~Run() { release(); }
    // The run's work has ended; whoever still holds it (a record being
    // written, a pool call's last reference) no longer uses the cache.
    void release()
    {
        if (counted.exchange(false))
            --liveRuns;
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    IndexPtr index;
    QString serverName;
    QString stagingFolder;
    QString resFiles;
    QString recordPath;
    QUuid updateId;
    bool onlyVerify = false;
    bool trustRecord = false;
    // The entry whose file is read whatever the record says; empty when the
    // index holds no such name.
    IndexText alwaysRead;
    ItemObserver observer;

    // Filled by the plan.
    QString stagingRoot;
    QVector<PlannedItem> items;
    QList<QSharedDataPointer<IndexEntry>> links;
    std::vector<InstallRecord::Line> record;
    std::vector<ItemState> states;
    CheckedFolders checkedFolders;
    std::atomic<int> takenFromRecord{0};
    // Read before every item: a stopped run leaves the rest untouched.
    std::atomic<bool> stopped{false};
    std::atomic<bool> counted{true};

    CopyItem itemOf(const QSharedDataPointer<IndexEntry>& entry) const
    {
        CopyItem item;
        item.cachedName = entry->cachedName;
        item.sourcePath = resFiles + QLatin1Char('/') + item.cachedName;
        item.destinationPath = stagingFolder + QString(entry->name).mid(appPrefix.size());
        item.md5 = entry->md5;
        item.mode = entry->mode;
        return item;
    }
};

namespace {

int verifyItem(const CopyItem& item, FileStamp* stamp = nullptr)
{
    const FileStamp before = FileStamp::of(item.destinationPath);
    if (!HashedCopy::sameMd5(HashedCopy::md5OfFile(item.destinationPath), item.md5))
        return TaskError::VerificationFailed;
    // A file written while it was read is not recorded as checked.
    if (stamp && FileStamp::of(item.destinationPath) == before)
        *stamp = before;
    return TaskError::None;
}

int failItem(int code, const CopyItem& item, const QUuid& updateId)
{
    CopierTelemetry::copierFailed(unsigned(code), item.cachedName, updateId);
    return code;
}

int copyIfNeeded(Copier::Run& run, const CopyItem& item, FileStamp* stamp = nullptr)
{
    const QString folder = QFileInfo(item.destinationPath).path();
    const CheckedFolders::State folderState = run.checkedFolders.state(folder);
    // A folder this run made holds nothing but what the run put there. On a
    // first install the look for each missing file would take the folder's
    // lock against the other pool threads' links into it, and cost as much
    // as the copies.
    if (folderState != CheckedFolders::State::MadeByThisRun && verifyItem(item, stamp) == TaskError::None)
        return TaskError::None;

    // Checked before the folders are made, so none is made through a link
    // that leads elsewhere, and after, in case one appeared meanwhile.
    if (folderState == CheckedFolders::State::Unchecked) {
        const bool existed = QFileInfo::exists(folder);
        if (!SafePath::resolvesInside(run.stagingRoot, folder) || !QDir().mkpath(folder)
            || !SafePath::resolvesInside(run.stagingRoot, folder)) {
            qWarning().noquote() << "Couldn't copy file:" << item.destinationPath
                                 << "(its folder cannot be made inside the staging folder)";
            return failItem(TaskError::CopyFailed, item, run.updateId);
        }
        run.checkedFolders.insert(folder, !existed);
    }

    qDebug().noquote() << "Copying" << item.sourcePath << "to" << item.destinationPath;
    const HashedCopy::Result result = HashedCopy::copy(item.sourcePath, item.destinationPath, item.md5, item.mode);
    switch (result.status) {
    case HashedCopy::Status::Done:
        if (stamp)
            *stamp = FileStamp::of(item.destinationPath);
        return TaskError::None;
    case HashedCopy::Status::SourceMissing:
        qWarning().noquote() << "Source file does not exist: " << item.sourcePath << "(" << item.destinationPath
                             << ")";
        return failItem(TaskError::CopySourceMissing, item, run.updateId);
    case HashedCopy::Status::SourceMismatch:
        // Installing it would put a broken client in place; without it the
        // next update downloads the file again.
        qWarning().noquote() << "Removing corrupt cached file:" << result.detail;
        if (!QFile::remove(item.sourcePath))
            qWarning().noquote() << "Could not remove" << item.sourcePath;
        return failItem(TaskError::CopySourceMissing, item, run.updateId);
    case HashedCopy::Status::ReadFailed:
    case HashedCopy::Status::WriteFailed:
        break;
    }
    qWarning().noquote() << "Couldn't copy file:" << item.destinationPath << "-" << result.detail;
    return failItem(TaskError::CopyFailed, item, run.updateId);
}

// Fills the items and links from the index; false when the index holds an
// entry whose paths could leave the staging folder, with the code that
// refuses the run in *refusal.
bool planItems(Copier::Run& run, int* refusal)
{
    if (!run.index)
        return true;
    int position = 0;
    for (const QSharedDataPointer<IndexEntry>& entry : qAsConst(run.index->entries)) {
        ++position;
        const bool isLink = entry->cachedName.startsWith(linkPrefix);
        if (!isLink && !entry->name.startsWith(appPrefix)) {
            qWarning().noquote() << "Copier asked to copy" << entry->cachedName << "to" << entry->name;
            continue;
        }
        // A link is made at its name below the staging folder, so its name
        // needs the "app:" form as much as a file's does.
        const bool safe = entry->name.startsWith(appPrefix) && SafePath::isIndexName(entry->name)
                          && SafePath::isCachedName(entry->cachedName);
        if (!safe) {
            *refusal = isLink ? LinkFailed : TaskError::CopyFailed;
            qWarning().noquote() << "Refusing to install index entry" << position << "of" << run.serverName
                                 << ": its paths could leave the staging folder:" << entry->name
                                 << entry->cachedName;
            CopierTelemetry::copierFailed(unsigned(*refusal), entry->cachedName, run.updateId);
            run.items.clear();
            run.links.clear();
            return false;
        }
        if (isLink)
            run.links.append(entry);
        else
            run.items.append(PlannedItem{run.items.size(), entry});
    }
    return true;
}

// The part of a task run before the items: on the pool, since it touches
// every entry of the index.
int planRun(const std::shared_ptr<Copier::Run>& run)
{
    int refusal = TaskError::None;
    if (!planItems(*run, &refusal))
        return refusal;
    if (run->items.isEmpty())
        return TaskError::None;
    if (!run->onlyVerify)
        QDir().mkpath(run->stagingFolder);
    run->stagingRoot = QFileInfo(run->stagingFolder).canonicalFilePath();
    run->states.resize(size_t(run->items.size()));
    if (run->trustRecord)
        run->record = InstallRecord::read(run->recordPath, size_t(run->items.size()));
    return TaskError::None;
}

// The operation mapped over the items on the pool: each call writes only
// its own item's state.
struct ItemOperation {
    std::shared_ptr<Copier::Run> run;

    void operator()(const PlannedItem& planned) const
    {
        ItemState& state = run->states[size_t(planned.position)];
        if (run->stopped) {
            state.code = Stopped;
            return;
        }
        const CopyItem item = run->itemOf(planned.entry);
        if (run->observer)
            run->observer(item);
        state.key = InstallRecord::keyOf(QString(planned.entry->name), item.md5);
        if (size_t(planned.position) < run->record.size() && planned.entry->name != run->alwaysRead) {
            const InstallRecord::Line& line = run->record[size_t(planned.position)];
            if (line.key == state.key && line.stamp.isValid() && FileStamp::of(item.destinationPath) == line.stamp) {
                state.stamp = line.stamp;
                ++run->takenFromRecord;
                return;
            }
        }
        state.code = run->onlyVerify ? verifyItem(item, &state.stamp) : copyIfNeeded(*run, item, &state.stamp);
    }
};

void writeRecord(const std::shared_ptr<Copier::Run>& run)
{
    std::vector<InstallRecord::Line> lines(run->states.size());
    for (size_t i = 0; i < lines.size(); ++i)
        lines[i] = InstallRecord::Line{run->states[i].key, run->states[i].stamp};
    InstallRecord::write(run->recordPath, lines);
}

} // namespace


Copier::Copier(IndexPtr index, QString serverName, const QUuid& updateId, QObject* parent)
    : Task(parent)
    , m_serverName(std::move(serverName))
    , m_stagingFolder(Paths::getStagingFolder(m_serverName))
    , m_index(std::move(index))
    , m_updateId(updateId)
{
    ++s_Copier_alive;
    connect(&m_planWatcher, &QFutureWatcher<int>::finished, this, &Copier::onPlanned);
    connect(&m_watcher, &QFutureWatcher<void>::finished, this, &Copier::onMapFinished);
    connect(&m_watcher, &QFutureWatcher<void>::progressRangeChanged, this, &Copier::onProgressRangeChanged);
    connect(&m_watcher, &QFutureWatcher<void>::progressValueChanged, this, &Copier::onProgressValueChanged);
}

// A run still going on the pool holds its own state; nobody takes its result
// any more, so it stops at its next item.
Copier::~Copier()
{
    cancel();
    --s_Copier_alive;
}

void Copier::cancel()
{
    m_cancelled = true;
    if (m_run)
        m_run->stopped = true;
}

int Copier::runningRuns()
{
    return liveRuns.load();
}

void Copier::setItemObserver(ItemObserver observer)
{
    QMutexLocker lock(&observerMutex);
    installedObserver = std::move(observer);
}

std::shared_ptr<Copier::Run> Copier::newRun(bool onlyVerify) const
{
    auto run = std::make_shared<Run>();
    run->index = m_index;
    run->serverName = m_serverName;
    run->stagingFolder = m_stagingFolder;
    run->resFiles = Paths::getResFilesFolder();
    run->recordPath = Paths::getClientInstallRecordFile(m_serverName);
    run->updateId = m_updateId;
    run->onlyVerify = onlyVerify;
    return run;
}

bool Copier::clientsRunning() const
{
    return CacheUsers::installed().clientsRunOf(m_serverName);
}

int Copier::createSymlinks(const std::shared_ptr<Run>& run)
{
    const QString root = QFileInfo(m_stagingFolder).canonicalFilePath();
    bool allMade = true;
    for (const QSharedDataPointer<IndexEntry>& entry : qAsConst(run->links)) {
        const QString linkPath = m_stagingFolder + QString(entry->name).mid(appPrefix.size());
        const QString target = m_stagingFolder + QString(entry->cachedName).mid(linkTargetPrefixLength);
        qDebug().noquote() << "Symlinking " + linkPath + " to " + target;
        const QByteArray targetBytes = QFile::encodeName(target);
        if (readLink(linkPath) == targetBytes)
            continue;
        // The folder is not made: a missing one means the client's layout is
        // not what the index expects. No mode is applied: on a link it would
        // land on the target, which has its own entry.
        const QString folder = QFileInfo(linkPath).path();
        if (!QFileInfo(folder).isDir() || !SafePath::resolvesInside(root, folder) || !replaceWithLink(linkPath, targetBytes)) {
            qWarning().noquote() << "Couldn't create symlink for " + linkPath + " to " + target;
            CopierTelemetry::copierFailed(LinkFailed, entry->cachedName, m_updateId);
            allMade = false;
        }
    }
    return allMade ? TaskError::None : LinkFailed;
}

int Copier::verifySymlinks(const std::shared_ptr<Run>& run) const
{
    int code = TaskError::None;
    for (const QSharedDataPointer<IndexEntry>& entry : qAsConst(run->links)) {
        const QString linkPath = m_stagingFolder + QString(entry->name).mid(appPrefix.size());
        const QString target = m_stagingFolder + QString(entry->cachedName).mid(linkTargetPrefixLength);
        if (readLink(linkPath) != QFile::encodeName(target)) {
            qWarning().noquote() << "Symlink" << linkPath << "does not lead to" << target;
            code = TaskError::VerificationFailed;
        }
    }
    return code;
}

// While a client runs the links are only checked, like the files.
int Copier::finishLinks(const std::shared_ptr<Run>& run, bool onlyVerify)
{
    if (!onlyVerify)
        return createSymlinks(run);
    return verifySymlinks(run) == TaskError::None ? TaskError::None : TaskError::ClientsRunning;
}

void Copier::go()
{
    if (m_cancelled) {
        finish(Stopped);
        return;
    }
    m_clientsRunning = clientsRunning();
    m_filesTakenFromRecord = 0;
    m_run = newRun(m_clientsRunning);
    m_run->trustRecord = m_trustInstallRecord;
    if (!m_alwaysRead.isEmpty())
        m_run->alwaysRead = IndexText::find(m_alwaysRead);
    {
        QMutexLocker lock(&observerMutex);
        m_run->observer = installedObserver;
    }
    m_planWatcher.setFuture(QtConcurrent::run(planRun, m_run));
}

void Copier::onPlanned()
{
    const int refusal = m_planWatcher.result();
    if (refusal != TaskError::None || m_run->items.isEmpty() || m_run->stopped) {
        const int code = refusal == TaskError::None && m_run->stopped ? Stopped : refusal;
        m_run->release();
        m_run.reset();
        finish(code);
        return;
    }
    const std::shared_ptr<Run> run = m_run;
    m_watcher.setFuture(QtConcurrent::map(run->items.begin(), run->items.end(), ItemOperation{run}));
}

void Copier::onMapFinished()
{
    const std::shared_ptr<Run> run = std::move(m_run);
    // Every item has ended: those who hear of the end below (a pass that
    // is due, the next task) find the cache free.
    run->release();
    // Items keep their place, so the first failure in index order decides,
    // whichever item ended first.
    int code = TaskError::None;
    for (const ItemState& state : run->states) {
        if (state.code != TaskError::None) {
            code = state.code;
            break;
        }
    }
    if (run->stopped) {
        qDebug().noquote() << "Copier run for" << m_serverName << "stopped before its end";
        finish(Stopped);
        return;
    }
    if (code != TaskError::None) {
        if (clientsRunning())
            code = TaskError::ClientsRunning;
    } else {
        code = finishLinks(run, clientsRunning());
    }
    m_filesTakenFromRecord = run->takenFromRecord;
    if (run->trustRecord)
        qDebug().noquote() << "Checked" << run->items.size() << "client files of" << m_serverName << "-"
                           << m_filesTakenFromRecord << "of them by the install record";
    if (code == TaskError::None)
        QtConcurrent::run(writeRecord, run);
    finish(code);
}

void Copier::onProgressRangeChanged(int minimum, int maximum)
{
    m_progressMinimum = minimum;
    m_progressMaximum = maximum;
}

void Copier::onProgressValueChanged(int value)
{
    const int span = m_progressMaximum - m_progressMinimum;
    const float percentage = span > 0 ? float(value - m_progressMinimum) / float(span) : 1.0f;
    emit progressUpdate(percentage, m_clientsRunning ? tr("Verifying files") : tr("Copying files"));
}

int Copier::copyFiles()
{
    m_clientsRunning = false;
    m_failedFiles.clear();
    const std::shared_ptr<Run> run = newRun(false);
    int code = TaskError::None;
    if (!planItems(*run, &code) || run->items.isEmpty()) {
        m_errorCode = code;
        return code;
    }

    if (!clientsRunning())
        QDir().mkpath(m_stagingFolder);
    run->stagingRoot = QFileInfo(m_stagingFolder).canonicalFilePath();
    for (const PlannedItem& planned : qAsConst(run->items)) {
        const CopyItem item = run->itemOf(planned.entry);
        code = clientsRunning() ? verifyItem(item) : copyIfNeeded(*run, item);
        if (code != TaskError::None)
            break;
    }
    if (code == TaskError::None)
        code = finishLinks(run, clientsRunning());
    if (code != TaskError::None && clientsRunning())
        code = TaskError::ClientsRunning;
    m_errorCode = code;
    return code;
}
