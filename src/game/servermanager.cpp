/*
 * Keeps one server's game client up to date through a chain of steps guarded by a state. A refresh
 * reads the patch info and, when the build differs or its index is missing, goes on to the
 * binaries index; a build not yet recorded is then downloaded, cleaned up after, copied and synced
 * to disk before it is recorded. The end of each step arrives as a queued call that starts the
 * next, and m_road numbers the runs so that a step of an ended update leads nowhere. Index
 * pointers sit behind a mutex because pool threads read them.
 */
#include "servermanager.h"

#include "clientprocesses.h"
#include "config.h"
#include "disksync.h"
#include "copier.h"
#include "downloader.h"
#include "downloadfromindextask.h"
#include "eventlogger.h"
#include "exceptionlogger.h"
#include "helpers.h"
#include "huxmigration.h"
#include "indexparser.h"
#include "paths.h"
#include "safepath.h"
#include "scheduler.h"
#include "servers.h"
#include "settings.h"
#include "stagingfoldercleaner.h"
#include "updateforecast.h"
#include "urls.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QSaveFile>
#include <QSettings>
#include <QTimer>
#include <QtConcurrent>
#include <QtDebug>

#include <atomic>
#include <type_traits>

namespace {

// The platform the patch information lists and the index names carry.
const QString platformName = QStringLiteral("macOS");

// Managers whose state is a busy one; read by the shared cache's passes.
std::atomic<int> busyManagers{0};

// The first four values are contiguous because they index the forecast's plan in
// onUpdateForecastFinished. FullDownloadStage lies outside that range: reportProgress sends its
// percentage on as it is, without m_progress.
enum Stage { BinariesStage = 0, PrefetchStage = 1, CleaningStage = 2, CopyStage = 3, FullDownloadStage = 5 };

// The page may deliver the token a little after the refresh began.
constexpr int tokenRetries = 4;
constexpr int tokenRetryMs = 10000;
// What the token gateway answers, with success, when it gave up itself.
const QByteArray gatewayTimeoutText = QByteArrayLiteral("Task timed out after");
constexpr int timeoutRetries = 4;
constexpr int timeoutRetryMs = 3000;

// Entry names inside the binaries index, not paths on disk. findFileInIndex turns each into a file
// of the shared cache, where the binaries download puts it like other listed files.
const QString prefetchIndexEntry = QStringLiteral("app:/Vyr.app/Contents/Resources/build/resfileindex_prefetch.txt");
const QString resourceIndexEntry = QStringLiteral("app:/Vyr.app/Contents/Resources/build/resfileindex.txt");
const QString platformResourceIndexEntry =
    QStringLiteral("app:/Vyr.app/Contents/Resources/build/resfileindex_macOS.txt");

// The caller passes its own name and __LINE__, since both would point at this helper if they were
// taken here.
void report(const QString& kind, const QString& message, const char* function, int line)
{
    ExceptionLogger::instance()->logException(kind, message, QString::fromLatin1(function),
                                              QStringLiteral("servermanager"), line);
}

// Build "1885015" gives "zeduredurmacOS_1885015.txt", the same file name that ends the public
// address in binaryIndexAddress.
QString binaryIndexName(const QString& build)
{
    return QStringLiteral("zeduredur%1_%2.txt").arg(platformName, build);
}

// Build "1885015" gives "resfileindexmacOS_prefetch_1885015.txt". The forecast and the parsed
// prefetch index both take their name from here, so they agree.
QString prefetchIndexName(const QString& build)
{
    return QStringLiteral("resfileindex%1_prefetch_%2.txt").arg(platformName, build);
}

} // namespace

// Picks up what an earlier run left: the indexes from their copies on disk, and the installed
// build from start.ini, which counts only when it equals the recorded build. A key that is no
// plain folder name leaves the indexes null and the build empty, and each refresh then fails
// before it downloads anything.
ServerManager::ServerManager(const QString& name, const QJsonObject& entry, QObject* parent)
    : QObject(parent)
    , m_name(name)
    , m_displayName(entry.value(QStringLiteral("displayName")).toString())
    , m_server(entry.value(QStringLiteral("server")).toString())
    , m_keyUsable(Servers::isValidServerKey(name))
    , m_retryTimer([this](int milliseconds, std::function<void()> step) {
        // The manager is the timer's context object, so a retry still waiting when the manager
        // goes is dropped instead of running on a dead object.
        QTimer::singleShot(milliseconds, this, std::move(step));
    })
{
    m_lastDownloaded = Config::instance()->getLastDownloadedBuild(m_name);
    if (m_keyUsable) {
        m_currentIndex = loadIndex(Paths::getClientBinaryIndexFile(m_name));
        m_currentPrefetchIndex = loadIndex(Paths::getClientPrefetchIndexFile(m_name));
    } else {
        qWarning() << "Server key" << m_name << "is not a plain folder name: nothing of its client is read or installed";
    }
    m_lastBuild = getStagingFolderBuild();
    // start.ini is copied with the rest of the client, so a copy cut short
    // can leave the new build's start.ini beside files of no build at all.
    // Only a build whose update ran to its end counts as installed; any other
    // goes through the update again, which fetches and copies only what differs.
    if (m_lastBuild != m_lastDownloaded) {
        if (!m_lastBuild.isEmpty())
            qDebug().noquote() << m_name + QStringLiteral(": the staging folder names build") << m_lastBuild
                               << "but the last completed update was" << m_lastDownloaded;
        m_lastBuild.clear();
    }
    m_patchInfo = patchInfoAddress(m_name);
    // The application object waits for the thread pool when it goes: a
    // check reading a large client would hold the exit until its last file.
    if (QCoreApplication* application = QCoreApplication::instance())
        connect(application, &QCoreApplication::aboutToQuit, this, &ServerManager::onQuit);
    // On a later turn: the block comes while a launcher download's end is announced.
    connect(Scheduler::instance(), &Scheduler::blocked, this, &ServerManager::onSchedulerBlocked, Qt::QueuedConnection);
}

// A running check is the manager's child: its copier stops its run as it goes.
ServerManager::~ServerManager()
{
    // A manager that goes while busy takes back its share of the process-wide count, which would
    // otherwise stay too high until the process ends.
    countBusy(isBusy(), false);
    // Download tasks are made without a parent, so nothing else of the manager would release them.
    if (m_downloadTask)
        m_downloadTask->deleteLater();
    if (m_fullDownloadTask)
        m_fullDownloadTask->deleteLater();
}

void ServerManager::setRetryTimer(RetryTimer timer)
{
    // Both retry waits of the index download go through this function. Their steps capture the
    // manager, so a replacement must not run a step after the manager is gone.
    m_retryTimer = std::move(timer);
}

// A key "abc" gives "vyrclient_ABC.json" after the base address, while "pellow" gives
// "vyrclient_KAL.json".
QString ServerManager::patchInfoAddress(const QString& serverKey)
{
    // This cluster runs the main cluster's build and so reads its document.
    const QString documentKey = serverKey == QLatin1String("pellow") ? QStringLiteral("KAL") : serverKey.toUpper();
    return QStringLiteral("%1vyrclient_%2.json").arg(Urls::clientVersionBase(), documentKey);
}

