/*
 * Takes a launcher build from its version number to a running updater: it fetches and checks the
 * build's index, downloads the files named there, records the build in a status file, and on
 * install verifies the files and starts the updater copied from the cache. Downloads are scheduler
 * tasks whose finished signals drive the next step; one build is current and one more can wait in
 * m_queuedVersion. The pending build outlives a restart through the status file, which the
 * constructor reads. Once an updater has started, m_handedOver makes further installs refuse and
 * the application is asked to exit.
 */
#include "launcherupdater.h"

#include "commandline.h"
#include "config.h"
#include "downloader.h"
#include "downloadfromindextask.h"
#include "eventlogger.h"
#include "exceptionlogger.h"
#include "hashedcopy.h"
#include "helpers.h"
#include "indexparser.h"
#include "paths.h"
#include "scheduler.h"
#include "settings.h"
#include "urls.h"
#include "userinformation.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QSaveFile>
#include <QSet>
#include <QUrl>
#include <QUuid>
#include <QtDebug>

namespace {

// Sent as progress by the steps before the files download, which have no measured share of their
// own to show.
constexpr float startOfStep = 0.001f;
// Speeds the failed-download event carries when no files step ran.
constexpr float noSpeedIndexFailed = -2;
constexpr float noSpeedFolderFailed = -1;

const QString indexDownloaderName = QStringLiteral("Index downloader for self updating");
const QString filesDownloaderName = QStringLiteral("Downloader for self update");
// Where the updater lies in a launcher build, and where builds made before
// the application layout put it.
const QString updaterEntryName = QStringLiteral("app:/Contents/MacOS/macupdater");
const QString oldUpdaterEntryName = QStringLiteral("app:/macupdater");
// verifyFromIndex() looks for no cache file for an entry whose cached name starts with this.
const QString symbolicLinkPrefix = QStringLiteral("sym:");

// Both members point at string literals, so they stay valid after reportFor() has returned.
struct ErrorReport {
    const char* kind;
    const char* message;
};

ErrorReport reportFor(LauncherUpdateErrors error)
{
    switch (error) {
    case UPDATE_STILL_DOWNLOADING:
        return {"UpdaterDownloadError", "Still downloading update"};
    case UPDATE_NOT_VERIFIED:
        return {"UpdaterVerificationError", "Could not verify update"};
    case UPDATE_INDEX_UNREADABLE:
        return {"UpdaterIndexError", "Couldn't get update download index"};
    case UPDATE_UPDATER_MISSING:
        return {"UpdaterMissingError", "Couldn't find updater in index"};
    case UPDATE_UPDATER_NOT_COPIED:
        return {"UpdaterCopyError", "Couldn't copy updater to shared cache"};
    case UPDATE_UPDATER_NOT_STARTED:
        return {"UpdaterError", "Updater failed to start"};
    case UPDATE_NOT_APPLIED:
        return {"UpdaterFailedToUpdateError", "Updater could not update Launcher"};
    }
    return {"UpdaterError", "Unknown update error"};
}

// Error report and telemetry of an update that could not be installed.
void reportUpdateError(const LauncherVersion& version, LauncherUpdateErrors error, const char* function, int line)
{
    const ErrorReport report = reportFor(error);
    // The file name is fixed here, while function and line come from the caller, so the report
    // points at the place that gave up.
    ExceptionLogger::instance()->logException(QLatin1String(report.kind), QLatin1String(report.message),
                                              QLatin1String(function), QStringLiteral(__FILE__), line);
    EventLogger::instance()->launcherUpdateFailed(version, false, error);
}

// Compares the version text alone. The required and the optional form of one build count as the
// same, so callers for whom that matters compare isRequired() themselves.
bool sameVersion(const LauncherVersion& a, const LauncherVersion& b)
{
    return a.getVersion() == b.getVersion();
}

// The result is borrowed from the index: the caller must hold its IndexPtr for as long as it uses
// the entry. Null means that no entry has this name.
const IndexEntry* findEntry(const Index& index, const QString& name)
{
    for (const auto& entry : index.entries) {
        if (entry->name == name)
            return entry.constData();
    }
    return nullptr;
}

} // namespace

LauncherUpdater* LauncherUpdater::instance()
{
    // Built on the first call, which therefore also reads the status file.
    static LauncherUpdater updater;
    return &updater;
}

