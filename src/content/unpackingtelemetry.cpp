/*
 * Hands the three unpacking events to the functions that setSinks() installed, and writes a debug
 * line in place of an event whose function is empty. Each event first takes its own copy of the
 * sinks, so the emptiness test and the call see the same function even if setSinks() runs in
 * between.
 */
#include "unpackingtelemetry.h"

#include "telemetrysink.h"

#include <QtDebug>

namespace {

TelemetrySink<UnpackingTelemetry::Sinks>& sinks()
{
    // Built on first use, so a call during the static initialisation of another source finds it
    // ready.
    static TelemetrySink<UnpackingTelemetry::Sinks> value;
    return value;
}

UnpackingTelemetry::Sinks currentSinks()
{
    return sinks().get();
}

} // namespace

void UnpackingTelemetry::unpackingBundlesStarted(unsigned bundleCount, unsigned fileCount, const QUuid& updateId)
{
    const Sinks current = currentSinks();
    if (current.started)
        current.started(bundleCount, fileCount, updateId);
    else
        qDebug() << "Unpacking started event not sent: no telemetry";
}

void UnpackingTelemetry::unpackingBundlesFailed(const QString& fileName, Stage stage, const QUuid& updateId)
{
    const Sinks current = currentSinks();
    if (current.failed)
        current.failed(fileName, stage, updateId);
    else
        qDebug().noquote() << "Unpacking failure at stage" << int(stage) << "for" << fileName
                           << "not sent: no telemetry";
}

void UnpackingTelemetry::unpackingBundlesCompleted(unsigned bundleCount, unsigned fileCount,
                                                   unsigned long long extractedBytes, const QUuid& updateId)
{
    const Sinks current = currentSinks();
    if (current.completed)
        current.completed(bundleCount, fileCount, extractedBytes, updateId);
    else
        qDebug() << "Unpacking completed event not sent: no telemetry";
}

void UnpackingTelemetry::setSinks(Sinks value)
{
    sinks().set(std::move(value));
}