// The public address names a ".txt" file. The protected one has no extension and carries the
// server key and the token in its query.
QUrl ServerManager::binaryIndexAddress(const QString& serverKey, const QString& build, bool isProtected,
                                       const QString& token)
{
    if (!isProtected)
        return QUrl(QStringLiteral("%1zeduredur%2_%3.txt").arg(Urls::clientVersionBase(), platformName, build));
    QUrl address(QStringLiteral("%1zeduredur%2_%3").arg(Urls::protectedBinariesBase(), platformName, build));
    // Strict encoding: a "+" left as it is would reach the gateway as a space.
    const QByteArray query = QByteArrayLiteral("server=") + QUrl::toPercentEncoding(serverKey)
                             + QByteArrayLiteral("&token=") + QUrl::toPercentEncoding(token);
    // StrictMode takes the text as already percent-encoded and leaves it so: a token "a+b" travels
    // as "a%2Bb".
    address.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    return address;
}

// Starts nothing by itself: an update that waits for the token finds it at its next retry in
// downloadBinariesIndex. An empty token is stored as well and counts as missing.
void ServerManager::setToken(const QString& token)
{
    m_token = token;
    if (!token.isEmpty())
        qDebug().noquote() << "Got token for" << m_name;
}

// m_downloadedBytes holds the tasks that have ended, and running tasks add their own count.
// takeDownloadTask moves a task's bytes over and clears its pointer in one call, so no task is
// counted twice.
qint64 ServerManager::getDownloadedBytes() const
{
    qint64 bytes = m_downloadedBytes;
    if (m_downloadTask)
        bytes += m_downloadTask->getDownloadedBytes();
    if (m_fullDownloadTask)
        bytes += m_fullDownloadTask->getDownloadedBytes();
    return bytes;
}

// Schedules one step under the server's key and calls the slot at its end only while the same
// update runs. The road is copied at scheduling time: a step queued on road 5, whose update ended
// (6) before another began (7), finds 5 != 7 and is dropped. The slot takes over the task and must
// release it.
template <typename Slot>
void ServerManager::queueTask(Task* task, const QString& name, Slot slot)
{
    task->setProperty("name", name);
    const int road = m_road;
    connect(
        task, &Task::finished, this,
        [this, road, slot](Task* done) {
            // A step of an update that has ended, or that a quit stops, leads
            // nowhere: no later step starts.
            if (road != m_road || dropUpdateAtQuit()) {
                dropStep(done);
                return;
            }
            // A member function pointer has to be called on the manager, a lambda directly. With
            // "if constexpr" the form that does not fit Slot is never compiled.
            if constexpr (std::is_member_function_pointer_v<Slot>)
                (this->*slot)(done);
            else
                slot(done);
        },
        Qt::QueuedConnection);
    emit Scheduler::instance()->schedule(m_name, task);
}

void ServerManager::dropStep(Task* task)
{
    qDebug().noquote() << "The step" << task->name() << "of" << m_displayName << "ended after its update: dropped";
    // A dropped download still counts its bytes and must not stay behind in m_downloadTask.
    // takeDownloadTask also schedules the deletion, so the other branch alone calls deleteLater.
    if (qobject_cast<DownloadFromIndexTask*>(task))
        takeDownloadTask(task);
    else
        task->deleteLater();
}

// A check of the installed client is not busy by itself, but one with a refresh waiting is,
// because that refresh already counts as begun. enter() compares this answer before and after a
// change, so a new state must be sorted in here.
bool ServerManager::isBusy() const
{
    switch (m_state) {
    case State::Updating:
    case State::Repairing:
    case State::Syncing:
    case State::CheckingRefreshWaits:
    case State::CheckingStoppedRefreshWaits:
        return true;
    case State::Idle:
    case State::Ready:
    case State::Checking:
    case State::CheckingStopped:
        return false;
    }
    return false;
}

// A check that was told to stop still counts as one until another state is entered; a refresh must
// therefore go on waiting for it.
bool ServerManager::isCheckingClient() const
{
    switch (m_state) {
    case State::Checking:
    case State::CheckingRefreshWaits:
    case State::CheckingStopped:
    case State::CheckingStoppedRefreshWaits:
        return true;
    case State::Idle:
    case State::Updating:
    case State::Repairing:
    case State::Syncing:
    case State::Ready:
        return false;
    }
    return false;
}

namespace {

const char* stateName(ServerManager::State state)
{
    switch (state) {
    case ServerManager::State::Idle:
        return "idle";
    case ServerManager::State::Updating:
        return "updating";
    case ServerManager::State::Repairing:
        return "repairing";
    case ServerManager::State::Syncing:
        return "syncing";
    case ServerManager::State::Ready:
        return "ready";
    case ServerManager::State::Checking:
        return "checking";
    case ServerManager::State::CheckingRefreshWaits:
        return "checking, a refresh waits";
    case ServerManager::State::CheckingStopped:
        return "checking, stopped";
    case ServerManager::State::CheckingStoppedRefreshWaits:
        return "checking, stopped, a refresh waits";
    }
    return "?";
}

} // namespace

// Changes the state together with what hangs on it, the busy count and the road. Going from
// Updating to Syncing keeps the road, since an update runs in both, while leaving for Idle or
// Ready raises it and so cuts off steps still under way.
void ServerManager::enter(State state)
{
    // Entering the present state again moves neither the count nor the road, so it does not begin
    // a new update.
    if (state == m_state)
        return;
    qDebug().noquote() << m_name + QStringLiteral(":") << stateName(m_state) << "->" << stateName(state);
    const bool wasBusy = isBusy();
    const bool wasUpdating = updateRuns();
    m_state = state;
    countBusy(wasBusy, isBusy());
    // An update's road begins or ends: steps of the one before are dropped.
    if (updateRuns() != wasUpdating)
        ++m_road;
}

// Only a change counts: false to true adds 1, true to false takes 1 away, equal values do nothing.
// One manager therefore adds at most 1, however often it moves between busy states.
void ServerManager::countBusy(bool wasBusy, bool busy)
{
    if (busy != wasBusy)
        busyManagers += busy ? 1 : -1;
}

int ServerManager::busyServers()
{
    // A snapshot: another manager may become busy or idle right after the read.
    return busyManagers.load();
}

void ServerManager::refresh()
{
    // Done before the enabled test, so that even a skipped refresh keeps the build of a Ready
    // client as the installed one to compare with later.
    if (m_state == State::Ready)
        m_lastBuild = m_build;
    if (!m_active) {
        qDebug().noquote() << QStringLiteral("Skipping refresh for %1, server not enabled").arg(m_displayName);
        return;
    }
    switch (m_state) {
    case State::Idle:
    case State::Ready:
        startRefresh();
        return;
    case State::Updating:
    case State::Repairing:
    case State::Syncing:
        // A second chain beside the running one would share its index and
        // stage; the running one's end answers this refresh too.
        qDebug().noquote() << "Refresh for" << m_displayName << "ignored: its update check is still running";
        return;
    case State::Checking:
    case State::CheckingStopped:
        // The check may copy into the staging folder; an update beside it
        // would write there too. The refresh counts as begun: its end is
        // what the refresh cycle waits for.
        qDebug().noquote() << "Refresh for" << m_displayName << "waits for the check of its installed client";
        enter(m_state == State::Checking ? State::CheckingRefreshWaits : State::CheckingStoppedRefreshWaits);
        return;
    case State::CheckingRefreshWaits:
    case State::CheckingStoppedRefreshWaits:
        qDebug().noquote() << "Refresh for" << m_displayName << "ignored: a refresh already waits for its check";
        return;
    }
}

