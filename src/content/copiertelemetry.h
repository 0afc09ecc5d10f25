#pragma once

#include <QString>
#include <QUuid>

#include <functional>

// The telemetry event of client installation: a file or link that could not
// be installed. The telemetry recorder plugs itself in at start-up; until
// then the report is only logged. Copies run on pool threads, so the sink is
// called from them and must return at once.
namespace CopierTelemetry {

using CopierFailedSink = std::function<void(unsigned int errorCode, const QString& fileName, const QUuid& updateId)>;

void copierFailed(unsigned int errorCode, const QString& fileName, const QUuid& updateId);

// Replaces the sink; an empty function restores the default.
void setCopierFailedSink(CopierFailedSink sink);

} // namespace CopierTelemetry
