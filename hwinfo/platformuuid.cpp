#include "platformuuid.h"

#include "utilities.h"

#include <cryptopp/hmac.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace hwinfo {

namespace {

// Fixed for this application: the same machine gives the same UUID on every
// run, and a different one to every other program that derives its own.
const std::vector<std::uint8_t> kApplicationId = {0x5b, 0x0e, 0x7c, 0x39, 0xd2, 0x64, 0x4a, 0x1f,
                                                  0x9e, 0x83, 0x27, 0xc1, 0x6a, 0xf0, 0x4d, 0xb8};

constexpr std::size_t kUuidBytes = 16;

bool IsHexText(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool HasUuidShape(const std::string& text)
{
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash_place ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    return true;
}

// Firmware that has no UUID fills the field with all zeros ("not present")
// or all ones ("not set"); such a value would name every such machine alike.
bool IsUnsetUuid(const std::vector<std::uint8_t>& bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0x00; })
        || std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0xFF; });
}

std::string FormatUuid(const std::uint8_t* bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < kUuidBytes; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

std::string DmiUuid(const std::string& root)
{
    // Readable by root only on most systems, so usually absent for the user.
    std::string text = ReadTrimmedFileText(PathUnderRoot(root, "/sys/class/dmi/id/product_uuid"));
    if (!HasUuidShape(text) || IsUnsetUuid(HexStringToBytes(text, kUuidBytes)))
        return {};
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    return text;
}

} // namespace

std::string MachineIdToUuid(const std::string& machine_id)
{
    if (machine_id.size() != 2 * kUuidBytes || !IsHexText(machine_id))
        return {};
    const std::vector<std::uint8_t> key = HexStringToBytes(machine_id, kUuidBytes);
    if (key.empty() || IsUnsetUuid(key))
        return {};

    CryptoPP::HMAC<CryptoPP::SHA256> hmac(key.data(), key.size());
    hmac.Update(kApplicationId.data(), kApplicationId.size());
    std::array<CryptoPP::byte, CryptoPP::SHA256::DIGESTSIZE> digest{};
    hmac.Final(digest.data());
    std::array<std::uint8_t, kUuidBytes> uuid{};
    std::copy_n(digest.begin(), kUuidBytes, uuid.begin());
    // Version 4 and the RFC 4122 variant, as a derived identifier should say.
    uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);
    uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
    return FormatUuid(uuid.data());
}

std::string GetPlatformUuid(const std::string& root)
{
    std::string uuid = DmiUuid(root);
    if (uuid.empty())
        uuid = MachineIdToUuid(ReadTrimmedFileText(PathUnderRoot(root, "/etc/machine-id")));
    return uuid;
}

std::vector<std::uint8_t> GetMachineUuidBytes(const std::string& root)
{
    return HexStringToBytes(GetPlatformUuid(root), kUuidBytes);
}

} // namespace hwinfo
