/*
 * Passes each failed client file or link to a replaceable sink, and writes a debug line instead
 * while no sink is set.
 */
#include "copiertelemetry.h"

#include "telemetrysink.h"

#include <QtDebug>

namespace {

TelemetrySink<CopierTelemetry::CopierFailedSink>& copierFailedSink()
{
    // Built on first use, so a sink can be set whatever the order of static initialisation.
    static TelemetrySink<CopierTelemetry::CopierFailedSink> sink;
    return sink;
}

} // namespace

void CopierTelemetry::copierFailed(unsigned int errorCode, const QString& fileName, const QUuid& updateId)
{
    if (const CopierFailedSink sink = copierFailedSink().get())
        sink(errorCode, fileName, updateId);
    else
        qDebug().noquote() << "Copier failure" << errorCode << "for" << fileName << "not sent: no telemetry";
}

void CopierTelemetry::setCopierFailedSink(CopierFailedSink sink)
{
    copierFailedSink().set(std::move(sink));
}
