#pragma once

#include "downloadtype.h"
#include "eventenvelope.h"
#include "eventloggerenums.h"
#include "eventloggertypes.h"
#include "eventqueueentry.h"
#include "launcherupdateerrors.h"
#include "launcherversion.h"

#include <QByteArray>
#include <QDateTime>
#include <QFuture>
#include <QHostAddress>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QUuid>
#include <QWaitCondition>

#include "vyr_launcher/orbel.pb.h"

#include <grpcpp/support/status.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace google::protobuf {
class Message;
}
namespace vyr_launcher {
class UsersOnServer;
}
namespace hwinfo {
class SystemProbes;
}

class EventGatewayChannel;

// Records what happens in the launcher as protocol-buffer events and delivers
// them in the background to the event gateway.
//
// Every event method builds one message and hands it to queueAllocatedEvent,
// which stamps it with the queue time, appends it under a short lock and
// returns: callers on any thread are never blocked by the network and never
// learn whether an event arrived. One worker on the global thread pool,
// started by the first event, takes the queue in bounded batches and writes
// each batch on a stream of its own; an event counts as delivered once its
// stream has ended well (at least once: a failed stream is sent again whole).
//
// A batch the gateway or the network could not take for now (the statuses of
// isRetryableStatus) goes back to the queue in its order and is tried again
// after a growing pause; a stream that ran out of time makes the next batches
// smaller. A batch the gateway refused is split, and its parts sent on
// streams of their own, until the refused event stands alone: it is dropped
// with a log line naming its type, and every other event is delivered.
//
// The main window's shutdown event starts a limit on further delivery; the
// worker ends sooner, as soon as nothing deliverable is left. waitForFinished
// waits for the worker at exit. Whatever way the process ends, the worker
// stops when asked, so exit never waits on the network for long.
//
// Start-up calls EventGatewayChannel::configureProcessEnvironment() before
// any thread runs. Tests of code that records events call
// captureEventsForTests() on instance() and inspect what was queued.
class EventLogger : public QObject
{
public:
    // Intervals of the worker. The defaults are those of the product; tests
    // shorten them.
    struct Timing {
        std::chrono::milliseconds idlePoll{1000};         // wait while nothing is queued
        std::chrono::milliseconds connectivityPoll{1000}; // longest wait for a channel state change
        std::chrono::milliseconds streamDeadline{10000};  // each batch's stream must end by then
        std::chrono::milliseconds shutdownLimit{30000};   // delivery ends this long after the shutdown event
        std::chrono::milliseconds exitStallLimit{2000};   // exit stops waiting when the gateway answers nothing this long
        std::chrono::milliseconds firstRetryDelay{1000};  // pause after the first failed batch, doubling
        std::chrono::milliseconds longestRetryDelay{60000};
    };

    // How much one stream carries at most. A full batch must fit one stream
    // deadline on a slow uplink (64 KiB in 10 s is about 52 kbit/s).
    struct Batching {
        int maxEvents = 100;
        qint64 maxBytes = 64 * 1024;
    };

    // Everything the recorder takes from the rest of the launcher, gathered
    // once when it is made. systemSetup() asks the system; tests fill their own.
    struct Setup {
        QString endpoint;            // gateway host, without scheme (tests add ":port")
        QByteArray rootCertificates; // PEM, each certificate once
        EventEnvelope::RunFields run;
        std::string systemSnapshot;  // a serialised platform::Information; empty when none could be taken
        // Left empty, the system's clocks.
        std::function<qint64()> currentTime; // milliseconds since the epoch: queue times
        std::function<qint64()> steadyTime;  // milliseconds on a monotonic clock: the shutdown limit
        Timing timing;
        Batching batching;
    };

    static EventLogger* instance();
    static Setup systemSetup();
    // A serialised platform::Information of the machine the probes describe;
    // empty when none could be written.
    static std::string takeSystemSnapshot(const hwinfo::SystemProbes& probes);

    explicit EventLogger(Setup setup);
    ~EventLogger() override;

    EventLogger(const EventLogger&) = delete;
    EventLogger& operator=(const EventLogger&) = delete;

    // The web interface's access token. A channel carries the token it was
    // created with; a new one reaches the wire with the next channel.
    void setAuthenticationToken(const QString& token);

    // The main window closes: queues the shutdown event and starts the limit
    // on further delivery.
    void launcherShutdown(int clientsRunning, int clientsStarted, int secondsOpen, const UserList& users);

    // Event methods. Each builds one event from its arguments and queues it;
    // none waits, fails or reports delivery. Those that read the stored
    // settings (launcherStarted, settingsSaved) run on the main thread; the
    // others on any thread.

