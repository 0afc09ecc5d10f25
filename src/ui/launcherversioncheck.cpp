/*
 * Runs a check as a chain: checkLauncherVersion picks a build number or a version document, the
 * downloaded answer is parsed, and startSelfUpdate hands the build to the updater. A user-provided
 * version that proves unusable is cleared, and the chain starts again on the configured channel,
 * which an empty channel name stands for. Both sources meet in endIfRunning, which settles the
 * stored update attempt before any new download begins. The result signal goes out before the
 * updater is told to download.
 */
#include "launcherversioncheck.h"

#include "config.h"
#include "downloader.h"
#include "launcherupdater.h"
#include "launcherversion.h"
#include "loggableurl.h"
#include "scheduler.h"
#include "settings.h"
#include "urls.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QtDebug>

LauncherVersionCheck::LauncherVersionCheck(QObject* parent)
    : LauncherVersionCheck(Hooks(), parent)
{
}

LauncherVersionCheck::LauncherVersionCheck(Hooks hooks, QObject* parent)
    : QObject(parent)
    , m_hooks(std::move(hooks))
{
}

// The hook is looked at on each call, so the shared instance is touched only when a task is really
// scheduled.
Scheduler* LauncherVersionCheck::scheduler() const
{
    return m_hooks.scheduler ? m_hooks.scheduler : Scheduler::instance();
}

LauncherUpdater* LauncherVersionCheck::updater() const
{
    return m_hooks.updater ? m_hooks.updater : LauncherUpdater::instance();
}

QString LauncherVersionCheck::runningVersion() const
{
    return m_hooks.runningVersion ? m_hooks.runningVersion() : Settings::getLauncherVersion();
}

int LauncherVersionCheck::runningVersionNumber() const
{
    // toInt gives 0 for text that is no number, so the flag is what tells the two apart. The -1
    // never matches a build from a version document, as negative results are turned away before
    // the comparison.
    bool isNumber = false;
    const int number = runningVersion().toInt(&isNumber);
    return isNumber ? number : -1;
}

void LauncherVersionCheck::clearUserProvidedVersion()
{
    // The setting goes first, so a listener that reads it on the signal finds it already gone.
    Settings::instance()->clearUserProvidedVersion();
    emit userProvidedVersionCleared();
}

// No user-provided text means the configured channel, digits alone name a build and need no
// download, and other text is taken as a channel name. environmentChanged matters only in the
// first case; the other two pass false on.
void LauncherVersionCheck::checkLauncherVersion(bool environmentChanged)
{
    // Reset at the start, so the flag speaks of this check and not of an earlier one.
    m_lastCheckFailed = false;
    const LauncherVersion userProvided = Settings::instance()->getUserProvidedVersion();
    const QString text = userProvided.getVersion();
    if (text.isEmpty()) {
        // This path answers before the call returns, so listeners must be connected beforehand.
        if (runningVersion() == QLatin1String(LauncherVersion::developmentBuild)) {
            qDebug() << "Skipping launcher version check for dev version";
            emit launcherVersionCheckFinished(false, false);
            return;
        }
        downloadVersionFile(QString(), environmentChanged);
        return;
    }
    // Digits never count as a channel name: a number outside the valid range is dropped and the
    // configured channel is checked instead.
    static const QRegularExpression digitsOnly(QStringLiteral("^\\d+$"));
    if (digitsOnly.match(text).hasMatch()) {
        if (userProvided.isValidLauncherVersionNumber()) {
            updateToUserProvidedVersion(userProvided.getVersionNumber());
            return;
        }
        qDebug().noquote() << "User provided version number is not a valid version number" << text;
        clearUserProvidedVersion();
        downloadVersionFile(QString(), false);
        return;
    }
    downloadVersionFile(text, false);
}

void LauncherVersionCheck::downloadVersionFile(const QString& channel, bool environmentChanged)
{
    const QUrl address(Urls::launcherVersion(channel));
    qDebug().noquote() << "Checking launcher version at" << loggableUrl(address);
    // Made without a parent; readVersionFromDownloadedVersionInfo schedules its deletion once the
    // answer is in.
    auto* downloader = new Downloader(address);
    const bool userProvidedVersion = !channel.isEmpty();
    // Connected before scheduling, so the end of the task cannot be missed. With this as the
    // context, the lambda no longer runs once the check object is gone.
    connect(downloader, &Task::finished, this, [this, userProvidedVersion, environmentChanged](Task* task) {
        onVersionInfoDownloadFinished(task, userProvidedVersion, environmentChanged);
    });
    downloader->setProperty("name", QStringLiteral("Version info downloader"));
    // The priority queue runs even after a required update blocked the rest.
    emit scheduler()->schedulePriorityTask(downloader);
}

