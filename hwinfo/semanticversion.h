#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace hwinfo {

struct VersionParts {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    std::string prerelease;
    std::string build;
};

// Reads "major.minor.patch[-prerelease][+build]" from the first length
// characters of text. True when every character fitted; on false the parts
// keep what was read up to the offending character. Missing numbers stay 0,
// and numbers wrap in unsigned 32-bit arithmetic.
bool ParseSemanticVersion(const char* text, std::size_t length, VersionParts& parts);

} // namespace hwinfo