    // Launcher life cycle. The times of launcherInstalled and
    // clientInitiallyLaunched are not part of their events.
    void launcherInstalled(qint64 installTime);
    void launcherStarted(const QDateTime& processStart, bool startedByUpdater);
    void epicLauncherInitialized(const QString& applicationName, const QString& environment,
                                 const QString& displayName, const QString& userId, const QString& locale,
                                 const QString& ownershipTokenPath);
    void firstTimeSteamStarted();

    // Launcher self-update; elevated is false on this platform.
    void launcherUpdateFound(const LauncherVersion& version, bool elevated);
    void launcherUpdateDownloadStarted(const LauncherVersion& version, bool elevated);
    void launcherUpdateDownloaded(const LauncherVersion& version, bool elevated, float downloadSpeed);
    void launcherUpdateDownloadCancelled(const LauncherVersion& version, bool elevated, float downloadSpeed);
    void launcherUpdateDownloadFailed(const LauncherVersion& version, bool elevated, int errorCode,
                                      float downloadSpeed);
    void launcherUpdateDisplayed(const LauncherVersion& version, bool elevated);
    void launcherUpdateDeferred(const LauncherVersion& version, bool elevated);
    void launcherUpdateAccepted(const LauncherVersion& version, bool elevated, bool automatic, bool updaterStarted);
    void launcherUpdateStarted(const LauncherVersion& version, bool elevated);
    void launcherUpdateFailed(const LauncherVersion& version, bool elevated, LauncherUpdateErrors error);
    // appliedAt: seconds since the epoch.
    void launcherUpdateAppliedBeforeStartup(const LauncherVersion& version, bool elevated, qint64 appliedAt);
    void launcherUpdateAppliedOnShutdown(const LauncherVersion& version, bool elevated);

    // Web interface update.
    void launcherUiUpdateFound(const QString& version);
    void launcherUiUpdateDisplayed(const QString& version);
    void launcherUiUpdateDeferred(const QString& version);
    void launcherUiUpdateAccepted(const QString& version);

    // Game client. A negative user id (none known) is sent as an empty identifier.
    void clientInitiallyLaunched(const QString& server, qint64 launchedAt);
    void clientLaunched(const QString& server, int userId, const QString& settingsProfile, DirectxMode mode);
    void clientShutdown(const QString& server, int userId);
    void clientCrashed(const QString& server, int userId, int exitCode);
    void clientUpdateStarted(const QString& server, const QString& targetVersion, const QString& previousVersion,
                             const QUuid& updateId, const QString& platform);
    void clientUpdateCompleted(const QString& server, float downloadSpeed, const QString& targetVersion,
                               quint64 bytesDownloaded, const QUuid& updateId);
    void clientUpdateFailed(const QString& server, quint32 errorCode, float downloadSpeed, quint64 bytesDownloaded,
                            const QUuid& updateId);

    // Content delivery. A null update id leaves the event's id out; the
    // address of a certificate error is sent without its query.
    void downloadInterrupted(float downloadSpeed, const QString& targetVersion, quint64 bytesDownloaded);
    void fileUpdateFailed(quint32 errorCode, bool rescheduled, const QString& url, DownloadType type,
                          float downloadSpeed, const QUuid& updateId);
    void unpackingBundlesStarted(quint32 bundleCount, quint32 fileCount, const QUuid& updateId);
    void unpackingBundlesFailed(const QString& fileName, UnpackingStage stage, const QUuid& updateId);
    void unpackingBundlesCompleted(quint32 bundleCount, quint32 fileCount, quint64 extractedBytes,
                                   const QUuid& updateId);
    void copierFailed(quint32 errorCode, const QString& fileName, const QUuid& updateId);
    void certificateErrorOccurred(const QString& url, const QHostAddress& host, int errorCode, bool userPrompted,
                                  bool userIgnored);

    // Users and login.
    void userAdded(const QString& server, int userId, RememberType rememberType);
    void usersRemoved(const QString& server, const QList<int>& userIds);
    void userRememberToggled(const QString& server, int userId, bool rememberEnabled);
    void reauthenticationRequested(const QString& server, const QString& username);
    void playButtonClicked(const QString& server, PlayButton button);
    void loginButtonClicked(const QString& server);
    void loginFlowStarted(DisplayMethod method);
    void loginCancelled();
    void loginFailed(const QString& server, LoginErrorType errorType);
    void webLoaded(const QList<UsersOnServer>& users, Platform startedFrom);