void LauncherVersionCheck::readVersionFromDownloadedVersionInfo(Task* task, int* version, int* minimumVersion)
{
    // Deletion waits for the event loop, so the contents, address and error text can still be read
    // below.
    task->deleteLater();
    // The cast is unchecked: callers must pass a Downloader.
    auto* downloader = static_cast<Downloader*>(task);
    // A body that is not a JSON object becomes an empty object, so a failed download and a broken
    // document both end at the missing "version" test.
    const QJsonObject document = QJsonDocument::fromJson(downloader->getContents()).object();
    *version = -1;
    *minimumVersion = -1;

    if (!document.contains(QStringLiteral("version"))) {
        qWarning().noquote() << "Could not read launcher verion info from" << loggableUrl(downloader->getUrl());
        if (task->isError())
            qWarning().noquote() << task->getErrorString();
        return;
    }
    // Only strings count: a number reads as an empty text.
    const QString versionText = document.value(QStringLiteral("version")).toString();
    const LauncherVersion offered(versionText, UNKNOWN_UNSPECIFIED);
    if (!offered.isValidLauncherVersionNumber()) {
        qWarning().noquote() << "Invalid version number provided" << versionText;
        return;
    }
    *version = offered.getVersionNumber();
    // A minimum is optional: a document with a valid "version" alone gives that number and -1.
    if (!document.contains(QStringLiteral("minimum")))
        return;
    const QString minimumText = document.value(QStringLiteral("minimum")).toString();
    const LauncherVersion minimum(minimumText, UNKNOWN_UNSPECIFIED);
    if (minimum.isEmpty())
        qDebug() << "No minimum version number provided";
    else if (minimum.isValidLauncherVersionNumber())
        *minimumVersion = minimum.getVersionNumber();
    else
        qWarning().noquote() << "Invalid minimum version number provided" << minimumText;
}

void LauncherVersionCheck::onVersionInfoDownloadFinished(Task* task, bool userProvidedVersion,
                                                         bool environmentChanged)
{
    int version = -1;
    int minimumVersion = -1;
    readVersionFromDownloadedVersionInfo(task, &version, &minimumVersion);

    // A named channel gets one fallback. The second download has an empty channel name, so
    // userProvidedVersion is then false and a further failure ends the check instead of looping.
    if (version < 0) {
        if (userProvidedVersion) {
            // The channel the developer asked for has no build: check the
            // configured channel instead.
            clearUserProvidedVersion();
            downloadVersionFile(QString(), false);
            return;
        }
        Config::instance()->clearUpdateAttempt();
        // Set before the signal, so a slot can ask lastCheckFailed and tell a failed check from
        // one that found no update.
        m_lastCheckFailed = true;
        emit launcherVersionCheckFinished(false, false);
        return;
    }
    // The document's minimum plays no part for a requested channel; updateToUserProvidedVersion
    // passes -1.
    if (userProvidedVersion) {
        qDebug() << "Forced version from version info:" << version;
        updateToUserProvidedVersion(version);
        return;
    }
    qDebug() << "Official launcher version is" << version;
    if (!endIfRunning(version))
        startSelfUpdate(version, minimumVersion, environmentChanged);
}

bool LauncherVersionCheck::endIfRunning(int version)
{
    const bool running = version == runningVersionNumber();
    // The announcement reads the stored attempt, so it must come before clearUpdateAttempt wipes
    // it.
    if (!running)
        emitLauncherUpdateAttemptFailed(version);
    Config::instance()->clearUpdateAttempt();
    if (running)
        emit launcherVersionCheckFinished(false, false);
    return running;
}

void LauncherVersionCheck::updateToUserProvidedVersion(int version)
{
    if (endIfRunning(version))
        return;
    // This only words the log line; startSelfUpdate works out the update type for itself.
    const bool forced = Settings::instance()->getUserProvidedVersion().getType() == REQUIRED_BY_USER;
    qDebug().noquote() << QStringLiteral("%1 launcher version check by request, desired version is: %2")
                              .arg(forced ? QStringLiteral("Forcing") : QStringLiteral("Offering"))
                              .arg(version);
    startSelfUpdate(version, -1, false);
}

void LauncherVersionCheck::emitLauncherUpdateAttemptFailed(int version)
{
    // An attempt still stored for the build now offered, while another build is running, did not
    // succeed. With 1500 stored and 1500 offered to a running 1400 the failure is announced; with
    // 1600 offered it is not.
    const LauncherVersion attempt = Config::instance()->getUpdateAttempt();
    if (!attempt.isValidLauncherVersionNumber() || attempt.getVersionNumber() != version)
        return;
    qDebug().noquote() << "Launcher failed to update to" << attempt.getSerialized();
    updater()->emitUpdateFailed(attempt);
}

void LauncherVersionCheck::startSelfUpdate(int version, int minimumVersion, bool environmentChanged)
{
    const LauncherVersionUpdateType type =
        LauncherVersion::findType(Settings::instance()->getUserProvidedVersion(), runningVersion(), version,
                                  minimumVersion, environmentChanged);
    const LauncherVersion offered(version, type);
    bool required = offered.isRequired();

    LauncherUpdater* launcherUpdater = updater();
    if (launcherUpdater->skipUpdate(offered)) {
        emit launcherVersionCheckFinished(false, false);
        return;
    }
    // A newer optional build does not lift a required update that is still
    // downloading.
    if (launcherUpdater->isDownloading() && !required
        && offered.getVersionNumber() > launcherUpdater->getDownloadingVersion().getVersionNumber())
        required = launcherUpdater->getDownloadingVersion().isRequired();

    // The signal may say required while the offered build keeps its own type: an optional 1600
    // offered while a required 1500 is downloading is reported as required, yet passed to the
    // updater as optional.
    emit launcherVersionCheckFinished(true, required);
    launcherUpdater->download(offered);
}
