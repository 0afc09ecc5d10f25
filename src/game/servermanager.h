#pragma once

#include "updateprogress.h"
#include "downloadtype.h"
#include "index.h"

#include <QFuture>
#include <QFutureWatcher>
#include <QJsonObject>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <functional>

class Copier;
class DownloadFromIndexTask;
class Task;

// The update pipeline of one game server cluster, created by the server list
// at start-up and kept for the whole run, so a pointer to it stays valid.
//
// A refresh fetches the server's patch information; when its build differs
// from the installed one, a chain of tasks runs on the server's scheduler
// queue, one step at a time: the legacy-layout migration, the binary index,
// the client binaries, the prefetch resources, the cleaning of the staging
// folder and the copy of the client into it. Every road ends in exactly one
// updateEnded or updateFailed, which the refresh cycle waits for. With the
// download-everything setting on, every resource file of a ready build is
// then fetched on the background queue.
class ServerManager : public QObject
{
    Q_OBJECT

public:
    // `entry` is the server's record of the server list: "displayName" and
    // "server" are read from it.
    ServerManager(const QString& name, const QJsonObject& entry, QObject* parent = nullptr);
    ~ServerManager() override;

    // What the server is doing: one value, changed only through enter().
    // Each event is answered by one function that switches on it: refresh(),
    // reset(), play(), onQuit(), onClientCheckFinished(), and finishUpdate()
    // for the end of an update (which comes only in Updating, Repairing and
    // Syncing, and leads to Ready or Idle). "...RW" is "...RefreshWaits".
    //
    //  state            | refresh           | reset             | play         | quit            | the check ends
    //  -----------------+-------------------+-------------------+--------------+-----------------+--------------------
    //  Idle             | Updating          | Idle, build gone  | refused      | -               | -
    //  Updating         | joins the update  | skipped           | refused      | dropped (c)     | -
    //  Repairing        | joins the repair  | skipped           | refused      | dropped (c)     | -
    //  Syncing (c)      | joins the update  | skipped           | refused      | dropped (c)     | -
    //  Ready            | Updating          | Idle, build gone  | Checking (*) | -               | -
    //                   |                   |                   | refused (p)  |                 |
    //  Checking         | CheckingRW        | CheckingStopped   | joins check  | CheckingStopped | by its result (a)
    //  CheckingRW       | -                 | CheckingStoppedRW | joins check  | CheckingStopped | (a), then refresh
    //  CheckingStopped  | CheckingStoppedRW | -                 | joins check  | -               | Idle (b)
    //  CheckingStoppedRW| -                 | -                 | joins check  | CheckingStopped | Idle (b), then refresh
    //
    // (*) without an index to check against the client starts unchecked and
    //     the server stays Ready.
    // (p) while a verify, purge or move of the shared cache runs.
    // (a) everything present: Ready, the starts run; a cached file missing:
    //     Repairing (a waiting refresh joins the repair: its end is the
    //     refresh's end); a client runs: Ready and a notice; any other
    //     failure: Idle and a notice. A notice is also the end of a waiting
    //     refresh, which then does not run.
    // (b) the check was stopped; its starts go back to wait for the server.
    // (c) the copy has ended and the file systems that hold the new build are
    //     synced on the pool; the bar keeps "Copying files". A sync that
    //     succeeds records the build (Ready, the update's end); one that fails
    //     is the update's notice (Idle). After a quit its end records and
    //     announces nothing (Idle). A quit in Updating or Repairing stops the
    //     running cleaning or copy at its next file, and no later step starts:
    //     the update is dropped (Idle) without an end.
    // Going to a Stopped state stops the check's run at its next file. A reset
    // forgets the build in every state but Updating, Repairing and Syncing,
    // whose update owns it. A quit drops a waiting refresh: nothing starts at exit.
    // An inactive server's refresh is skipped in every state; a refresh that
    // waited for a check of a server that left the list meanwhile ends with
    // updateEnded(false). Once the scheduler is blocked for a launcher
    // install, Updating and Repairing end in Idle with the launcher-update
    // message, and so does every update as it begins; a task of an update
    // that ended before it is dropped. Every refresh ends exactly once, in updateEnded or
    // updateFailed, sent once the state has left the busy ones (isBusy()).
    enum class State {
        Idle,      // not ready, nothing runs: before the first refresh, after a reset or a failure
        Updating,  // a refresh's check of the patch information, or the update it started
        Repairing, // the update a start's check started for files missing from the cache
        Syncing,   // an update's files are copied; the build is recorded once they are synced
        Ready,     // the build is installed; a start may check and run it
        Checking,  // a start's check of the installed client runs
        CheckingRefreshWaits,
        CheckingStopped, // the check runs on to its next file; its result no longer counts
        CheckingStoppedRefreshWaits,
    };
    State state() const { return m_state; }

