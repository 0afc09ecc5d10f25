#include "copiertelemetry.h"

#include <QMutex>
#include <QtDebug>

namespace {

QMutex sinkMutex;

CopierTelemetry::CopierFailedSink& copierFailedSink()
{
    static CopierTelemetry::CopierFailedSink sink;
    return sink;
}

} // namespace

void CopierTelemetry::copierFailed(unsigned int errorCode, const QString& fileName, const QUuid& updateId)
{
    CopierFailedSink sink;
    {
        QMutexLocker lock(&sinkMutex);
        sink = copierFailedSink();
    }
    if (sink)
        sink(errorCode, fileName, updateId);
    else
        qDebug().noquote() << "Copier failure" << errorCode << "for" << fileName << "not sent: no telemetry";
}

void CopierTelemetry::setCopierFailedSink(CopierFailedSink sink)
{
    QMutexLocker lock(&sinkMutex);
    copierFailedSink() = std::move(sink);
}
