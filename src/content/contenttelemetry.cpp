#include "contenttelemetry.h"

#include <QMutex>

namespace {

QMutex sinkMutex;

ContentTelemetry::CertificateErrorSink& certificateErrorSink()
{
    static ContentTelemetry::CertificateErrorSink sink;
    return sink;
}

ContentTelemetry::FileUpdateFailedSink& fileUpdateFailedSink()
{
    static ContentTelemetry::FileUpdateFailedSink sink;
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

void ContentTelemetry::setFileUpdateFailedSink(FileUpdateFailedSink sink)
{
    QMutexLocker lock(&sinkMutex);
    fileUpdateFailedSink() = std::move(sink);
}

void ContentTelemetry::fileUpdateFailed(unsigned errorCode, bool rescheduled, const QString& url,
                                        DownloadType type, float bytesPerSecond, const QUuid& updateId)
{
    FileUpdateFailedSink sink;
    {
        QMutexLocker lock(&sinkMutex);
        sink = fileUpdateFailedSink();
    }
    if (sink)
        sink(errorCode, rescheduled, url, type, bytesPerSecond, updateId);
}