// Enters Updating before the signal, so that a listener which calls refresh() from updateStarted
// is turned away instead of starting a second chain.
void ServerManager::startRefresh()
{
    enter(State::Updating);
    emit updateStarted(this);
    // The blocked signal may have come before this refresh, and no second one would end it; so the
    // block is asked for here, before the first task is queued.
    if (endIfSchedulerBlocked())
        return;
    if (!m_keyUsable) {
        failUpdate(TaskError::DownloadFailed, 1, noticeMessage(1));
        return;
    }
    queueTask(new Downloader(QUrl(m_patchInfo)), QStringLiteral("Patch info downloader for %1").arg(m_displayName),
              &ServerManager::onPatchInfoDownloadFinished);
}

// Decides from the patch info whether there is anything to install. Every failure here ends with
// notice 1, and m_build changes only once the build has passed the checks below.
void ServerManager::onPatchInfoDownloadFinished(Task* task)
{
    // deleteLater takes effect when control is back in the event loop, so the error text and the
    // contents can still be read below.
    task->deleteLater();
    if (task->isError()) {
        report(QStringLiteral("DownloadError"), task->getErrorString(), "onPatchInfoDownloadFinished", __LINE__);
        failUpdate(TaskError::DownloadFailed, 1, noticeMessage(1));
        return;
    }
    // A body that is no JSON, or no JSON object, becomes an empty object and is caught by the test
    // for "build".
    const QJsonObject patchInfo = QJsonDocument::fromJson(static_cast<Downloader*>(task)->getContents()).object();
    if (!patchInfo.contains(QStringLiteral("build"))) {
        report(QStringLiteral("RuntimeError"), QStringLiteral("Couldn't find build number in patch info file"),
               "onPatchInfoDownloadFinished", __LINE__);
        failUpdate(TaskError::DownloadFailed, 1, noticeMessage(1));
        return;
    }
    // toString() gives an empty string when "build" is not a JSON string, for example a bare
    // number; the plain name test below has to catch that.
    QString build = patchInfo.value(QStringLiteral("build")).toString();
    // This server's build is fixed whatever its document names. The document must still load and
    // hold "build", because those tests come first.
    if (m_name == QLatin1String("pellow")) {
        qDebug() << "Forcing version for Pellow to 1885015";
        build = QStringLiteral("1885015");
    }
    // The build names index files, bundle folders and addresses; an empty one
    // would also pass for the build of a missing client.
    if (!SafePath::isFileName(build)) {
        report(QStringLiteral("RuntimeError"), QStringLiteral("Build number in patch info file is not a plain name"),
               "onPatchInfoDownloadFinished", __LINE__);
        failUpdate(TaskError::DownloadFailed, 1, noticeMessage(1));
        return;
    }
    emit versionUpdated(this, build);

    // A missing "protected" reads as false, so the index is then fetched from the public address
    // without a token.
    m_protected = patchInfo.value(QStringLiteral("protected")).toBool();
    if (!patchInfo.value(QStringLiteral("platforms")).toArray().contains(platformName)) {
        qDebug().noquote()
            << "The appropriate platform was not found in the platform list in the patch info file for" << m_name;
    }
    qDebug().noquote() << "Build on" << m_name << ":" << build << "-"
                       << (m_protected ? QStringLiteral("protected") : QStringLiteral("public"));

    // Without a staging folder nothing is installed, whatever was recorded. Clearing both values
    // makes the comparisons here and after the index download treat the build as new.
    if (!QFileInfo::exists(Paths::getStagingFolder(m_name))) {
        m_lastDownloaded.clear();
        m_lastBuild.clear();
    }
    // Without the installed build's binary index nothing can check its files
    // or its client binary, which then never starts; its index is fetched
    // again through the update road, which downloads nothing already here.
    const bool indexKnown = getCurrentIndex() != nullptr;
    if (build == m_lastBuild && !indexKnown)
        qDebug().noquote() << m_name + QStringLiteral(": Build is unchanged, but its binary index is missing");
    // Nothing to install. m_build is set all the same, because the next refresh in Ready takes it
    // over as the installed build.
    if (build == m_lastBuild && indexKnown) {
        qDebug().noquote() << m_name + QStringLiteral(": Build is unchanged");
        m_build = build;
        if (!finishUpdate(State::Ready))
            return;
        emit updateProgress(this, 1.0f, tr("Ready"));
        emit ready(this);
        // The flag is false because nothing was installed; recordBuild sends true.
        emit updateEnded(this, false);
        return;
    }
    startUpdate(build);
}

// Begins the part of a refresh that can change the client. The update id made here ties the
// events, the download tasks and the copier of one update together, and both retry counters start
// at 0 so that an earlier update's retries do not shorten this one's.
void ServerManager::startUpdate(const QString& build)
{
    m_updateId = QUuid::createUuid();
    qDebug().noquote() << "Starting client update for" << m_name << ". Last build was" << m_lastBuild
                       << ". Update UUID: " << m_updateId.toString();
    EventLogger::instance()->clientUpdateStarted(m_name, build, m_lastBuild, m_updateId, platformName);
    m_build = build;
    m_tokenRetries = 0;
    m_timeoutRetries = 0;
    // The second updateStarted of the same refresh: startRefresh sent the first before the patch
    // info was known, so listeners must bear the repeat.
    emit updateStarted(this);

    queueTask(new HuxMigration(m_name), QStringLiteral("Hux shared cache folder migration for %1").arg(m_displayName),
              [this](Task* migration) {
                  // The migration's result is not looked at; the index download follows either
                  // way.
                  migration->deleteLater();
                  downloadBinariesIndex();
              });
}

// Also the point where both retry waits come back in. The counters are members, so they add up
// over these calls within one update, and a token that arrived during a wait is picked up here.
void ServerManager::downloadBinariesIndex()
{
    if (m_protected && m_token.isEmpty()) {
        // With four retries of 10 s, the fifth look without a token fails the update, about 40 s
        // after the first.
        if (++m_tokenRetries > tokenRetries) {
            qWarning().noquote() << "Missing token for protected server" << m_displayName;
            failUpdate(TaskError::MissingToken, 2, noticeMessage(2));
            return;
        }
        qDebug().noquote() << "Missing token for protected server" << m_displayName << "- retrying";
        // The road is copied into the wait. If the update ends within these 10 s and another
        // begins, the late call finds a different road and does not start a second chain beside
        // it.
        m_retryTimer(tokenRetryMs, [this, road = m_road] {
            if (road == m_road)
                downloadBinariesIndex();
        });
        return;
    }
    qDebug().noquote() << (m_protected ? "Downloading protected binary index for" : "Downloading public binary index for")
                       << m_name;
    queueTask(new Downloader(binaryIndexAddress(m_name, m_build, m_protected, m_token)),
              QStringLiteral("Index downloader for %1").arg(m_displayName),
              &ServerManager::onBinariesIndexDownloadFinished);
}

