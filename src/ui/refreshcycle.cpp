#include "refreshcycle.h"

#include "commandline.h"
#include "config.h"
#include "connectionchecker.h"
#include "diagnostics.h"
#include "exceptionlogger.h"
#include "helpers.h"
#include "launcherupdater.h"
#include "paths.h"
#include "scheduler.h"
#include "sentryhelper.h"
#include "servermanager.h"
#include "servers.h"
#include "settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTimer>
#include <QtDebug>

RefreshCycle::RefreshCycle(QObject* parent)
    : RefreshCycle(Hooks(), parent)
{
}

RefreshCycle::RefreshCycle(Hooks hooks, QObject* parent)
    : QObject(parent)
    , m_hooks(std::move(hooks))
    , m_versionCheck(new LauncherVersionCheck(m_hooks.versionCheck, this))
    , m_startTime(QDateTime::currentDateTime())
{
    connect(m_versionCheck, &LauncherVersionCheck::launcherVersionCheckFinished, this,
            &RefreshCycle::onLauncherVersionCheckFinished);
    connect(m_versionCheck, &LauncherVersionCheck::launcherVersionCheckFinished, this,
            &RefreshCycle::launcherVersionCheckFinished);
    connect(m_versionCheck, &LauncherVersionCheck::userProvidedVersionCleared, this,
            &RefreshCycle::windowTitleChanged);
}

RefreshCycle::~RefreshCycle()
{
    disconnectServer();
    if (m_connectionChecker)
        m_connectionChecker->deleteLater();
}

// --- the seams --------------------------------------------------------------

QStringList RefreshCycle::serverList() const
{
    return m_hooks.serverList ? m_hooks.serverList() : Servers::instance()->getServerList();
}

ServerManager* RefreshCycle::server(const QString& key) const
{
    if (key.isEmpty())
        return nullptr;
    return m_hooks.server ? m_hooks.server(key) : Servers::instance()->getServer(key);
}

bool RefreshCycle::isReady(ServerManager* server) const
{
    return m_hooks.isReady ? m_hooks.isReady(server) : server->isReady();
}

void RefreshCycle::schedule(int milliseconds)
{
    const int ticket = ++m_nextCycleTicket;
    auto next = [this, ticket] {
        if (ticket == m_nextCycleTicket)
            refresh();
    };
    if (m_hooks.timer)
        m_hooks.timer(milliseconds, next);
    else
        QTimer::singleShot(milliseconds, this, next);
}

void RefreshCycle::runVerifier(VerifierGuiBehavior behavior, bool unattended)
{
    if (m_hooks.runVerifier) {
        m_hooks.runVerifier(behavior, unattended);
        return;
    }
    VerifierGui::run(behavior, unattended);
}

void RefreshCycle::waitForBackgroundTasks()
{
    qInfo() << "Waiting for background tasks";
    if (m_hooks.waitForBackgroundTasks)
        m_hooks.waitForBackgroundTasks();
    else
        Scheduler::instance()->waitForBackgroundTasks();
}

bool RefreshCycle::isProcessRunning() const
{
    for (const QString& key : serverList()) {
        ServerManager* manager = server(key);
        if (!manager)
            continue;
        const bool running =
            m_hooks.isRunningProcesses ? m_hooks.isRunningProcesses(manager) : manager->isRunningProcesses();
        if (running)
            return true;
    }
    return false;
}

// --- start and host check ---------------------------------------------------

void RefreshCycle::close()
{
    m_closing = true;
}

void RefreshCycle::refresh()
{
    if (m_closing) {
        qDebug() << "Refresh skipped as main window is closing down";
        return;
    }
    if (m_refreshInProgress) {
        qDebug() << "Refresh already in progress";
        return;
    }
    m_refreshInProgress = true;
    ++m_nextCycleTicket;
    qDebug() << "Starting refresh cycle";
    setSessionDuration(QString::number(m_startTime.secsTo(QDateTime::currentDateTime())));
    checkHosts();
}

