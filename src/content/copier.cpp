#include "copier.h"

#include "cacheusers.h"
#include "copiertelemetry.h"
#include "hashedcopy.h"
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

// What every item of one run shares; each pool call holds its own copy.
struct RunContext {
    QString stagingRoot;
    QUuid updateId;
    std::shared_ptr<CheckedFolders> checkedFolders = std::make_shared<CheckedFolders>();
};

int verifyItem(const CopyItem& item)
{
    return HashedCopy::sameMd5(HashedCopy::md5OfFile(item.destinationPath), item.md5) ? TaskError::None
                                                                                      : TaskError::VerificationFailed;
}

int failItem(int code, const CopyItem& item, const QUuid& updateId)
{
    CopierTelemetry::copierFailed(unsigned(code), item.cachedName, updateId);
    return code;
}

int copyIfNeeded(const RunContext& context, const CopyItem& item)
{
    const QString folder = QFileInfo(item.destinationPath).path();
    const CheckedFolders::State folderState = context.checkedFolders->state(folder);
    // A folder this run made holds nothing but what the run put there. On a
    // first install the look for each missing file would take the folder's
    // lock against the other pool threads' links into it, and cost as much
    // as the copies.
    if (folderState != CheckedFolders::State::MadeByThisRun && verifyItem(item) == TaskError::None)
        return TaskError::None;

    // Checked before the folders are made, so none is made through a link
    // that leads elsewhere, and after, in case one appeared meanwhile.
    if (folderState == CheckedFolders::State::Unchecked) {
        const bool existed = QFileInfo::exists(folder);
        if (!SafePath::resolvesInside(context.stagingRoot, folder) || !QDir().mkpath(folder)
            || !SafePath::resolvesInside(context.stagingRoot, folder)) {
            qWarning().noquote() << "Couldn't copy file:" << item.destinationPath
                                 << "(its folder cannot be made inside the staging folder)";
            return failItem(TaskError::CopyFailed, item, context.updateId);
        }
        context.checkedFolders->insert(folder, !existed);
    }

    qDebug().noquote() << "Copying" << item.sourcePath << "to" << item.destinationPath;
    const HashedCopy::Result result = HashedCopy::copy(item.sourcePath, item.destinationPath, item.md5, item.mode);
    switch (result.status) {
    case HashedCopy::Status::Done:
        return TaskError::None;
    case HashedCopy::Status::SourceMissing:
        qWarning().noquote() << "Source file does not exist: " << item.sourcePath << "(" << item.destinationPath
                             << ")";
        return failItem(TaskError::CopySourceMissing, item, context.updateId);
    case HashedCopy::Status::SourceMismatch:
        // Installing it would put a broken client in place; without it the
        // next update downloads the file again.
        qWarning().noquote() << "Removing corrupt cached file:" << result.detail;
        if (!QFile::remove(item.sourcePath))
            qWarning().noquote() << "Could not remove" << item.sourcePath;
        return failItem(TaskError::CopySourceMissing, item, context.updateId);
    case HashedCopy::Status::ReadFailed:
    case HashedCopy::Status::WriteFailed:
        break;
    }
    qWarning().noquote() << "Couldn't copy file:" << item.destinationPath << "-" << result.detail;
    return failItem(TaskError::CopyFailed, item, context.updateId);
}

// The operation mapped over the items on the pool: reads only its item and
// its own copy of the context.
struct ItemOperation {
    using result_type = int;

    RunContext context;
    bool onlyVerify;

    int operator()(const CopyItem& item) const
    {
        return onlyVerify ? verifyItem(item) : copyIfNeeded(context, item);
    }
};

} // namespace

Copier::Copier(IndexPtr index, QString serverName, const QUuid& updateId, QObject* parent)
    : Task(parent)
    , m_serverName(std::move(serverName))
    , m_stagingFolder(Paths::getStagingFolder(m_serverName))
    , m_index(std::move(index))
    , m_updateId(updateId)
{
    connect(&m_watcher, &QFutureWatcher<int>::finished, this, &Copier::onMapFinished);
    connect(&m_watcher, &QFutureWatcher<int>::progressRangeChanged, this, &Copier::onProgressRangeChanged);
    connect(&m_watcher, &QFutureWatcher<int>::progressValueChanged, this, &Copier::onProgressValueChanged);
}

// A run still going on the pool works on its own copies of the items.
Copier::~Copier() = default;