// Turns the downloaded body into the published index, or ends the update. The order matters: first
// the task's error, then the gateway's text, then the parse, and m_index and the copy on disk are
// touched only after all three have passed.
void ServerManager::onBinariesIndexDownloadFinished(Task* task)
{
    task->deleteLater();
    const int code = task->getErrorCode();
    if (code != TaskError::None) {
        if (code != TaskError::AccessDenied) {
            report(QStringLiteral("RuntimeError"),
                   QStringLiteral("%1 when getting index for %2").arg(task->getErrorString(), m_displayName),
                   "onBinariesIndexDownloadFinished", __LINE__);
        }
        // A refused access and a failed download keep their own codes. Any other code goes out as
        // Unknown with notice 4, and the task's own error text is left only in the report above.
        if (code == TaskError::AccessDenied)
            failUpdate(TaskError::AccessDenied, 2, noticeMessage(2));
        else if (code == TaskError::DownloadFailed)
            failUpdate(TaskError::DownloadFailed, 3, noticeMessage(3));
        else
            failUpdate(TaskError::Unknown, 4, noticeMessage(4));
        return;
    }

    const QByteArray body = static_cast<Downloader*>(task)->getContents();
    if (body.contains(gatewayTimeoutText)) {
        // The fifth such answer within one update fails it, after four waits of 3 s.
        if (++m_timeoutRetries > timeoutRetries) {
            failUpdate(TaskError::DownloadFailed, 3, noticeMessage(3));
            return;
        }
        qDebug() << "Retrying binary index download in 3s";
        m_retryTimer(timeoutRetryMs, [this, road = m_road] {
            if (road == m_road)
                downloadBinariesIndex();
        });
        return;
    }

    qDebug() << "Index size:" << body.size();
    IndexParser parser;
    const bool parsed = parser.parse(body.constData(), static_cast<unsigned long>(body.size()));
    const IndexPtr index = parser.getIndex();
    // An empty or refused index must not reach the cleaner: it would empty the
    // staging folder. The copy on disk and m_index stay as they were.
    if (!parsed || !index || index->entries.isEmpty()) {
        if (!parsed)
            qWarning().noquote() << "Binary index for" << m_displayName << "refused:" << parser.errorString();
        report(QStringLiteral("InvalidIndex"), QStringLiteral("Invalid index for %1").arg(m_displayName),
               "onBinariesIndexDownloadFinished", __LINE__);
        failUpdate(TaskError::DownloadFailed, 3, noticeMessage(3));
        return;
    }

    writeBinaryIndexCopy(body);
    // Name and build are filled in before setIndex, because pool threads may read the index from
    // the moment it is published.
    index->setName(binaryIndexName(m_build));
    index->setBuild(m_build);
    setIndex(index);

    // Reached, for instance, when only the index of the installed build was missing. The new index
    // is enough then: no download, cleaning or copy runs, and the build is recorded without a
    // sync.
    if (m_build == m_lastDownloaded) {
        qDebug().noquote() << "Current build" << m_build << "same as last downloaded";
        markMainDownloadDone();
        return;
    }
    qDebug().noquote() << "Current build" << m_build << "different from last downloaded" << m_lastDownloaded
                       << "- downloading from binaries index";
    forecastUpdate();
}

// Keeps the index for the next start, when the constructor loads it as the current one. A failure
// is only logged, because the running update works from the index in memory.
void ServerManager::writeBinaryIndexCopy(const QByteArray& body) const
{
    const QString path = Paths::getClientBinaryIndexFile(m_name);
    // QSaveFile replaces the target only in commit(), so a write that fails midway leaves the
    // earlier copy whole.
    QSaveFile file(path);
    const bool written = createFoldersForFile(path) && file.open(QIODevice::WriteOnly)
                         && file.write(body) == body.size() && file.commit();
    if (written)
        qDebug().noquote() << "Binary index written to disk: " + path;
    else
        qWarning().noquote() << "Failed writing binary index to disk: " + path << file.errorString();
}

DownloadFromIndexTask* ServerManager::makeDownloadTask(const QString& name, const IndexPtr& index,
                                                       const QString& baseUrl, DownloadType type)
{
    // Made without a parent: the scheduler runs the task, and takeDownloadTask releases it at its
    // end.
    auto* task = new DownloadFromIndexTask(name, index, baseUrl, type, m_updateId, nullptr);
    connect(task, &DownloadFromIndexTask::downloadSpeedUpdate, this, &ServerManager::onDownloadSpeedUpdate);
    return task;
}

// Starts one of the two download stages of an update. Progress signals arrive queued and are
// booked under whatever m_stage is at that moment, so the task pointer and the stage are set
// together, before the task is queued.
void ServerManager::startDownloadStage(int stage, const QString& name, const IndexPtr& index, const QString& baseUrl,
                                       DownloadType type, void (ServerManager::*finishedSlot)(Task*))
{
    DownloadFromIndexTask* task = makeDownloadTask(name, index, baseUrl, type);
    connect(task, &DownloadFromIndexTask::progressUpdate, this, &ServerManager::onProgressUpdate,
            Qt::QueuedConnection);
    m_downloadTask = task;
    m_stage = stage;
    // The stage's time runs from here: its scan and first requests are part
    // of what it costs.
    m_progress.report(stage, UpdateProgress::Step::Fetching, 0.0f);
    queueTask(task, name, finishedSlot);
}

void ServerManager::downloadFromBinariesIndex()
{
    startDownloadStage(BinariesStage, QStringLiteral("Downloader for %1").arg(m_displayName), getIndex(),
                       Urls::binariesBase(), DownloadType::ClientBinaries,
                       &ServerManager::onDownloadFromBinariesIndexFinished);
}

// Closes the books on a download that ended or was dropped. The task must be a
// DownloadFromIndexTask, as the cast is unchecked. Callers may still read its error code
// afterwards, because deletion waits for the event loop.
void ServerManager::takeDownloadTask(Task* task)
{
    auto* download = static_cast<DownloadFromIndexTask*>(task);
    m_downloadedBytes += download->getDownloadedBytes();
    // noteDownloadProgress reads the task through m_downloadTask, so the last progress is taken
    // before the pointer is cleared. The stage test keeps it out once the update has moved on to
    // cleaning or copying.
    if (m_downloadTask == download && m_stage <= PrefetchStage)
        noteDownloadProgress(m_stage);
    if (m_downloadTask == download)
        m_downloadTask = nullptr;
    if (m_fullDownloadTask == download)
        m_fullDownloadTask = nullptr;
    task->deleteLater();
}

void ServerManager::onDownloadFromBinariesIndexFinished(Task* task)
{
    takeDownloadTask(task);
    if (task->getErrorCode() != TaskError::None) {
        parseErrorCode(task->getErrorCode());
        return;
    }
    // The last downloaded build is stored only once the whole chain has
    // completed: stored here, a later failure would pass for "Ready" at the
    // next refresh and never be repaired.
    watchIndexParse(findFileInIndex(prefetchIndexEntry), &m_prefetchIndexWatcher, &m_prefetchIndexFuture,
                    &ServerManager::downloadFromPrefetchIndex);
}

