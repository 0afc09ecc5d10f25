#include "platformuuid.h"
#include "sha256.h"

#include "fixturetree.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

std::string Hex(const hwinfo::Sha256Digest& digest)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t b : digest) {
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text;
}

std::vector<std::uint8_t> Bytes(const std::string& text)
{
    return {text.begin(), text.end()};
}

bool IsVersion4Uuid(const std::string& text)
{
    static const std::regex shape("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    return std::regex_match(text, shape);
}

} // namespace

TEST(Sha256, MatchesPublishedTestVectors)
{
    EXPECT_EQ(Hex(hwinfo::Sha256(nullptr, 0)), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::string abc = "abc";
    EXPECT_EQ(Hex(hwinfo::Sha256(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size())),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // 56 bytes: the padding needs a second block.
    const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ(Hex(hwinfo::Sha256(reinterpret_cast<const std::uint8_t*>(two_blocks.data()), two_blocks.size())),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    const std::string million(1000000, 'a');
    EXPECT_EQ(Hex(hwinfo::Sha256(reinterpret_cast<const std::uint8_t*>(million.data()), million.size())),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, HmacMatchesPublishedTestVectors)
{
    // Short key.
    EXPECT_EQ(Hex(hwinfo::HmacSha256(Bytes("Jefe"), Bytes("what do ya want for nothing?"))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // A key longer than one block is hashed first.
    EXPECT_EQ(Hex(hwinfo::HmacSha256(std::vector<std::uint8_t>(131, 0xaa),
                                     Bytes("Test Using Larger Than Block-Size Key - Hash Key First"))),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(PlatformUuid, DmiProductUuidWinsWhenItIsSet)
{
    FixtureTree tree;
    tree.write("/sys/class/dmi/id/product_uuid", "4c4c4544-0042-3510-8052-b3c04f4e3232\n");
    tree.write("/etc/machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");

    EXPECT_EQ(hwinfo::GetPlatformUuid(tree.root()), "4C4C4544-0042-3510-8052-B3C04F4E3232");
    const std::vector<std::uint8_t> expected = {0x4C, 0x4C, 0x45, 0x44, 0x00, 0x42, 0x35, 0x10,
                                                0x80, 0x52, 0xB3, 0xC0, 0x4F, 0x4E, 0x32, 0x32};
    EXPECT_EQ(hwinfo::GetMachineUuidBytes(tree.root()), expected);
}

TEST(PlatformUuid, FallsBackToAStableHashOfTheMachineId)
{
    const std::string machine_id = "3d1219c7c4c5404aaa1f6d2a48adfda4";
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
    const std::string uuid = hwinfo::GetPlatformUuid();
    ASSERT_EQ(uuid.size(), 36u);
    EXPECT_EQ(hwinfo::GetPlatformUuid(), uuid);
    EXPECT_EQ(hwinfo::GetMachineUuidBytes().size(), 16u);
}
