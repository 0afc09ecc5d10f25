#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The facts of other parts of the launcher that the crash-report set-up and
// the analytics hit put into their reports, behind one seam so that tests can
// pose as a local development build or a given machine.
class TelemetryInputs
{
public:
    struct Values {
        QString launcherVersion;
        QByteArray machineHash;
        QString operatingSystemUuid;
        QString operatingSystemName;
        QString bitnessText;
        QString systemInformationLibraryVersion;
    };

    static Values current();
    static bool isLocalDevelopmentBuild(const Values& values);

    // Tests only: current() answers these until reset.
    static void overrideForTests(const Values& values);
    static void resetForTests();

private:
    static Values gather();
    static std::optional<Values>& overridden();
};