LauncherUpdater::LauncherUpdater() : LauncherUpdater(Hooks())
{
}

LauncherUpdater::LauncherUpdater(Hooks hooks, QObject* parent) : QObject(parent), m_hooks(std::move(hooks))
{
    checkForPendingUpdates();
}

void LauncherUpdater::setExitHook(std::function<void(int exitCode)> exitApplication)
{
    // Replaces what startInstall() calls to end the application; an empty function brings back
    // QCoreApplication::exit().
    m_hooks.exitApplication = std::move(exitApplication);
}

QString LauncherUpdater::runningVersion() const
{
    return m_hooks.runningVersion ? m_hooks.runningVersion() : Settings::getLauncherVersion();
}

Scheduler* LauncherUpdater::scheduler() const
{
    return m_hooks.scheduler ? m_hooks.scheduler : Scheduler::instance();
}

// A text such as "012" that reads as 12 is refused, because 12 written out again is "12". An empty
// version is refused too, and downloadNextInQueue() counts on that.
bool LauncherUpdater::namesABuild(const LauncherVersion& version)
{
    // The number read back must spell the text exactly: no sign, blank or
    // leading zero slips into a file name or an address.
    return version.isValidLauncherVersionNumber()
           && version.getVersion() == QString::number(version.getVersionNumber());
}

// --- status file ------------------------------------------------------------

QString LauncherUpdater::statusFilePath()
{
    return Paths::getSharedCacheFolder() + QStringLiteral("/update_status.txt");
}

QString LauncherUpdater::getStatusFileContents()
{
    const QString path = statusFilePath();
    qDebug() << "statusfile" << path << "cacheFolder" << Paths::getSharedCacheFolder();
    QFile file(path);
    if (!file.exists()) {
        qDebug() << "No update status file found";
        return QString();
    }
    // A file that cannot be opened gives the same empty string as a missing one, so
    // checkForPendingUpdates() treats both as nothing to install.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    QByteArray contents = file.readAll();
    // Only the text before the first zero byte counts as the serialized version.
    const int nul = contents.indexOf('\0');
    if (nul >= 0)
        contents.truncate(nul);
    return QString::fromUtf8(contents);
}

void LauncherUpdater::checkForPendingUpdates()
{
    qDebug() << "Check for pending updates";
    // Cleared first, so each early return and a refused version leave no build pending.
    m_pendingVersion = LauncherVersion();
    const QString contents = getStatusFileContents();
    if (contents.isEmpty()) {
        qDebug() << "No status file - nothing to install";
        return;
    }
    const LauncherVersion version = LauncherVersion::fromSerialized(contents);
    qDebug() << "Found status file:" << version.getSerialized();
    if (namesABuild(version))
        m_pendingVersion = version;
    else
        qDebug() << "Provided version in invalid format:" << version.getSerialized();
}

void LauncherUpdater::updateStatusFile(const LauncherVersion& version, UpdateStatus status)
{
    // Only a build whose files are here may become pending. The index step also calls this, with
    // STATUS_INDEX_DOWNLOADED, and is turned away here; otherwise a build without its files would
    // be offered for installing.
    if (status != STATUS_DOWNLOADED && status != STATUS_VERIFIED)
        return;
    // Set before the write, so a build whose status could not be saved can still be installed in
    // this run, though the next start will not learn of it from the file.
    m_pendingVersion = version;
    const QString path = statusFilePath();
    // Written aside and renamed, so a crash never leaves half a version that
    // the next start would read as another build.
    QSaveFile file(path);
    const QByteArray contents = version.getSerialized().toUtf8();
    // The conditions run in order: after a failed open or a short write commit() is not reached,
    // and the previous status file stays as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(contents) != contents.size() || !file.commit()) {
        qWarning() << "Failed to save status" << int(status) << "for" << version.getSerialized() << "to" << path
                   << file.errorString();
    }
}

void LauncherUpdater::removeStatusFile()
{
    qDebug() << "Remove status file request";
    // Forgotten for this run even when the file cannot be removed; a file that stays behind makes
    // the build pending again at the next start.
    m_pendingVersion = LauncherVersion();
    const QString path = statusFilePath();
    if (QFile::remove(path))
        qWarning() << "Removed status file" << path;
    else
        qWarning() << "Failed to remove status file" << path;
}

