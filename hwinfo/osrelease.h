#pragma once

#include <map>
#include <string>

namespace hwinfo {

using OsReleaseFields = std::map<std::string, std::string>;

// The fields of an os-release file: shell-style KEY=value lines, values
// optionally in single or double quotes (backslash escapes inside double
// quotes and in bare values), "#" comments. Lines that are not assignments
// are skipped; a later assignment of a key wins.
OsReleaseFields ParseOsRelease(const std::string& text);

// /etc/os-release below root, or /usr/lib/os-release when the first cannot
// be read; no fields when neither can.
OsReleaseFields ReadOsRelease(const std::string& root = "/");

} // namespace hwinfo