// Parses an index file on the thread pool and calls the step on the manager's thread when it is
// done. The step finds the result in the given future and must release the watcher itself; only a
// dropped parse is tidied up here.
void ServerManager::watchIndexParse(const QString& path, QFutureWatcher<IndexPtr>** watcher,
                                    QFuture<IndexPtr>* future, void (ServerManager::*step)())
{
    // A child of the manager, so a manager that goes takes the watcher along and the step is never
    // called.
    auto* made = new QFutureWatcher<IndexPtr>(this);
    *watcher = made;
    // A parse that is a step of an update is dropped when that update has
    // ended meanwhile; the download-everything stage runs after its update.
    const int road = m_road;
    const bool updateStep = updateRuns();
    connect(
        made, &QFutureWatcherBase::finished, this,
        [this, made, watcher, road, updateStep, step] {
            if (updateStep && (road != m_road || dropUpdateAtQuit())) {
                made->deleteLater();
                // A newer parse may have put its own watcher into the member by now; only this
                // one's pointer may be cleared.
                if (*watcher == made)
                    *watcher = nullptr;
                return;
            }
            (this->*step)();
        },
        Qt::QueuedConnection);
    *future = QtConcurrent::run(getIndexFromFile, path);
    // Set after the connection, so that a parse which is already finished still reaches the
    // lambda.
    made->setFuture(*future);
}

// Runs the prefetch stage when the build has a prefetch index and otherwise goes straight to
// cleaning; a missing index is not an error.
void ServerManager::downloadFromPrefetchIndex()
{
    const IndexPtr prefetch = m_prefetchIndexFuture.result();
    m_prefetchIndexWatcher->deleteLater();
    m_prefetchIndexWatcher = nullptr;
    if (!prefetch) {
        // The null index is published on purpose: it removes a prefetch index left by an earlier
        // update, which recordBuild would otherwise take for this build's.
        setPrefetchIndex(prefetch);
        qDebug().noquote() << "No prefetch index found for" << m_displayName;
        cleanStagingFolder();
        return;
    }
    // Named before it is shared: pool threads read the published index.
    prefetch->setName(prefetchIndexName(m_build));
    prefetch->setBuild(m_build);
    setPrefetchIndex(prefetch);

    startDownloadStage(PrefetchStage, QStringLiteral("Resource prefetch for %1").arg(m_displayName), prefetch,
                       Urls::resourcesBase(), DownloadType::ClientPrefetch,
                       &ServerManager::onDownloadFromPrefetchIndexFinished);
}

void ServerManager::onDownloadFromPrefetchIndexFinished(Task* task)
{
    takeDownloadTask(task);
    if (task->getErrorCode() != TaskError::None) {
        parseErrorCode(task->getErrorCode());
        return;
    }
    cleanStagingFolder();
}

void ServerManager::forgetInstalledBuild()
{
    // From here on the staging folder holds no whole build: should the
    // update stop before its end, no later refresh may find the build it
    // held still installed, nor skip the copy for it.
    m_lastBuild.clear();
    // An empty record needs no second write to the settings.
    if (!m_lastDownloaded.isEmpty())
        resetLastDownloaded();
}

void ServerManager::cleanStagingFolder()
{
    forgetInstalledBuild();
    auto* cleaner = new StagingFolderCleaner(getIndex(), m_name, nullptr);
    // onQuit cancels whatever is held here, first the cleaner and then the copier.
    m_stagingTask = cleaner;
    m_stage = CleaningStage;
    // The bar stays where the downloads left it rather than falling to 0.
    reportProgress(CleaningStage, 0.0f, tr("Deleting excess files"));
    // The cleaner's result does not matter: the copier installs what it needs.
    queueTask(cleaner, QStringLiteral("Staging folder cleaning for %1").arg(m_displayName), [this](Task* done) {
        done->deleteLater();
        copyFilesToStagingFolder();
    });
}

// Installs the files of the index into the staging folder. It runs only after the cleaner has
// ended, so the two never work on the folder at the same time, and it takes over m_stagingTask
// from the cleaner.
void ServerManager::copyFilesToStagingFolder()
{
    auto* copier = new Copier(getIndex(), m_name, m_updateId, nullptr);
    m_stagingTask = copier;
    connect(copier, &Copier::progressUpdate, this, &ServerManager::onProgressUpdate, Qt::QueuedConnection);
    m_stage = CopyStage;
    reportProgress(CopyStage, 0.0f, tr("Copying files"));
    queueTask(copier, QStringLiteral("Copier for %1").arg(m_displayName), &ServerManager::onCopyFinished);
}

void ServerManager::onCopyFinished(Task* task)
{
    task->deleteLater();
    if (task->getErrorCode() != TaskError::None) {
        parseErrorCode(task->getErrorCode());
        return;
    }
    markMainDownloadDone();
}

// The common end of an update that copied and one that found its build already recorded. The first
// goes through the disk sync, the second straight to the record. The state test keeps an end that
// comes after the update was closed from being announced.
void ServerManager::markMainDownloadDone()
{
    if (!updateRuns()) {
        qWarning().noquote() << "Update of" << m_displayName << "completed while none runs: not announced";
        return;
    }
    if (m_lastDownloaded != m_build) {
        syncThenRecordBuild();
        return;
    }
    recordBuild();
}

// Has the folders written out to disk before the build is recorded. In the other order a power cut
// could leave a record of a build whose files never reached the disk.
void ServerManager::syncThenRecordBuild()
{
    enter(State::Syncing);
    // The sync belongs to the copy: the bar stays where the copy left it.
    emit updateProgress(this, m_progress.value(), tr("Copying files"));
    // The watcher is the manager's child: a manager that goes during the
    // sync takes it along, and the job touches nothing of the manager.
    auto* watcher = new QFutureWatcher<bool>(this);
    // Connected before setFuture, so that a sync which finishes at once is still noticed.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        watcher->deleteLater();
        onBuildSynced(watcher->result());
    });
    watcher->setFuture(DiskSync::syncFileSystemsOnPool(foldersOfRecordedBuild()));
}

void ServerManager::onBuildSynced(bool synced)
{
    if (m_state != State::Syncing) {
        qWarning().noquote() << "A sync of" << m_displayName << "ended while none ran";
        return;
    }
    // A quit during the sync leaves the build unrecorded, so the next start sends it through the
    // update again.
    if (dropUpdateAtQuit())
        return;
    // A sync that fails leaves the record as it was, and the next refresh
    // copies and syncs again.
    if (!synced) {
        parseErrorCode(TaskError::DiskWriteFailed);
        return;
    }
    recordBuild();
}

// Ends a running update without any signal or event once a quit has begun. True tells the caller
// to stop at once, as the state is then Idle and the road has moved on.
bool ServerManager::dropUpdateAtQuit()
{
    if (!m_quitting || !updateRuns())
        return false;
    qDebug().noquote() << "The update of" << m_displayName << "stops: the launcher is quitting";
    enter(State::Idle);
    return true;
}

