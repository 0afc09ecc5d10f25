#pragma once

#include <QString>

#include <functional>
#include <string>

// Numbered as the launcher telemetry schema's OS.Kind.
enum class OperatingSystemKind : int {
    WINDOWS = 0,
    UNKNOWN = 1,
    LINUX = 2,
    MAC = 3,
};

// Numbered as the launcher telemetry schema's Bitness.
enum class OperatingSystemBitness : int {
    BITNESS_UNKNOWN = 0,
    BITNESS_32 = 1,
    BITNESS_64 = 2,
};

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

    OperatingSystemKind GetOperatingSystem() const;
    QString GetOperatingSystemString() const;

    // The hardware UUID, read once it could be read at all: an empty answer is
    // not kept, so the next call asks again.
    QString GetOperatingSystemUuid();
    std::string GetOperatingSystemUuidStdString();

    OperatingSystemBitness GetBitness() const;
    QString GetBitnessString() const;

private:
    const std::string& uuid();

    UuidSource m_uuidSource;
    std::string m_uuid;
};
