#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hwinfo {

// What a monitor's EDID block says about it. Numbers are 0 when the block
// does not tell them.
struct Edid {
    std::string product_name;
    std::int32_t horizontal_pixels = 0;
    std::int32_t vertical_pixels = 0;
    std::int32_t refresh_rate = 0; // hertz, truncated
    std::int32_t bits_per_color = 0;
};

// Reads the base block of an EDID; nothing when the bytes are not one (too
// short, wrong header or checksum). The bytes come from the monitor, so every
// field is checked and texts keep only printable ASCII.
std::optional<Edid> ParseEdid(std::string_view bytes);

} // namespace hwinfo
