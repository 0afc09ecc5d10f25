#include "monitorprobe.h"

#include "edid.h"
#include "sysfsfiles.h"
#include "utilities.h"

#include <optional>
#include <string_view>

namespace hwinfo {

namespace {

// EDID is at most 256 blocks of 128 bytes.
constexpr std::size_t kEdidLimit = 256 * 128;

// "card<N>-<connector>"; the folder also holds "card<N>", render nodes and
// "version", which are not connectors.
bool IsConnectorName(const std::string& name)
{
    if (name.compare(0, 4, "card") != 0)
        return false;
    const std::size_t dash = name.find('-', 4);
    if (dash == std::string::npos || dash == 4 || dash + 1 == name.size())
        return false;
    return name.find_first_not_of("0123456789", 4) == dash && name.find('/') == std::string::npos;
}

std::string DrmFolder(const std::string& root)
{
    return PathUnderRoot(root, "/sys/class/drm");
}

std::optional<Edid> ReadConnectorEdid(const std::string& connector)
{
    const std::optional<std::string> bytes = ReadFileText(connector + "/edid", kEdidLimit);
    return bytes ? ParseEdid(*bytes) : std::nullopt;
}

// The connector's first mode ("1920x1080", sometimes with a suffix such as
// "i") is the preferred one.
void ReadFirstMode(const std::string& connector, MonitorInfo& monitor)
{
    const std::string modes = ReadTrimmedFileText(connector + "/modes");
    const std::size_t x = modes.find('x');
    if (x == std::string::npos)
        return;
    const std::optional<std::uint64_t> width = ParseLeadingDecimal(std::string_view(modes).substr(0, x));
    const std::optional<std::uint64_t> height = ParseLeadingDecimal(std::string_view(modes).substr(x + 1));
    if (!width || !height || *width > INT32_MAX || *height > INT32_MAX)
        return;
    monitor.horizontal_resolution = static_cast<std::int32_t>(*width);
    monitor.vertical_resolution = static_cast<std::int32_t>(*height);
}

MonitorInfo DescribeMonitor(const std::string& connector)
{
    MonitorInfo monitor;
    if (const std::optional<Edid> edid = ReadConnectorEdid(connector)) {
        monitor.name = edid->product_name;
        monitor.horizontal_resolution = edid->horizontal_pixels;
        monitor.vertical_resolution = edid->vertical_pixels;
        monitor.bits_per_color = edid->bits_per_color;
        monitor.refresh_rate = edid->refresh_rate;
    }
    if (monitor.horizontal_resolution == 0 || monitor.vertical_resolution == 0)
        ReadFirstMode(connector, monitor);
    // The kernel drives pixels one to one; a desktop's scaling is not known
    // down here, so it stays unknown (0).
    return monitor;
}

} // namespace

std::vector<MonitorInfo> GetMonitors(const std::string& root)
{
    const std::string drm = DrmFolder(root);
    std::vector<MonitorInfo> monitors;
    for (const std::string& name : ListFolder(drm)) {
        const std::string connector = drm + "/" + name;
        if (IsConnectorName(name) && ReadTrimmedFileText(connector + "/status") == "connected")
            monitors.push_back(DescribeMonitor(connector));
    }
    return monitors;
}

std::string GetDisplayProductName(const std::string& connector, const std::string& root)
{
    if (!IsConnectorName(connector))
        return {};
    const std::optional<Edid> edid = ReadConnectorEdid(DrmFolder(root) + "/" + connector);
    return edid ? edid->product_name : std::string();
}

} // namespace hwinfo
