#pragma once

#include <QString>
#include <QUuid>

#include <functional>

// The telemetry events of bundle unpacking. The telemetry recorder plugs
// itself in at start-up; until then the events are only logged. Unpacking
// runs on a pool thread, so the sinks are called from it and must return at
// once.
namespace UnpackingTelemetry {

// The numbering of the schema's unpacking stage.
enum class Stage {
    Unknown = 0,
    VerifyChunk = 1,
    FileRead = 2,
    SizeValidation = 3,
    Checksum = 4,
};

struct Sinks {
    std::function<void(unsigned bundleCount, unsigned fileCount, const QUuid& updateId)> started;
    std::function<void(const QString& fileName, Stage stage, const QUuid& updateId)> failed;
    std::function<void(unsigned bundleCount, unsigned fileCount, unsigned long long extractedBytes,
                       const QUuid& updateId)>
        completed;
};

void unpackingBundlesStarted(unsigned bundleCount, unsigned fileCount, const QUuid& updateId);
void unpackingBundlesFailed(const QString& fileName, Stage stage, const QUuid& updateId);
void unpackingBundlesCompleted(unsigned bundleCount, unsigned fileCount, unsigned long long extractedBytes,
                               const QUuid& updateId);

// Replaces the sinks; empty functions restore the default.
void setSinks(Sinks sinks);

} // namespace UnpackingTelemetry
