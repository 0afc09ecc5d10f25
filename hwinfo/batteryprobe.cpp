#include "batteryprobe.h"

#include "sysfsfiles.h"
#include "utilities.h"

#include <filesystem>

namespace hwinfo {

namespace {

bool IsSystemBattery(const std::string& supply)
{
    if (ReadTrimmedFileText(supply + "/type") != "Battery")
        return false;
    // "Device" marks the battery of a peripheral; system batteries say
    // "System" or nothing.
    if (ReadTrimmedFileText(supply + "/scope") == "Device")
        return false;
    // An empty battery bay still lists its battery, with present 0.
    return ReadTrimmedFileText(supply + "/present") != "0";
}

} // namespace

BatteryStatus GetBatteryStatus(const std::string& root)
{
    const std::string supplies = PathUnderRoot(root, "/sys/class/power_supply");
    std::error_code error;
    if (!std::filesystem::is_directory(supplies, error))
        return BatteryStatus::Unknown;
    for (const std::string& name : ListFolder(supplies)) {
        if (IsSystemBattery(supplies + "/" + name))
            return BatteryStatus::Detected;
    }
    return BatteryStatus::NotDetected;
}

} // namespace hwinfo