// --- download ---------------------------------------------------------------

bool LauncherUpdater::isDownloading() const
{
    // The version is itself the busy flag: a default-constructed one has no valid number, so
    // resetting it in startProcessingNextInQueue() ends the download.
    return m_downloadingVersion.isValidLauncherVersionNumber();
}

void LauncherUpdater::download(const LauncherVersion& version)
{
    qDebug() << "Download" << version.getSerialized();
    if (!namesABuild(version))
        return;

    if (!isDownloading()) {
        // Set before any signal goes out, so a listener that calls download() from within one
        // finds this build under way and does not start a second.
        m_downloadingVersion = version;
        EventLogger::instance()->launcherUpdateFound(version, false);
        emit downloadStarted(version, false);
        emit progressUpdate(version, false, startOfStep, tr("Downloading new version %1").arg(version.getVersion()));
        downloadBinaryIndex(version);
        return;
    }

    if (sameVersion(version, m_downloadingVersion)) {
        if (version.isRequired() && !m_downloadingVersion.isRequired()) {
            qDebug() << "Cancelling optional download and requeueing as required";
            // Queued before the cancel, so the required form is already waiting when the end of
            // the cancelled task starts the next build.
            m_queuedVersion = version;
            cancelDownload(m_downloadingVersion);
        } else {
            qDebug() << "Already downloading the requested version" << version.getVersion() << "(ignoring command)";
        }
        return;
    }

    if (m_downloadingVersion.isRequired() && !version.isRequired()) {
        // The required build is the one the launcher must install; an
        // optional one, newer or not, would leave it undone.
        qDebug() << "Downloading the required update" << m_downloadingVersion.getVersion() << ", not displacing it by"
                 << version.getVersion() << "(ignoring command)";
        return;
    }
    // With optional build 120 under way, a request for 125 cancels it and takes the single queue
    // slot, replacing whatever waited there, while a request for 110 is dropped.
    if (version.getVersionNumber() >= m_downloadingVersion.getVersionNumber()) {
        qDebug() << "Cancelling" << m_downloadingVersion.getVersion() << "and queuing" << version.getVersion();
        m_queuedVersion = version;
        cancelDownload(m_downloadingVersion);
    } else {
        qDebug().nospace().noquote() << "Already downloading a newer Launcher update ("
                                     << m_downloadingVersion.getVersion() << ") (ignoring command)";
    }
}

void LauncherUpdater::cancelDownload(const LauncherVersion& version)
{
    qDebug() << "Cancel" << version.getSerialized();
    if (!isDownloading() || !sameVersion(version, m_downloadingVersion)) {
        qDebug() << "Not downloading" << version.getVersion();
        return;
    }
    // During the index step nothing can be cancelled: the index download runs
    // to its end, which then moves on without a signal.
    if (m_downloadTask)
        m_downloadTask->cancel();
    // onDownloadFinished() and the index step compare against this mark to tell a cancelled build
    // from one to keep. The current version is not cleared here; startProcessingNextInQueue() does
    // that once the running task has ended.
    m_cancelledVersion = m_downloadingVersion;
    EventLogger::instance()->launcherUpdateDownloadCancelled(m_downloadingVersion, false, m_downloadSpeed);
    qDebug().noquote() << QStringLiteral("Launcher update download %1 has been cancelled. Download speed at the time: %2")
                              .arg(m_downloadingVersion.getVersion())
                              .arg(double(m_downloadSpeed), 0, 'f', 2);
}

// True means that there is no point in asking for this build: it is malformed, already running,
// already downloaded or covered by the current download. It changes nothing, so callers may ask at
// any time.
bool LauncherUpdater::skipUpdate(const LauncherVersion& version) const
{
    if (!namesABuild(version))
        return true;
    if (version.getVersion() == runningVersion())
        return true;
    // m_downloadedVersion is kept in memory only, so a build finished in an earlier run is not
    // recognised by this test.
    if (!m_downloadedVersion.isEmpty() && sameVersion(version, m_downloadedVersion)) {
        // A build downloaded as optional is fetched again when it becomes
        // required, so that its completion blocks the scheduler.
        if (version.isRequired() == m_downloadedVersion.isRequired() || !version.isRequired())
            return true;
    }
    if (!isDownloading())
        return false;
    // With optional 120 under way, a required 120 is not skipped, so that download() can queue it
    // again as required; an optional 120 is.
    if (sameVersion(version, m_downloadingVersion))
        return m_downloadingVersion.isRequired() || !version.isRequired();
    // With 120 under way, 110 is skipped and 125 is not.
    return version.getVersionNumber() < m_downloadingVersion.getVersionNumber();
}

