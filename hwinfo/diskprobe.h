#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hwinfo {

// Not the snapshot schema's numbering: the snapshot maps it.
enum class DriveType : int {
    Unknown = 0,
    Hdd = 1,
    Ssd = 2,
};

struct HardDriveInfo {
    std::string name;
    DriveType type = DriveType::Unknown;
    std::int64_t size = 0; // bytes
};

// At most one record: the first disk, in the order of the kernel's block
// device names, that is backed by a device, holds a medium and is not
// removable. Partitions, loop, RAM and mapper devices are not disks here.
std::vector<HardDriveInfo> GetHardDrives(const std::string& root = "/");

} // namespace hwinfo
