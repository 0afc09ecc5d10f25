#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Readers for the kernel's attribute files, shared by the device probes.
// Every probe takes a root folder so that tests can build a small tree that
// stands in for the machine; nothing here follows a path the tree does not
// name, and nothing blocks on a file that is not a regular one.
namespace hwinfo {

// "/sys/class/net" under root "/tmp/x" is "/tmp/x/sys/class/net".
std::filesystem::path UnderRoot(const std::filesystem::path& root, std::string_view absolutePath);

// At most maxBytes of a regular file; nothing when it cannot be read.
std::optional<std::string> ReadFileHead(const std::filesystem::path& path, std::size_t maxBytes);

// An attribute file's first line without surrounding blanks; nothing when the
// file cannot be read.
std::optional<std::string> ReadAttribute(const std::filesystem::path& path);

// The names in a folder, sorted; empty when it cannot be listed.
std::vector<std::string> ListFolder(const std::filesystem::path& folder);

// The decimal digits at the start of text; nothing when there are none or
// they overflow 64 bits.
std::optional<std::uint64_t> ParseLeadingDecimal(std::string_view text);

// A whole hexadecimal number with an optional "0x" prefix, as the kernel
// writes identifiers ("0x10de"); nothing for anything else.
std::optional<std::uint64_t> ParseHexNumber(std::string_view text);

} // namespace hwinfo
