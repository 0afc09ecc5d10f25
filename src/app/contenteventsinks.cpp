/*
 * Connects the telemetry hooks of several application parts to one EventLogger. install wraps each
 * recorder method in a lambda and hands the lambdas to the part that raises the event; remove
 * hands the same setters empty values. The lambdas hold the bare recorder pointer, so the recorder
 * has to stay alive from install until remove has run.
 */
#include "contenteventsinks.h"

#include "clientprocesses.h"
#include "contenttelemetry.h"
#include "copiertelemetry.h"
#include "eventlogger.h"
#include "settings.h"
#include "unpackingtelemetry.h"

namespace ContentEventSinks {

void install(EventLogger* recorder)
{
    // The pointer is captured by value and first used when an event arrives. A null recorder would
    // therefore not show up during install, only at the first event.
    ContentTelemetry::setCertificateErrorSink([recorder](const QString& url, const QHostAddress& address,
                                                         int errorCode, bool userPrompted, bool userIgnored) {
        recorder->certificateErrorOccurred(url, address, errorCode, userPrompted, userIgnored);
    });
    CopierTelemetry::setCopierFailedSink([recorder](unsigned int errorCode, const QString& fileName,
                                                    const QUuid& updateId) {
        recorder->copierFailed(errorCode, fileName, updateId);
    });
    ContentTelemetry::setFileUpdateFailedSink([recorder](unsigned errorCode, bool rescheduled, const QString& url,
                                                         DownloadType type, float bytesPerSecond,
                                                         const QUuid& updateId) {
        recorder->fileUpdateFailed(errorCode, rescheduled, url, type, bytesPerSecond, updateId);
    });

    // The three unpacking callbacks are collected first and handed over in one call, so the setter
    // receives a complete set.
    UnpackingTelemetry::Sinks unpacking;
    unpacking.started = [recorder](unsigned bundleCount, unsigned fileCount, const QUuid& updateId) {
        recorder->unpackingBundlesStarted(bundleCount, fileCount, updateId);
    };
    // Both enumerations carry the schema's numbering.
    unpacking.failed = [recorder](const QString& fileName, UnpackingTelemetry::Stage stage, const QUuid& updateId) {
        // The cast converts by number and not by name. A stage that is added or renumbered in one
        // enumeration has to change in the other too, or failures are recorded under the wrong
        // stage without a compiler error.
        recorder->unpackingBundlesFailed(fileName, static_cast<UnpackingStage>(stage), updateId);
    };
    unpacking.completed = [recorder](unsigned bundleCount, unsigned fileCount, unsigned long long extractedBytes,
                                     const QUuid& updateId) {
        recorder->unpackingBundlesCompleted(bundleCount, fileCount, extractedBytes, updateId);
    };
    UnpackingTelemetry::setSinks(unpacking);

    Settings::TelemetryEvents settingsEvents;
    settingsEvents.launcherStarted = [recorder](const QDateTime& processStartTime, bool startedByUpdater) {
        recorder->launcherStarted(processStartTime, startedByUpdater);
    };
    settingsEvents.launcherInstalled = [recorder](long long seconds) { recorder->launcherInstalled(seconds); };
    settingsEvents.clientInitiallyLaunched = [recorder](const QString& server, long long seconds) {
        recorder->clientInitiallyLaunched(server, seconds);
    };
    // All six parameters are QString, so a swapped pair would still compile; keep the order equal
    // to that of the recorder's method.
    settingsEvents.epicLauncherInitialized = [recorder](const QString& application, const QString& environment,
                                                        const QString& displayName, const QString& userId,
                                                        const QString& locale, const QString& ownershipTokenPath) {
        recorder->epicLauncherInitialized(application, environment, displayName, userId, locale, ownershipTokenPath);
    };
    // Settings and ClientProcesses are reached through their instances, so both must be usable
    // when install and remove run.
    Settings::instance()->setTelemetryEvents(settingsEvents);

    ClientProcesses::TelemetryEvents clientEvents;
    clientEvents.clientShutdown = [recorder](const QString& server, int userId) {
        recorder->clientShutdown(server, userId);
    };
    // Carries the exit code in addition to what clientShutdown passes on.
    clientEvents.clientCrashed = [recorder](const QString& server, int userId, int exitCode) {
        recorder->clientCrashed(server, userId, exitCode);
    };
    ClientProcesses::instance()->setTelemetryEvents(clientEvents);
}

// Call this before the recorder is destroyed. Its six calls mirror the six setters used by
// install; a setter added there needs its counterpart here, or a lambda with a dangling pointer
// could stay behind.
void remove()
{
    ContentTelemetry::setCertificateErrorSink({});
    CopierTelemetry::setCopierFailedSink({});
    ContentTelemetry::setFileUpdateFailedSink({});
    UnpackingTelemetry::setSinks({});
    Settings::instance()->setTelemetryEvents({});
    ClientProcesses::instance()->setTelemetryEvents({});
}

} // namespace ContentEventSinks
