#pragma once

#include "eventenvelope.h"
#include "eventloggertypes.h"
#include "eventqueueentry.h"

#include <QByteArray>
#include <QFuture>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QWaitCondition>

#include "vyr_launcher/orbel.pb.h"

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
// started by the first event, takes the queue in batches and writes each
// batch on a stream of its own; a batch that the gateway did not accept goes
// back to the queue in its order and is tried again after a growing pause.
//
// The main window's shutdown event starts a limit on further delivery;
// waitForFinished waits for the worker at exit. Whatever way the process ends,
// the worker stops when asked, so exit never waits on the network for long.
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
        std::chrono::milliseconds firstRetryDelay{1000};  // pause after the first failed batch, doubling
        std::chrono::milliseconds longestRetryDelay{60000};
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

    // At exit, after the event loop: waits for the worker when the shutdown
    // event was recorded; otherwise tells the worker to stop and returns.
    void waitForFinished();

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

    void startWorkerLocked();
    void sendQueuedEvents();
    void runWorker(EventGatewayChannel& channel);
    bool sendBatch(EventGatewayChannel& channel, const std::deque<EventQueueEntry>& batch);
    bool sendAllocatedEvent(EventGatewayChannel& channel, const EventQueueEntry& entry);
    WorkerView observe() const;
    bool shutdownTimedOutLocked() const;
    bool shouldAbortConnecting() const;
    std::string currentTokenUtf8() const;
    std::deque<EventQueueEntry> takeQueue();
    void requeue(std::deque<EventQueueEntry> failed);
    void waitWhileIdle();
    void pauseBeforeRetry(std::chrono::milliseconds delay);
    void setActiveChannel(EventGatewayChannel* channel);

    const Setup m_setup;
    const EventEnvelope m_envelope;
    platform::Information m_systemInformation;

    mutable QMutex m_mutex; // the queue, the token, the shutdown start, the worker's start and stop
    QWaitCondition m_wake;  // the worker's waits end early on stop and on the shutdown event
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
