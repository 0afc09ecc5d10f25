#include "utilities.h"

#include "fixturetree.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;
using Pieces = std::vector<std::string>;

TEST(Utilities, TrimWhitespaceRemovesNulAndSpacesAtBothEndsOnly)
{
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"abc", "abc"},
        {"  abc\n", "abc"},
        {std::string("\0\t abc \0\0", 9), "abc"},
        {"\r\n\v\f", ""},
        {std::string("\0\0", 2), ""},
        {" a b\tc ", "a b\tc"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        hwinfo::TrimWhitespace(text);
        EXPECT_EQ(text, c.out) << "input of " << c.in.size() << " bytes";
    }
}

TEST(Utilities, ToLowerTouchesAsciiLettersOnly)
{
    EXPECT_EQ(hwinfo::ToLower("INTEL Core-i7 X86_64"), "intel core-i7 x86_64");
    EXPECT_EQ(hwinfo::ToLower(""), "");
    EXPECT_EQ(hwinfo::ToLower("\xC3\x84"), "\xC3\x84"); // UTF-8 bytes pass unchanged in the C locale
}

TEST(Utilities, SplitByRegexKeepsEmptyInnerPiecesButNoEmptyLastPiece)
{
    const struct {
        std::string text;
        std::string pattern;
        Pieces pieces;
    } cases[] = {
        {"10.15.7", "\\.", {"10", "15", "7"}},
        {"11.2", "\\.", {"11", "2"}},
        {"a.b.", "\\.", {"a", "b"}},
        {".a", "\\.", {"", "a"}},
        {"a..b", "\\.", {"a", "", "b"}},
        {"abc", "\\.", {"abc"}},
        {"", "\\.", {""}},
        {".", "\\.", {""}},
        {"one  two\tthree", "\\s+", {"one", "two", "three"}},
        // A dot that is not escaped matches every character.
        {"ab", ".", {"", ""}},
        // A pattern that matches the empty text ends too: an empty match
        // before "a", then one after each character.
        {"ab", "x*", {"", "a", "b"}},
        // A broken pattern matches nothing rather than throwing.
        {"a(b", "(", {"a(b"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hwinfo::SplitByRegex(c.text, c.pattern), c.pieces) << '"' << c.text << "\" at " << c.pattern;
}

TEST(Utilities, HexStringToBytesReadsPairsLikeStrtol)
{
    const Bytes six = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    const struct {
        std::string text;
        std::size_t count;
        Bytes bytes;
    } cases[] = {
        {"AA:BB:CC:DD:EE:FF", 6, six},
        {"aa-bb-cc-dd-ee-ff", 6, six},
        {"aabbccddeeff", 6, six},
        {"a:a-bbccd:d-eeff::", 6, six},
        {"AABBCCDDEEF", 6, {}},    // eleven digits
        {"AABBCCDDEEFF00", 6, {}}, // too many
        {"", 0, {}},
        {"", 6, {}},
        {"1G", 1, {0x01}},         // reading stops at the first non-digit
        {"G1", 1, {}},             // no number at all
        {"00G1", 2, {}},           // one bad pair empties the whole result
        {" 7", 1, {0x07}},         // leading white space is accepted
        {"+7", 1, {0x07}},
        {"-F", 1, {}},             // "-" is a separator, so one digit is left
        {"0x", 1, {0x00}},
        {"AABB", SIZE_MAX / 2 + 3, {}}, // a count whose double wraps around to 4
    };
    for (const auto& c : cases)
        EXPECT_EQ(hwinfo::HexStringToBytes(c.text, c.count), c.bytes) << '"' << c.text << "\" count " << c.count;
}

TEST(Utilities, HexStringToBytesTurnsAUuidIntoItsSixteenBytesInTextOrder)
{
    const Bytes bytes = hwinfo::HexStringToBytes("00112233-4455-6677-8899-AABBCCDDEEFF", 16);
    const Bytes expected = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                            0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    EXPECT_EQ(bytes, expected);
}

TEST(Utilities, Utf8ToWideDecodesValidTextAndReplacesMalformedSequences)
{
    const std::string valid = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"; // A é € 😀
    EXPECT_EQ(hwinfo::Utf8ToWide(valid.data(), valid.size()), (std::wstring{L'A', 0xE9, 0x20AC, 0x1F600}));

    // Only the given length is read, even inside a longer buffer.
    EXPECT_EQ(hwinfo::Utf8ToWide("abc", 2), L"ab");
    EXPECT_EQ(hwinfo::Utf8ToWide(nullptr, 4), L"");

    const struct {
        std::string bytes;
        std::wstring wide;
    } malformed[] = {
        {"\x80x", {0xFFFD, L'x'}},         // stray continuation byte
        {"\xE2\x82", {0xFFFD}},            // cut short at the end
        {"\xE2x", {0xFFFD, L'x'}},         // cut short by a plain character
        {"\xC0\xAF", {0xFFFD}},            // over-long "/"
        {"\xED\xA0\x80", {0xFFFD}},        // a surrogate
        {"\xF4\x90\x80\x80", {0xFFFD}},    // past U+10FFFF
        {"\xFF", {0xFFFD}},
    };
    for (const auto& c : malformed)
        EXPECT_EQ(hwinfo::Utf8ToWide(c.bytes.data(), c.bytes.size()), c.wide) << c.bytes.size() << " bytes";
}

TEST(Utilities, ReadEnvironmentVariableTellsUnsetFromEmpty)
{
    ::unsetenv("VYR_TEST_VARIABLE");
    EXPECT_FALSE(hwinfo::ReadEnvironmentVariable("VYR_TEST_VARIABLE").is_set);

    ::setenv("VYR_TEST_VARIABLE", "", 1);
    auto variable = hwinfo::ReadEnvironmentVariable("VYR_TEST_VARIABLE");
    EXPECT_TRUE(variable.is_set);
    EXPECT_EQ(variable.value, "");

    ::setenv("VYR_TEST_VARIABLE", "value", 1);
    EXPECT_EQ(hwinfo::ReadEnvironmentVariable("VYR_TEST_VARIABLE").value, "value");
    ::unsetenv("VYR_TEST_VARIABLE");
}

TEST(Utilities, PathUnderRootJoinsWithExactlyOneSlash)
{
    EXPECT_EQ(hwinfo::PathUnderRoot("/", "/etc/os-release"), "/etc/os-release");
    EXPECT_EQ(hwinfo::PathUnderRoot("", "/etc/os-release"), "/etc/os-release");
    EXPECT_EQ(hwinfo::PathUnderRoot("/tmp/t", "/etc/os-release"), "/tmp/t/etc/os-release");
    EXPECT_EQ(hwinfo::PathUnderRoot("/tmp/t//", "/etc"), "/tmp/t/etc");
    EXPECT_EQ(hwinfo::PathUnderRoot("/tmp/t", "etc"), "/tmp/t/etc");
}

TEST(Utilities, ReadFileTextTellsAnUnreadableFileFromAnEmptyOne)
{
    FixtureTree tree;
    tree.write("/empty", "");
    tree.write("/value", std::string("  connected\n\0", 13));
    tree.folder("/folder");

    EXPECT_EQ(hwinfo::ReadFileText(tree.path("/empty")), std::optional<std::string>(""));
    EXPECT_EQ(hwinfo::ReadFileText(tree.path("/missing")), std::nullopt);
    EXPECT_EQ(hwinfo::ReadFileText(tree.path("/folder")), std::nullopt);
    EXPECT_EQ(hwinfo::ReadTrimmedFileText(tree.path("/value")), "connected");
    EXPECT_EQ(hwinfo::ReadTrimmedFileText(tree.path("/missing")), "");
}

TEST(Utilities, ReadFileTextStopsAtItsLimit)
{
    FixtureTree tree;
    tree.write("/big", std::string(10000, 'z'));
    EXPECT_EQ(hwinfo::ReadFileText(tree.path("/big"), 5000)->size(), 5000u);
    EXPECT_EQ(hwinfo::ReadFileText(tree.path("/big"))->size(), 10000u);
}
