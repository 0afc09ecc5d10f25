/*
 * Links the process-wide sinks of the content and copier telemetry to one recorder, forwarding
 * each report with its arguments unchanged, and can unlink them again.
 */
#include "contenteventsinks.h"

#include "contenttelemetry.h"
#include "copiertelemetry.h"
#include "eventlogger.h"

namespace ContentEventSinks {

void install(EventLogger* recorder)
{
    ContentTelemetry::setCertificateErrorSink([recorder](const QString& url, const QHostAddress& address,
                                                         int errorCode, bool userPrompted, bool userIgnored) {
        recorder->certificateErrorOccurred(url, address, errorCode, userPrompted, userIgnored);
    });
    CopierTelemetry::setCopierFailedSink([recorder](unsigned int errorCode, const QString& fileName,
                                                    const QUuid& updateId) {
        recorder->copierFailed(errorCode, fileName, updateId);
    });
}

void remove()
{
    // Replacing the lambdas with empty functions also discards the recorder pointer they captured.
    ContentTelemetry::setCertificateErrorSink({});
    CopierTelemetry::setCopierFailedSink({});
}

} // namespace ContentEventSinks
