/*
 * Forwards two kinds of content events, certificate errors and failed file updates, to whichever
 * sink is set for each. The sinks are independent, and an event raised while its sink is empty is
 * dropped, not kept for later.
 */
#include "contenttelemetry.h"

#include "telemetrysink.h"

namespace {

// Built on first use, so a sink can be set even while other static objects are still being
// initialised.
TelemetrySink<ContentTelemetry::CertificateErrorSink>& certificateErrorSink()
{
    static TelemetrySink<ContentTelemetry::CertificateErrorSink> sink;
    return sink;
}

TelemetrySink<ContentTelemetry::FileUpdateFailedSink>& fileUpdateFailedSink()
{
    static TelemetrySink<ContentTelemetry::FileUpdateFailedSink> sink;
    return sink;
}

} // namespace

void ContentTelemetry::setCertificateErrorSink(CertificateErrorSink sink)
{
    certificateErrorSink().set(std::move(sink));
}

void ContentTelemetry::certificateErrorOccurred(const QString& url, const QHostAddress& address, int errorCode,
                                                bool userPrompted, bool userIgnored)
{
    // The local copy keeps the function alive through the call, even if the sink is replaced
    // meanwhile.
    if (const CertificateErrorSink sink = certificateErrorSink().get())
        sink(url, address, errorCode, userPrompted, userIgnored);
}

void ContentTelemetry::setFileUpdateFailedSink(FileUpdateFailedSink sink)
{
    fileUpdateFailedSink().set(std::move(sink));
}

void ContentTelemetry::fileUpdateFailed(unsigned errorCode, bool rescheduled, const QString& url,
                                        DownloadType type, float bytesPerSecond, const QUuid& updateId)
{
    if (const FileUpdateFailedSink sink = fileUpdateFailedSink().get())
        sink(errorCode, rescheduled, url, type, bytesPerSecond, updateId);
}