bool Copier::determineFilesToCopy(int* refusal)
{
    m_symlinks.clear();
    m_copyItems.clear();
    if (!m_index)
        return true;

    QList<QSharedDataPointer<IndexEntry>> links;
    QList<CopyItem> items;
    const QString resFiles = Paths::getResFilesFolder();
    int position = 0;
    for (const QSharedDataPointer<IndexEntry>& entry : qAsConst(m_index->entries)) {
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
            qWarning().noquote() << "Refusing to install index entry" << position << "of" << m_serverName
                                 << ": its paths could leave the staging folder:" << entry->name
                                 << entry->cachedName;
            CopierTelemetry::copierFailed(unsigned(*refusal), entry->cachedName, m_updateId);
            return false;
        }
        if (isLink) {
            links.append(entry);
            continue;
        }
        CopyItem item;
        item.cachedName = entry->cachedName;
        item.sourcePath = resFiles + QLatin1Char('/') + entry->cachedName;
        item.destinationPath = m_stagingFolder + entry->name.mid(appPrefix.size());
        item.md5 = entry->md5;
        item.mode = entry->mode;
        items.append(item);
    }
    m_symlinks = links;
    m_copyItems = items;
    return true;
}

QString Copier::canonicalStagingFolder() const
{
    return QFileInfo(m_stagingFolder).canonicalFilePath();
}

bool Copier::clientsRunning() const
{
    return CacheUsers::installed().clientsRunOf(m_serverName);
}

int Copier::createSymlinks()
{
    const QString root = canonicalStagingFolder();
    bool allMade = true;
    for (const QSharedDataPointer<IndexEntry>& entry : qAsConst(m_symlinks)) {
        const QString linkPath = m_stagingFolder + entry->name.mid(appPrefix.size());
        const QString target = m_stagingFolder + entry->cachedName.mid(linkTargetPrefixLength);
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

int Copier::verifySymlinks() const
{
    int code = TaskError::None;
    for (const QSharedDataPointer<IndexEntry>& entry : qAsConst(m_symlinks)) {
        const QString linkPath = m_stagingFolder + entry->name.mid(appPrefix.size());
        const QString target = m_stagingFolder + entry->cachedName.mid(linkTargetPrefixLength);
        if (readLink(linkPath) != QFile::encodeName(target)) {
            qWarning().noquote() << "Symlink" << linkPath << "does not lead to" << target;
            code = TaskError::VerificationFailed;
        }
    }
    return code;
}

// While a client runs the links are only checked, like the files.
int Copier::finishLinks(bool onlyVerify)
{
    if (!onlyVerify)
        return createSymlinks();
    return verifySymlinks() == TaskError::None ? TaskError::None : TaskError::ClientsRunning;
}

void Copier::go()
{
    int refusal = TaskError::None;
    if (!determineFilesToCopy(&refusal)) {
        finish(refusal);
        return;
    }
    if (m_copyItems.isEmpty()) {
        finish(TaskError::None);
        return;
    }

    m_clientsRunning = clientsRunning();
    if (!m_clientsRunning)
        QDir().mkpath(m_stagingFolder);
    m_watcher.setFuture(QtConcurrent::mapped(m_copyItems, ItemOperation{{canonicalStagingFolder(), m_updateId}, m_clientsRunning}));
}

void Copier::onMapFinished()
{
    // Results are kept by item, so the first failure in index order decides,
    // whichever item ended first.
    const QFuture<int> results = m_watcher.future();
    int code = TaskError::None;
    for (int i = 0; i < results.resultCount(); ++i) {
        code = results.resultAt(i);
        if (code != TaskError::None)
            break;
    }
    if (code != TaskError::None) {
        if (clientsRunning())
            code = TaskError::ClientsRunning;
    } else {
        code = finishLinks(clientsRunning());
    }
    m_copyItems.clear();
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
    int code = TaskError::None;
    if (!determineFilesToCopy(&code) || m_copyItems.isEmpty()) {
        m_errorCode = code;
        return code;
    }

    if (!clientsRunning())
        QDir().mkpath(m_stagingFolder);
    const RunContext runContext{canonicalStagingFolder(), m_updateId};
    for (const CopyItem& item : qAsConst(m_copyItems)) {
        code = clientsRunning() ? verifyItem(item) : copyIfNeeded(runContext, item);
        if (code != TaskError::None)
            break;
    }
    if (code == TaskError::None)
        code = finishLinks(clientsRunning());
    if (code != TaskError::None && clientsRunning())
        code = TaskError::ClientsRunning;
    m_copyItems.clear();
    m_errorCode = code;
    return code;
}
