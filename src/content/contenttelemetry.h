#pragma once

#include "downloadtype.h"

#include <QHostAddress>
#include <QString>
#include <QUuid>

#include <functional>

// The telemetry events content delivery sends. The telemetry recorder plugs
// itself in here at start-up (setCertificateErrorSink, setFileUpdateFailedSink);
// until then, and in tests that do not listen, the events go nowhere. Every
// call returns at once.
namespace ContentTelemetry {

using CertificateErrorSink = std::function<void(const QString& url, const QHostAddress& address, int errorCode,
                                                bool userPrompted, bool userIgnored)>;

void setCertificateErrorSink(CertificateErrorSink sink);
void certificateErrorOccurred(const QString& url, const QHostAddress& address, int errorCode, bool userPrompted,
                              bool userIgnored);

// A downloaded file that was corrupt (errorCode 2) or could not be written or
// moved into place (3); url carries no query. updateId may be null.
using FileUpdateFailedSink = std::function<void(unsigned errorCode, bool rescheduled, const QString& url,
                                                DownloadType type, float bytesPerSecond, const QUuid& updateId)>;

void setFileUpdateFailedSink(FileUpdateFailedSink sink);
void fileUpdateFailed(unsigned errorCode, bool rescheduled, const QString& url, DownloadType type,
                      float bytesPerSecond, const QUuid& updateId);

} // namespace ContentTelemetry
