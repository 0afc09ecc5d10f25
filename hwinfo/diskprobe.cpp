#include "diskprobe.h"

#include "sysfsfiles.h"

#include <optional>

namespace hwinfo {

namespace {

// The kernel counts a disk's size in 512-byte sectors whatever its real
// sector size.
constexpr std::uint64_t kSectorBytes = 512;

DriveType ReadDriveType(const std::filesystem::path& disk)
{
    const std::optional<std::string> rotational = ReadAttribute(disk / "queue" / "rotational");
    if (rotational == std::optional<std::string>("0"))
        return DriveType::Ssd;
    if (rotational == std::optional<std::string>("1"))
        return DriveType::Hdd;
    return DriveType::Unknown;
}

std::optional<HardDriveInfo> DescribeDisk(const std::filesystem::path& disk)
{
    std::error_code error;
    // Virtual block devices (loop, zram, device mapper, md) have no device.
    if (!std::filesystem::exists(disk / "device", error))
        return std::nullopt;
    if (ReadAttribute(disk / "removable") != std::optional<std::string>("0"))
        return std::nullopt;
    const std::optional<std::string> sizeText = ReadAttribute(disk / "size");
    const std::optional<std::uint64_t> sectors = sizeText ? ParseLeadingDecimal(*sizeText) : std::nullopt;
    if (!sectors || *sectors == 0 || *sectors > static_cast<std::uint64_t>(INT64_MAX) / kSectorBytes)
        return std::nullopt;

    HardDriveInfo drive;
    drive.name = ReadAttribute(disk / "device" / "model").value_or(std::string());
    drive.type = ReadDriveType(disk);
    drive.size = static_cast<std::int64_t>(*sectors * kSectorBytes);
    return drive;
}

} // namespace

std::vector<HardDriveInfo> GetHardDrives(const std::filesystem::path& root)
{
    const std::filesystem::path block = UnderRoot(root, "/sys/block");
    for (const std::string& name : ListFolder(block)) {
        if (std::optional<HardDriveInfo> drive = DescribeDisk(block / name))
            return {*drive};
    }
    return {};
}

} // namespace hwinfo
