/*
 * Checks the tree of named nodes that BuildSystemReport makes from a set of probes. One test
 * renders the whole tree as indented text and compares it with a literal; the others look up
 * single values by path after changing one probe answer. The local helpers walk the tree for both
 * purposes. Further tests fix the order of the first probe calls, the shape of a machine without
 * devices, the time format and the moment of the time stamp.
 */
#include "fixtureprobes.h"
#include "systemreport.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// One line per node and per key, indented by depth, keys before children.
void render(const hwinfo::ReportNode& node, int depth, std::string& out)
{
    // Two spaces per level. Keys get one step more than their node, so they line up with the names
    // of its child nodes.
    const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
    out += indent + node.name + "\n";
    // An empty value still leaves a space after the equals sign, as in "HOST_OS = ". The expected
    // text below holds such trailing spaces, and an editor that strips them breaks the comparison.
    for (const auto& [key, value] : node.values)
        out += indent + "  " + key + " = " + value + "\n";
    for (const hwinfo::ReportNode& child : node.children)
        render(child, depth + 1, out);
}

std::string render(const hwinfo::SystemReport& report)
{
    std::string out;
    render(report.root, 0, out);
    return out;
}

// The path is relative to the node's children, so the root's own name is left out: "MACHINE/CPU"
// looks for MACHINE under the root, then CPU under that. The first child with a matching name
// wins, so of several MONITOR nodes only the first can be reached. The pointer refers into the
// given tree and is valid no longer than that tree.
const hwinfo::ReportNode* find(const hwinfo::ReportNode& node, const std::string& path)
{
    // Without a slash this is npos, and substr(0, npos) then takes the whole path as the last
    // name.
    const std::size_t slash = path.find('/');
    const std::string head = path.substr(0, slash);
    for (const hwinfo::ReportNode& child : node.children) {
        if (child.name == head)
            return slash == std::string::npos ? &child : find(child, path.substr(slash + 1));
    }
    return nullptr;
}

// A missing node or key comes back as a marker text instead of an empty string. A failed
// comparison then says which of the two was absent, and a key with an empty value stays distinct
// from a missing key.
std::string value(const hwinfo::SystemReport& report, const std::string& path, const std::string& key)
{
    const hwinfo::ReportNode* node = find(report.root, path);
    if (!node)
        return "<no node " + path + ">";
    for (const auto& [name, text] : node->values) {
        if (name == key)
            return text;
    }
    return "<no key " + key + ">";
}

TEST(SystemReport, DescribesTheMachineAsATreeOfKeysAndValues)
{
    const FixtureProbes machine = workstation();
    const hwinfo::SystemReport report = hwinfo::BuildSystemReport("Vyr Launcher", "2377803", machine);

    // The time stamp is taken from the report itself, so the literal holds whenever the test runs.
    // Since the comparison is of text, the order of nodes and keys counts too. Numbers appear in
    // decimal: the GPU's vendor 4318 is 0x10DE and its revision 161 is 0xA1.
    EXPECT_EQ(render(report), R"(DATA
  APPLICATION
    NAME = Vyr Launcher
    VERSION = 2377803
  PROCESS
    VERSION = 2.1.4
    TIMESTAMP = )" + hwinfo::FormatTime(report.time) + R"(
    BITNESS = x64
    IS_ROSETTA = NO
  OS
    TYPE = UNKNOWN
    NAME = Debian GNU/Linux 12 (bookworm)
    BITNESS = x64
    MAJOR_VERSION = 12
    MINOR_VERSION = 8
    BUILD_NUMBER = 0
    KERNEL_VERSION = 6.1.0-28-amd64
    USERNAME = ada
    USER_LOCALE = en_GB.UTF-8
    IS_REMOTE_SESSION = NO
    GRAPHICS_APIS
      METAL_SUPPORTED = NO
      VULKAN_SUPPORTED = YES
      VULKAN_HIGHEST_SUPPORT = 1.3
      D3D_HIGHEST_SUPPORT = NONE
    WINE
      VERSION = 
      HOST_OS = 
    STREAMING_SERVICE
      PROVIDER = Intel
  MACHINE
    MODEL = Precision 5820
    NAME = forge
    UUID = 4c4c4544-0042-3510-8052-b7c04f4d3732
    TOTAL_MEMORY = 34359738368
    MONITOR_COUNT = 2
    HAS_BATTERY = NO
    CPU
      BITNESS = x64
      LOGICAL_CORE_COUNT = 12
      BRAND = Intel(R) Xeon(R) W-2135 CPU @ 3.70GHz
      VENDOR = GenuineIntel
      MODEL = 5
      STEPPING = 4
      FREQUENCY_MHZ = 4500
      ARCHITECTURE = x86_64
      EXTENSIONS = AES AVX AVX2
    VM
      IS_SUSPECTED_VM = YES
      HAS_HYPERVISOR_BIT = YES
      HYPERVISOR_NAME = KVMKVMKVM
      IS_HYPERV_GUEST_OS = NO
      HAS_VM_EXECUTION_TIMING = NO
    MONITORS
      MONITOR
        NAME = DELL U2720Q
        HORIZONTAL_RES = 3840
        VERTICAL_RES = 2160
        BITS_PER_COLOR = 10
        REFRESH_RATE = 60
        DPI_SCALING_PERCENT = 150
      MONITOR
        NAME = 
        HORIZONTAL_RES = 1920
        VERTICAL_RES = 1080
        BITS_PER_COLOR = 8
        REFRESH_RATE = 59
        DPI_SCALING_PERCENT = 100
    GPUS
      GPU
        DESCRIPTION = Quadro P2000
        VENDOR_ID = 4318
        DEVICE_ID = 7216
        REVISION = 161
        VIDEO_MEMORY = 5368709120
        CORE_COUNT = 1024
        DRIVER
          DATE = 2024-06-05
          VENDOR = NVIDIA
          VERSION = 535.183.01
    NETWORK_ADAPTERS
      ADAPTER
        NAME = eno1
        MAC_ADDRESS = A4:BB:6D:00:01:FF
        UUID = 
      ADAPTER
        NAME = usb0
        MAC_ADDRESS = 12:34:56:78:9A
        UUID = id-7
    HARD_DRIVES
      HARD_DRIVE
        NAME = Samsung SSD 970 EVO Plus 500GB
        SIZE = 500107862016
        TYPE = SSD
      HARD_DRIVE
        NAME = WDC WD40EFRX
        SIZE = 4000787030016
        TYPE = HDD
)");
}