void RefreshCycle::checkHosts()
{
    if (m_connectionChecker) {
        qWarning() << "checkHosts: Connection check already in progress";
        return;
    }
    emit statusMessage(tr("Checking hosts"));
    m_connectionErrors.clear();
    m_connectionChecker = new ConnectionChecker();
    connect(m_connectionChecker, &ConnectionChecker::connectionFailed, this, &RefreshCycle::onConnectionCheckError);
    connect(m_connectionChecker, &ConnectionChecker::finished, this, &RefreshCycle::onConnectionCheckFinished);
    if (m_hooks.prepareConnectionChecker)
        m_hooks.prepareConnectionChecker(m_connectionChecker);
    m_connectionChecker->startSecureConnectionCheck(m_hooks.hostsToCheck ? m_hooks.hostsToCheck()
                                                                         : Diagnostics::getHostsToCheck());
}

void RefreshCycle::onConnectionCheckError(QString host, QString msg)
{
    m_connectionErrors.insert(host, msg);
    qDebug().noquote() << "Could not connect to" << host << ":" << msg;
    if (!Settings::instance()->isOnline())
        return;
    emit errorMessage(tr("Connection error"),
                      tr("Could not establish connection to %1: %2. Please check your connectivity, and try "
                         "restarting the launcher.\n\nPlease contact customer support if you encounter this issue "
                         "repeatedly.")
                          .arg(host, msg),
                      0, unreachableHostNotification);
}

void RefreshCycle::onConnectionCheckFinished()
{
    if (m_connectionChecker)
        m_connectionChecker->deleteLater();
    m_connectionChecker = nullptr;
    m_awaitingVersionCheck = true;
    checkLauncherVersion(false);
}

// --- the launcher version ---------------------------------------------------

void RefreshCycle::checkLauncherVersion(bool environmentChanged)
{
    if (m_verifyRunning) {
        // The pass's dialog runs its own event loop; the check runs when it
        // has closed, so the cycle waiting for the result still gets one.
        qDebug() << "Launcher version check waits for the shared cache pass to end";
        m_versionCheckDeferred = true;
        m_deferredEnvironmentChanged = m_deferredEnvironmentChanged || environmentChanged;
        return;
    }
    m_launcherUpdatePending = true;
    m_versionCheck->checkLauncherVersion(environmentChanged);
}

void RefreshCycle::onLauncherEnvironmentChanged()
{
    emit windowTitleChanged();
    if (!Settings::instance()->getUserProvidedVersion().getVersion().isEmpty())
        return;
    // The pending update of the old channel is dropped.
    updater()->removeStatusFile();
    checkLauncherVersion(true);
}

void RefreshCycle::onLauncherVersionCheckFinished(bool updateFound, bool requiredUpdate)
{
    m_launcherUpdatePending = updateFound;
    if (m_awaitingVersionCheck) {
        m_awaitingVersionCheck = false;
    } else if (m_refreshInProgress) {
        // A check outside the cycle (a channel change) while a cycle runs:
        // that cycle goes on; a second server loop beside it would refresh
        // servers twice at once.
        return;
    } else if (m_closing) {
        return;
    } else {
        m_refreshInProgress = true;
        ++m_nextCycleTicket;
    }
    if (requiredUpdate || requiredBuildDownloading()) {
        qDebug() << "Holding off server refresh until after downloading update";
        m_heldForLauncherUpdate = true;
        return;
    }
    continueAfterVersionCheck();
}

bool RefreshCycle::requiredBuildDownloading() const
{
    // A check outside the cycle (a channel change) may have found the build
    // required; the cycle's own check then offers the same build under the
    // old terms and takes it for optional. Its end blocks the scheduler, so
    // a server refresh started meanwhile would never get its first task.
    const LauncherUpdater* launcherUpdater = updater();
    return launcherUpdater->isDownloading() && launcherUpdater->getDownloadingVersion().isRequired();
}

LauncherUpdater* RefreshCycle::updater() const
{
    return m_hooks.versionCheck.updater ? m_hooks.versionCheck.updater : LauncherUpdater::instance();
}

void RefreshCycle::onLauncherUpdateDownloadFailed(LauncherVersion version, bool, int errorCode)
{
    // A held interactive cycle waits for the download the page may ask for
    // again; a run that nobody watches gets no such second chance.
    if (!m_heldForLauncherUpdate || !CommandLine::instance()->exitAfterRefresh())
        return;
    // Decided once the updater has moved on: a build queued behind the failed
    // one may yet release the cycle.
    QTimer::singleShot(0, this, [this, version, errorCode] {
        if (!m_heldForLauncherUpdate || m_closing || updater()->isDownloading())
            return;
        qWarning().noquote() << "Exiting after refresh: the required launcher update" << version.getSerialized()
                             << "could not be downloaded, error" << errorCode;
        m_heldForLauncherUpdate = false;
        m_refreshInProgress = false;
        exitUnattended(CommandLine::exitUpdateFailed);
    });
}

