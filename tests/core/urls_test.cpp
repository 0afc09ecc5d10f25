/*
 * Checks the addresses that Urls builds from the product settings, the launcher channel held in
 * Config, and the command line. The fixture replaces the product settings with example hosts for
 * the length of a test. Config and CommandLine are reached through instance() and outlive a test,
 * so the fixture resets the settings before and after each one and reads in a bare command line at
 * the end.
 */
#include "urls.h"

#include "commandline.h"
#include "config.h"
#include "productinioverride.h"
#include "testenvironment.h"
#include "qtprinters.h"

#include <gtest/gtest.h>

namespace {

class UrlsTest : public ::testing::Test
{
protected:
    void SetUp() override { TestEnvironment::resetSettings(); }
    void TearDown() override
    {
        // A command line holding just the program name replaces whatever flags a test read in, so
        // that -dev or a forced version does not leak into the next test.
        CommandLine::instance()->readFromArgumentList({"vyrlauncher"});
        TestEnvironment::resetSettings();
    }

    // ResourcesBase has no closing slash, unlike the other bases, so that the test of the bases
    // shows resourcesBase() adding one.
    ProductIniOverride m_product{{
        {"BinariesBase", "https://bin.example.test/"},
        {"ProtectedBinariesBase", "https://gate.example.test/prod/"},
        {"ResourcesBase", "https://res.example.test"},
        {"LauncherSiteBase", "https://site.example.test/"},
        {"EventGatewayLiveHost", "live.example.test"},
        {"EventGatewayDevHost", "dev.example.test"},
        {"MakerInternalDomain", "corp.example.test"},
        {"PartnerInternalDomain", "partner.example.test"},
    }};
};

} // namespace

TEST_F(UrlsTest, BasesComeFromTheProductSettingsAndEndWithASlash)
{
    EXPECT_EQ(Urls::binariesBase(), "https://bin.example.test/");
    EXPECT_EQ(Urls::protectedBinariesBase(), "https://gate.example.test/prod/");
    EXPECT_EQ(Urls::resourcesBase(), "https://res.example.test/");
    EXPECT_EQ(Urls::clientVersionBase(), Urls::binariesBase());
    EXPECT_EQ(Urls::guiVersion(), "https://site.example.test/version.json");
    EXPECT_EQ(Urls::launcherIndex("2377803"), "https://bin.example.test/vyrlauncher_mac_2377803.txt");
}

TEST_F(UrlsTest, LauncherVersionDocumentPerChannel)
{
    struct Case {
        LauncherVersionType configured;
        // An empty argument leaves the choice to the configured channel; any other wins over it.
        // Beta configured with "release" given must yield vyrlauncher_mac_release.json.
        const char* argument;
        const char* expected;
    } cases[] = {
        {LAUNCHER_RELEASE, "", "https://bin.example.test/vyrlauncher_mac_release.json"},
        {LAUNCHER_BETA, "", "https://bin.example.test/vyrlauncher_mac_beta.json"},
        {LAUNCHER_DEVELOPMENT, "", "https://bin.example.test/vyrlauncher_mac_dev.json"},
        {LAUNCHER_BETA, "release", "https://bin.example.test/vyrlauncher_mac_release.json"},
        {LAUNCHER_RELEASE, "dev", "https://bin.example.test/vyrlauncher_mac_dev.json"},
    };
    for (const Case& c : cases) {
        Config::instance()->setLauncherVersionType(c.configured);
        EXPECT_EQ(Urls::launcherVersion(c.argument), QString(c.expected)) << c.configured << " " << c.argument;
    }
}

TEST_F(UrlsTest, EventGatewayIsTheDevelopmentHostOnDevelopmentOrWithAForcedVersion)
{
    Config::instance()->setLauncherVersionType(LAUNCHER_RELEASE);
    EXPECT_EQ(Urls::eventLoggerHost(), "live.example.test");

    Config::instance()->setLauncherVersionType(LAUNCHER_DEVELOPMENT);
    EXPECT_EQ(Urls::eventLoggerHost(), "dev.example.test");

    // Beta by itself gives the live host, as the last check shows, so the development host here
    // can come from the forced version alone.
    Config::instance()->setLauncherVersionType(LAUNCHER_BETA);
    CommandLine::instance()->readFromArgumentList({"vyrlauncher", "-dev", "-optional-version", "2500000"});
    EXPECT_EQ(Urls::eventLoggerHost(), "dev.example.test");

    // Without developer features the forced version does not count.
    CommandLine::instance()->readFromArgumentList({"vyrlauncher", "-optional-version", "2500000"});
    EXPECT_EQ(Urls::eventLoggerHost(), "live.example.test");
}
