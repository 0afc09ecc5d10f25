#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hwinfo {

struct NetworkAdapterInfo {
    std::string name;
    std::string mac_address_text;
    std::string uuid_text; // never filled on this platform
    std::vector<std::uint8_t> mac_address;
    std::vector<std::uint8_t> uuid; // never filled on this platform
};

// One record per Ethernet-type interface backed by a device (wired and
// wireless), in the order of the interface names. Virtual interfaces
// (loopback, bridges, tunnels, container links) have no device and are left
// out, like interfaces whose hardware address cannot be read.
std::vector<NetworkAdapterInfo> GetNetworkAdapters(const std::string& root = "/");

// "0A:1B:2C": upper-case pairs joined by ":"; "" for no bytes.
std::string FormatMacAddress(const std::vector<std::uint8_t>& data);

} // namespace hwinfo