void RefreshCycle::onLauncherUpdateDownloadFinished(LauncherVersion version, bool)
{
    if (!version.isRequired() || !m_heldForLauncherUpdate)
        return;
    m_heldForLauncherUpdate = false;
    continueAfterVersionCheck();
}

void RefreshCycle::continueAfterVersionCheck()
{
    if (launcherUpdateMustBeInstalled()) {
        endCycleUntilLauncherInstall();
        return;
    }
    if (checkSharedCacheIsWritable())
        refreshServers();
    else
        rescheduleRefresh();
}

bool RefreshCycle::launcherUpdateMustBeInstalled() const
{
    // A downloaded required launcher build blocks the scheduler: a server
    // refresh started now would wait for its first task until the restart.
    const Scheduler* scheduler =
        m_hooks.versionCheck.scheduler ? m_hooks.versionCheck.scheduler : Scheduler::instance();
    return scheduler->isBlocked();
}

void RefreshCycle::endCycleUntilLauncherInstall()
{
    qDebug() << "Server refreshes wait for the launcher update to be installed";
    m_refreshInProgress = false;
    m_refreshServer.clear();
    for (const QString& key : serverList()) {
        if (ServerManager* manager = server(key))
            manager->showLauncherUpdateRequired();
    }
    emit statusMessage(ServerManager::launcherUpdateRequiredMessage());
    // On the next turn: the download's end that released the cycle is still
    // being announced, and until it is over the updater refuses to install.
    if (CommandLine::instance()->exitAfterRefresh())
        QTimer::singleShot(0, this, &RefreshCycle::exitForLauncherInstall);
}

void RefreshCycle::exitForLauncherInstall()
{
    if (m_closing)
        return;
    // The updater installs the build once this launcher has gone and, told
    // so, does not start it again. Without the hand-over no server of the
    // run could be updated: the run's update failed.
    if (updater()->installPendingUpdate(false)) {
        qInfo() << "Exiting after refresh: the required launcher update is handed to the updater";
        exitUnattended(CommandLine::exitHandedToUpdater);
        return;
    }
    qWarning() << "Exiting after refresh: the required launcher update cannot be installed";
    exitUnattended(CommandLine::exitUpdateFailed);
}

bool RefreshCycle::checkSharedCacheIsWritable()
{
    const QString folder = Paths::getSharedCacheFolder();
    const auto unusable = [&](const QString& reason) {
        qWarning().noquote() << "Cache folder" << folder << "cannot be used:" << reason;
        emit errorMessage(tr("Error"),
                          tr("The shared cache folder %1 cannot be used: %2.\n\nShared cache directory can be "
                             "changed, and folder permissions can be verified from the settings menu under Shared "
                             "Cache.")
                              .arg(QDir::toNativeSeparators(folder), reason),
                          0, missingCacheFolderNotification);
        return false;
    };
    // A stored folder found unusable at start-up stays so, even should a
    // missing one be creatable now: it may be a drive's place while the
    // drive is away.
    if (Paths::sharedCacheFolderIsUnusable())
        return unusable(Paths::unavailableStoredSharedCacheFolderReason());
    if (isFolderWriteable(folder))
        return true;
    if (QFileInfo::exists(folder)) {
        // A full disk passes every check of the folder itself.
        const QString reason = Paths::unusableFolderReason(folder);
        return unusable(reason.isEmpty() ? tr("it cannot be written") : reason);
    }
    if (QDir().mkpath(QFileInfo(folder).absoluteFilePath()))
        return true;
    qWarning() << "Cache folder does not exist";
    emit errorMessage(tr("Error"),
                      tr("Cache folder does not exist, and could not be created at %1.\n\nShared cache directory "
                         "can be changed, and folder permissions can be verified from the settings menu under "
                         "Shared Cache.")
                          .arg(folder),
                      0, missingCacheFolderNotification);
    return false;
}

void RefreshCycle::rescheduleRefresh()
{
    m_refreshInProgress = false;
    if (CommandLine::instance()->exitAfterRefresh()) {
        // Nobody waits two minutes for a folder that nobody will mend.
        qWarning() << "Exiting after refresh: the shared cache folder cannot be written";
        exitUnattended(CommandLine::exitUpdateFailed);
        return;
    }
    qDebug().noquote() << QStringLiteral("Scheduling refresh after %1 seconds").arg(unusableCacheRetryMs / 1000);
    schedule(unusableCacheRetryMs);
}

