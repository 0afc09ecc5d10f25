#include "batteryprobe.h"

#include "sysfsfiles.h"

#include <optional>

namespace hwinfo {

namespace {

bool IsSystemBattery(const std::filesystem::path& supply)
{
    if (ReadAttribute(supply / "type") != std::optional<std::string>("Battery"))
        return false;
    // "Device" marks the battery of a peripheral; system batteries say
    // "System" or nothing.
    if (ReadAttribute(supply / "scope") == std::optional<std::string>("Device"))
        return false;
    // An empty battery bay still lists its battery, with present 0.
    return ReadAttribute(supply / "present") != std::optional<std::string>("0");
}

} // namespace

BatteryStatus GetBatteryStatus(const std::filesystem::path& root)
{
    const std::filesystem::path supplies = UnderRoot(root, "/sys/class/power_supply");
    std::error_code error;
    if (!std::filesystem::is_directory(supplies, error))
        return BatteryStatus::Unknown;
    for (const std::string& name : ListFolder(supplies)) {
        if (IsSystemBattery(supplies / name))
            return BatteryStatus::Detected;
    }
    return BatteryStatus::NotDetected;
}

} // namespace hwinfo