// Makes the new build the installed one. State, builds and current indexes are all in place before
// the signals go out, so a listener that refreshes at once compares with this build and not with
// the one before.
void ServerManager::recordBuild()
{
    finishUpdate(State::Ready);
    recordInstalledBuild();
    setCurrentIndex(getIndex());
    // When only the binaries index had to be fetched again, no prefetch stage ran and this may be
    // null; the current prefetch index loaded at start then stays.
    if (const IndexPtr prefetch = getPrefetchIndex())
        setCurrentPrefetchIndex(prefetch);
    if (m_lastDownloaded != m_build) {
        m_lastDownloaded = m_build;
        saveLastDownloadedBuild();
    }
    EventLogger::instance()->clientUpdateCompleted(m_name, m_downloadSpeed, m_build, quint64(m_downloadedBytes),
                                                   m_updateId);
    // Cleared only after the completion event has read it, so that the next update's event does
    // not carry this one's speed.
    m_downloadSpeed = -1.0f;

    emit updateProgress(this, 1.0f, tr("Ready"));
    emit updateEnded(this, true);
    emit ready(this);

    // The manager's own flag is needed besides the scheduler's answer, because it also covers the
    // time in which the indexes are parsed and no background task exists yet.
    if (Config::instance()->getDownloadEverything() && !m_fullDownloadRunning
        && !Scheduler::instance()->hasBackgroundTask())
        parseResourceIndex();
}

void ServerManager::recordInstalledBuild()
{
    // The staging folder now holds this build: a reset before the next
    // refresh must not leave the build before it as the installed one.
    m_lastBuild = m_build;
}

// First step of the download of all resources, which runs after its update has ended: common
// index, platform index, merge, background task. The flag set here must be cleared wherever this
// chain ends, or no later update starts it again.
void ServerManager::parseResourceIndex()
{
    m_fullDownloadRunning = true;
    const QString path = findFileInIndex(resourceIndexEntry);
    qDebug().noquote() << "Parsing resource index:" << path;
    watchIndexParse(path, &m_resourceIndexWatcher, &m_resourceIndexFuture,
                    &ServerManager::parsePlatformSpecificResourceIndex);
}

void ServerManager::parsePlatformSpecificResourceIndex()
{
    // The second parse uses the same watcher and future members, so the first result has to be
    // taken out before it starts.
    setResourceIndex(m_resourceIndexFuture.result());
    m_resourceIndexWatcher->deleteLater();
    m_resourceIndexWatcher = nullptr;
    const QString path = findFileInIndex(platformResourceIndexEntry);
    qDebug().noquote() << "Parsing platform specific resource index:" << path;
    watchIndexParse(path, &m_resourceIndexWatcher, &m_resourceIndexFuture,
                    &ServerManager::downloadFromFullResourceIndex);
}

// Merges the two resource indexes and hands the result to the scheduler as a background task.
// Without a platform index the common one is downloaded alone; without a common one nothing is
// downloaded.
void ServerManager::downloadFromFullResourceIndex()
{
    const IndexPtr platformIndex = m_resourceIndexFuture.result();
    m_resourceIndexWatcher->deleteLater();
    m_resourceIndexWatcher = nullptr;

    const IndexPtr common = getResourceIndex();
    if (common && platformIndex) {
        qDebug() << "Merging platform specific resource index with resource index";
        // Merged into a copy: the published index may be read on pool threads.
        IndexPtr merged(new Index(*common));
        merged->combine(platformIndex);
        setResourceIndex(merged);
    } else {
        qDebug() << "Platform specific resource index not found";
    }

    const IndexPtr resources = getResourceIndex();
    // The setting is read again here, as it may have been switched off while the indexes were
    // parsed.
    if (!Config::instance()->getDownloadEverything() || !resources) {
        m_fullDownloadRunning = false;
        // A running update owns the bar, and "Ready" would cover its progress.
        if (!isBusy())
            emit updateProgress(this, 1.0f, QStringLiteral("Ready"));
        return;
    }
    const QString name = QStringLiteral("Full resource download for %1").arg(m_displayName);
    DownloadFromIndexTask* task =
        makeDownloadTask(name, resources, Urls::resourcesBase(), DownloadType::ClientFullPayload);
    // The stage is fixed here instead of going through onProgressUpdate, which books under
    // m_stage: a later update may have changed that, and this task's progress would then count as
    // the update's.
    connect(
        task, &DownloadFromIndexTask::progressUpdate, this,
        [this](float percentage, const QString& msg) { reportProgress(FullDownloadStage, percentage, msg); },
        Qt::QueuedConnection);
    if (!isBusy())
        m_stage = FullDownloadStage;
    m_fullDownloadTask = task;
    task->setProperty("name", name);
    // Connected directly and not through queueTask, whose road check would drop this end as soon
    // as another update had begun and leave m_fullDownloadRunning set.
    connect(task, &Task::finished, this, &ServerManager::onDownloadFromFullResourceIndexFinished,
            Qt::QueuedConnection);
    emit Scheduler::instance()->scheduleBackgroundTask(task);
}

void ServerManager::onDownloadFromFullResourceIndexFinished(Task* task)
{
    takeDownloadTask(task);
    m_fullDownloadRunning = false;
    // The background task may end while a later update of this server runs;
    // that update's speed and progress are not this task's to reset.
    if (isBusy())
        return;
    m_downloadSpeed = -1.0f;
    emit updateProgress(this, 1.0f, tr("Ready"));
}

void ServerManager::onProgressUpdate(float percentage, QString msg)
{
    reportProgress(m_stage, percentage, msg);
}

// Estimates the work of each stage before anything is downloaded. The bar starts with an empty
// plan, which onUpdateForecastFinished fills in stage by stage.
void ServerManager::forecastUpdate()
{
    m_progress.start({});
    auto* forecast = new UpdateForecast(getIndex(), Urls::binariesBase(), prefetchIndexEntry,
                                        prefetchIndexName(m_build), nullptr);
    queueTask(forecast, QStringLiteral("Update forecast for %1").arg(m_displayName),
              &ServerManager::onUpdateForecastFinished);
}

void ServerManager::onUpdateForecastFinished(Task* task)
{
    task->deleteLater();
    const UpdateProgress::Plan plan = static_cast<UpdateForecast*>(task)->plan();
    // Runs over stages 0 to 3, which are the plan's positions. The forecast's error code is not
    // looked at, as the download starts in either case.
    for (int stage = BinariesStage; stage <= CopyStage; ++stage)
        m_progress.expect(stage, plan.at(std::size_t(stage)));
    downloadFromBinariesIndex();
}

void ServerManager::noteDownloadProgress(int stage)
{
    // Progress signals are queued, so one may arrive after its task was taken.
    if (!m_downloadTask)
        return;
    const DownloadFromIndexTask::Progress progress = m_downloadTask->progress();
    // Once the task knows its own work, the stage's expectation is set again from that figure in
    // place of the forecast's.
    if (progress.work.known)
        m_progress.expect(stage, UpdateForecast::downloadWork(progress.work));
    if (progress.unpacking)
        m_progress.report(stage, UpdateProgress::Step::Writing, progress.fraction);
    else
        m_progress.report(stage, UpdateProgress::Step::Fetching, progress.fraction);
}

