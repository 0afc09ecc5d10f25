#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace hwinfo {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 of a byte string. The library links no crypto library, and the
// machine identifier needs only this one keyed hash.
Sha256Digest Sha256(const std::uint8_t* data, std::size_t length);

// HMAC-SHA256 of message under key.
Sha256Digest HmacSha256(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& message);

} // namespace hwinfo
