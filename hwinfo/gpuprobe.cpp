/*
 * Lists the PCI display controllers found in sysfs and answers graphics support questions from the
 * render nodes in /dev/dri. GetGpus hands each device folder to DescribeGpu, which filters by
 * class, reads the numeric facts and then looks up a readable name by vendor and device id. The
 * support answers do not use that list; they depend on CountRenderNodes alone. Nothing is kept
 * between calls.
 */
#include "gpuprobe.h"

#include "sysfsfiles.h"
#include "utilities.h"

#include <fstream>
#include <optional>
#include <string_view>

namespace hwinfo {

namespace {

constexpr std::uint64_t kDisplayControllerClass = 0x03;
constexpr const char* kPciNameLists[] = {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"};

std::int32_t ReadIdentifier(const std::string& path)
{
    const std::optional<std::uint64_t> value = ParseHexNumber(ReadTrimmedFileText(path));
    // A missing, unparsable or too large value becomes 0, which DescribeGpu takes as an unknown
    // vendor.
    return value && *value <= INT32_MAX ? static_cast<std::int32_t>(*value) : 0;
}

// amdgpu is the one driver that publishes its memory size here.
std::int64_t ReadVideoMemory(const std::string& device)
{
    const std::optional<std::uint64_t> bytes = ParseLeadingDecimal(ReadTrimmedFileText(device + "/mem_info_vram_total"));
    return bytes && *bytes <= INT64_MAX ? static_cast<std::int64_t>(*bytes) : 0;
}

bool StartsWithId(const std::string& line, std::size_t at, unsigned id)
{
    // Four digits and two spaces must be present from the given position. The size check comes
    // first because compare throws when its start lies past the end; it also makes the caller's
    // substr behind the spaces valid.
    if (line.size() < at + 6 || line.compare(at + 4, 2, "  ") != 0)
        return false;
    const std::optional<std::uint64_t> value = ParseHexNumber(std::string_view(line).substr(at, 4));
    return value && *value == id;
}

// The name list has a line "vvvv  Vendor" for each vendor, followed by
// "\tdddd  Device" lines (and deeper-indented subsystem lines). A device the
// list does not know is described by its vendor alone.
std::string LookUpPciName(std::istream& list, unsigned vendorId, unsigned deviceId)
{
    std::string vendorName;
    std::string line;
    while (std::getline(list, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        if (vendorName.empty()) {
            if (StartsWithId(line, 0, vendorId))
                vendorName = line.substr(6);
            continue;
        }
        // Device ids are unique only within a vendor, so reading on past this vendor's block could
        // match another vendor's device.
        if (line[0] != '\t')
            break; // the next vendor
        // A second tab marks a subsystem line, whose leading id is not a device id. The name
        // starts at 7: one tab, four digits, two spaces.
        if (line.size() > 1 && line[1] != '\t' && StartsWithId(line, 1, deviceId))
            return vendorName + " " + line.substr(7);
    }
    return vendorName;
}

std::string DescribePciDevice(const std::string& root, unsigned vendorId, unsigned deviceId)
{
    for (const char* name : kPciNameLists) {
        std::ifstream list(PathUnderRoot(root, name));
        // The first list that opens decides, even when it does not know the vendor; the next path
        // is tried only if this one cannot be opened.
        if (list)
            return LookUpPciName(list, vendorId, deviceId);
    }
    return {};
}

std::optional<GpuInfo> DescribeGpu(const std::string& root, const std::string& device)
{
    // "0x030000": base class, subclass, programming interface.
    const std::optional<std::uint64_t> deviceClass = ParseHexNumber(ReadTrimmedFileText(device + "/class"));
    // Shifting out subclass and programming interface leaves the base class: 0x030000 and 0x030200
    // both give 0x03.
    if (!deviceClass || (*deviceClass >> 16) != kDisplayControllerClass)
        return std::nullopt;
    GpuInfo gpu;
    gpu.vendor_id = ReadIdentifier(device + "/vendor");
    gpu.device_id = ReadIdentifier(device + "/device");
    gpu.revision = ReadIdentifier(device + "/revision");
    gpu.video_memory = ReadVideoMemory(device);
    if (gpu.vendor_id != 0)
        gpu.description = DescribePciDevice(root, static_cast<unsigned>(gpu.vendor_id), static_cast<unsigned>(gpu.device_id));
    return gpu;
}

std::size_t CountRenderNodes(const std::string& root)
{
    std::size_t count = 0;
    for (const std::string& name : ListFolder(PathUnderRoot(root, "/dev/dri"))) {
        // "renderD128" counts; "card0", a bare "renderD" and "renderD12x" do not.
        if (name.size() > 7 && name.compare(0, 7, "renderD") == 0
            && name.find_first_not_of("0123456789", 7) == std::string::npos)
            ++count;
    }
    return count;
}

} // namespace

std::vector<GpuInfo> GetGpus(const std::string& root)
{
    const std::string devices = PathUnderRoot(root, "/sys/bus/pci/devices");
    std::vector<GpuInfo> gpus;
    for (const std::string& address : ListFolder(devices)) {
        if (std::optional<GpuInfo> gpu = DescribeGpu(root, devices + "/" + address))
            gpus.push_back(std::move(*gpu));
    }
    return gpus;
}

bool IsMetalSupported(const std::string& root)
{
    return CountRenderNodes(root) > 0;
}

VulkanSupport GetVulkanSupport(const std::string& root)
{
    VulkanSupport support;
    // The status is never Unknown here, and the version stays empty.
    support.status = CountRenderNodes(root) > 0 ? SupportStatus::Yes : SupportStatus::No;
    return support;
}

} // namespace hwinfo
