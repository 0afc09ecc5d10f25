/*
 * Checks the monitor probes in two layers. First EDID blocks, built field by field with EdidBlob,
 * go straight to ParseEdid. Then such blocks are placed below connector folders in a temporary
 * /sys/class/drm, and GetMonitors, GetMonitorCount and GetDisplayProductName read them from there.
 * Where a connected display has no usable EDID, its resolution is expected from the connector's
 * mode list. The last test compares the probe with the real machine's connectors.
 */
#include "monitorprobe.h"

#include "osprobes.h"

#include "edid.h"
#include "edidblob.h"
#include "fixturetree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

const std::string kDrm = "/sys/class/drm/";

// Writes the four files of one connector. The enabled file follows the status, so a test that
// needs the two to disagree overwrites it after this call. The modes hold one mode per line, and
// the EDID is written byte for byte without a line feed.
void AddConnector(FixtureTree& tree, const std::string& connector, const std::string& edid,
                  const std::string& status = "connected", const std::string& modes = "")
{
    tree.write(kDrm + connector + "/status", status + "\n");
    tree.write(kDrm + connector + "/enabled", status == "connected" ? "enabled\n" : "disabled\n");
    tree.write(kDrm + connector + "/edid", edid);
    tree.write(kDrm + connector + "/modes", modes);
}

} // namespace