    // Starts an update check unless the server is inactive or one runs.
    void refresh();
    // The access token for protected binary indexes; never logged.
    void setToken(const QString& token);
    // From refresh() until the check or the update it started has ended, and
    // while a repair that play() started runs. The download-everything stage
    // does not count: it never changes readiness.
    bool isBusy() const;
    // How many managers are busy now. Any thread.
    static int busyServers();

    QString getName() const { return m_name; }
    QString getDisplayName() const { return m_displayName; }
    QString getPatchInfo() const { return m_patchInfo; }
    // The game-server address handed to the client: a bare name or a host name.
    QString getServer() const { return m_server; }
    // The build being installed or the one the server is ready with; empty
    // before the patch information arrived.
    QString getBuild() const { return m_build; }

    bool isReady() const { return m_state == State::Ready; }
    bool isActive() const { return m_active; }
    void setActive(bool active) { m_active = active; }

    // Bytes per second of the last report; -1 while no download runs.
    float getDownloadSpeed() const { return m_downloadSpeed; }
    // Every byte this manager's downloads received in this run, those of the
    // downloads still running included.
    qint64 getDownloadedBytes() const;

    // Forgets the build and readiness, so the next refresh checks the server
    // from scratch. A server whose update runs is left alone: that update
    // ends as it would have.
    void reset();
    // Forgets, also in the settings, which build was downloaded last, so the
    // next update checks every file again.
    void resetLastDownloaded();
    // The launcher is ending (the application's quit): a running check of
    // the installed client, or an update's cleaning or copy, stops at its
    // next file rather than hold the exit, which waits for the thread pool;
    // no later step of the update starts, and its build is not recorded.
    void onQuit();

    // Shows, through updateProgress, that no update of this server can run
    // until the downloaded launcher update is installed.
    void showLauncherUpdateRequired();
    static QString launcherUpdateRequiredMessage();
    // The error of updateFailed for an update that ends because a launcher
    // update must be installed first (the task error codes end at 9).
    static constexpr int launcherUpdateRequiredError = 10;

    // True while a game client of this server runs. Main thread only.
    bool isRunningProcesses() const;

    // The index getters copy their pointer under the manager's lock: the
    // combined index of a verify-and-purge run reads them from pool threads.
    IndexPtr getIndex() const;
    IndexPtr getCurrentIndex() const;
    IndexPtr getPrefetchIndex() const;
    IndexPtr getCurrentPrefetchIndex() const;
    IndexPtr getResourceIndex() const;
    // The pipeline replaces them on the main thread, under the same lock.
    void setIndex(const IndexPtr& index);
    void setCurrentIndex(const IndexPtr& index);
    void setPrefetchIndex(const IndexPtr& index);
    void setCurrentPrefetchIndex(const IndexPtr& index);
    void setResourceIndex(const IndexPtr& index);

    // The installed client's resource index, common and platform-specific
    // merged; null when the common file cannot be read. Any thread.
    IndexPtr readResourceIndexFromDisk() const;

    // The installed client's build from its start.ini; empty when unknown.
    QString getStagingFolderBuild() const;

    // One index file parsed on the calling thread; null when the file cannot
    // be opened or its index is refused.
    static IndexPtr loadIndex(const QString& path);

    static QString patchInfoAddress(const QString& serverKey);
    // Where a build's binary index is fetched: the public file, or the token
    // gateway's answer, whose query carries the server and the token.
    static QUrl binaryIndexAddress(const QString& serverKey, const QString& build, bool isProtected,
                                   const QString& token);

    // Runs `step` after `milliseconds`. The pipeline's retry pauses (waiting
    // for a token, after a gateway time-out) go through it, so tests need not
    // wait for them.
    using RetryTimer = std::function<void(int milliseconds, std::function<void()> step)>;
    void setRetryTimer(RetryTimer timer);

signals:
    void updateStarted(ServerManager* server);
    void updateEnded(ServerManager* server, bool changesMade);
    void updateFailed(ServerManager* server, int error, QString msg);
    void ready(ServerManager* server);
    void versionUpdated(ServerManager* server, QString version);
    void updateProgress(ServerManager* server, float percentage, QString msg);
    void processRequested(ServerManager* server);
    // A start announced by processRequested ended without a client: the
    // binary was missing, not the build's, or could not run. (A refusal
    // before the start is processFailedToStart.)
    void clientLaunchFailed(ServerManager* server);
    void showErrorMessage(QString title, QString message, int timeout);
    void showUiNotification(QString title, QString message, int timeout);
    void processFailedToStart(QString username, bool shouldRequeue);

