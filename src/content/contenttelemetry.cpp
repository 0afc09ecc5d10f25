#include "contenttelemetry.h"

#include <QMutex>

namespace {

QMutex sinkMutex;

ContentTelemetry::CertificateErrorSink& certificateErrorSink()
{
    static ContentTelemetry::CertificateErrorSink sink;
    return sink;
}

} // namespace

void ContentTelemetry::setCertificateErrorSink(CertificateErrorSink sink)
{
    QMutexLocker lock(&sinkMutex);
    certificateErrorSink() = std::move(sink);
}

void ContentTelemetry::certificateErrorOccurred(const QString& url, const QHostAddress& address, int errorCode,
                                                bool userPrompted, bool userIgnored)
{
    CertificateErrorSink sink;
    {
        QMutexLocker lock(&sinkMutex);
        sink = certificateErrorSink();
    }
    if (sink)
        sink(url, address, errorCode, userPrompted, userIgnored);
}