// Each case changes a few fields of a default block and states the whole expected result, so a
// field that disturbs another one shows up too.
TEST(MonitorProbe, EdidGivesNameModeRefreshRateAndColourDepth)
{
    struct Case {
        const char* what;
        EdidBlob blob;
        hwinfo::Edid expected;
    };
    EdidBlob ntsc;
    ntsc.pixelClock10kHz = 14835; // 59.94 Hz
    EdidBlob tenBit;
    // 0xB5 is 1011 0101 in binary: the top bit marks a digital input, and the next three bits,
    // 011, mean 10 bits per colour.
    tenBit.videoInput = 0xB5;
    EdidBlob edid13;
    edid13.revision = 3; // colour depth bits mean something else before 1.4
    EdidBlob analog;
    // The top bit is clear, which marks an analog input. Such a block states no colour depth, so 0
    // is expected.
    analog.videoInput = 0x0E;
    EdidBlob interlaced;
    interlaced.pixelClock10kHz = 7425;
    // The timing describes one field of 540 lines. The expected result is 1080 lines at 60, so the
    // height is doubled while the rate stays that of the fields.
    interlaced.vActive = 540;
    interlaced.vBlank = 22;
    interlaced.interlaced = true;
    EdidBlob noisyName;
    // The literal is split because a hexadecimal escape takes every hex digit that follows:
    // "\x01Art" would start with the single character 0x1A and lose its A. The inner space must
    // survive while the leading one is trimmed.
    noisyName.name = std::string(" Pro\x01" "Art\x7F" " 27");
    EdidBlob fullName;
    // A name of 13 characters fills its descriptor completely, leaving no room for the line feed
    // that ends shorter names. The reader must stop at the end of the field.
    fullName.name = "ABCDEFGHIJKLM";
    EdidBlob bigPanel;
    bigPanel.name = "Panel 4K";
    // 3840 is 0xF00 and 2160 is 0x870. EDID keeps the upper four bits of each size apart from the
    // lower eight, so a parser that read only the low bytes would get 0 and 112.
    bigPanel.hActive = 3840;
    bigPanel.vActive = 2160;
    bigPanel.hBlank = 160;
    bigPanel.vBlank = 62;
    bigPanel.pixelClock10kHz = 26664; // 4000 x 2222 x 30 Hz

    EdidBlob studio;
    studio.name = "Studio 27";
    const Case cases[] = {
        {"1080p60", studio, {"Studio 27", 1920, 1080, 60, 8}},
        {"59.94 Hz truncates", ntsc, {"", 1920, 1080, 59, 8}},
        {"10 bits", tenBit, {"", 1920, 1080, 60, 10}},
        {"EDID 1.3", edid13, {"", 1920, 1080, 60, 0}},
        {"analog input", analog, {"", 1920, 1080, 60, 0}},
        {"interlaced counts both fields", interlaced, {"", 1920, 1080, 60, 8}},
        {"only printable characters, trimmed", noisyName, {"ProArt 27", 1920, 1080, 60, 8}},
        {"thirteen characters without line feed", fullName, {"ABCDEFGHIJKLM", 1920, 1080, 60, 8}},
        {"twelve-bit sizes", bigPanel, {"Panel 4K", 3840, 2160, 30, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<hwinfo::Edid> edid = hwinfo::ParseEdid(c.blob.Bytes());
        // A failed ASSERT leaves the whole test, not just this pass, so later cases do not run.
        // The trace above names the case that stopped it.
        ASSERT_TRUE(edid.has_value());
        EXPECT_EQ(edid->product_name, c.expected.product_name);
        EXPECT_EQ(edid->horizontal_pixels, c.expected.horizontal_pixels);
        EXPECT_EQ(edid->vertical_pixels, c.expected.vertical_pixels);
        EXPECT_EQ(edid->refresh_rate, c.expected.refresh_rate);
        EXPECT_EQ(edid->bits_per_color, c.expected.bits_per_color);
    }
}

TEST(MonitorProbe, BytesThatAreNoEdidAreRefused)
{
    const std::string good = EdidBlob{"Studio 27"}.Bytes();
    std::string badChecksum = good;
    // The 128 bytes of a valid block sum to 0 modulo 256, and byte 127 is the one that balances
    // them. Adding 1 to it breaks only the checksum.
    badChecksum[127] = static_cast<char>(badChecksum[127] + 1);
    std::string badHeader = good;
    badHeader[0] = 1;
    // The first header byte went from 0 to 1, so taking 1 off the checksum byte keeps the sum
    // valid. That leaves the header test as the only one that can refuse this block.
    badHeader[127] = static_cast<char>(badHeader[127] - 1);

    EXPECT_TRUE(hwinfo::ParseEdid(good).has_value());
    // Extension blocks behind the base block do not disturb it.
    EXPECT_TRUE(hwinfo::ParseEdid(good + std::string(128, '\x02')).has_value());
    EXPECT_FALSE(hwinfo::ParseEdid(badChecksum).has_value());
    EXPECT_FALSE(hwinfo::ParseEdid(badHeader).has_value());
    EXPECT_FALSE(hwinfo::ParseEdid(good.substr(0, 127)).has_value());
    EXPECT_FALSE(hwinfo::ParseEdid("").has_value());

    // A block whose timing descriptors are all blank still names the monitor.
    EdidBlob noTiming{"Studio 27"};
    // A pixel clock of 0 marks a descriptor that holds no timing. The block is still accepted: the
    // name is kept, and sizes and rate are 0.
    noTiming.pixelClock10kHz = 0;
    const std::optional<hwinfo::Edid> named = hwinfo::ParseEdid(noTiming.Bytes());
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(named->product_name, "Studio 27");
    EXPECT_EQ(named->horizontal_pixels, 0);
    EXPECT_EQ(named->refresh_rate, 0);
}

// The expected order is that of plain character codes: card0-DP-1 comes before card0-eDP-1 because
// upper-case letters sort before lower-case ones, and both come before card1.
TEST(MonitorProbe, OneRecordPerConnectedConnectorInNameOrder)
{
    FixtureTree tree;
    EdidBlob laptop{"Panel 14"};
    laptop.hActive = 2560;
    laptop.vActive = 1600;
    AddConnector(tree, "card0-eDP-1", laptop.Bytes(), "connected", "2560x1600\n1920x1200\n");
    AddConnector(tree, "card0-DP-1", EdidBlob{"Studio 27"}.Bytes(), "connected", "1920x1080\n");
    AddConnector(tree, "card0-HDMI-A-1", EdidBlob{"Unplugged"}.Bytes(), "disconnected");
    // Connected while no display controller drives it: still a screen, as
    // the screen count sees it.
    AddConnector(tree, "card1-DP-2", EdidBlob{"Dark"}.Bytes());
    // Replaces the "enabled" that AddConnector has just written, so it has to come after that
    // call.
    tree.write(kDrm + "card1-DP-2/enabled", "disabled\n");
    // Virtual displays: no EDID, or one that fails its checksum.
    AddConnector(tree, "card1-Virtual-1", "", "connected", "1024x768\n800x600\n");
    std::string broken = EdidBlob{"Broken"}.Bytes();
    broken[127] = static_cast<char>(broken[127] ^ 1);
    // With the EDID refused, the size comes from the first mode line, and the "i" after 800 must
    // not spoil the number.
    AddConnector(tree, "card1-Virtual-2", broken, "connected", "1280x800i\n");
    // Not connectors.
    tree.write(kDrm + "card0/dev", "226:0\n");
    tree.write(kDrm + "renderD128/dev", "226:128\n");
    tree.write(kDrm + "version", "drm 1.1.0 20060810\n");
    // Has a dash and a connected status, yet no number follows "card", so neither of those two
    // signs is enough to make it a connector.
    tree.write(kDrm + "card-x/status", "connected\n");

    const std::vector<hwinfo::MonitorInfo> monitors = hwinfo::GetMonitors(tree.root());
    ASSERT_EQ(monitors.size(), 5u);
    // Both functions read the same connectors and must agree on which of them count.
    EXPECT_EQ(monitors.size(), hwinfo::GetMonitorCount(tree.root()));

    EXPECT_EQ(monitors[0].name, "Studio 27");
    EXPECT_EQ(monitors[0].horizontal_resolution, 1920);
    EXPECT_EQ(monitors[0].vertical_resolution, 1080);
    EXPECT_EQ(monitors[0].refresh_rate, 60);
    EXPECT_EQ(monitors[0].bits_per_color, 8);
    EXPECT_EQ(monitors[0].dpi_scaling_percent, 0);

    EXPECT_EQ(monitors[1].name, "Panel 14");
    EXPECT_EQ(monitors[1].horizontal_resolution, 2560);
    EXPECT_EQ(monitors[1].vertical_resolution, 1600);

    EXPECT_EQ(monitors[2].name, "Dark");

    // Without an EDID only the size is known, taken from the first of the two mode lines. Name,
    // rate and depth stay empty or 0.
    EXPECT_EQ(monitors[3].name, "");
    EXPECT_EQ(monitors[3].horizontal_resolution, 1024);
    EXPECT_EQ(monitors[3].vertical_resolution, 768);
    EXPECT_EQ(monitors[3].refresh_rate, 0);
    EXPECT_EQ(monitors[3].bits_per_color, 0);

    EXPECT_EQ(monitors[4].name, "");
    EXPECT_EQ(monitors[4].horizontal_resolution, 1280);
    EXPECT_EQ(monitors[4].vertical_resolution, 800);
}

TEST(MonitorProbe, NoDisplaysGiveNoRecords)
{
    FixtureTree empty;
    empty.folder(kDrm);
    EXPECT_TRUE(hwinfo::GetMonitors(empty.root()).empty());
    EXPECT_TRUE(hwinfo::GetMonitors("/nonexistent").empty());

    FixtureTree headless;
    AddConnector(headless, "card0-HDMI-A-1", "", "disconnected");
    EXPECT_TRUE(hwinfo::GetMonitors(headless.root()).empty());
}

TEST(MonitorProbe, ProductNameOfOneConnector)
{
    FixtureTree tree;
    AddConnector(tree, "card0-DP-1", EdidBlob{"Studio 27"}.Bytes());
    AddConnector(tree, "card0-DP-2", EdidBlob{}.Bytes());
    // Resolves to /sys/class/secret/edid, exactly the file that the name with dots below would
    // reach if it were simply joined to the folder. Without it that check would pass merely
    // because nothing was there.
    tree.write("/sys/class/drm/card0-DP-1/../../secret/edid", EdidBlob{"Elsewhere"}.Bytes());

    EXPECT_EQ(hwinfo::GetDisplayProductName("card0-DP-1", tree.root()), "Studio 27");
    EXPECT_EQ(hwinfo::GetDisplayProductName("card0-DP-2", tree.root()), "");
    EXPECT_EQ(hwinfo::GetDisplayProductName("card0-DP-9", tree.root()), "");
    // Only connector names reach the file system.
    EXPECT_EQ(hwinfo::GetDisplayProductName("card0-DP-1/../../secret", tree.root()), "");
    EXPECT_EQ(hwinfo::GetDisplayProductName("", tree.root()), "");
}

// What the machine's own files make certain: one monitor per connector the
// kernel calls connected.
TEST(MonitorProbe, ThisMachineReportsEveryConnectedConnector)
{
    namespace fs = std::filesystem;
    std::error_code error;
    std::size_t connected = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator("/sys/class/drm", error)) {
        std::ifstream file(entry.path() / "status");
        std::string status;
        // The dash tells connectors such as card0-DP-1 from entries such as card0 and renderD128.
        if (entry.path().filename().string().find('-') != std::string::npos && std::getline(file, status)
            && status == "connected")
            ++connected;
    }
    EXPECT_EQ(hwinfo::GetMonitors().size(), connected);
}