    // ---- Game client start (servermanagerplay.cpp) ----------------------
public:
    // Starts the server's game client with the user's session, once the
    // installed client is complete and current. Refusals and notices go out
    // as the signals above; the started client joins ClientProcesses when
    // the search for it finds it. Main thread.
    void play(const QString& ssoToken, const QString& settingsProfile, QString username, int userId,
              const QString& refreshToken);

    // True from a start's check of the installed client until its answer.
    bool isCheckingClient() const;

private:
    // What one press of Play asked for.
    struct ClientStart {
        QString ssoToken;
        QString settingsProfile;
        QString username;
        int userId = 0;
        QString refreshToken;
    };

    void startProcess(QString executable, QStringList arguments, QString username, int userId,
                      QString settingsProfile, QString processTrackingId);
    // The not-ready answer: the page queues the start again.
    void refuseStart(const QString& username);
    // The file check before a start runs on the pool; the starts asked for
    // meanwhile are answered together when it ends.
    void startClientCheck(const IndexPtr& index);
    void onClientCheckFinished(Task* check);
    // The check's result for the starts that waited for it.
    void answerClientCheck(int result, const QList<ClientStart>& starts, const IndexPtr& index, bool refreshWaits);
    // Stops the running check at its next file; `next` is its stopped state.
    void stopClientCheck(State next);
    // The refresh that waited for the check; it ends at once for a server
    // that has left the list.
    void runWaitingRefresh();
    // The update the check starts for files missing from the cache.
    void startRepair();
    void launchClient(const ClientStart& start, const IndexPtr& index, bool checked);
    // The client binary matches its entry in the index; false, with the
    // user told, when it does not or cannot be checked. A binary the check
    // of this start has just read is not read again.
    // The index name of the client binary: "app:" and its path in the
    // staging folder.
    QString clientBinaryEntryName() const;
    bool verifyClientBinary(const IndexPtr& index, const QString& binary, bool checked);

    // The running check, while the state is one of the Checking ones.
    Copier* m_clientCheck = nullptr;
    IndexPtr m_checkedIndex;
    QList<ClientStart> m_waitingStarts;

    friend class ServerManagerPlayTest;
    // ---- end of game client start ---------------------------------------

private slots:
    void onPatchInfoDownloadFinished(Task* task);
    void onBinariesIndexDownloadFinished(Task* task);
    void onDownloadFromBinariesIndexFinished(Task* task);
    void onDownloadFromPrefetchIndexFinished(Task* task);
    void onCopyFinished(Task* task);
    void onDownloadFromFullResourceIndexFinished(Task* task);
    void onProgressUpdate(float percentage, QString msg);
    void onDownloadSpeedUpdate(float bytesPerSecond);

private:
    // Names the task, sends its end to `slot` on a later turn of the event
    // loop and queues it on this server's queue.
    template <typename Slot>
    void queueTask(Task* task, const QString& name, Slot slot);
    // A task whose update ended before it did.
    void dropStep(Task* task);
    // The scheduler was blocked for a launcher install: the running update
    // ends, and so does every later one as it begins.
    void onSchedulerBlocked();
    bool endIfSchedulerBlocked();
    void endForLauncherUpdate();

    void enter(State state);
    static void countBusy(bool wasBusy, bool busy);
    // Begins a refresh's road from Idle or Ready.
    void startRefresh();
    // True while an update (or a repair) runs, whose end is still to come.
    bool updateRuns() const
    {
        return m_state == State::Updating || m_state == State::Repairing || m_state == State::Syncing;
    }
    // The one end of a running update: leaves its state for `next` (Ready or
    // Idle); false, with a log line, when no update runs, so that no second
    // end is ever sent.
    bool finishUpdate(State next);
    void startUpdate(const QString& build);
    void downloadBinariesIndex();
    void downloadFromBinariesIndex();
    void downloadFromPrefetchIndex();
    void cleanStagingFolder();
    // The staging folder is about to change: neither the installed nor the
    // last downloaded build holds any more.
    void forgetInstalledBuild();
    // A completed update's build is the installed one.
    void recordInstalledBuild();
    void copyFilesToStagingFolder();
    void markMainDownloadDone();
    void parseResourceIndex();
    void parsePlatformSpecificResourceIndex();
    void downloadFromFullResourceIndex();