void LauncherUpdater::schedule(Task* task, const LauncherVersion& version)
{
    // A required build goes first and runs even while the scheduler only
    // takes priority work; an optional one waits for the servers' updates.
    if (version.isRequired())
        emit scheduler()->schedulePriorityTask(task);
    else
        emit scheduler()->scheduleBackgroundTask(task);
}

void LauncherUpdater::downloadBinaryIndex(const LauncherVersion& version)
{
    EventLogger::instance()->launcherUpdateDownloadStarted(version, false);
    emit progressUpdate(version, false, startOfStep,
                        tr("Downloading binary index for new version %1").arg(version.getVersion()));

    auto* downloader = new Downloader(QUrl(Urls::launcherIndex(version.getVersion())));
    // The version is captured by value, since the task finishes long after this call and its
    // argument are gone. Connecting before schedule() makes sure that the end of the task is not
    // missed.
    connect(downloader, &Task::finished, this,
            [this, version](Task* task) { onDownloadBinaryIndexFinished(version, task); });
    downloader->setProperty("name", indexDownloaderName);
    schedule(downloader, version);
}

void LauncherUpdater::onDownloadBinaryIndexFinished(LauncherVersion version, Task* task)
{
    qDebug() << "Index downloaded for" << version.getSerialized();
    emit messageUpdate(version, false, QString());
    // Deleted later rather than now: the task is still in the middle of its finished signal, and
    // its error and contents are read below.
    task->deleteLater();

    if (task->isError()) {
        qWarning().noquote() << task->getErrorString();
        failDownload(version, TaskError::DownloadFailed, noSpeedIndexFailed);
        return;
    }

    // The cast holds because downloadBinaryIndex() connects nothing but a Downloader to this
    // handler.
    const QByteArray bytes = static_cast<Downloader*>(task)->getContents();
    // Checked before it is kept: an index naming a path outside the cache is
    // no build of ours, and the verify-and-purge must never read it.
    IndexParser parser;
    if (!parser.parse(bytes.constData(), static_cast<unsigned long>(bytes.size()))) {
        qWarning().noquote() << "Launcher index refused for" << version.getSerialized() << "line"
                             << parser.refusedLine() << ":" << parser.errorString();
        failDownload(version, TaskError::DownloadFailed, noSpeedIndexFailed);
        return;
    }
    if (!saveBinaryIndex(version, bytes))
        return;
    updateStatusFile(version, STATUS_INDEX_DOWNLOADED);

    // A build cancelled during its index step stops here: the index stays on disk, its files are
    // not fetched, and the queue moves on.
    if (!sameVersion(version, m_cancelledVersion) && sameVersion(version, m_downloadingVersion)) {
        downloadFromIndex(version, parser.getIndex());
        return;
    }
    startProcessingNextInQueue(version);
}

// When this returns false, failDownload() has already reported the error and moved the queue on,
// so the caller must do nothing more than return.
bool LauncherUpdater::saveBinaryIndex(const LauncherVersion& version, const QByteArray& bytes)
{
    const QString path = Paths::getLauncherBinaryIndexFile(version.getVersion());
    if (!createFoldersForFile(path)) {
        qWarning() << "Could not create directory for file" << path;
        failDownload(version, TaskError::DiskWriteFailed, noSpeedFolderFailed);
        return false;
    }
    // getIndex() reads this path later. The file is replaced in one step by commit(), so an
    // interrupted write leaves no half index there.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        qWarning() << "Failed to save file" << path << file.errorString();
        failDownload(version, TaskError::DiskWriteFailed, noSpeedIndexFailed);
        return false;
    }
    return true;
}

