#include "diskprobe.h"

#include "sysfsfiles.h"
#include "utilities.h"

#include <filesystem>
#include <optional>

namespace hwinfo {

namespace {

// The kernel counts a disk's size in 512-byte sectors whatever its real
// sector size.
constexpr std::uint64_t kSectorBytes = 512;

DriveType ReadDriveType(const std::string& disk)
{
    const std::string rotational = ReadTrimmedFileText(disk + "/queue/rotational");
    if (rotational == "0")
        return DriveType::Ssd;
    if (rotational == "1")
        return DriveType::Hdd;
    return DriveType::Unknown;
}

std::optional<HardDriveInfo> DescribeDisk(const std::string& disk)
{
    std::error_code error;
    // Virtual block devices (loop, zram, device mapper, md) have no device.
    if (!std::filesystem::exists(disk + "/device", error))
        return std::nullopt;
    if (ReadTrimmedFileText(disk + "/removable") != "0")
        return std::nullopt;
    const std::optional<std::uint64_t> sectors = ParseLeadingDecimal(ReadTrimmedFileText(disk + "/size"));
    // No sectors: a reader without a medium.
    if (!sectors || *sectors == 0 || *sectors > static_cast<std::uint64_t>(INT64_MAX) / kSectorBytes)
        return std::nullopt;

    HardDriveInfo drive;
    drive.name = ReadTrimmedFileText(disk + "/device/model");
    drive.type = ReadDriveType(disk);
    drive.size = static_cast<std::int64_t>(*sectors * kSectorBytes);
    return drive;
}

} // namespace

std::vector<HardDriveInfo> GetHardDrives(const std::string& root)
{
    const std::string block = PathUnderRoot(root, "/sys/block");
    for (const std::string& name : ListFolder(block)) {
        if (std::optional<HardDriveInfo> drive = DescribeDisk(block + "/" + name))
            return {*drive};
    }
    return {};
}

} // namespace hwinfo
