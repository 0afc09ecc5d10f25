#pragma once

#include <QHostAddress>
#include <QString>

#include <functional>

// The telemetry events content delivery sends. The telemetry recorder plugs
// itself in here at start-up (setCertificateErrorSink); until then, and in
// tests that do not listen, the events go nowhere. Every call returns at once.
namespace ContentTelemetry {

using CertificateErrorSink = std::function<void(const QString& url, const QHostAddress& address, int errorCode,
                                                bool userPrompted, bool userIgnored)>;

void setCertificateErrorSink(CertificateErrorSink sink);
void certificateErrorOccurred(const QString& url, const QHostAddress& address, int errorCode, bool userPrompted,
                              bool userIgnored);

} // namespace ContentTelemetry
