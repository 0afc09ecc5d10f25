/*
 * Checks which entries of /sys/class/net become network adapter records and how their hardware
 * addresses are presented. Most tests lay out interfaces in a temporary root. An interface needs a
 * device entry, link type 1 and a readable address to be reported. The formatter is tested on
 * plain bytes, and the last test runs on the real machine.
 */
#include "networkprobe.h"

#include "fixturetree.h"

#include <gtest/gtest.h>

namespace {

const std::string kNet = "/sys/class/net/";

// Only the presence of the device entry matters to these tests, so an empty folder takes the place
// of the kernel's link.
void AddInterface(FixtureTree& tree, const std::string& name, bool withDevice, const std::string& type,
                  const std::string& address)
{
    tree.write(kNet + name + "/type", type + "\n");
    tree.write(kNet + name + "/address", address + "\n");
    if (withDevice)
        tree.folder(kNet + name + "/device");
}

} // namespace

TEST(NetworkProbe, InterfacesBackedByADeviceWithTheirHardwareAddress)
{
    FixtureTree tree;
    // Laid out as the kernel does: the class entry and its device are links.
    tree.write("/sys/devices/pci0000:00/0000:00:03.0/net/enp0s3/type", "1\n");
    tree.write("/sys/devices/pci0000:00/0000:00:03.0/net/enp0s3/address", "02:fc:0a:1b:2c:3d\n");
    // Three steps up from the enp0s3 folder is pci0000:00. Both links are relative so that they
    // resolve inside the temporary root; an absolute target would lead to the real /sys.
    tree.link("/sys/devices/pci0000:00/0000:00:03.0/net/enp0s3/device", "../../../0000:00:03.0");
    tree.link(kNet + "enp0s3", "../../devices/pci0000:00/0000:00:03.0/net/enp0s3");

    AddInterface(tree, "wlp2s0", true, "1", "A4:C3:F0:85:7E:01");
    // Virtual interfaces have no device.
    AddInterface(tree, "lo", false, "772", "00:00:00:00:00:00");
    // Type and address are those of an ordinary adapter, so the missing device is the only thing
    // that keeps it out.
    AddInterface(tree, "docker0", false, "1", "02:42:ac:11:00:01");
    AddInterface(tree, "veth1a2b3c", false, "1", "6e:2f:11:22:33:44");
    // A device, but not an Ethernet-type link.
    AddInterface(tree, "ib0", true, "32",
                 "80:00:02:08:fe:80:00:00:00:00:00:00:00:02:c9:03:00:0a:bc:de");
    // An unreadable address gives no record.
    AddInterface(tree, "eth9", true, "1", "not an address");
    AddInterface(tree, "eth8", true, "1", "");
    // An address that is not six bytes keeps its text, not its bytes.
    AddInterface(tree, "eth7", true, "1", "01:02:03:04:05:06:07:08");

    const std::vector<hwinfo::NetworkAdapterInfo> adapters = hwinfo::GetNetworkAdapters(tree.root());
    // Three of nine interfaces remain, sorted by name: "enp0s3" comes before "eth7" because n
    // sorts before t.
    ASSERT_EQ(adapters.size(), 3u);

    EXPECT_EQ(adapters[0].name, "enp0s3");
    EXPECT_EQ(adapters[0].mac_address_text, "02:FC:0A:1B:2C:3D");
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas
    // into several macro arguments.
    EXPECT_EQ(adapters[0].mac_address, (std::vector<std::uint8_t>{0x02, 0xFC, 0x0A, 0x1B, 0x2C, 0x3D}));

    EXPECT_EQ(adapters[1].name, "eth7");
    EXPECT_EQ(adapters[1].mac_address_text, "01:02:03:04:05:06:07:08");
    EXPECT_TRUE(adapters[1].mac_address.empty());

    EXPECT_EQ(adapters[2].name, "wlp2s0");
    EXPECT_EQ(adapters[2].mac_address_text, "A4:C3:F0:85:7E:01");
    EXPECT_EQ(adapters[2].mac_address.size(), 6u);

    for (const hwinfo::NetworkAdapterInfo& adapter : adapters) {
        EXPECT_EQ(adapter.uuid_text, "");
        EXPECT_TRUE(adapter.uuid.empty());
    }
}

TEST(NetworkProbe, NoInterfacesGiveNoRecords)
{
    FixtureTree tree;
    AddInterface(tree, "lo", false, "772", "00:00:00:00:00:00");
    EXPECT_TRUE(hwinfo::GetNetworkAdapters(tree.root()).empty());
    EXPECT_TRUE(hwinfo::GetNetworkAdapters("/nonexistent").empty());
}

TEST(NetworkProbe, MacAddressTextIsUpperCasePairsJoinedByColons)
{
    EXPECT_EQ(hwinfo::FormatMacAddress({}), "");
    // Each byte takes two digits, so 0x0a keeps its leading zero, and a single byte gets no colon.
    EXPECT_EQ(hwinfo::FormatMacAddress({0x0a}), "0A");
    EXPECT_EQ(hwinfo::FormatMacAddress({0x00, 0x1b, 0xff, 0x80, 0x09, 0xc0}), "00:1B:FF:80:09:C0");
}

TEST(NetworkProbe, ThisMachineAnswersWithoutError)
{
    // The adapters of a real machine are unknown, so only properties that each record must have
    // are checked. With no adapters the loop body does not run and the test passes.
    for (const hwinfo::NetworkAdapterInfo& adapter : hwinfo::GetNetworkAdapters()) {
        EXPECT_FALSE(adapter.name.empty());
        EXPECT_NE(adapter.name, "lo");
        EXPECT_FALSE(adapter.mac_address_text.empty());
    }
}
