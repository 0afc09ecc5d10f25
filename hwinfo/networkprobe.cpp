/*
 * Collects the network interfaces that are backed by a device and have the Ethernet link type,
 * each with its MAC address as text and as bytes. GetNetworkAdapters walks /sys/class/net, and
 * DescribeInterface drops an entry as soon as one of its checks fails.
 */
#include "networkprobe.h"

#include "sysfsfiles.h"
#include "utilities.h"

#include <cstdio>
#include <filesystem>
#include <optional>

namespace hwinfo {

namespace {

// ARPHRD_ETHER: wired Ethernet and Wi-Fi alike.
constexpr const char* kEthernetType = "1";
constexpr std::size_t kMacAddressBytes = 6;

std::optional<NetworkAdapterInfo> DescribeInterface(const std::string& name, const std::string& folder)
{
    std::error_code error;
    // Purely virtual interfaces such as loopback have no device entry. With the error code, a
    // failed lookup counts as absent instead of throwing.
    if (!std::filesystem::exists(folder + "/device", error))
        return std::nullopt;
    if (ReadTrimmedFileText(folder + "/type") != kEthernetType)
        return std::nullopt;
    // The kernel writes "aa:bb:cc:dd:ee:ff": three characters a byte but the last.
    const std::string address = ReadTrimmedFileText(folder + "/address");
    // Seventeen characters give (17 + 1) / 3 = 6 bytes; an empty address gives 0.
    const std::vector<std::uint8_t> bytes = HexStringToBytes(address, (address.size() + 1) / 3);
    if (bytes.empty())
        return std::nullopt;

    NetworkAdapterInfo adapter;
    adapter.name = name;
    adapter.mac_address_text = FormatMacAddress(bytes);
    adapter.mac_address = HexStringToBytes(adapter.mac_address_text, kMacAddressBytes);
    return adapter;
}

} // namespace

std::vector<NetworkAdapterInfo> GetNetworkAdapters(const std::string& root)
{
    const std::string net = PathUnderRoot(root, "/sys/class/net");
    std::vector<NetworkAdapterInfo> adapters;
    for (const std::string& name : ListFolder(net)) {
        if (std::optional<NetworkAdapterInfo> adapter = DescribeInterface(name, net + "/" + name))
            adapters.push_back(std::move(*adapter));
    }
    return adapters;
}

std::string FormatMacAddress(const std::vector<std::uint8_t>& data)
{
    std::string text;
    for (std::uint8_t byte : data) {
        char pair[3];
        // Two digits and the terminator fill the three characters. The zero padding keeps 0x0A as
        // "0A", and the digits come out in upper case.
        std::snprintf(pair, sizeof pair, "%02X", byte);
        if (!text.empty())
            text.push_back(':');
        text += pair;
    }
    return text;
}

} // namespace hwinfo