void LauncherUpdater::downloadFromIndex(const LauncherVersion& version, const IndexPtr& index)
{
    qDebug() << "Start downloading from index for" << version.getSerialized();
    emit progressUpdate(version, false, startOfStep, tr("Downloading new launcher binaries"));

    auto* task = new DownloadFromIndexTask(filesDownloaderName, index, Urls::binariesBase(),
                                           DownloadType::LauncherBinaries, QUuid());
    // Gives cancelDownload() something to cancel. The pointer is null during the index step, and
    // startProcessingNextInQueue() sets it back to null.
    m_downloadTask = task;
    connect(task, &DownloadFromIndexTask::progressUpdate, this,
            [this, version](float percentage, const QString& message) {
                onDownloadProgressUpdate(version, percentage, message);
            });
    // The direct connection runs the slot inside the emit, so the last measured speed is stored by
    // the time the end of the task is handled and logged.
    connect(task, &DownloadFromIndexTask::downloadSpeedUpdate, this,
            [this](float bytesPerSecond) { m_downloadSpeed = bytesPerSecond; }, Qt::DirectConnection);
    connect(task, &Task::finished, this, [this, version](Task* finished) { onDownloadFinished(version, finished); });
    task->setProperty("name", filesDownloaderName);
    schedule(task, version);
}

void LauncherUpdater::onDownloadProgressUpdate(LauncherVersion version, float percentage, QString message)
{
    qDebug() << "Progress for" << version.getSerialized() << ":" << percentage << "-" << message;
    emit progressUpdate(version, false, percentage, message);
}

void LauncherUpdater::onDownloadFinished(LauncherVersion version, Task* task)
{
    qDebug() << "Download finished for " << version.getSerialized();
    task->deleteLater();

    if (task->isError()) {
        qWarning() << "Download failed for " << version.getSerialized();
        failDownload(version, task->getErrorCode(), m_downloadSpeed);
        return;
    }

    // Only the build that will be installed stops other work: a cancelled
    // one blocking the scheduler would also stall the build that replaced it.
    const bool cancelled = sameVersion(version, m_cancelledVersion);
    if (version.isRequired() && !cancelled)
        scheduler()->block();
    if (cancelled) {
        qDebug() << "Download" << version.getSerialized() << "was cancelled";
        emit downloadCancelled(version, false);
    } else {
        m_downloadedVersion = version;
        EventLogger::instance()->launcherUpdateDownloaded(version, false, m_downloadSpeed);
        updateStatusFile(version, STATUS_DOWNLOADED);
        // The status file and the pending version are in place before listeners hear of the build.
        // It still counts as downloading until the call below, so an install() made straight from
        // a directly connected slot would be refused.
        emit downloadFinished(version, false);
    }
    startProcessingNextInQueue(version);
}

void LauncherUpdater::failDownload(const LauncherVersion& version, int errorCode, float downloadSpeed)
{
    EventLogger::instance()->launcherUpdateDownloadFailed(version, false, errorCode, downloadSpeed);
    m_downloadSpeed = -1;
    emit downloadFailed(version, false, errorCode);
    // Comes last because it may start the next build at once, and the signals of that build must
    // follow the report of this failure.
    startProcessingNextInQueue(version);
}

void LauncherUpdater::startProcessingNextInQueue(const LauncherVersion& version)
{
    // The late end of a build that is no longer current must not wipe the state of the one that
    // is.
    if (!sameVersion(version, m_downloadingVersion))
        return;
    // Everything that belongs to the ended build is cleared before the next one starts: download()
    // starts a build only when isDownloading() is false, and an old cancel mark would make a
    // repeat of the same build look cancelled.
    m_downloadingVersion = LauncherVersion();
    m_cancelledVersion = LauncherVersion();
    m_downloadSpeed = -1;
    m_downloadTask = nullptr;
    downloadNextInQueue();
}

void LauncherUpdater::downloadNextInQueue()
{
    // The slot is emptied before download() runs, so a queued build is taken from it once. With
    // nothing waiting, an empty version is passed on and download() returns without doing
    // anything.
    const LauncherVersion next = m_queuedVersion;
    m_queuedVersion = LauncherVersion();
    download(next);
}

// --- verification -----------------------------------------------------------