TEST(SystemReport, AsksTheDeviceProbesBeforeBuildingTheTree)
{
    const FixtureProbes machine = workstation();
    hwinfo::BuildSystemReport("a", "1", machine);
    // Only the first six calls are compared, so probes asked later may change order without
    // failing this test. The range needs at least six recorded calls.
    const std::vector<std::string> first(machine.calls.begin(), machine.calls.begin() + 6);
    EXPECT_EQ(first, (std::vector<std::string>{"GetCpuInfo", "GetMonitors", "GetGpus", "GetNetworkAdapters",
                                               "GetHardDrives", "GetVulkanSupport"}));
}

TEST(SystemReport, MachineWithoutDevicesKeepsItsListNodes)
{
    const hwinfo::SystemReport report = hwinfo::BuildSystemReport("a", "1", FixtureProbes());
    for (const char* list : {"MACHINE/MONITORS", "MACHINE/GPUS", "MACHINE/NETWORK_ADAPTERS", "MACHINE/HARD_DRIVES"}) {
        const hwinfo::ReportNode* node = find(report.root, list);
        // Must be an ASSERT, since the lines below dereference the node.
        ASSERT_NE(node, nullptr) << list;
        EXPECT_TRUE(node->children.empty()) << list;
        EXPECT_TRUE(node->values.empty()) << list;
    }
    // The key itself must exist, because a missing one would give the marker text of value().
    EXPECT_EQ(value(report, "MACHINE/CPU", "EXTENSIONS"), "");
}

// One row: a change to the workstation's answers, then the path and key to look up and the text
// expected there.
struct NameCase {
    std::function<void(FixtureProbes&)> answer;
    const char* path;
    const char* key;
    const char* text;
};

