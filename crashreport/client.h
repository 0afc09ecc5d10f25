#pragma once

#include "options.h"

#include <QJsonObject>
#include <QString>

namespace crashreport {

// The process-wide crash-report client. Until init() succeeds, and after
// close(), every call is a harmless no-op, so callers need not know whether
// crash reporting is on; only events captured before init() are held (a
// bounded few) and sent once it succeeds. close() drops what is still held.
// capture() and the scope setters may be called from any thread.
class Client
{
public:
    static constexpr const char* name = "vyr-crashreport";
    static constexpr const char* version = "1.0.0";

    // Starts the client: prepares the database folder, sends envelopes left
    // by an earlier run and installs the fatal-signal handler. False (and
    // nothing started) when the DSN is not valid or the folder cannot be used.
    static bool init(const Options& options);
    // Waits at most shutdownTimeoutMs for envelopes being sent, then stops;
    // whatever was not sent waits on disk for the next start.
    static void close();
    // The exit's part that needs the network, run while the application
    // object still exists: waits at most timeoutMs for envelopes being sent,
    // then stops sending. What was not sent, and what is captured from now
    // on, waits on disk for the next start; the scope and the fatal-signal
    // handler stay until close(), which then waits for nothing.
    static void stopSending(int timeoutMs);
    static bool isRunning();

    // Fills in what the event leaves out (id, time, release, environment, the
    // scope), writes its envelope to disk and queues it. Returns the event id,
    // or an empty text when nothing was queued (an event held for init() too).
    static QString capture(QJsonObject event);

    static void setUser(const QJsonObject& user);
    static void setTag(const QString& key, const QString& value);
    static void setContext(const QString& name, const QJsonObject& values);

    // Waits until everything captured so far was sent or failed.
    static bool flush(int timeoutMs);
};

} // namespace crashreport