IndexPtr LauncherUpdater::getIndex(const LauncherVersion& version)
{
    // The version becomes part of a file path below, so text that does not spell a build number is
    // turned away first. Callers see a null index for this as well as for a missing file.
    if (!namesABuild(version))
        return {};
    const QString path = Paths::getLauncherBinaryIndexFile(version.getVersion());
    if (!QFile::exists(path)) {
        qDebug().nospace().noquote() << "Index file (" << path << ") is missing!";
        return {};
    }
    return getIndexFromFile(path);
}

// More than a test: on success verifyFromIndex() also makes this build the pending one and writes
// the status file. installPendingUpdate() relies on this to switch to the build the user asked
// for.
bool LauncherUpdater::verifyBinaryIndex(const LauncherVersion& version)
{
    if (isDownloading() && sameVersion(version, m_downloadingVersion)) {
        qDebug() << version.getSerialized() << "is currently being downloaded - Can't verify ongoing download";
        return false;
    }
    const IndexPtr index = getIndex(version);
    if (!index) {
        qDebug() << "Couldn't get download index from file - Can't verify without an index";
        return false;
    }
    return verifyFromIndex(version, index);
}

bool LauncherUpdater::verifyFromIndex(const LauncherVersion& version, const IndexPtr& index)
{
    if (!index) {
        qWarning() << "Couldn't get download index from file";
        return false;
    }
    // One listing per two-character folder instead of one query per file.
    QMap<QString, QList<const IndexEntry*>> entriesByFolder;
    for (const auto& entry : index->entries) {
        // The first two characters are the folder and the third is the separator: "ab/cdef" is
        // grouped under "ab" and looked up below as "cdef", which is what mid(3) leaves.
        if (!entry->cachedName.startsWith(symbolicLinkPrefix))
            entriesByFolder[entry->cachedName.left(2)].append(entry.constData());
    }
    const QString resFiles = Paths::getResFilesFolder();
    for (auto group = entriesByFolder.cbegin(); group != entriesByFolder.cend(); ++group) {
        // A folder that does not exist gives an empty listing, so its first entry counts as
        // missing. Names are compared here, not contents.
        const QStringList listed = QDir(resFiles + QLatin1Char('/') + group.key()).entryList();
        const QSet<QString> present(listed.cbegin(), listed.cend());
        for (const IndexEntry* entry : group.value()) {
            if (!present.contains(entry->cachedName.mid(3))) {
                qDebug() << "Missing launcher file" << entry->cachedName;
                return false;
            }
        }
    }
    updateStatusFile(version, STATUS_VERIFIED);
    return true;
}

// --- hand-over to the updater ------------------------------------------------

bool LauncherUpdater::refuseInstall(const LauncherVersion& version, const char* function)
{
    // verifyBinaryIndex() would refuse a build that is still downloading too; asking first lets
    // the report name the real reason instead of a failed verification.
    if (isDownloading() && sameVersion(version, m_downloadingVersion)) {
        qDebug() << "Currently downloading" << version.getVersion() << "try again once download is finished";
        reportUpdateError(version, UPDATE_STILL_DOWNLOADING, function, __LINE__);
        return true;
    }
    if (!verifyBinaryIndex(version)) {
        qDebug() << "Update files not verified, stopping here...";
        reportUpdateError(version, UPDATE_NOT_VERIFIED, function, __LINE__);
        return true;
    }
    return false;
}

bool LauncherUpdater::refuseAfterHandOver(const LauncherVersion& version) const
{
    if (!m_handedOver)
        return false;
    // A second updater would delete the first one's copy under it and ask
    // for a second exit.
    qDebug() << "The updater already runs; not installing" << version.getSerialized();
    return true;
}

bool LauncherUpdater::install(const LauncherVersion& version, bool restart)
{
    // The hand-over is tested first because refuseInstall() verifies the build, and a successful
    // verification would write back the status file that startInstall() removed when the updater
    // started.
    if (refuseAfterHandOver(version) || refuseInstall(version, "install"))
        return false;
    return startInstall(version, restart);
}

// Failures after an install has begun are signalled to listeners as well as reported; the refusals
// of refuseInstall() are only reported.
void LauncherUpdater::failInstall(const LauncherVersion& version, LauncherUpdateErrors error)
{
    emit updateFailed(version, false, error);
    reportUpdateError(version, error, "startInstall", __LINE__);
}

