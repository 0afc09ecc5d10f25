#include "schemaenums.h"

#include <stdexcept>

namespace hwinfo {

namespace {

// The same number, once it is known to name a value of the schema's enum.
// Negative numbers are refused like those above the last value.
template <typename SchemaEnum, typename LibraryEnum>
SchemaEnum sameNumber(LibraryEnum value, int last, const char* error)
{
    const int number = static_cast<int>(value);
    if (number < 0 || number > last)
        throw std::invalid_argument(error);
    return static_cast<SchemaEnum>(number);
}

} // namespace

platform::Bitness ToSchemaBitness(int bits)
{
    switch (bits) {
    case 32:
        return platform::BITNESS_32;
    case 64:
        return platform::BITNESS_64;
    default:
        return platform::BITNESS_UNKNOWN;
    }
}

platform::OS_Kind ToSchemaOsKind(OsType type)
{
    return sameNumber<platform::OS_Kind>(type, platform::OS_Kind_Kind_MAX, "Invalid osType");
}

platform::OS_StreamingService_Provider ToSchemaStreamingProvider(StreamingProvider provider)
{
    return sameNumber<platform::OS_StreamingService_Provider>(
        provider, platform::OS_StreamingService_Provider_Provider_MAX, "Invalid streaming service type");
}

platform::Machine_BatteryDetection ToSchemaBatteryDetection(BatteryStatus status)
{
    return sameNumber<platform::Machine_BatteryDetection>(
        status, platform::Machine_BatteryDetection_BatteryDetection_MAX, "Invalid battery status");
}

platform::Machine_CPU_Architecture ToSchemaCpuArchitecture(CpuArchitecture architecture)
{
    return sameNumber<platform::Machine_CPU_Architecture>(
        architecture, platform::Machine_CPU_Architecture_Architecture_MAX, "Invalid CPU architecture");
}

platform::Machine_HardDrive_DriveType ToSchemaDriveType(DriveType type)
{
    // The library counts Hdd before Ssd; the schema the other way round.
    switch (type) {
    case DriveType::Unknown:
        return platform::Machine_HardDrive_DriveType_DRIVETYPE_UNSPECIFIED;
    case DriveType::Hdd:
        return platform::Machine_HardDrive_DriveType_DRIVETYPE_HDD;
    case DriveType::Ssd:
        return platform::Machine_HardDrive_DriveType_DRIVETYPE_SSD;
    }
    throw std::invalid_argument("Invalid hard drive type");
}

} // namespace hwinfo
