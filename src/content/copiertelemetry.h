#pragma once

#include <QString>
#include <QUuid>

#include <functional>

// The door through which client installation reports a failed file or link
// to telemetry. Copies run on pool threads, so the hook is called from them;
// whoever installs it must accept that. Without a hook the report is only
// logged.
namespace CopierTelemetry {

using Hook = std::function<void(unsigned int errorCode, const QString& fileName, const QUuid& updateId)>;

void copierFailed(unsigned int errorCode, const QString& fileName, const QUuid& updateId);

// Replaces the hook; an empty function restores the default.
void setHook(Hook hook);

} // namespace CopierTelemetry
