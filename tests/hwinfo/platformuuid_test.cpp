/*
 * Pins which identity a machine gets: the DMI product UUID if it is usable, otherwise a UUID
 * derived from the machine-id, otherwise empty text and no bytes. Most tests write one or both
 * source files into a FixtureTree and pass its root to GetPlatformUuid and GetMachineUuidBytes, so
 * the text and byte forms are checked against the same input. Literal pairs fix the results of
 * MachineIdToUuid, which the fallback test then uses as its reference. The last test passes no
 * root and reads the real machine, so it can check only sizes and repeatability.
 */
#include "platformuuid.h"

#include "fixturetree.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

namespace {

// Accepts capitals only. The third group must start with 4 and the fourth with 8, 9, A or B, the
// version and variant marks of a random-style UUID. DC411E61-6074-4165-B130-BD055BFD3BA7 passes; a
// DMI UUID whose third group is 3510 does not, so this check suits derived UUIDs only.
bool IsVersion4Uuid(const std::string& text)
{
    static const std::regex shape("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    return std::regex_match(text, shape);
}

// What the probe derives the UUID from, on the machine running the tests.
bool MachineHasAnIdentity()
{
    // A file that cannot be opened counts like a missing one, and the loop moves on to the next
    // source.
    for (const char* source : {"/sys/class/dmi/id/product_uuid", "/etc/machine-id"}) {
        std::ifstream file(source);
        std::string text;
        if (file && std::getline(file, text) && !text.empty())
            return true;
    }
    return false;
}

} // namespace

// The UUIDs the launcher has always derived from these machine-ids: a change
// of the hash's implementation must not change what a machine is called.
TEST(PlatformUuid, TheSameMachineIdGivesTheSameUuidAsEver)
{
    // The expected values are literals because comparing the function with itself would still pass
    // after its hash had changed.
    const struct {
        const char* machine_id;
        const char* uuid;
    } cases[] = {
        {"3d1219c7c4c5404aaa1f6d2a48adfda4", "DC411E61-6074-4165-B130-BD055BFD3BA7"},
        {"0123456789abcdef0123456789abcdef", "0B9339C1-DAB7-4F0D-B54B-1D9D84E94A6A"},
        {"ffeeddccbbaa99887766554433221100", "F14F162F-5A5B-4331-BB7F-D8B73FD1380A"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hwinfo::MachineIdToUuid(c.machine_id), c.uuid) << c.machine_id;
}

TEST(PlatformUuid, DmiProductUuidWinsWhenItIsSet)
{
    FixtureTree tree;
    // Both sources are present, so a wrong precedence would show up as the derived UUID. The input
    // is in lower case and ends in a newline, while the expected text is in capitals without one.
    tree.write("/sys/class/dmi/id/product_uuid", "4c4c4544-0042-3510-8052-b3c04f4e3232\n");
    tree.write("/etc/machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");

    EXPECT_EQ(hwinfo::GetPlatformUuid(tree.root()), "4C4C4544-0042-3510-8052-B3C04F4E3232");
    // The bytes follow the order of the text: 4C4C4544 becomes 4C 4C 45 44, with no byte swap in
    // the first three groups.
    const std::vector<std::uint8_t> expected = {0x4C, 0x4C, 0x45, 0x44, 0x00, 0x42, 0x35, 0x10,
                                                0x80, 0x52, 0xB3, 0xC0, 0x4F, 0x4E, 0x32, 0x32};
    EXPECT_EQ(hwinfo::GetMachineUuidBytes(tree.root()), expected);
}

TEST(PlatformUuid, FallsBackToAStableHashOfTheMachineId)
{
    const std::string machine_id = "3d1219c7c4c5404aaa1f6d2a48adfda4";
    // nullopt means that product_uuid is never written, while the empty string gives a file
    // holding just a newline.
    const struct {
        const char* what;
        std::optional<std::string> product_uuid;
    } fallbacks[] = {
        {"no DMI folder", std::nullopt},
        {"firmware without a UUID", "00000000-0000-0000-0000-000000000000"},
        {"firmware UUID never set", "ffffffff-ffff-ffff-ffff-ffffffffffff"},
        {"not a UUID", "To be filled by O.E.M."},
        {"empty", ""},
    };

    std::string first;
    for (const auto& c : fallbacks) {
        SCOPED_TRACE(c.what);
        // A new tree for each row keeps the product_uuid of one row from reaching the next.
        FixtureTree tree;
        tree.write("/etc/machine-id", machine_id + "\n");
        if (c.product_uuid)
            tree.write("/sys/class/dmi/id/product_uuid", *c.product_uuid + "\n");

        const std::string uuid = hwinfo::GetPlatformUuid(tree.root());
        EXPECT_TRUE(IsVersion4Uuid(uuid)) << uuid;
        EXPECT_EQ(uuid, hwinfo::MachineIdToUuid(machine_id));
        EXPECT_EQ(hwinfo::GetMachineUuidBytes(tree.root()).size(), 16u);
        if (first.empty())
            first = uuid;
        EXPECT_EQ(uuid, first) << "the same machine must always give the same UUID";
    }

    // The machine-id itself never shows through.
    std::string digits_only;
    // Dropping the hyphens and lowering the case leaves 32 digits in the machine-id's own format;
    // without that the two texts would differ in any case and the check below would prove nothing.
    for (const char c : first)
        if (c != '-')
            digits_only += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(digits_only, machine_id);
    // A machine-id in capitals is the same machine.
    EXPECT_EQ(hwinfo::MachineIdToUuid("3D1219C7C4C5404AAA1F6D2A48ADFDA4"), first);
    // Another machine, another UUID.
    EXPECT_NE(hwinfo::MachineIdToUuid("3d1219c7c4c5404aaa1f6d2a48adfda5"), first);
}

TEST(PlatformUuid, NothingUsableGivesEmptyTextAndNoBytes)
{
    // No row writes a product_uuid, so the machine-id alone decides. The short one has 30 digits,
    // and the one with a z has the full 32 characters, so its length cannot be the reason for
    // refusing it.
    const struct {
        const char* what;
        std::optional<std::string> machine_id;
    } cases[] = {
        {"no machine-id", std::nullopt},
        {"machine-id before first boot", "uninitialized"},
        {"empty machine-id", ""},
        {"short machine-id", "3d1219c7c4c5404aaa1f6d2a48adfd"},
        {"machine-id with a non-digit", "3d1219c7c4c5404aaa1f6d2a48adfdz4"},
        {"machine-id with separators", "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4"},
        {"null machine-id", "00000000000000000000000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FixtureTree tree;
        if (c.machine_id)
            tree.write("/etc/machine-id", *c.machine_id + "\n");
        EXPECT_EQ(hwinfo::GetPlatformUuid(tree.root()), "");
        EXPECT_TRUE(hwinfo::GetMachineUuidBytes(tree.root()).empty());
    }
}

TEST(PlatformUuid, ThisMachineHasAStableUuid)
{
    if (!MachineHasAnIdentity())
        GTEST_SKIP() << "this machine has neither a readable DMI product_uuid nor an /etc/machine-id";
    const std::string uuid = hwinfo::GetPlatformUuid();
    // 32 digits and 4 hyphens. Empty text fails here and ends the test.
    ASSERT_EQ(uuid.size(), 36u);
    EXPECT_EQ(hwinfo::GetPlatformUuid(), uuid);
    EXPECT_EQ(hwinfo::GetMachineUuidBytes().size(), 16u);
}
