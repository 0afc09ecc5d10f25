/*
 * Answers questions about the operating system, its hardware UUID and the bitness. System and name
 * are fixed, the bitness follows from the pointer size, and the UUID comes from the source handed
 * to the constructor and is cached by uuid(), which both UUID getters go through.
 */
#include "operatingsysteminformation.h"

#include "platformuuid.h"

OperatingSystemInformation* OperatingSystemInformation::Instance()
{
    static auto* instance = new OperatingSystemInformation([] { return hwinfo::GetPlatformUuid(); });
    return instance;
}

OperatingSystemInformation::OperatingSystemInformation(UuidSource uuidSource)
    : m_uuidSource(std::move(uuidSource))
{
}

vyr_launcher::OS::Kind OperatingSystemInformation::GetOperatingSystem() const
{
    return vyr_launcher::OS::LINUX;
}

QString OperatingSystemInformation::GetOperatingSystemString() const
{
    return QStringLiteral("Linux");
}

QString OperatingSystemInformation::GetOperatingSystemUuid()
{
    const std::string& text = uuid();
    return QString::fromLatin1(text.data(), static_cast<int>(text.size()));
}

std::string OperatingSystemInformation::GetOperatingSystemUuidStdString()
{
    return uuid();
}

vyr_launcher::Bitness OperatingSystemInformation::GetBitness() const
{
    // Measures this process: pointers of 8 bytes give BITNESS_64, any other size BITNESS_32.
    return sizeof(void*) == 8 ? vyr_launcher::BITNESS_64 : vyr_launcher::BITNESS_32;
}

QString OperatingSystemInformation::GetBitnessString() const
{
    switch (GetBitness()) {
    case vyr_launcher::BITNESS_64:
        return QStringLiteral("64 bit");
    case vyr_launcher::BITNESS_32:
        return QStringLiteral("32 bit");
    default:
        break;
    }
    return QStringLiteral("Unknown");
}

const std::string& OperatingSystemInformation::uuid()
{
    // The source is tested as well because calling an empty std::function throws; without a source
    // the UUID stays empty.
    if (m_uuid.empty() && m_uuidSource)
        m_uuid = m_uuidSource();
    return m_uuid;
}
