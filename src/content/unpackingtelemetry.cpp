#include "unpackingtelemetry.h"

#include <QMutex>
#include <QtDebug>

namespace {

QMutex sinkMutex;

UnpackingTelemetry::Sinks& sinks()
{
    static UnpackingTelemetry::Sinks value;
    return value;
}

UnpackingTelemetry::Sinks currentSinks()
{
    QMutexLocker lock(&sinkMutex);
    return sinks();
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
    QMutexLocker lock(&sinkMutex);
    sinks() = std::move(value);
}