bool LauncherUpdater::startInstall(const LauncherVersion& version, bool restart)
{
    if (refuseAfterHandOver(version))
        return false;
    const IndexPtr index = getIndex(version);
    if (!index) {
        qWarning() << "Couldn't get download index from file - aborting update";
        failInstall(version, UPDATE_INDEX_UNREADABLE);
        return false;
    }

    // The pointer found here lives inside the index, which the local IndexPtr keeps alive until
    // the copy is done.
    const IndexEntry* updater = findEntry(*index, updaterEntryName);
    if (!updater) {
        qWarning() << "Couldn't locate updater entry in launcher-index - trying to locate old entry...";
        updater = findEntry(*index, oldUpdaterEntryName);
    }
    if (!updater) {
        qWarning() << "Couldn't locate old updater entry in launcher-index - aborting update";
        failInstall(version, UPDATE_UPDATER_MISSING);
        return false;
    }

    const QString source = Paths::getResFilesFolder() + QLatin1Char('/') + updater->cachedName;
    const QString target = Paths::getLauncherUpdaterExecutableFile();
    qDebug() << "Copying updater from" << source << "to" << target;
    // Removed before the copy, so that a failed copy does not leave an earlier updater in its
    // place. The result is ignored, as there may be no file yet.
    QFile::remove(target);
    // The copy takes its permissions and its place only when its bytes are
    // the ones the index names: nothing else is ever made executable and run.
    const HashedCopy::Result copied = HashedCopy::copy(source, target, updater->md5, 0755);
    if (copied.status != HashedCopy::Status::Done) {
        qWarning().noquote() << "Couldn't update updater - aborting update:" << copied.detail;
        failInstall(version, UPDATE_UPDATER_NOT_COPIED);
        return false;
    }
    qDebug() << "Running updater from" << target;

    const QStringList arguments = updaterArguments(version, restart);
    // Masked for the log only; startUpdater() gets the full list.
    qDebug() << "Updater arguments:" << CommandLine::argumentsWithSecretsMasked(arguments);
    if (!startUpdater(target, arguments)) {
        failInstall(version, UPDATE_UPDATER_NOT_STARTED);
        return false;
    }
    // Set only once the updater runs, so after any failure above the install can be tried again.
    m_handedOver = true;

    emit startingInstall(version);
    Config::instance()->setUpdateAttempt(version);
    // The build stays pending through every failure above. It is dropped here, when the updater
    // has taken over, so the next start does not find it waiting again.
    removeStatusFile();
    EventLogger::instance()->launcherUpdateStarted(version, false);
    // QCoreApplication::exit() only tells the event loop to end and then returns, which leaves
    // installPendingUpdate() time to record how the update was started.
    if (m_hooks.exitApplication)
        m_hooks.exitApplication(1);
    else
        QCoreApplication::exit(1);
    return true;
}

QStringList LauncherUpdater::updaterArguments(const LauncherVersion& version, bool restart) const
{
    const UserInformation* user = UserInformation::instance();
    const bool storedLogin = user->getHasUserCredentials() && user->getHasAuxiliaryUserInformation();
    // The first four arguments are positional, so their order must stay. For an executable in
    // Launcher.app/Contents/MacOS the third one, two levels up, is Launcher.app itself.
    QStringList arguments{
        Paths::getResFilesFolder(),
        Paths::getLauncherBinaryIndexFile(version.getVersion()),
        QCoreApplication::applicationDirPath() + QStringLiteral("/../.."),
        storedLogin ? QStringLiteral("true") : QStringLiteral("false"),
    };
    if (!restart)
        arguments.append(QStringLiteral("noRestart"));
    // mid(1) drops the program's own path, leaving the arguments the launcher was started with.
    // They come last, after the optional noRestart.
    arguments += m_hooks.launcherArguments ? m_hooks.launcherArguments() : QCoreApplication::arguments().mid(1);
    return arguments;
}

