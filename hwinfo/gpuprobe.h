#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hwinfo {

struct GpuInfo {
    std::string description;
    std::int32_t vendor_id = 0;
    std::int32_t device_id = 0;
    std::int32_t revision = 0;
    std::int64_t video_memory = 0; // bytes
    std::uint32_t core_count = 0;
    // Never filled on this platform.
    std::string driver_version;
    std::string driver_date;
    std::string driver_vendor;
};

enum class SupportStatus : int {
    Unknown = 0,
    Yes = 1,
    No = 2,
};

struct VulkanSupport {
    SupportStatus status = SupportStatus::Unknown;
    std::string version;
};

// One record per PCI display controller (class 0x03), in the order of the
// PCI addresses. The description comes from the system's PCI name list when
// it is installed; video memory only where the driver exposes it.
std::vector<GpuInfo> GetGpus(const std::string& root = "/");

// Both count the kernel's render nodes: a device that can render is what the
// graphics interfaces need.
bool IsMetalSupported(const std::string& root = "/");
VulkanSupport GetVulkanSupport(const std::string& root = "/");

} // namespace hwinfo