// Turns a stage's progress into the value of the whole bar. The two download stages ignore the
// percentage given, since noteDownloadProgress asks the task itself; cleaning and copying pass it
// to m_progress. The full download leaves by the default branch and shows its own fraction.
void ServerManager::reportProgress(int stage, float percentage, const QString& msg)
{
    switch (stage) {
    case BinariesStage:
    case PrefetchStage:
        noteDownloadProgress(stage);
        break;
    case CleaningStage:
        m_progress.report(stage, UpdateProgress::Step::Cleaning, percentage);
        break;
    case CopyStage:
        m_progress.report(stage, UpdateProgress::Step::Copying, percentage);
        break;
    default:
        emit updateProgress(this, percentage, msg);
        return;
    }
    emit updateProgress(this, m_progress.value(), msg);
}

// The update's downloads and the full download both report here, so the stored speed is that of
// whichever spoke last.
void ServerManager::onDownloadSpeedUpdate(float bytesPerSecond)
{
    m_downloadSpeed = bytesPerSecond;
    Settings::instance()->setLastDownloadServer(m_name);
}

// Chooses the notice for a failed download, cleaning, copy or sync step. The code itself is passed
// on unchanged: DiskWriteFailed goes out as it is with notice 13, and a code without a case here
// gets the general notice 12.
void ServerManager::parseErrorCode(int code)
{
    switch (code) {
    case TaskError::DownloadFailed:
        failUpdate(code, 14, noticeMessage(14));
        break;
    case TaskError::DiskWriteFailed:
        failUpdate(code, 13, noticeMessage(13));
        break;
    case TaskError::ClientsRunning:
        failUpdate(code, 5, noticeMessage(5));
        break;
    default:
        failUpdate(code, 12, noticeMessage(12));
        break;
    }
}

// Lets an update end only once. The first call leaves the running state; a second finds no update
// running and returns false, upon which a caller must not send its signals.
bool ServerManager::finishUpdate(State next)
{
    if (!updateRuns()) {
        qWarning().noquote() << "A second end of the update of" << m_displayName << "is not announced";
        return false;
    }
    enter(next);
    return true;
}

void ServerManager::failUpdate(int error, int notificationCode, const QString& msg)
{
    // A step that fails because the launcher is quitting ends nothing anyone
    // still waits for.
    if (dropUpdateAtQuit())
        return;
    // Ended before the signals, so that a listener may refresh again at once
    // and takes the notice as the refresh's end.
    if (!finishUpdate(State::Idle))
        return;
    notifyError(error, notificationCode, msg);
}

// Leaves the state alone, as failUpdate has already ended the update. updateFailed goes last
// because its listener may start the next refresh from inside the signal.
void ServerManager::notifyError(int error, int notificationCode, const QString& msg)
{
    EventLogger::instance()->clientUpdateFailed(m_name, quint32(error), m_downloadSpeed, quint64(m_downloadedBytes),
                                                m_updateId);
    EventLogger::instance()->notificationDisplayed(notificationCode);
    emit updateProgress(this, 0.0f, msg);
    emit updateFailed(this, error, msg);
}

// The numbers are the ones logged through notificationDisplayed, so text and number belong
// together. Each literal is also the key of its translation, so a changed wording needs its
// translations changed too. An unlisted number gives a null string.
QString ServerManager::noticeMessage(int notificationCode) const
{
    switch (notificationCode) {
    case 1:
        return tr("Launcher could not determine server version for %1, and will try again in a few minutes. If you "
                  "repeatedly encounter this issue, please contact customer support.")
            .arg(m_displayName);
    case 2:
        return tr("Authentication is required to download %1 game client").arg(m_displayName);
    case 3:
        return tr("The game client file manifest for %1 is unavailable. The launcher will retry acquiring the file in "
                  "a few minutes.\n\nIf you repeatedly encounter this issue, please contact customer support.")
            .arg(m_displayName);
    case 4:
        return tr("An unknown error occurred while getting the game client file manifest for %1. The launcher will "
                  "retry acquiring the file in a few minutes.\n\nIf you repeatedly encounter this issue, please "
                  "contact customer support.")
            .arg(m_displayName);
    case 5:
        return tr("Files cannot be copied for %1 while there are game clients running. Please shut down all "
                  "instances of the Vyr client to apply the latest patch.")
            .arg(m_displayName);
    case 12:
        return tr("An unexpected error occurred, and the details of it have been logged. Please contact customer "
                  "support.");
    case 13:
        return tr("Some files could not be written to disk. Please make sure that your drive has sufficient space, "
                  "and that you have permissions to write into the shared cache folder.\n\nFolder permissions can be "
                  "verified from the settings menu under Shared Cache.");
    case 14:
        return tr("Some files could not be downloaded. The launcher will retry. You can verify the integrity of your "
                  "game client from the settings menu under Shared Cache.\n\nPlease contact customer support if you "
                  "encounter this issue repeatedly.");
    default:
        return QString();
    }
}

// Gives the path in the shared cache of a file that the binaries index lists, or an empty string
// when there is no index or no such entry. Whether the file exists is not tested.
QString ServerManager::findFileInIndex(const QString& entryName) const
{
    const IndexPtr index = getIndex();
    if (!index)
        return QString();
    const QString cachedName = index->getCachedName(entryName);
    if (cachedName.isEmpty())
        return QString();
    return Paths::getResFilesFolder() + QLatin1Char('/') + cachedName;
}

// Forgets the build the manager works towards and goes back to Idle where that is possible.
// m_lastBuild and the recorded build stay, so the next refresh still knows what is installed and
// does not download it again.
void ServerManager::reset()
{
    switch (m_state) {
    case State::Updating:
    case State::Repairing:
    case State::Syncing:
        // The running update owns the build it installs: cleared under it,
        // the update would end "Ready" with no build and store none as
        // downloaded.
        qDebug().noquote() << "Reset of" << m_displayName << "skipped: its update is running";
        return;
    case State::Idle:
    case State::Ready:
        m_build.clear();
        enter(State::Idle);
        return;
    case State::Checking:
    case State::CheckingRefreshWaits:
        // What the check was for is forgotten: its starts go back to wait,
        // and it stops rather than read the rest of the client for nobody.
        m_build.clear();
        stopClientCheck(m_state == State::Checking ? State::CheckingStopped : State::CheckingStoppedRefreshWaits);
        return;
    case State::CheckingStopped:
    case State::CheckingStoppedRefreshWaits:
        m_build.clear();
        return;
    }
}

void ServerManager::onQuit()
{
    switch (m_state) {
    case State::Checking:
    case State::CheckingRefreshWaits:
    case State::CheckingStoppedRefreshWaits:
        // No refresh starts at exit: nobody waits for its end any more.
        stopClientCheck(State::CheckingStopped);
        return;
    case State::Updating:
    case State::Repairing:
    case State::Syncing:
        // The exit waits for the pool: a cleaning or copy of a large client
        // would hold it, and nobody waits for the update's end any more.
        m_quitting = true;
        // Only cleaning and copying are cancelled. A download or an index parse is left to end by
        // itself, and its follow-up is dropped through m_quitting.
        if (m_stagingTask)
            m_stagingTask->cancel();
        return;
    case State::Idle:
    case State::Ready:
    case State::CheckingStopped:
        return;
    }
}

