#include "networkprobe.h"

#include "sysfsfiles.h"

#include <cstdio>
#include <optional>

namespace hwinfo {

namespace {

// ARPHRD_ETHER: wired Ethernet and Wi-Fi alike.
constexpr const char* kEthernetType = "1";
constexpr std::size_t kMacAddressBytes = 6;

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The kernel's "aa:bb:cc:dd:ee:ff": pairs of hex digits joined by ":".
std::optional<std::vector<std::uint8_t>> ParseHardwareAddress(const std::string& text)
{
    if (text.size() < 2 || text.size() % 3 != 2)
        return std::nullopt;
    std::vector<std::uint8_t> bytes;
    for (std::size_t at = 0; at < text.size(); at += 3) {
        const int high = HexDigit(text[at]);
        const int low = HexDigit(text[at + 1]);
        if (high < 0 || low < 0 || (at + 2 < text.size() && text[at + 2] != ':'))
            return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return bytes;
}

std::optional<NetworkAdapterInfo> DescribeInterface(const std::string& name, const std::filesystem::path& folder)
{
    std::error_code error;
    if (!std::filesystem::exists(folder / "device", error))
        return std::nullopt;
    if (ReadAttribute(folder / "type") != std::optional<std::string>(kEthernetType))
        return std::nullopt;
    const std::optional<std::string> address = ReadAttribute(folder / "address");
    const std::optional<std::vector<std::uint8_t>> bytes = address ? ParseHardwareAddress(*address) : std::nullopt;
    if (!bytes)
        return std::nullopt;

    NetworkAdapterInfo adapter;
    adapter.name = name;
    adapter.mac_address_text = FormatMacAddress(*bytes);
    if (bytes->size() == kMacAddressBytes)
        adapter.mac_address = *bytes;
    return adapter;
}

} // namespace

std::vector<NetworkAdapterInfo> GetNetworkAdapters(const std::filesystem::path& root)
{
    const std::filesystem::path net = UnderRoot(root, "/sys/class/net");
    std::vector<NetworkAdapterInfo> adapters;
    for (const std::string& name : ListFolder(net)) {
        if (std::optional<NetworkAdapterInfo> adapter = DescribeInterface(name, net / name))
            adapters.push_back(std::move(*adapter));
    }
    return adapters;
}

std::string FormatMacAddress(const std::vector<std::uint8_t>& data)
{
    std::string text;
    for (std::uint8_t byte : data) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", byte);
        if (!text.empty())
            text.push_back(':');
        text += pair;
    }
    return text;
}

} // namespace hwinfo
