#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hwinfo {

struct MonitorInfo {
    std::string name;
    std::int32_t horizontal_resolution = 0; // pixels
    std::int32_t vertical_resolution = 0;   // pixels
    std::int32_t bits_per_color = 0;
    std::int32_t refresh_rate = 0; // hertz
    std::int32_t dpi_scaling_percent = 0;
};

// One record per connected display connector of the kernel's DRM devices
// (the screens GetMonitorCount counts), in the order of the connector names.
// Facts come from the monitor's EDID (its preferred mode); a monitor without
// a usable EDID still gives a record, with the resolution from the
// connector's mode list.
std::vector<MonitorInfo> GetMonitors(const std::string& root = "/");

// The product name in the EDID of a connector ("card0-HDMI-A-1"); "" when it
// has none or there is no such connector.
std::string GetDisplayProductName(const std::string& connector, const std::string& root = "/");

} // namespace hwinfo
