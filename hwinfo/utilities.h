#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hwinfo {

// --- Text ------------------------------------------------------------------

// Removes NUL and white-space characters (as isspace sees them in the C
// locale) from both ends, in place.
void TrimWhitespace(std::string& text);

// Every byte lower-cased by the C library's tolower.
std::string ToLower(const std::string& text);

// The pieces of text between matches of an ECMAScript regular expression:
// the piece before each match (also when empty), then the rest after the last
// match when it is not empty. A text without a match is one piece, the whole
// text. An invalid pattern matches nothing.
std::vector<std::string> SplitByRegex(const std::string& text, const std::string& pattern);

// count bytes from pairs of hexadecimal digits, ":" and "-" ignored. Empty
// when the digits do not make exactly count pairs or a pair holds no number.
// A pair is read like strtol reads it: "1G" is 0x01.
std::vector<std::uint8_t> HexStringToBytes(const std::string& text, std::size_t count);

// UTF-8 bytes as a text of 32-bit characters. Malformed sequences (stray or
// missing continuation bytes, over-long forms, surrogates, values past
// U+10FFFF) each become U+FFFD rather than ending the conversion.
std::wstring Utf8ToWide(const char* bytes, std::size_t length);

// --- Processes and environment ---------------------------------------------

struct EnvironmentVariable {
    bool is_set = false;
    std::string value;
};
EnvironmentVariable ReadEnvironmentVariable(const std::string& name);

// --- Files -----------------------------------------------------------------

// The probes read system files below an injectable root folder so that a
// fixture tree can stand in for the machine. PathUnderRoot("/tmp/t",
// "/sys/class/drm") is "/tmp/t/sys/class/drm"; the root "/" (or "") leaves
// the path as it is.
std::string PathUnderRoot(const std::string& root, const std::string& system_path);

// The bytes of a file, at most max_bytes of them; nothing when it cannot be
// opened or read (a folder, a missing file, no permission).
std::optional<std::string> ReadFileText(const std::string& path, std::size_t max_bytes = 1024 * 1024);

// The text of a small file such as a sysfs attribute, trimmed; "" when it
// cannot be read.
std::string ReadTrimmedFileText(const std::string& path);

} // namespace hwinfo
