/*
 * Drives ParseSemanticVersion with a table of texts and checks its return value together with each
 * part it fills in. Refused texts are checked just as closely, because the parts read before the
 * misfit must remain in the result. A separate test covers a buffer without a terminator.
 */
#include "semanticversion.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// For a refused text the other fields hold what was read before the misfit: "1.2.3+a+b" gives
// false, yet build is "a".
struct VersionCase {
    std::string text;
    bool accepted;
    std::uint32_t major, minor, patch;
    std::string prerelease, build;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// VersionCase.
void PrintTo(const VersionCase& c, std::ostream* out)
{
    *out << '"' << c.text << '"';
}

class ParseSemanticVersionTest : public testing::TestWithParam<VersionCase>
{
};

TEST_P(ParseSemanticVersionTest, ReadsThePartsUpToTheFirstMisfit)
{
    const VersionCase& c = GetParam();
    // Stale numbers from an earlier use must not leak into the result.
    hwinfo::VersionParts parts;
    // "1.2" expects patch 0, so a parser that left unread numbers alone would return 99 here.
    parts.major = parts.minor = parts.patch = 99;

    EXPECT_EQ(hwinfo::ParseSemanticVersion(c.text.data(), c.text.size(), parts), c.accepted);
    EXPECT_EQ(parts.major, c.major);
    EXPECT_EQ(parts.minor, c.minor);
    EXPECT_EQ(parts.patch, c.patch);
    EXPECT_EQ(parts.prerelease, c.prerelease);
    EXPECT_EQ(parts.build, c.build);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseSemanticVersionTest,
    testing::Values(
        VersionCase{"2.1.4", true, 2, 1, 4, "", ""},
        VersionCase{"1.2.3-rc.1+build.7", true, 1, 2, 3, "rc.1", "build.7"},
        VersionCase{"1.2.3-pre-release", true, 1, 2, 3, "pre-release", ""},
        VersionCase{"1.2.3+", true, 1, 2, 3, "", ""},
        VersionCase{"1..2", true, 1, 0, 2, "", ""},
        VersionCase{"1.2", true, 1, 2, 0, "", ""},
        VersionCase{"", true, 0, 0, 0, "", ""},
        VersionCase{"4294967297.0.1", true, 1, 0, 1, "", ""}, // wraps at 2^32
        VersionCase{"1.2.3.4", false, 1, 2, 3, "", ""},
        VersionCase{"1-2", false, 1, 0, 0, "", ""},
        VersionCase{"1.2+7", false, 1, 2, 0, "", ""},
        VersionCase{"1.2.3+a+b", false, 1, 2, 3, "", "a"},
        VersionCase{"1.2.3-a_b", false, 1, 2, 3, "a", ""},
        VersionCase{"v1.2.3", false, 0, 0, 0, "", ""},
        VersionCase{"1.2.3 ", false, 1, 2, 3, "", ""},
        VersionCase{"1.2.3-r\xc3\xa9", false, 1, 2, 3, "r", ""}));

TEST(ParseSemanticVersion, ReadsOnlyTheGivenLength)
{
    // Neither the rest of the text nor a missing terminator is looked at.
    const char text[] = {'3', '.', '4', '.', '5', '-', 'x', '!'};
    // Length 7 covers "3.4.5-x" and stops before the exclamation mark, which must not end up in
    // the prerelease.
    hwinfo::VersionParts parts;
    EXPECT_TRUE(hwinfo::ParseSemanticVersion(text, 7, parts));
    EXPECT_EQ(parts.patch, 5u);
    EXPECT_EQ(parts.prerelease, "x");
}

} // namespace
