#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Helpers of the device probes for the kernel's attribute folders; the files
// themselves are read with the utilities' readers.
namespace hwinfo {

// The names in a folder, sorted; empty when it cannot be listed.
std::vector<std::string> ListFolder(const std::string& folder);

// The decimal digits at the start of text; nothing when there are none or
// they overflow 64 bits.
std::optional<std::uint64_t> ParseLeadingDecimal(std::string_view text);

// A whole hexadecimal number with an optional "0x" prefix, as the kernel
// writes identifiers ("0x10de"); nothing for anything else.
std::optional<std::uint64_t> ParseHexNumber(std::string_view text);

} // namespace hwinfo
