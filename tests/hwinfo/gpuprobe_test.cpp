/*
 * Exercises the graphics probes against a made-up sysfs tree in a temporary folder, passed to them
 * as the root in place of "/". PCI attribute files decide which devices become records, a small
 * PCI name list supplies their descriptions, and entries in /dev/dri decide the Metal and Vulkan
 * answers. Broken or absent files are expected to give zeros and empty strings, not errors. The
 * last test passes no root and compares the probes with its own simpler count over the real
 * machine's files.
 */
#include "gpuprobe.h"

#include "fixturetree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

const std::string kPci = "/sys/bus/pci/devices/";

// Writes the four attribute files of one device, each value ended by a line feed, so the probe has
// to strip or tolerate it. There is no memory size file here; a test that wants one adds it
// itself.
void AddPciDevice(FixtureTree& tree, const std::string& address, const std::string& deviceClass,
                  const std::string& vendor, const std::string& device, const std::string& revision)
{
    tree.write(kPci + address + "/class", deviceClass + "\n");
    tree.write(kPci + address + "/vendor", vendor + "\n");
    tree.write(kPci + address + "/device", device + "\n");
    tree.write(kPci + address + "/revision", revision + "\n");
}

// A cut-down PCI name list: comments, a vendor before and after the ones
// asked for, subsystem lines that must not be taken for devices.
const char kPciIds[] =
    "# List of PCI ID's\n"
    "#\n"
    "0ffe  Earlier Vendor\n"
    "\t3e92  Not this one\n"
    "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
    "\t13e9  Ariel/Navi10Lite\n"
    "\t\t73bf 1234  A subsystem, not a device\n"
    "\t73a5  Navi 21 [Radeon RX 6950 XT]\n"
    "8086  Intel Corporation\n"
    "# a comment inside a vendor\n"
    "\t3e92  CoffeeLake-S GT2 [UHD Graphics 630]\n"
    "\t\t1028 0869  Vostro 3470\n"
    "80ee  InnoTek Systemberatung GmbH\n"
    "\tbeef  VirtualBox Graphics Adapter\n"
    "C 03  Display controller\n";

} // namespace

// Seven devices go in, out of address order, and three come out sorted by address, so the indexes
// below follow 00:02.0, 01:00.0, 02:00.0 and not the order of the calls.
TEST(GpuProbe, DisplayControllersOfThePciBusInAddressOrder)
{
    FixtureTree tree;
    tree.write("/usr/share/misc/pci.ids", kPciIds);
    // In the name list 73bf appears only behind two tabs, as a subsystem of 13e9. A parser that
    // ignored the depth of the tabs would name this card after that subsystem.
    AddPciDevice(tree, "0000:01:00.0", "0x030000", "0x1002", "0x73bf", "0xc1");
    tree.write(kPci + "0000:01:00.0/mem_info_vram_total", "17163091968\n");
    // The list has 3e92 under vendor 0ffe as well, earlier in the text, so the device must be
    // looked up within its own vendor's block.
    AddPciDevice(tree, "0000:00:02.0", "0x030000", "0x8086", "0x3e92", "0x02");
    // A 3D controller (0x0302) is a graphics processor too.
    AddPciDevice(tree, "0000:02:00.0", "0x030200", "0x80ee", "0xbeef", "0x00");
    // Audio, bridge and a class that only starts like a display controller.
    AddPciDevice(tree, "0000:00:1f.3", "0x040300", "0x8086", "0xa348", "0x10");
    AddPciDevice(tree, "0000:00:00.0", "0x060000", "0x8086", "0x3ec2", "0x07");
    // Read as a number, 0x0300 is 0x000300, whose top byte is 0x00 and not 0x03. A test on the
    // first characters of the text would wrongly count it.
    AddPciDevice(tree, "0000:00:05.0", "0x0300", "0x8086", "0x1111", "0x00");
    AddPciDevice(tree, "0000:00:06.0", "garbage", "0x8086", "0x1111", "0x00");

    const std::vector<hwinfo::GpuInfo> gpus = hwinfo::GetGpus(tree.root());
    // Must be an ASSERT: the lines below index the vector, which would be undefined behaviour if
    // it were shorter.
    ASSERT_EQ(gpus.size(), 3u);

    EXPECT_EQ(gpus[0].description, "Intel Corporation CoffeeLake-S GT2 [UHD Graphics 630]");
    EXPECT_EQ(gpus[0].vendor_id, 0x8086);
    EXPECT_EQ(gpus[0].device_id, 0x3e92);
    EXPECT_EQ(gpus[0].revision, 2);
    // This device has no mem_info_vram_total file, and an unknown size reads as 0.
    EXPECT_EQ(gpus[0].video_memory, 0);

    // The vendor is listed, the device is not.
    EXPECT_EQ(gpus[1].description, "Advanced Micro Devices, Inc. [AMD/ATI]");
    EXPECT_EQ(gpus[1].vendor_id, 0x1002);
    EXPECT_EQ(gpus[1].device_id, 0x73bf);
    EXPECT_EQ(gpus[1].revision, 0xc1);
    // The size is in bytes and just under 16 GiB, beyond what 32 bits hold, so the field has to
    // stay 64 bits wide.
    EXPECT_EQ(gpus[1].video_memory, 17163091968);

    EXPECT_EQ(gpus[2].description, "InnoTek Systemberatung GmbH VirtualBox Graphics Adapter");

    // These fields stay at their defaults for every record, whatever the vendor.
    for (const hwinfo::GpuInfo& gpu : gpus) {
        EXPECT_EQ(gpu.core_count, 0u);
        EXPECT_EQ(gpu.driver_version, "");
        EXPECT_EQ(gpu.driver_date, "");
        EXPECT_EQ(gpu.driver_vendor, "");
    }
}