bool LauncherUpdater::startUpdater(const QString& program, const QStringList& arguments) const
{
    // Detached: the updater outlives the launcher it replaces. The argument
    // list goes to the program as it is; no shell reads it.
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setWorkingDirectory(Paths::getSharedCacheFolder());
    // All three standard streams go to the null device, so the updater does not depend on streams
    // that belonged to the launcher.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    qint64 pid = 0;
    // Success means only that the process was started; whether the update itself worked is not
    // known here.
    if (!process.startDetached(&pid)) {
        qWarning().noquote() << "Updater did not start:" << process.errorString();
        return false;
    }
    qDebug() << "Updater started with pid" << pid;
    return true;
}

bool LauncherUpdater::installPendingUpdate(bool restart)
{
    const QString running = runningVersion();
    // A development build does not replace itself with a pending one, and after a hand-over
    // nothing more is installed.
    if (running == QLatin1String(LauncherVersion::developmentBuild) || refuseAfterHandOver(m_pendingVersion))
        return false;

    // The version the user asked for can replace the pending one only when a restart is wanted.
    // Without a restart, shouldInstallPendingUpdate() merely refuses a pending build that does not
    // match it.
    if (restart) {
        const LauncherVersion userProvided = Settings::instance()->getUserProvidedVersion();
        if (namesABuild(userProvided)) {
            // The requested build already runs, so the pending one is dropped instead of leading
            // away from it.
            if (userProvided.getVersion() == running) {
                removeStatusFile();
                return false;
            }
            if (!sameVersion(userProvided, m_pendingVersion)) {
                // With 120 pending and 118 requested, the record of 120 goes first. If all files
                // of 118 are here it becomes pending; if not, nothing is pending and the check
                // below returns false.
                removeStatusFile();
                // Makes the requested build pending when its files are here.
                verifyBinaryIndex(userProvided);
            }
        }
    }

    if (!shouldInstallPendingUpdate())
        return false;
    if (refuseInstall(m_pendingVersion, "installPendingUpdate"))
        return false;

    // A copy is needed: startInstall() calls removeStatusFile(), which empties m_pendingVersion,
    // and a reference to it would leave no version to record below.
    const LauncherVersion pending = m_pendingVersion;
    qDebug().nospace().noquote() << "Pending update (" << pending.getVersion() << ") will now be installed";
    const bool started = startInstall(pending, restart);
    if (started) {
        if (restart) {
            // Stored as version, type number and seconds since the epoch, joined by colons, and
            // only when the updater has really started.
            Config::instance()->setUpdatedBeforeSplashScreen(QStringLiteral("%1:%2:%3")
                                                                 .arg(pending.getVersion())
                                                                 .arg(int(pending.getType()))
                                                                 .arg(QDateTime::currentSecsSinceEpoch()));
        } else {
            EventLogger::instance()->launcherUpdateAppliedOnShutdown(pending, false);
        }
    }
    return started;
}

bool LauncherUpdater::shouldInstallPendingUpdate()
{
    if (m_pendingVersion.isEmpty())
        return false;
    const LauncherVersion userProvided = Settings::instance()->getUserProvidedVersion();
    // A mismatch leaves the status file alone, so the pending build can still be installed by a
    // later start without that request.
    if (namesABuild(userProvided) && !sameVersion(userProvided, m_pendingVersion)) {
        qDebug().nospace().noquote() << "Pending update (" << m_pendingVersion.getVersion()
                                     << ") does not match command line version (" << userProvided.getVersion() << ")";
        return false;
    }
    // The pending build is the one already running, so its record has served its purpose and is
    // removed; this is why the method is not const.
    if (m_pendingVersion.getVersion() == runningVersion()) {
        qDebug().nospace().noquote() << "Pending update (" << m_pendingVersion.getVersion() << ") already installed";
        removeStatusFile();
        return false;
    }
    return true;
}

// Dropping the status file keeps the next start from trying the same build again straight away; it
// becomes pending again only through a new download or verification.
void LauncherUpdater::setUpdaterFailed(const LauncherVersion& version)
{
    qDebug() << "Updater failed to update Launcher to version" << version.getSerialized();
    reportUpdateError(version, UPDATE_NOT_APPLIED, "setUpdaterFailed", __LINE__);
    removeStatusFile();
}

// Only tells the listeners. The error report and the removal of the status file belong to
// setUpdaterFailed(), so the two can be called at different times.
void LauncherUpdater::emitUpdateFailed(const LauncherVersion& version)
{
    emit updateFailed(version, false, UPDATE_NOT_APPLIED);
}