    DownloadFromIndexTask* makeDownloadTask(const QString& name, const IndexPtr& index, const QString& baseUrl,
                                            DownloadType type);
    // Queues the download of one stage of the update; its progress is mapped
    // onto the whole update.
    void startDownloadStage(int stage, const QString& name, const IndexPtr& index, const QString& baseUrl,
                            DownloadType type, void (ServerManager::*finishedSlot)(Task*));
    // Adds the bytes of a finished download and lets it go.
    void takeDownloadTask(Task* task);
    // Parses an index file on the thread pool; `step` takes the result.
    void watchIndexParse(const QString& path, QFutureWatcher<IndexPtr>** watcher, QFuture<IndexPtr>* future,
                         void (ServerManager::*step)());
    void writeBinaryIndexCopy(const QByteArray& body) const;

    // ---- The update's bar -----------------------------------------------
    // Forecasts every stage's work (the prefetch index is read first), then
    // starts stage 0.
    void forecastUpdate();
    void onUpdateForecastFinished(Task* task);
    // Shows a stage's progress (stage 5: the task's own fraction) as the bar
    // of the whole update.
    void reportProgress(int stage, float percentage, const QString& msg);
    // Tells the bar the running download's work and how far it is.
    void noteDownloadProgress(int stage);
    void parseErrorCode(int code);
    // A failure notice: telemetry, then updateProgress(0, msg) and updateFailed.
    void notifyError(int error, int notificationCode, const QString& msg);
    // Ends the refresh's check or update with a notice.
    void failUpdate(int error, int notificationCode, const QString& msg);
    // The text of a notice, by its notification code.
    QString noticeMessage(int notificationCode) const;

    // The shared-cache path of an entry of m_index; empty when there is none.
    QString findFileInIndex(const QString& entryName) const;

    // What a recorded build names: the client in the staging folder, the
    // cached files it came from and the index copy beside them.
    QStringList foldersOfRecordedBuild() const;
    // Syncs those folders' file systems on the pool, then records the build.
    void syncThenRecordBuild();
    void onBuildSynced(bool synced);
    // Completion: the build is installed and announced.
    void recordBuild();
    // After a quit no step of an update starts: the update is dropped
    // silently. True when it was.
    bool dropUpdateAtQuit();
    void saveLastDownloadedBuild();

    mutable QMutex m_indexMutex;
    IndexPtr m_index;
    IndexPtr m_currentIndex;
    IndexPtr m_prefetchIndex;
    IndexPtr m_currentPrefetchIndex;
    IndexPtr m_resourceIndex;
    QPointer<DownloadFromIndexTask> m_downloadTask;
    QFuture<IndexPtr> m_prefetchIndexFuture;
    QFutureWatcher<IndexPtr>* m_prefetchIndexWatcher = nullptr;
    QFuture<IndexPtr> m_resourceIndexFuture;
    QFutureWatcher<IndexPtr>* m_resourceIndexWatcher = nullptr;
    QUuid m_updateId;

    QString m_build;
    QString m_lastBuild;
    QString m_lastDownloaded;
    QString m_name;
    QString m_displayName;
    QString m_patchInfo;
    QString m_server;
    QString m_token;
    int m_tokenRetries = 0;
    int m_timeoutRetries = 0;
    int m_stage = 0;
    UpdateProgress m_progress;
    State m_state = State::Idle;
    // Counts the beginnings and ends of updates: a step that ends on a later
    // road than its own is dropped.
    int m_road = 0;
    bool m_active = false;
    bool m_fullDownloadRunning = false;
    float m_downloadSpeed = -1.0f;
    qint64 m_downloadedBytes = 0;
    bool m_protected = false;

    // The download-everything task runs on the background queue beside a
    // later update of the same server, so it is kept apart from the current
    // stage's task.
    QPointer<DownloadFromIndexTask> m_fullDownloadTask;
    // A key that is not a plain folder name never reaches a path.
    bool m_keyUsable = false;
    RetryTimer m_retryTimer;
    // The running cleaning or copy of an update, which a quit stops.
    QPointer<Task> m_stagingTask;
    bool m_quitting = false;
};
