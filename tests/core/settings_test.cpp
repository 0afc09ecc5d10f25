#include "settings.h"

#include "commandline.h"
#include "config.h"
#include "paths.h"
#include "productinioverride.h"
#include "testenvironment.h"
#include "qtprinters.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class SettingsTest : public ::testing::Test
{
protected:
    void SetUp() override { TestEnvironment::resetSettings(); }
    void TearDown() override
    {
        CommandLine::instance()->readFromArgumentList({"vyrlauncher"});
        TestEnvironment::resetSettings();
        Paths::resetForTests();
    }

    ProductIniOverride m_product{{
        {"BinariesBase", "https://bin.example.test/"},
        {"ProtectedBinariesBase", "https://gate.example.org/prod/"},
        {"ResourcesBase", "https://res.example.net/"},
        {"LauncherSiteBase", "https://site.example.test/"},
        {"LauncherHosts", QStringList{"web.partner.example", "static.partner.example"}},
        {"LauncherDomains", QStringList{".example.test", ".example-cdn.test", ".corp.example"}},
        {"MakerInternalDomain", "corp.example.test"},
        {"PartnerInternalDomain", "partner.example.test"},
    }};
};

} // namespace

TEST_F(SettingsTest, LandingPageIsTheVersionFolderOfTheSite)
{
    EXPECT_EQ(Settings::instance()->getLandingPageUrl("1.2.3"), "https://site.example.test/1.2.3/");
    EXPECT_EQ(Settings::instance()->getLandingPageUrl(""), "https://site.example.test//");
    EXPECT_EQ(QUrl(Settings::instance()->getLandingPageUrl("")).host(), "site.example.test");
}

TEST_F(SettingsTest, LauncherDomainsAreTheServiceHostsTheListedHostsAndSubDomains)
{
    struct Case {
        const char* url;
        bool expected;
    } cases[] = {
        {"https://bin.example.test/x.txt", true},
        {"https://BIN.Example.TEST/", true},
        {"https://gate.example.org/prod/a", true},       // service host outside the listed domains
        {"https://other.example.org/", false},
        {"https://res.example.net/a", true},
        {"https://web.partner.example/", true},          // exact host
        {"https://partner.example/", false},
        {"https://a.b.example-cdn.test/", true},         // any sub-domain
        {"https://WWW.CORP.EXAMPLE/", true},
        {"https://example.test/", false},                // the bare domain
        {"https://corp.example/", false},
        {"https://example.test.evil.invalid/", false},   // listed domain in the middle
        {"https://evilexample.test/", false},
        {"file:///tmp/page.html", false},                // no host
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Settings::instance()->isLauncherDomain(QUrl(c.url)), c.expected) << c.url;
}

TEST_F(SettingsTest, DomainSuffixWithoutLeadingDotStillNeedsADotBeforeIt)
{
    ProductIniOverride product({{"LauncherDomains", QStringList{"example.test"}}});
    EXPECT_TRUE(Settings::instance()->isLauncherDomain(QUrl("https://www.example.test/")));
    EXPECT_FALSE(Settings::instance()->isLauncherDomain(QUrl("https://evilexample.test/")));
}

TEST_F(SettingsTest, DeveloperMachineIsRecognisedByDomainOrHostName)
{
    struct Case {
        const char* domain;
        const char* localDomain;
        const char* hostName;
        bool expected;
    } cases[] = {
        {"corp.example", "corp.example", "box", true},
        {"corp.example", "", "box.corp.example", true},
        {"corp.example", "", "boxcorp.example", true},   // no dot needed before it
        {"corp.example", "CORP.EXAMPLE", "box", false},  // case-sensitive
        {"corp.example", "example", "box.example", false},
        {"", "", "box", false},                          // an unset domain matches nothing
    };
    for (const auto& c : cases)
        EXPECT_EQ(Settings::isOnInternalDomain(c.domain, c.localDomain, c.hostName), c.expected)
            << c.domain << " " << c.localDomain << " " << c.hostName;
}

TEST_F(SettingsTest, CommandLineVersionsNeedDeveloperFeatures)
{
    // This machine is on none of the test domains.
    CommandLine::instance()->readFromArgumentList({"vyrlauncher", "-f", "2400000", "-i", "1.2.3"});
    EXPECT_FALSE(Settings::instance()->areDevFeaturesEnabled());
    EXPECT_TRUE(Settings::instance()->getUserProvidedVersion().isEmpty());
    EXPECT_TRUE(Settings::instance()->getStaticUIVersion().isEmpty());

    CommandLine::instance()->readFromArgumentList({"vyrlauncher", "-f", "2400000", "-i", "1.2.3", "--dev"});
    EXPECT_TRUE(Settings::instance()->areDevFeaturesEnabled());
    EXPECT_EQ(Settings::instance()->getUserProvidedVersion().getVersion(), "2400000");
    EXPECT_EQ(Settings::instance()->getStaticUIVersion(), "1.2.3");

    Settings::instance()->clearUserProvidedVersion();
    EXPECT_TRUE(Settings::instance()->getUserProvidedVersion().isEmpty());
    EXPECT_TRUE(CommandLine::instance()->userProvidedVersion().isEmpty());
}

TEST_F(SettingsTest, SavedSharedCacheFolderIsUsedNowAndStored)
{
    QTemporaryDir moved;
    ASSERT_TRUE(moved.isValid());
    Settings::instance()->saveSharedCacheFolder(moved.path() + "/");
    EXPECT_EQ(Paths::getSharedCacheFolder(), moved.path());
    EXPECT_EQ(removeSlashTail(Config::instance()->getSharedCacheFolder()), moved.path());
}
