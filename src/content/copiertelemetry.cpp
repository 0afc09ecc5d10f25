#include "copiertelemetry.h"

#include <QMutex>
#include <QtDebug>

namespace {

QMutex hookMutex;

CopierTelemetry::Hook& installed()
{
    static CopierTelemetry::Hook hook;
    return hook;
}

} // namespace

void CopierTelemetry::copierFailed(unsigned int errorCode, const QString& fileName, const QUuid& updateId)
{
    Hook hook;
    {
        QMutexLocker lock(&hookMutex);
        hook = installed();
    }
    if (hook)
        hook(errorCode, fileName, updateId);
    else
        qDebug().noquote() << "Copier failure" << errorCode << "for" << fileName << "not sent: no telemetry";
}

void CopierTelemetry::setHook(Hook hook)
{
    QMutexLocker lock(&hookMutex);
    installed() = std::move(hook);
}