    // Web interface and settings.
    void bitnessWarningShown();
    void bitnessWarningClosed();
    void unsupportedOsWarningShown();
    void unsupportedDirectXWarningShown();
    void settingsSaved(); // the stored settings as they are now
    void uiSettings(bool settingsChanged, bool startClientOnLogin, int startupDelaySeconds, bool rememberAccounts,
                    bool debugLogsEnabled);
    void settingsMenuToggled(bool opened, SettingsMenuType menuType);
    void webPageLoaded(const QString& startUrl, const QString& finishUrl, int loadMilliseconds, bool success);
    void errorPageDisplayed(quint32 errorCode);
    void notificationDisplayed(int notificationCode);
    void assignedToExperiment(const QString& name, const QString& group);
    void systemBrowserOpened(const QString& url, const QString& medium);

    // The page's "rememberType" text, in any case: "none", "sso",
    // "ui-setting"; anything else is UNKNOWN.
    static RememberType stringToRememberType(const QString& text);

    static constexpr std::chrono::milliseconds unbounded = std::chrono::milliseconds::max();

    // At exit, after the event loop: waits for the worker when the shutdown
    // event was recorded; otherwise tells the worker to stop and returns.
    // The wait lasts only while the gateway makes progress (a batch taken or
    // refused): once it has owed an answer for exitStallLimit (counted from
    // its last answer or the first event queued after it, so possibly from
    // before the wait), the worker is stopped and what it still holds is
    // lost. With a bound
    // the wait ends by then at the latest, and it also delivers what is
    // queued without the shutdown event (an exit that hands over to the
    // updater). The worker has ended when the wait returns.
    void waitForFinished(std::chrono::milliseconds longest = unbounded);

    // Asks the worker to end as soon as it can: a wait ends at once and a
    // stream in flight is cancelled. Events not yet delivered stay queued and
    // are freed with the recorder. Never blocks; any thread.
    void stop();

    // The system snapshot taken when the recorder was made (empty when none).
    const platform::Information& systemInformation() const { return m_systemInformation; }

    // Tests only. From the call on, queued events are kept here and never
    // sent, and no worker is started.
    void captureEventsForTests();
    std::vector<EventQueueEntry> takeCapturedEventsForTests();

private:
    friend class EventLoggerTestAccess;

    // Takes ownership of a newly built event and queues it; any thread.
    void queueAllocatedEvent(std::unique_ptr<google::protobuf::Message> message);
    static void setUsersOnServerValues(vyr_launcher::UsersOnServer* target, const UsersOnServer& source);

    // What the worker needs to decide its next step, read under one lock.
    struct WorkerView {
        bool stopRequested = false;
        bool shutdownBegun = false;
        bool shutdownTimedOut = false;
        bool queueEmpty = true;
    };

    using Batch = std::deque<EventQueueEntry>;

    void startWorkerLocked();
    void sendQueuedEvents();
    void runWorker(EventGatewayChannel& channel);
    grpc::Status sendBatch(EventGatewayChannel& channel, const Batch& batch);
    bool sendAllocatedEvent(EventGatewayChannel& channel, const EventQueueEntry& entry);
    static void isolateRefused(Batch batch, const grpc::Status& status, std::deque<Batch>& isolating);
    WorkerView observe() const;
    bool shutdownTimedOutLocked() const;
    bool shouldAbortConnecting() const;
    std::string currentTokenUtf8() const;
    Batch takeBatch(int maxEvents);
    void requeue(Batch failed);
    void waitWhileIdle();
    // The gateway answered (took or refused a batch); workLeft: the worker
    // still holds parts of a refused batch.
    void markProgress(bool workLeft);
    void markWorkerEnded();
    // True when the worker ended by itself; false when it stalled or the
    // bound passed.
    bool waitWhileProgressing(std::chrono::milliseconds longest);
    void pauseBeforeRetry(std::chrono::milliseconds delay);
    void setActiveChannel(EventGatewayChannel* channel);

    const Setup m_setup;
    const EventEnvelope m_envelope;
    platform::Information m_systemInformation;

    mutable QMutex m_mutex; // the queue, the token, the shutdown start, the worker's start and stop
    QWaitCondition m_wake;  // the worker's waits end early on stop and on the shutdown event
    QWaitCondition m_progressed; // the exit's wait learns of progress and of the worker's end
    // On the steady clock: since when the gateway owes an answer (the first
    // event queued since its last answer, or that answer while more waits);
    // -1 while nothing waits for it.
    qint64 m_silentSince = -1;
    bool m_workerEnded = false;
    std::deque<EventQueueEntry> m_queue;
    QString m_authenticationToken;
    qint64 m_shutdownStartedAt = -1; // on the steady clock; -1 until the shutdown event
    bool m_workerStarted = false;
    bool m_stopRequested = false;
    bool m_capturing = false;
    std::vector<EventQueueEntry> m_captured;
    QFuture<void> m_sender;

    QMutex m_channelMutex; // lets stop() reach the worker's channel
    EventGatewayChannel* m_activeChannel = nullptr;
};