// --- the server loop --------------------------------------------------------

void RefreshCycle::connectServer(ServerManager* manager)
{
    m_endConnection = connect(manager, &ServerManager::updateEnded, this, &RefreshCycle::onEndUpdate);
    m_failConnection = connect(manager, &ServerManager::updateFailed, this, &RefreshCycle::onFailedUpdate);
}

void RefreshCycle::disconnectServer()
{
    disconnect(m_endConnection);
    disconnect(m_failConnection);
}

void RefreshCycle::refreshServers()
{
    qDebug() << "refreshServers" << m_refreshServer;
    const QStringList list = serverList();
    disconnectServer();

    // Past the end of the list when the current server has gone from it:
    // the loop then starts again at the first server of the new list.
    for (int next = list.indexOf(m_refreshServer) + 1; next < list.size(); ++next) {
        ServerManager* manager = server(list.at(next));
        m_refreshServer = list.at(next);
        if (!manager) {
            qWarning() << "No update pipeline for" << m_refreshServer;
            continue;
        }
        connectServer(manager);
        qDebug() << "Calling refresh on" << m_refreshServer;
        if (m_hooks.refreshServer)
            m_hooks.refreshServer(manager);
        else
            manager->refresh();
        return;
    }
    finishCycle();
}

void RefreshCycle::finishCycle()
{
    qDebug() << "refreshServers done";
    m_refreshInProgress = false;
    m_refreshServer.clear();

    const CommandLine* commandLine = CommandLine::instance();
    const bool unattended = commandLine->exitAfterRefresh();
    if (commandLine->verifyAndPurgeAfterRefresh()) {
        waitForBackgroundTasks();
        qInfo() << "Purging and verifying after refresh";
        runVerifier(VerifyAndPurge, unattended);
    }
    Settings* settings = Settings::instance();
    if (settings->shouldVerifyAndPurgeBecauseOfHuxMigration()) {
        settings->setShouldVerifyAndPurgeBecauseOfHuxMigration(false);
        waitForBackgroundTasks();
        qInfo() << "Purging and verifying after Hux migration";
        runVerifier(VerifyAndPurgeAfterHuxMigration, unattended);
    }
    if (unattended) {
        // A required launcher build that blocked the servers halfway through
        // the loop is handed over like one found before it.
        if (launcherUpdateMustBeInstalled()) {
            exitForLauncherInstall();
            return;
        }
        waitForBackgroundTasks();
        qInfo() << "Exiting after refresh";
        exitUnattended(unattendedExitCode());
        return;
    }
    runVerify();

    const int interval = allServersReady() ? allReadyIntervalMs : notReadyIntervalMs;
    qDebug().noquote() << QStringLiteral("Scheduling refresh after %1 minutes").arg(interval / 60000);
    schedule(interval);
}

bool RefreshCycle::allServersReady() const
{
    for (const QString& key : serverList()) {
        ServerManager* manager = server(key);
        if (!manager || !isReady(manager))
            return false;
    }
    return true;
}

int RefreshCycle::unattendedExitCode() const
{
    if (allServersReady())
        return CommandLine::exitReady;
    // An unreachable host or launcher site is the likelier cause of the
    // failed update, and what a script should hear about first.
    if (!m_connectionErrors.isEmpty() || m_versionCheck->lastCheckFailed())
        return CommandLine::exitCheckFailed;
    return CommandLine::exitUpdateFailed;
}

void RefreshCycle::exitUnattended(int exitCode)
{
    qInfo() << "Exit code after refresh:" << exitCode;
    // The run is over: a periodic purge now would open a dialog nobody
    // closes, and a next cycle would never run.
    m_closing = true;
    if (m_hooks.exitApplication)
        m_hooks.exitApplication(exitCode);
    else
        QCoreApplication::exit(exitCode);
}

void RefreshCycle::onServerListChanged()
{
    if (m_refreshServer.isEmpty())
        refresh();
}