TEST(SystemReport, NamesEveryEnumValueAndUnknownBeyond)
{
    using hwinfo::CpuArchitecture;
    // Values the workstation already has, such as Intel, x86_64 or a battery answer of NO, are
    // covered by the full tree above. An OS type of 7 must read UNKNOWN here, whereas the snapshot
    // throws for a number it cannot name. The drive row replaces the whole list with one drive
    // because find() reaches only the first.
    const std::vector<NameCase> cases = {
        {[](FixtureProbes& m) { m.osType = hwinfo::OsType::Windows; }, "OS", "TYPE", "Windows"},
        {[](FixtureProbes& m) { m.osType = hwinfo::OsType::MacOs; }, "OS", "TYPE", "macOS"},
        {[](FixtureProbes& m) { m.osType = hwinfo::OsType::Wine; }, "OS", "TYPE", "Wine"},
        {[](FixtureProbes& m) { m.osType = static_cast<hwinfo::OsType>(7); }, "OS", "TYPE", "UNKNOWN"},
        {[](FixtureProbes& m) { m.vulkanSupport.status = hwinfo::SupportStatus::No; }, "OS/GRAPHICS_APIS",
         "VULKAN_SUPPORTED", "NO"},
        {[](FixtureProbes& m) { m.vulkanSupport.status = hwinfo::SupportStatus::Unknown; }, "OS/GRAPHICS_APIS",
         "VULKAN_SUPPORTED", "UNKNOWN"},
        {[](FixtureProbes& m) { m.metalSupported = true; }, "OS/GRAPHICS_APIS", "METAL_SUPPORTED", "YES"},
        {[](FixtureProbes& m) { m.streamingServiceProvider = hwinfo::StreamingProvider::Unknown; },
         "OS/STREAMING_SERVICE", "PROVIDER", "UNKNOWN"},
        {[](FixtureProbes& m) { m.streamingServiceProvider = hwinfo::StreamingProvider::None; },
         "OS/STREAMING_SERVICE", "PROVIDER", "NONE"},
        {[](FixtureProbes& m) { m.batteryStatus = hwinfo::BatteryStatus::Detected; }, "MACHINE", "HAS_BATTERY", "YES"},
        {[](FixtureProbes& m) { m.batteryStatus = hwinfo::BatteryStatus::Unknown; }, "MACHINE", "HAS_BATTERY",
         "UNKNOWN"},
        {[](FixtureProbes& m) { m.cpuInfo.architecture = CpuArchitecture::X86; }, "MACHINE/CPU", "ARCHITECTURE", "x86"},
        {[](FixtureProbes& m) { m.cpuInfo.architecture = CpuArchitecture::Arm; }, "MACHINE/CPU", "ARCHITECTURE", "ARM"},
        {[](FixtureProbes& m) { m.cpuInfo.architecture = CpuArchitecture::Arm64; }, "MACHINE/CPU", "ARCHITECTURE",
         "ARM64"},
        {[](FixtureProbes& m) { m.cpuInfo.architecture = CpuArchitecture::Unknown; }, "MACHINE/CPU", "ARCHITECTURE",
         "UNKNOWN"},
        {[](FixtureProbes& m) { m.cpuInfo.extensions = {"SSE2"}; }, "MACHINE/CPU", "EXTENSIONS", "SSE2"},
        {[](FixtureProbes& m) { m.runningUnderRosetta = true; }, "PROCESS", "IS_ROSETTA", "YES"},
        {[](FixtureProbes& m) { m.hardDrives = {{"x", hwinfo::DriveType::Unknown, 1}}; }, "MACHINE/HARD_DRIVES/HARD_DRIVE",
         "TYPE", "UNKNOWN"},
    };
    for (const NameCase& c : cases) {
        // Each row starts from a fresh workstation, so no change carries over to the next.
        FixtureProbes machine = workstation();
        c.answer(machine);
        EXPECT_EQ(value(hwinfo::BuildSystemReport("a", "1", machine), c.path, c.key), c.text)
            << c.path << " " << c.key;
    }
}

TEST(SystemReport, FormatsTimeAsDateAndClockWithinNineteenCharacters)
{
    std::tm time{};
    // tm_year counts from 1900 and tm_mon from 0, so 2026 is stored as 126 and month 11 prints as
    // 12. The single-digit fields show that each is padded to two places.
    time.tm_year = 2026 - 1900;
    time.tm_mon = 11;
    time.tm_mday = 7;
    time.tm_hour = 1;
    time.tm_min = 2;
    time.tm_sec = 3;
    EXPECT_EQ(hwinfo::FormatTime(time), "2026-12-07 01:02:03");

    // A five-digit year does not fit the 19 characters; nothing is returned
    // rather than a cut or undefined text.
    time.tm_year = 12026 - 1900;
    EXPECT_EQ(hwinfo::FormatTime(time), "");
}

TEST(SystemReport, StampsTheLocalTimeOfItsStart)
{
    const std::time_t before = std::time(nullptr);
    const hwinfo::SystemReport report = hwinfo::BuildSystemReport("a", "1", FixtureProbes());
    const std::time_t after = std::time(nullptr);
    // mktime may adjust the struct it is given, so it works on a copy. The copy also carries the
    // daylight-saving flag, which decides between the two readings of an hour that the clock
    // repeats.
    std::tm stamped = report.time;
    const std::time_t at = std::mktime(&stamped);
    // Both bounds are inclusive because time_t counts whole seconds here and all three readings
    // often fall in the same one.
    EXPECT_LE(before, at);
    EXPECT_LE(at, after);
}

} // namespace
