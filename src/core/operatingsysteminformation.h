#pragma once

#include <QString>

#include <functional>
#include <string>

#include "vyr_launcher/launcher.pb.h"

// What the launcher states about the operating system in logs, telemetry,
// crash reports and to the web page. Main thread only.
class OperatingSystemInformation
{
public:
    using UuidSource = std::function<std::string()>;

    // Created on first use and never destroyed.
    static OperatingSystemInformation* Instance();

    // Tests hand in their own source of the hardware UUID; Instance() asks
    // the system information library.
    explicit OperatingSystemInformation(UuidSource uuidSource);

    vyr_launcher::OS::Kind GetOperatingSystem() const;
    QString GetOperatingSystemString() const;

    // The hardware UUID, read once it could be read at all: an empty answer is
    // not kept, so the next call asks again.
    QString GetOperatingSystemUuid();
    std::string GetOperatingSystemUuidStdString();

    vyr_launcher::Bitness GetBitness() const;
    QString GetBitnessString() const;

private:
    const std::string& uuid();

    UuidSource m_uuidSource;
    std::string m_uuid;
};
