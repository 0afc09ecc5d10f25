#pragma once

#include "launcherversion.h"
#include "launcherversioncheck.h"
#include "verifiergui.h"

#include <QDateTime>
#include <QMap>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class ConnectionChecker;
class LauncherUpdater;
class ServerManager;

// The refresh cycle keeps every server's game client current without the
// user asking: it checks that the maker's hosts answer, checks the
// launcher's own version, makes sure the shared cache folder can be written,
// then runs the update pipeline of each listed server strictly one after
// another, and finally runs the requested or due maintenance and schedules
// the next cycle: 300 s later when every server is ready, 120 s otherwise.
//
// The main window owns it and shows what it reports. Main thread only.
class RefreshCycle : public QObject
{
    Q_OBJECT

public:
    static constexpr int allReadyIntervalMs = 300000;
    static constexpr int notReadyIntervalMs = 120000;
    static constexpr int unusableCacheRetryMs = 120000;
    static constexpr int periodicPurgeDays = 14;

    // Notification codes the cycle's messages carry to telemetry.
    static constexpr int unreachableHostNotification = 9;
    static constexpr int missingCacheFolderNotification = 10;

    using Timer = std::function<void(int milliseconds, std::function<void()> then)>;

    // Everything the cycle asks of the rest of the launcher. Members left
    // empty take the launcher's own; tests drive the cycle through them.
    struct Hooks {
        std::function<QStringList()> serverList;            // the servers to refresh, in order
        std::function<ServerManager*(const QString&)> server;
        std::function<void(ServerManager*)> refreshServer;  // starts one server's update
        std::function<bool(ServerManager*)> isReady;
        std::function<bool(ServerManager*)> isRunningProcesses;
        Timer timer;
        std::function<QStringList()> hostsToCheck;
        std::function<void(ConnectionChecker*)> prepareConnectionChecker;
        // Runs the verify dialog modally; unattended in a run that exits after refresh.
        std::function<void(VerifierGuiBehavior, bool unattended)> runVerifier;
        std::function<void()> waitForBackgroundTasks;
        std::function<bool()> hasBackgroundTask;
        std::function<void(int exitCode)> exitApplication;
        LauncherVersionCheck::Hooks versionCheck;
    };

    explicit RefreshCycle(QObject* parent = nullptr);
    explicit RefreshCycle(Hooks hooks, QObject* parent = nullptr);
    ~RefreshCycle() override;

    void refresh();
    // The window has closed for good: no cycle starts any more.
    void close();

    bool isClosing() const { return m_closing; }
    bool isRefreshing() const { return m_refreshInProgress; }
    bool isHeldForLauncherUpdate() const { return m_heldForLauncherUpdate; }
    bool isLauncherUpdatePending() const { return m_launcherUpdatePending; }
    QString refreshingServer() const { return m_refreshServer; }
    LauncherVersionCheck* versionCheck() const { return m_versionCheck; }

    void checkHosts();
    bool checkSharedCacheIsWritable();
    void refreshServers();
    void rescheduleRefresh();
    void runVerify();
    bool isProcessRunning() const;
    void checkLauncherVersion(bool environmentChanged);

public slots:
    void onServerListChanged();
    void onLauncherVersionCheckFinished(bool updateFound, bool requiredUpdate);
    void onLauncherUpdateDownloadFinished(LauncherVersion version, bool needsElevation);
    // A run that exits after refresh and waits for a required launcher build
    // ends when that download fails.
    void onLauncherUpdateDownloadFailed(LauncherVersion version, bool needsElevation, int errorCode);
    void onEndUpdate(ServerManager* server, bool changesMade);
    void onFailedUpdate(ServerManager* server, int error, QString msg);
    void onConnectionCheckError(QString host, QString msg);
    void onConnectionCheckFinished();
    // The user switched the launcher channel in the web settings.
    void onLauncherEnvironmentChanged();

signals:
    void launcherVersionCheckFinished(bool updateFound, bool requiredUpdate);
    // For the page's status line.
    void statusMessage(QString message);
    // For the page's error display; notificationCode goes to telemetry when
    // the page shows it.
    void errorMessage(QString title, QString message, int timeout, int notificationCode);
    // The main server's client was installed or updated.
    void clientUpdateNotification(QString title, QString message);
    void windowTitleChanged();

private:
    QStringList serverList() const;
    ServerManager* server(const QString& key) const;
    bool isReady(ServerManager* server) const;
    bool allServersReady() const;
    void schedule(int milliseconds);
    void continueAfterVersionCheck();
    bool launcherUpdateMustBeInstalled() const;
    // A required launcher build is on its way, whatever the last check said.
    bool requiredBuildDownloading() const;
    // Ends the cycle without refreshing the servers, which say why.
    void endCycleUntilLauncherInstall();
    // A run that exits after refresh cannot wait for a restart to install the
    // required build: it hands the build over now and ends.
    void exitForLauncherInstall();
    LauncherUpdater* updater() const;
    void finishCycle();
    // A run that exits after refresh ends here, with the code that says how
    // the cycle went; nothing of the cycle runs after it.
    void exitUnattended(int exitCode);
    int unattendedExitCode() const;
    void runVerifier(VerifierGuiBehavior behavior, bool unattended);
    void waitForBackgroundTasks();
    void connectServer(ServerManager* server);
    void disconnectServer();
    void reportFailure(const QString& kind, const QString& message, ServerManager* server, int line);

    Hooks m_hooks;
    LauncherVersionCheck* m_versionCheck = nullptr;
    QDateTime m_startTime;

    bool m_refreshInProgress = false;
    bool m_verifyRunning = false;
    bool m_launcherUpdatePending = true;
    bool m_closing = false;
    QString m_refreshServer;
    ConnectionChecker* m_connectionChecker = nullptr;
    QMap<QString, QString> m_connectionErrors;

    // The cycle waits for its own version check; a result that comes from a
    // check outside it (a channel change) must not start a second server loop.
    bool m_awaitingVersionCheck = false;
    // A required launcher update holds the cycle until it is downloaded.
    bool m_heldForLauncherUpdate = false;
    // A check asked for while the shared cache pass runs, run when it ends.
    bool m_versionCheckDeferred = false;
    bool m_deferredEnvironmentChanged = false;

    // Numbers the timed starts: only the latest one counts, and a cycle that
    // starts otherwise overtakes it (that cycle schedules its own successor).
    int m_nextCycleTicket = 0;

    QMetaObject::Connection m_endConnection;
    QMetaObject::Connection m_failConnection;
};
