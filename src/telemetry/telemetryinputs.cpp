/*
 * Gathers the launcher's and machine's facts into one value for the telemetry. current() returns a
 * copy, either of the values a test has set or of a fresh reading, so callers that need consistent
 * facts should call it once and pass the result on. One mutex guards the override across threads.
 */
#include "telemetryinputs.h"

#include "launcherversion.h"
#include "operatingsysteminformation.h"
#include "settings.h"
#include "systemsnapshot.h"

#include <QMutex>

namespace {

QMutex overrideMutex;

} // namespace

std::optional<TelemetryInputs::Values>& TelemetryInputs::overridden()
{
    // Callers must hold overrideMutex, as the reference leads to the shared value itself. Being
    // local to the function, it is built on first use and does not depend on the start-up order of
    // other statics.
    static std::optional<Values> values;
    return values;
}

TelemetryInputs::Values TelemetryInputs::current()
{
    {
        // The lock covers the check and the copy, and is released before gather() queries the
        // system, so slow readings do not block other threads.
        QMutexLocker lock(&overrideMutex);
        if (overridden())
            return *overridden();
    }
    return gather();
}

bool TelemetryInputs::isLocalDevelopmentBuild(const Values& values)
{
    // Judges the values passed in and not the current ones, so the answer fits the report being
    // built from them.
    return values.launcherVersion == QLatin1String(LauncherVersion::developmentBuild);
}

void TelemetryInputs::overrideForTests(const Values& values)
{
    QMutexLocker lock(&overrideMutex);
    overridden() = values;
}

void TelemetryInputs::resetForTests()
{
    QMutexLocker lock(&overrideMutex);
    overridden().reset();
}

TelemetryInputs::Values TelemetryInputs::gather()
{
    OperatingSystemInformation* os = OperatingSystemInformation::Instance();
    Values values;
    values.launcherVersion = Settings::getLauncherVersion();
    values.operatingSystemUuid = os->GetOperatingSystemUuid();
    values.operatingSystemName = os->GetOperatingSystemString();
    values.bitnessText = os->GetBitnessString();
    values.systemInformationLibraryVersion = QString::fromStdString(hwinfo::GetLibraryVersion());
    return values;
}
