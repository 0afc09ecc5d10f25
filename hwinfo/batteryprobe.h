#pragma once

#include <string>

namespace hwinfo {

// Numbering of the snapshot schema's Machine.BatteryDetection.
enum class BatteryStatus : int {
    Unknown = 0,
    Detected = 1,
    NotDetected = 2,
};

// Detected when the kernel lists a battery of the system that is present;
// batteries of attached devices (mice, headsets) do not count. Unknown when
// the kernel offers no power-supply information at all.
BatteryStatus GetBatteryStatus(const std::string& root = "/");

} // namespace hwinfo