void ServerManager::onSchedulerBlocked()
{
    // A required launcher build was downloaded: no task of the update starts
    // again before the restart, so the update ends now. A sync needs no
    // task: its build is whole and is recorded when the sync ends.
    if (updateRuns() && m_state != State::Syncing)
        endForLauncherUpdate();
}

bool ServerManager::endIfSchedulerBlocked()
{
    if (!Scheduler::instance()->isBlocked())
        return false;
    endForLauncherUpdate();
    return true;
}

// Ends the update without failUpdate, so neither a failure event nor a notice is logged for it.
// The state changes first, and updateFailed still tells listeners that the refresh is over.
void ServerManager::endForLauncherUpdate()
{
    if (!finishUpdate(State::Idle))
        return;
    qDebug().noquote() << "The update of" << m_displayName << "ends: a launcher update must be installed first";
    emit updateProgress(this, 0.0f, launcherUpdateRequiredMessage());
    emit updateFailed(this, launcherUpdateRequiredError, launcherUpdateRequiredMessage());
}

QString ServerManager::launcherUpdateRequiredMessage()
{
    return tr("A launcher update must be installed. Please restart the launcher to install it.");
}

void ServerManager::showLauncherUpdateRequired()
{
    // Only the text and the bar change; the state stays as it is.
    emit updateProgress(this, 0.0f, launcherUpdateRequiredMessage());
}

// Stores an empty build, so that at the next start no build named by start.ini matches it and the
// client goes through the update again.
void ServerManager::resetLastDownloaded()
{
    m_lastDownloaded.clear();
    saveLastDownloadedBuild();
}

// The three places a recorded build relies on: the copied client, the shared cache files and the
// folder with the copy of the binaries index. path() gives the folder that holds the file, not the
// file itself.
QStringList ServerManager::foldersOfRecordedBuild() const
{
    return {Paths::getStagingFolder(m_name), Paths::getResFilesFolder(),
            QFileInfo(Paths::getClientBinaryIndexFile(m_name)).path()};
}

void ServerManager::saveLastDownloadedBuild()
{
    qDebug().noquote() << "Saving last downloaded build to registry: " << m_lastDownloaded;
    Config::instance()->setLastDownloadedBuild(m_name, m_lastDownloaded);
}

bool ServerManager::isRunningProcesses() const
{
    return ClientProcesses::instance()->any(m_name);
}

// Reads the build from "main/build" in the client's start.ini. An unusable key, a missing file, a
// broken one and an absent entry all give an empty string, which counts as no installed build.
QString ServerManager::getStagingFolderBuild() const
{
    if (!m_keyUsable)
        return QString();
    const QString path = QDir::cleanPath(Paths::getClientStartIniFile(m_name));
    if (!QFileInfo::exists(path)) {
        qDebug().noquote() << path + QStringLiteral(" not found, cannot read staging-folder build");
        return QString();
    }
    const QSettings startIni(path, QSettings::IniFormat);
    if (startIni.status() != QSettings::NoError) {
        qDebug().noquote() << QStringLiteral("Invalid INI format of ") + path;
        return QString();
    }
    return startIni.value(QStringLiteral("main/build")).toString();
}

// The lock covers the pointer, not what it points to. A caller keeps its index alive even when
// another is set meanwhile, but shares it with every other reader, so a published index must not
// be changed. The same holds for the getters below.
IndexPtr ServerManager::getIndex() const
{
    QMutexLocker lock(&m_indexMutex);
    return m_index;
}

IndexPtr ServerManager::getCurrentIndex() const
{
    QMutexLocker lock(&m_indexMutex);
    return m_currentIndex;
}

IndexPtr ServerManager::getPrefetchIndex() const
{
    QMutexLocker lock(&m_indexMutex);
    return m_prefetchIndex;
}

IndexPtr ServerManager::getCurrentPrefetchIndex() const
{
    QMutexLocker lock(&m_indexMutex);
    return m_currentPrefetchIndex;
}

IndexPtr ServerManager::getResourceIndex() const
{
    QMutexLocker lock(&m_indexMutex);
    return m_resourceIndex;
}

// Swaps the pointer only. Whoever calls this or one of the setters below must have finished
// filling in the index.
void ServerManager::setIndex(const IndexPtr& index)
{
    QMutexLocker lock(&m_indexMutex);
    m_index = index;
}

void ServerManager::setCurrentIndex(const IndexPtr& index)
{
    QMutexLocker lock(&m_indexMutex);
    m_currentIndex = index;
}

void ServerManager::setPrefetchIndex(const IndexPtr& index)
{
    QMutexLocker lock(&m_indexMutex);
    m_prefetchIndex = index;
}

void ServerManager::setCurrentPrefetchIndex(const IndexPtr& index)
{
    QMutexLocker lock(&m_indexMutex);
    m_currentPrefetchIndex = index;
}

void ServerManager::setResourceIndex(const IndexPtr& index)
{
    QMutexLocker lock(&m_indexMutex);
    m_resourceIndex = index;
}

// Gives null for a file that cannot be opened, one that fails while being read and one the parser
// refuses. Only the last two are logged, since a client that was never installed has no file.
IndexPtr ServerManager::loadIndex(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return IndexPtr();
    const QByteArray contents = file.readAll();
    // readAll returns whatever it got before an error, so without this test an index cut short
    // could be parsed as a whole one.
    if (file.error() != QFileDevice::NoError) {
        qWarning().noquote() << "Could not read index file" << path << ":" << file.errorString();
        return IndexPtr();
    }
    IndexParser parser;
    if (!parser.parse(contents.constData(), static_cast<unsigned long>(contents.size()))) {
        qWarning().noquote() << "Index file" << path << "refused:" << parser.errorString();
        return IndexPtr();
    }
    return parser.getIndex();
}

// Reads the resource indexes from the client's own index files, not through the running update's
// index. Without the common index the result is null even if the platform one is there; without
// the platform one it is the common index alone.
IndexPtr ServerManager::readResourceIndexFromDisk() const
{
    if (!m_keyUsable)
        return IndexPtr();
    const QString commonFile = Paths::getClientResourceIndexFile(m_name);
    qDebug().noquote() << QStringLiteral("Loading %1 resource index from file %2").arg(m_displayName, commonFile);
    const IndexPtr common = loadIndex(commonFile);

    const QString platformFile = Paths::getClientPlatformSpecificResourceIndexFile(m_name);
    qDebug().noquote()
        << QStringLiteral("Loading %1 platform specific resource index from file %2").arg(m_displayName, platformFile);
    const IndexPtr platform = loadIndex(platformFile);

    if (common && platform) {
        // Counted before combine() changes the entries of the common index. Combining in place is
        // allowed here because this index was just loaded and nobody else holds it yet.
        const int commonCount = common->entries.size();
        const int conflicts = common->combine(platform);
        qDebug().noquote() << QStringLiteral("Combined common resource index (%1 entries) with platform specific "
                                             "resource index (%2 entries), conflicts: %3")
                                  .arg(commonCount)
                                  .arg(platform->entries.size())
                                  .arg(conflicts);
    }
    return common;
}