void RefreshCycle::onEndUpdate(ServerManager* manager, bool changesMade)
{
    Config* config = Config::instance();
    if (changesMade && manager == Servers::instance()->getMainServer()) {
        if (config->getHasFinishedFirstClientDownload())
            emit clientUpdateNotification(
                tr("Update complete"),
                tr("Vyr Online has just finished installing an update. Play now and check out what's new!"));
        else
            emit clientUpdateNotification(tr("Download complete"),
                                          tr("Vyr Online is ready to play now. Click here to start your adventure!"));
    }
    config->setHasFinishedFirstClientDownload();
    qDebug() << "onEndUpdate for" << manager->getName() << "changes:" << (changesMade ? "true" : "false");
    refreshServers();
}

void RefreshCycle::reportFailure(const QString& kind, const QString& message, ServerManager* manager, int line)
{
    ExceptionLogger::instance()->logException(kind, message.arg(manager->getName()),
                                              QStringLiteral("onFailedUpdate"), QStringLiteral(__FILE__), line);
}

void RefreshCycle::onFailedUpdate(ServerManager* manager, int error, QString)
{
    // A start refused while the server updates says so through updateFailed
    // too; the update itself ends later, and only that end moves the loop on.
    if (manager->isBusy()) {
        qDebug() << "Ignoring a failure of" << manager->getName() << "while its update still runs:" << error;
        return;
    }
    qWarning().noquote() << "Update failed for" << manager->getDisplayName() << "with error:" << error;
    disconnectServer();
    switch (error) {
    case 0:
        reportFailure(QStringLiteral("RuntimeError"), QStringLiteral("%1 update failed but no error code given"),
                      manager, __LINE__);
        break;
    case 1:
        reportFailure(QStringLiteral("UnknownError"), QStringLiteral("%1 update failed with an unknown error"),
                      manager, __LINE__);
        break;
    case 2:
        if (Settings::instance()->isOnline())
            reportFailure(QStringLiteral("DownloadError"), QStringLiteral("%1 update failed with a download error"),
                          manager, __LINE__);
        break;
    case 3:
        reportFailure(QStringLiteral("DiskWriteError"), QStringLiteral("%1 update failed with a disk write error"),
                      manager, __LINE__);
        // The question is modal: in a run that nobody watches it would hold
        // the run until someone clicks. The error is logged and reported.
        if (CommandLine::instance()->exitAfterRefresh())
            qWarning().noquote() << "Not asking about the disk write error of" << manager->getDisplayName()
                                 << "in a run that exits after refresh";
        else
            Diagnostics::diagnoseDiskWriteProblems();
        break;
    case 4:
    case 8:
    case ServerManager::launcherUpdateRequiredError:
        break;
    case 5:
        reportFailure(QStringLiteral("SourceDoesNotExist"),
                      QStringLiteral("%1 update failed with a source does not exist error"), manager, __LINE__);
        // The next cycle downloads that server's client again.
        manager->reset();
        manager->resetLastDownloaded();
        break;
    default:
        qWarning().noquote() << "Unhandled error for" << manager->getDisplayName() << "with error:" << error;
        break;
    }
    refreshServers();
}

// --- the periodic purge -----------------------------------------------------

void RefreshCycle::runVerify()
{
    if (isProcessRunning()) {
        qDebug() << "Verify skipped with process(es) running";
        return;
    }
    if (m_verifyRunning || m_launcherUpdatePending)
        return;
    m_verifyRunning = true;
    QDateTime lastVerification = Config::instance()->getLastVerification();
    qDebug() << "Last verify time:" << lastVerification;
    if (!lastVerification.isValid()) {
        // A first start has nothing to purge yet and may well be offline;
        // the interval counts from this start instead.
        lastVerification = m_startTime;
        Config::instance()->setLastVerification(lastVerification);
        qInfo() << "No verification recorded: the periodic purge counts from" << lastVerification;
    }
    const bool due = lastVerification.addDays(periodicPurgeDays) < QDateTime::currentDateTime();
    const bool backgroundTask =
        m_hooks.hasBackgroundTask ? m_hooks.hasBackgroundTask() : Scheduler::instance()->hasBackgroundTask();
    if (due && !backgroundTask) {
        qInfo() << "Performing periodic purge";
        runVerifier(PurgeOnly, false);
    }
    m_verifyRunning = false;

    if (m_versionCheckDeferred) {
        m_versionCheckDeferred = false;
        const bool environmentChanged = m_deferredEnvironmentChanged;
        m_deferredEnvironmentChanged = false;
        checkLauncherVersion(environmentChanged);
    }
}
