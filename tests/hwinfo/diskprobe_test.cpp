/*
 * Checks how hwinfo::GetHardDrives picks one disk from the block folder and fills in its name,
 * type and size. Most cases describe disks as Disk values, which AddDisk turns into sysfs files
 * under a FixtureTree. The last test reads the real /sys/block with its own simple rules and
 * compares the outcome.
 */
#include "diskprobe.h"

#include "fixturetree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace {

const std::string kBlock = "/sys/block/";

// The defaults describe a fixed solid-state disk that is to be reported, so a case spells out its
// fields only up to the last one that differs. An empty string means that the file is not written
// at all.
struct Disk {
    std::string name;
    bool withDevice = true;
    std::string removable = "0";
    // Counted in units of 512 bytes: 1000215216 * 512 = 512110190592, the size expected for the
    // default disk.
    std::string sectors = "1000215216";
    std::string rotational = "0";
    std::string model = "Fast SSD 1TB";
};

void AddDisk(FixtureTree& tree, const Disk& disk)
{
    const std::string folder = kBlock + disk.name;
    tree.folder(folder);
    if (!disk.removable.empty())
        tree.write(folder + "/removable", disk.removable + "\n");
    if (!disk.sectors.empty())
        tree.write(folder + "/size", disk.sectors + "\n");
    if (!disk.rotational.empty())
        tree.write(folder + "/queue/rotational", disk.rotational + "\n");
    // Virtual devices such as loop0 have no device folder. The model lives in that folder, so it
    // is written only along with it.
    if (disk.withDevice) {
        tree.folder(folder + "/device");
        if (!disk.model.empty())
            tree.write(folder + "/device/model", disk.model + "\n");
    }
}

} // namespace

TEST(DiskProbe, FirstFixedDiskWithAMedium)
{
    struct Case {
        const char* what;
        std::vector<Disk> disks;
        std::vector<hwinfo::HardDriveInfo> expected;
    };
    // A missing model or rotation still gives a disk, with an empty name or type Unknown. A
    // missing, zero or unreadable size, or a missing removable flag, rules it out.
    // 18014398509481984 sectors are 2^54, and times 512 that is 2^63, one more than a signed
    // 64-bit number holds.
    const Case cases[] = {
        {"solid-state disk", {{"nvme0n1"}}, {{"Fast SSD 1TB", hwinfo::DriveType::Ssd, 512110190592}}},
        {"rotating disk, model padded by the kernel",
         {{"sda", true, "0", "3907029168", "1", "ST2000DM008-2FR1    "}},
         {{"ST2000DM008-2FR1", hwinfo::DriveType::Hdd, 2000398934016}}},
        {"removable disk skipped",
         {{"sda", true, "1", "30031872", "1", "Flash Stick"}, {"sdb", true, "0", "1000", "1", "Inside"}},
         {{"Inside", hwinfo::DriveType::Hdd, 512000}}},
        {"virtual devices skipped",
         {{"loop0", false, "0", "2048"}, {"dm-0", false}, {"zram0", false}, {"vda", true, "0", "2048", "1", ""}},
         {{"", hwinfo::DriveType::Hdd, 1048576}}},
        {"only the first disk", {{"sda"}, {"sdb", true, "0", "1000", "1", "Second"}},
         {{"Fast SSD 1TB", hwinfo::DriveType::Ssd, 512110190592}}},
        {"empty card reader skipped", {{"mmcblk0", true, "0", "0"}, {"sda"}},
         {{"Fast SSD 1TB", hwinfo::DriveType::Ssd, 512110190592}}},
        {"unknown rotation", {{"sda", true, "0", "8", ""}}, {{"Fast SSD 1TB", hwinfo::DriveType::Unknown, 4096}}},
        {"only removable disks", {{"sr0", true, "1", "0"}, {"sdb", true, "1"}}, {}},
        {"removable flag missing", {{"sda", true, ""}}, {}},
        {"size missing", {{"sda", true, "0", ""}}, {}},
        {"size beyond 64-bit bytes", {{"sda", true, "0", "18014398509481984"}}, {}},
        {"size not a number", {{"sda", true, "0", "big"}}, {}},
        {"no disks", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FixtureTree tree;
        tree.folder(kBlock);
        for (const Disk& disk : c.disks)
            AddDisk(tree, disk);
        const std::vector<hwinfo::HardDriveInfo> drives = hwinfo::GetHardDrives(tree.root());
        // ASSERT ends the test on a different count, so the loop below cannot index past the end
        // of c.expected.
        ASSERT_EQ(drives.size(), c.expected.size());
        for (std::size_t i = 0; i < drives.size(); ++i) {
            EXPECT_EQ(drives[i].name, c.expected[i].name);
            EXPECT_EQ(drives[i].type, c.expected[i].type);
            EXPECT_EQ(drives[i].size, c.expected[i].size);
        }
    }
    EXPECT_TRUE(hwinfo::GetHardDrives("/nonexistent").empty());
}

// What the machine's own files make certain: a fixed disk with sectors is
// reported with the size of one such disk, and without one nothing is.
TEST(DiskProbe, ThisMachineReportsOneOfItsFixedDisks)
{
    namespace fs = std::filesystem;
    std::error_code error;
    std::vector<std::int64_t> fixedDiskSizes;
    // With the error code a missing /sys/block gives an empty range instead of an exception, and
    // then no drive is expected.
    for (const fs::directory_entry& disk : fs::directory_iterator("/sys/block", error)) {
        std::ifstream removable(disk.path() / "removable");
        std::ifstream size(disk.path() / "size");
        std::string isRemovable;
        long long sectors = 0;
        if (fs::exists(disk.path() / "device", error) && std::getline(removable, isRemovable) && isRemovable == "0"
            && (size >> sectors) && sectors > 0)
            fixedDiskSizes.push_back(sectors * 512);
    }
    const std::vector<hwinfo::HardDriveInfo> drives = hwinfo::GetHardDrives();
    // One drive at most, however many fixed disks the machine has.
    ASSERT_EQ(drives.size(), fixedDiskSizes.empty() ? 0u : 1u);
    if (!drives.empty()) {
        // Any fixed disk's size will do, as directory_iterator visits the folders in no particular
        // order.
        EXPECT_NE(std::find(fixedDiskSizes.begin(), fixedDiskSizes.end(), drives.front().size), fixedDiskSizes.end())
            << drives.front().size;
    }
}
