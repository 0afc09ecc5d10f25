#include "launcherversion.h"

#include <gtest/gtest.h>

namespace {

struct Expected {
    QString version;
    int number;
    QString serialized;
    LauncherVersionUpdateType type;
    bool empty;
    bool valid;
    bool required;
};

void expectVersion(const LauncherVersion& v, const Expected& e)
{
    EXPECT_EQ(v.getVersion(), e.version);
    EXPECT_EQ(v.getVersionNumber(), e.number);
    EXPECT_EQ(v.getSerialized(), e.serialized);
    EXPECT_EQ(v.getType(), e.type);
    EXPECT_EQ(v.isEmpty(), e.empty);
    EXPECT_EQ(v.isValidLauncherVersionNumber(), e.valid);
    EXPECT_EQ(v.isRequired(), e.required);
}

} // namespace

TEST(LauncherVersion, ConstructorsApplyTheBuildNumberRule)
{
    expectVersion(LauncherVersion(), {"", -1, ":0", UNKNOWN_UNSPECIFIED, true, false, false});
    expectVersion(LauncherVersion(QStringLiteral("2377803"), OPTIONAL_BY_ZYK),
                  {"2377803", 2377803, "2377803:4", OPTIONAL_BY_ZYK, false, true, false});
    expectVersion(LauncherVersion(QStringLiteral("999999"), REQUIRED_BY_USER),
                  {"999999", -1, "999999:1", REQUIRED_BY_USER, false, false, true});
    expectVersion(LauncherVersion(QStringLiteral("9999999"), UNKNOWN_UNSPECIFIED),
                  {"9999999", 9999999, "9999999:0", UNKNOWN_UNSPECIFIED, false, true, false});
    expectVersion(LauncherVersion(10000000, REQUIRED_BY_ZYK), {"", -1, ":5", REQUIRED_BY_ZYK, true, false, true});
    expectVersion(LauncherVersion(1000000, REQUIRED_BY_AGE),
                  {"1000000", 1000000, "1000000:6", REQUIRED_BY_AGE, false, true, true});
}

TEST(LauncherVersion, ParsesItsTextForm)
{
    const Expected emptyVersion{"", -1, ":0", UNKNOWN_UNSPECIFIED, true, false, false};
    expectVersion(LauncherVersion::fromSerialized(QString()), emptyVersion);
    expectVersion(LauncherVersion::fromSerialized(QStringLiteral("2400000")), emptyVersion);
    expectVersion(LauncherVersion::fromSerialized(QStringLiteral("2400000:6:1")), emptyVersion);
    expectVersion(LauncherVersion::fromSerialized(QStringLiteral("2400000:x")),
                  {"2400000", 2400000, "2400000:x", UNKNOWN_UNSPECIFIED, false, true, false});
    expectVersion(LauncherVersion::fromSerialized(QStringLiteral("abc:1")),
                  {"abc", -1, "abc:1", REQUIRED_BY_USER, false, false, true});
    expectVersion(LauncherVersion::fromSerialized(QStringLiteral("2400000:3")),
                  {"2400000", 2400000, "2400000:3", REQUIRED_BY_ENVIRONMENT_CHANGE, false, true, true});
}

TEST(LauncherVersion, RoundTripsThroughItsTextForm)
{
    const LauncherVersion original(QStringLiteral("2377803"), REQUIRED_BY_AGE);
    const LauncherVersion copy = LauncherVersion::fromSerialized(original.serialize());
    EXPECT_TRUE(copy.equals(original));
    EXPECT_TRUE(copy.looselyEquals(LauncherVersion(QStringLiteral("2377803"), OPTIONAL_BY_USER)));
    EXPECT_FALSE(copy.equals(LauncherVersion(QStringLiteral("2377803"), OPTIONAL_BY_USER)));
}

TEST(LauncherVersion, OnlyRequiredTypesAreRequired)
{
    for (int type = -1; type <= 7; ++type) {
        const bool required = type == 1 || type == 3 || type == 5 || type == 6;
        EXPECT_EQ(LauncherVersion(QStringLiteral("2400000"), static_cast<LauncherVersionUpdateType>(type)).isRequired(),
                  required)
            << "type " << type;
    }
}

TEST(LauncherVersion, FindTypeTakesTheFirstRuleThatApplies)
{
    const LauncherVersion none;
    const LauncherVersion userOptional(QStringLiteral("2400000"), OPTIONAL_BY_USER);
    struct Case {
        LauncherVersion user;
        QString running;
        int offered;
        int minimum;
        bool forced;
        LauncherVersionUpdateType expected;
    };
    const Case cases[] = {
        {userOptional, "2377803", 2400000, 2400000, true, OPTIONAL_BY_USER},
        {none, "2377803", 2400000, 2400000, true, REQUIRED_BY_ENVIRONMENT_CHANGE},
        {none, "2377803", 2400000, -1, false, OPTIONAL_BY_ZYK},
        {none, "2377803", 2400000, 2400000, false, REQUIRED_BY_ZYK},
        {none, "2377803", 2400000, 2500000, false, OPTIONAL_BY_ZYK},
        {none, "2377803", 2500000, 2400000, false, REQUIRED_BY_AGE},
        {none, "2400000", 2500000, 2400000, false, OPTIONAL_BY_ZYK},
        {none, "9999999", 2500000, 2400000, false, OPTIONAL_BY_ZYK},
        {none, "dev", 2500000, 2400000, false, OPTIONAL_BY_ZYK},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LauncherVersion::findType(c.user, c.running, c.offered, c.minimum, c.forced), c.expected)
            << c.running.toStdString() << " " << c.offered << " " << c.minimum;
    }
}
