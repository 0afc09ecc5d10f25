#include "monitorprobe.h"

#include "edid.h"
#include "sysfsfiles.h"

#include <optional>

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

std::optional<Edid> ReadConnectorEdid(const std::filesystem::path& connector)
{
    const std::optional<std::string> bytes = ReadFileHead(connector / "edid", kEdidLimit);
    return bytes ? ParseEdid(*bytes) : std::nullopt;
}

bool IsActive(const std::filesystem::path& connector)
{
    if (ReadAttribute(connector / "status") != std::optional<std::string>("connected"))
        return false;
    // A connected monitor that no display controller drives shows nothing.
    return ReadAttribute(connector / "enabled") != std::optional<std::string>("disabled");
}

// The connector's first mode ("1920x1080", sometimes with a suffix such as
// "i") is the preferred one.
void ReadFirstMode(const std::filesystem::path& connector, MonitorInfo& monitor)
{
    const std::optional<std::string> mode = ReadAttribute(connector / "modes");
    if (!mode)
        return;
    const std::size_t x = mode->find('x');
    if (x == std::string::npos)
        return;
    const std::optional<std::uint64_t> width = ParseLeadingDecimal(std::string_view(*mode).substr(0, x));
    const std::optional<std::uint64_t> height = ParseLeadingDecimal(std::string_view(*mode).substr(x + 1));
    if (!width || !height || *width > INT32_MAX || *height > INT32_MAX)
        return;
    monitor.horizontal_resolution = static_cast<std::int32_t>(*width);
    monitor.vertical_resolution = static_cast<std::int32_t>(*height);
}

MonitorInfo DescribeMonitor(const std::filesystem::path& connector)
{
    MonitorInfo monitor;
    const std::optional<Edid> edid = ReadConnectorEdid(connector);
    if (edid) {
        monitor.name = edid->product_name;
        monitor.horizontal_resolution = edid->horizontal_pixels;
        monitor.vertical_resolution = edid->vertical_pixels;
        monitor.bits_per_color = edid->bits_per_color;
        monitor.refresh_rate = edid->refresh_rate;
    }
    if (monitor.horizontal_resolution == 0 || monitor.vertical_resolution == 0)
        ReadFirstMode(connector, monitor);
    // The kernel draws pixels one to one; a desktop's scaling is not known
    // down here, so it stays unknown (0).
    return monitor;
}

} // namespace

std::vector<MonitorInfo> GetMonitors(const std::filesystem::path& root)
{
    const std::filesystem::path drm = UnderRoot(root, "/sys/class/drm");
    std::vector<MonitorInfo> monitors;
    for (const std::string& name : ListFolder(drm)) {
        if (IsConnectorName(name) && IsActive(drm / name))
            monitors.push_back(DescribeMonitor(drm / name));
    }
    return monitors;
}

std::string GetDisplayProductName(const std::string& connector, const std::filesystem::path& root)
{
    if (!IsConnectorName(connector))
        return {};
    const std::optional<Edid> edid = ReadConnectorEdid(UnderRoot(root, "/sys/class/drm") / connector);
    return edid ? edid->product_name : std::string();
}

} // namespace hwinfo