TEST(GpuProbe, MissingFactsStayZeroOrEmpty)
{
    FixtureTree tree;
    // No PCI name list installed; broken identifiers and memory size.
    tree.write(kPci + "0000:00:02.0/class", "0x030000\n");
    // Not a hexadecimal number, and the device and revision files are missing altogether. The
    // class alone earns the device its record; the unreadable facts become 0.
    tree.write(kPci + "0000:00:02.0/vendor", "0xzz\n");
    tree.write(kPci + "0000:00:02.0/mem_info_vram_total", "a lot\n");
    AddPciDevice(tree, "0000:00:03.0", "0x030000", "0x1af4", "0x1050", "0x01");

    const std::vector<hwinfo::GpuInfo> gpus = hwinfo::GetGpus(tree.root());
    ASSERT_EQ(gpus.size(), 2u);
    EXPECT_EQ(gpus[0].vendor_id, 0);
    EXPECT_EQ(gpus[0].device_id, 0);
    EXPECT_EQ(gpus[0].revision, 0);
    EXPECT_EQ(gpus[0].video_memory, 0);
    EXPECT_EQ(gpus[1].vendor_id, 0x1af4);
    EXPECT_EQ(gpus[1].description, "");

    // The other place distributions keep the list.
    tree.write("/usr/share/hwdata/pci.ids", "1af4  Red Hat, Inc.\n\t1050  Virtio 1.0 GPU\n");
    // The same tree is probed again after the list appears, so a probe that remembered the earlier
    // failed lookup would break this line.
    EXPECT_EQ(hwinfo::GetGpus(tree.root())[1].description, "Red Hat, Inc. Virtio 1.0 GPU");

    EXPECT_TRUE(hwinfo::GetGpus("/nonexistent").empty());
}

TEST(GpuProbe, RenderNodesDecideGraphicsInterfaceSupport)
{
    struct Case {
        const char* what;
        std::vector<std::string> nodes;
        bool supported;
    };
    // A node counts only if digits follow "renderD": renderD128 does, while the bare prefix and
    // renderDx do not.
    const Case cases[] = {
        {"render node", {"card0", "renderD128", "by-path"}, true},
        {"two render nodes", {"renderD128", "renderD129"}, true},
        {"display only", {"card0"}, false},
        {"not a render node", {"renderD", "renderDx"}, false},
        {"empty folder", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh tree for each case keeps the nodes of one case from deciding the next.
        FixtureTree tree;
        // Made explicitly so that the case without nodes meets an existing but empty folder. The
        // missing folder is checked after the loop.
        tree.folder("/dev/dri");
        for (const std::string& node : c.nodes)
            tree.write("/dev/dri/" + node, "");
        EXPECT_EQ(hwinfo::IsMetalSupported(tree.root()), c.supported);
        const hwinfo::VulkanSupport vulkan = hwinfo::GetVulkanSupport(tree.root());
        EXPECT_EQ(vulkan.status, c.supported ? hwinfo::SupportStatus::Yes : hwinfo::SupportStatus::No);
        // The version stays empty even where Vulkan is reported as supported.
        EXPECT_EQ(vulkan.version, "");
    }
    EXPECT_FALSE(hwinfo::IsMetalSupported("/nonexistent"));
    EXPECT_EQ(hwinfo::GetVulkanSupport("/nonexistent").status, hwinfo::SupportStatus::No);
}

// What the machine's own files make certain: one GPU per display-class PCI
// function, each with its vendor, and Vulkan exactly where a render node is.
TEST(GpuProbe, ThisMachineReportsItsDisplayControllersAndRenderNodes)
{
    namespace fs = std::filesystem;
    // With an error code the iterator becomes the end iterator when the folder is missing, so a
    // machine without PCI or /dev/dri counts zero instead of throwing.
    std::error_code error;
    std::size_t displayFunctions = 0;
    for (const fs::directory_entry& device : fs::directory_iterator("/sys/bus/pci/devices", error)) {
        std::ifstream file(device.path() / "class");
        std::string deviceClass;
        // The text prefix is enough here because the kernel writes the class with all six digits,
        // as in 0x030000.
        if (std::getline(file, deviceClass) && deviceClass.rfind("0x03", 0) == 0)
            ++displayFunctions;
    }
    bool renderNode = false;
    for (const fs::directory_entry& node : fs::directory_iterator("/dev/dri", error))
        renderNode = renderNode || node.path().filename().string().rfind("renderD", 0) == 0;

    const std::vector<hwinfo::GpuInfo> gpus = hwinfo::GetGpus();
    EXPECT_EQ(gpus.size(), displayFunctions);
    for (const hwinfo::GpuInfo& gpu : gpus)
        EXPECT_NE(gpu.vendor_id, 0);
    EXPECT_EQ(hwinfo::GetVulkanSupport().status, renderNode ? hwinfo::SupportStatus::Yes : hwinfo::SupportStatus::No);
}
