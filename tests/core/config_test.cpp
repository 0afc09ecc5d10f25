/*
 * Checks the launcher's Config singleton against the QSettings store, which is reset around each
 * test. A test puts raw keys in the store or calls setters, then drops the singleton and
 * initialises a new one, so that the values it reads back have come through the store and not from
 * memory. Where the presence or exact text of a key matters, the test reads the key directly. The
 * DirectX 12 tests work on one string per channel with three colon-separated fields of three
 * flags: the first field for all servers, the second for kal, the third for vant.
 */
#include "config.h"

#include "testenvironment.h"

#include <QSettings>
#include <QUuid>

#include <gtest/gtest.h>

namespace {

class ConfigTest : public ::testing::Test
{
protected:
    // QSettings outlives the process, so the store is reset on both sides of a test: before it,
    // because an earlier run may have stopped halfway, and after it, so that nothing is left for
    // other tests.
    void SetUp() override { TestEnvironment::resetSettings(); }
    void TearDown() override { TestEnvironment::resetSettings(); }

    // A second launcher run on the same store.
    static Config* restart()
    {
        // The singleton has to go first: otherwise values still held in memory could answer, and a
        // round trip would prove nothing. Tests that go on after a restart take the returned
        // pointer anew.
        Config::resetForTests();
        Config::instance()->initialize();
        return Config::instance();
    }

    // QSettings objects of one process share their changes at once, so a temporary is enough here.
    static void store(const QString& key, const QVariant& value) { QSettings().setValue(key, value); }
};

} // namespace

TEST_F(ConfigTest, FreshStoreGivesDefaultsAndWritesTheFirstRunValues)
{
    Config* config = restart();
    EXPECT_EQ(config->getLauncherVersionType(), LAUNCHER_RELEASE);
    EXPECT_TRUE(config->getEnableHighDpiScaling());
    EXPECT_TRUE(config->getEnableHardwareRendering());
    EXPECT_TRUE(config->getUseProxy());
    EXPECT_EQ(config->getClientLaunchDelay(), 2);
    EXPECT_EQ(config->getResManThreadCount(), 0);
    EXPECT_FALSE(config->getDownloadEverything());
    EXPECT_FALSE(config->getRunClientsWithLogging());
    EXPECT_FALSE(config->getMinimizeToTray());
    EXPECT_FALSE(config->getIgnoreCertErrors());
    EXPECT_FALSE(config->getEnableDebugLogging());
    EXPECT_FALSE(config->getHasConsentedToPvp());
    EXPECT_FALSE(config->getAutoPinAccounts());
    EXPECT_FALSE(config->getAutoLaunchClientOnLogin());
    EXPECT_FALSE(config->getAutoLaunchClientOnStartup());
    EXPECT_FALSE(config->hasLaunchedClient());
    EXPECT_FALSE(config->isDx12Supported());
    EXPECT_TRUE(config->isFirstLauncherRun());
    EXPECT_TRUE(config->getTestServers().isEmpty());
    EXPECT_TRUE(config->getUpdateAttempt().isEmpty());

    QSettings settings;
    // The start itself must have written these keys; the getters above would also pass if the
    // defaults lived in memory only.
    EXPECT_TRUE(settings.value("ResetLauncherDefaultMacToHardwareRendering").toBool());
    EXPECT_TRUE(settings.value("LauncherEnableHardwareRendering").toBool());
    const QString deviceId = settings.value("DeviceIdV2").toString();
    // QUuid::fromString accepts a UUID with or without braces, so the form without braces needs a
    // check of its own.
    EXPECT_FALSE(deviceId.startsWith('{'));
    EXPECT_FALSE(QUuid::fromString(deviceId).isNull());
    EXPECT_EQ(config->getDeviceId(), QUuid::fromString(deviceId).toRfc4122());
    EXPECT_EQ(config->getJourneyId().size(), 16);

    EXPECT_EQ(restart()->getDeviceId(), QUuid::fromString(deviceId).toRfc4122()) << "device id is kept";
}

TEST_F(ConfigTest, HardwareRenderingIsSwitchedOnOnlyOnce)
{
    // The marker says that the switch-on has already happened, so the stored false counts as the
    // user's choice and stays.
    store("ResetLauncherDefaultMacToHardwareRendering", true);
    store("LauncherEnableHardwareRendering", false);
    EXPECT_FALSE(restart()->getEnableHardwareRendering());

    // The reset removes the marker of the first half. Without it, the same stored false is
    // overruled by true.
    TestEnvironment::resetSettings();
    store("LauncherEnableHardwareRendering", false);
    EXPECT_TRUE(restart()->getEnableHardwareRendering());
}

TEST_F(ConfigTest, EveryStoredTypeRoundTripsThroughTheStore)
{
    Config* config = restart();
    // The odd 123 ms show that milliseconds survive; a format with whole seconds would fail the
    // comparison after the restart.
    const QDateTime verified = QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC);
    // The length is given because the second byte is zero and would end a C string: four escaped
    // bytes and the eight letters of "geometry" make 12.
    const QByteArray geometry("\x01\x00\xff\x7fgeometry", 12);

    config->setLauncherVersionType(LAUNCHER_BETA);
    config->setLanguage(QStringLiteral("de"));
    config->setDownloadEverything(true);
    config->setMinimizeToTray(true);
    config->setIgnoreCertErrors(true);
    config->setEnableHighDpiScaling(false);
    config->setEnableHardwareRendering(false);
    config->setUseProxy(false);
    config->setClientLaunchDelay(7);
    config->setResManThreadCount(12);
    config->setTestServers({QStringLiteral("vant"), QStringLiteral("brontara")});
    config->setLastVerification(verified);
    config->setMainWindowGeometry(geometry);
    config->setServerListWindowGeometry(geometry);
    config->setLastDownloadedBuild(QStringLiteral("kal"), QStringLiteral("123456"));
    config->setUpdateAttempt(LauncherVersion(QStringLiteral("2400000"), REQUIRED_BY_ZYK));
    config->setUpdatedBeforeSplashScreen(QStringLiteral("2400000:5:1700000000"));
    config->setSharedCacheFolder(QStringLiteral("/tmp/some cache"));
    // From here the store holds a first-run timestamp, yet the running launcher must still answer
    // true; isFirstLauncherRun() turns false after the restart.
    config->setFirstLauncherRunTimestamp(1700000000);
    config->setHasFinishedFirstClientDownload();
    const long long launched = config->logFirstClientLaunch();
    EXPECT_TRUE(config->isFirstLauncherRun()) << "first run stays fixed for the run";

    config = restart();
    EXPECT_EQ(config->getLauncherVersionType(), LAUNCHER_BETA);
    EXPECT_EQ(config->getLauncherVersionTypeId(), "beta");
    EXPECT_EQ(config->getLanguage(), "de");
    EXPECT_TRUE(config->getDownloadEverything());
    EXPECT_TRUE(config->getMinimizeToTray());
    EXPECT_TRUE(config->getIgnoreCertErrors());
    EXPECT_FALSE(config->getEnableHighDpiScaling());
    EXPECT_FALSE(config->getEnableHardwareRendering());
    EXPECT_FALSE(config->getUseProxy());
    EXPECT_EQ(config->getClientLaunchDelay(), 7);
    EXPECT_EQ(config->getResManThreadCount(), 12);
    EXPECT_EQ(config->getTestServers(), QStringList({"vant", "brontara"}));
    EXPECT_EQ(config->getLastVerification(), verified);
    EXPECT_EQ(config->getMainWindowGeometry(), geometry);
    EXPECT_EQ(config->getServerListWindowGeometry(), geometry);
    EXPECT_EQ(config->getLastDownloadedBuild("kal"), "123456");
    // Builds are kept per name: the one set for kal must not show up for vant, which reads as
    // empty text.
    EXPECT_EQ(config->getLastDownloadedBuild("vant"), "");
    EXPECT_EQ(config->getUpdateAttempt().getSerialized(), "2400000:5");
    EXPECT_EQ(config->getUpdatedBeforeSplashScreen(), "2400000:5:1700000000");
    EXPECT_EQ(config->getSharedCacheFolder(), "/tmp/some cache");
    EXPECT_FALSE(config->isFirstLauncherRun());
    EXPECT_TRUE(config->hasLaunchedClient());
    EXPECT_TRUE(config->getHasFinishedFirstClientDownload());
    EXPECT_EQ(QSettings().value("FirstClientLaunchTimestamp").toLongLong(), launched);

    // Emptying has to survive a restart as well. The null string and the cleared update attempt
    // remove their keys altogether, and the next start must not write them back.
    config->setTestServers({});
    config->setUpdatedBeforeSplashScreen(QString());
    config->clearUpdateAttempt();
    config = restart();
    EXPECT_TRUE(config->getTestServers().isEmpty());
    EXPECT_FALSE(QSettings().contains("LauncherWasUpdatedBeforeSplash"));
    EXPECT_FALSE(QSettings().contains("LauncherUpdateAttempt"));
}

TEST_F(ConfigTest, ChannelNamesCoverUnknownChannels)
{
    Config* config = restart();
    // The cast makes a channel value without a name of its own, so both texts fall back to
    // "unknown". For the development channel the id and the name differ, so one getter cannot
    // replace the other.
    config->setLauncherVersionType(static_cast<LauncherVersionType>(5));
    EXPECT_EQ(config->getLauncherVersionTypeId(), "unknown");
    EXPECT_EQ(config->getLauncherVersionTypeName(), "unknown");
    config->setLauncherVersionType(LAUNCHER_DEVELOPMENT);
    EXPECT_EQ(config->getLauncherVersionTypeId(), "dev");
    EXPECT_EQ(config->getLauncherVersionTypeName(), "development");
}

TEST_F(ConfigTest, JourneyTokenIsUsedOnce)
{
    store("JourneyToken", "journey-secret");
    Config* config = restart();
    EXPECT_EQ(config->getSignupJourneyToken(), "journey-secret");
    // Clearing has to reach the store, or the next start would hand out the token again.
    config->clearSignupJourneyToken();
    EXPECT_FALSE(QSettings().contains("JourneyToken"));
    EXPECT_EQ(restart()->getSignupJourneyToken(), "");
}

TEST_F(ConfigTest, InstallerJourneyIdCountsOnTheFirstRunOnly)
{
    const QUuid journey = QUuid::createUuid();
    store("InstallerJourneyId", journey.toString());
    EXPECT_EQ(restart()->getJourneyId(), journey.toRfc4122());
    // A stored first-run timestamp makes the next start a later run, so the installer's id no
    // longer counts and another journey id comes back.
    store("FirstRunTimestamp", 1);
    EXPECT_NE(restart()->getJourneyId(), journey.toRfc4122());
}

TEST_F(ConfigTest, UnparsableDeviceIdGivesZeroBytes)
{
    // The text is no UUID, but the result keeps the 16-byte length of a parsed id, so callers need
    // not handle a shorter one.
    store("DeviceIdV2", "not a uuid");
    EXPECT_EQ(restart()->getDeviceId(), QByteArray(16, '\0'));
}

TEST_F(ConfigTest, MachineHashIsStoredAsHexText)
{
    Config* config = restart();
    config->storeMachineHash(QByteArray());
    EXPECT_EQ(QSettings().value("MachineHash").toByteArray(), QByteArray());
    // Each byte becomes two lower-case digits, so 0x01 keeps its leading zero and two bytes give
    // four characters.
    config->storeMachineHash(QByteArray("\xab\x01", 2));
    EXPECT_EQ(QSettings().value("MachineHash").toByteArray(), QByteArray("ab01"));
}

TEST_F(ConfigTest, DirectX12ChoicesFollowTheStoredFields)
{
    // A field turns DirectX 12 on when its first and third flags are set: 101 gives true with the
    // middle flag off, while 100 and 011 give false. The first field covers both servers, so
    // 111:000:000 is true for kal and vant too. A field that is too short, such as the 1 in
    // 000:1:111, counts as off without disturbing its neighbours.
    struct Case {
        const char* stored; // null: no key
        bool all;
        bool kal;
        bool vant;
    };
    const Case cases[] = {
        {nullptr, false, false, false},
        {"111:000:000", true, true, true},
        {"000:101:000", false, true, false},
        {"011:111:000", false, true, false},
        {"000:100:111", false, false, true},
        {"000:1:111", false, false, true},
        {"111", false, false, false},      // too few fields: the default
        {"111:111", false, false, false},  // too few fields: the default
        {"", false, false, false},
    };
    for (const Case& c : cases) {
        TestEnvironment::resetSettings();
        if (c.stored)
            store("LauncherDirectX12Settings", c.stored);
        Config* config = restart();
        EXPECT_EQ(config->shouldRunWithDirectX12(""), c.all) << (c.stored ? c.stored : "none");
        EXPECT_EQ(config->shouldRunWithDirectX12("kal"), c.kal) << (c.stored ? c.stored : "none");
        EXPECT_EQ(config->shouldRunWithDirectX12("vant"), c.vant) << (c.stored ? c.stored : "none");
        // Three fields come back even when the stored text has fewer or is absent, so callers can
        // index them.
        EXPECT_EQ(config->getDirectX12KeyValue(-1).size(), 3);
    }
}

TEST_F(ConfigTest, DirectX12KeysFollowTheChannel)
{
    Config* config = restart();
    EXPECT_EQ(config->getDirectX12KeyName(0), "LauncherDirectX12Settings");
    EXPECT_EQ(config->getDirectX12KeyName(1), "LauncherDirectX12BetaSettings");
    EXPECT_EQ(config->getDirectX12KeyName(2), "LauncherDirectX12DevelopmentSettings");
    // A number past the known channels falls to the development key, while -1 below stands for the
    // channel in use and follows setLauncherVersionType().
    EXPECT_EQ(config->getDirectX12KeyName(9), "LauncherDirectX12DevelopmentSettings");
    config->setLauncherVersionType(LAUNCHER_BETA);
    EXPECT_EQ(config->getDirectX12KeyName(-1), "LauncherDirectX12BetaSettings");
    EXPECT_EQ(config->getDirectX12KeyValue(1), QStringList({"000", "000", "000"}));
}

TEST_F(ConfigTest, SettingDirectX12FlagsKeepsTheUsersChoiceWhileTheDefaultHolds)
{
    // DirectX 12 is never supported here, so the default is always off.
    struct Case {
        // In a field the middle flag records the default and the last one the user's choice. 101
        // already holds default 0, so the choice 1 stays; 111 holds default 1, which differs from
        // the new 0, so the field becomes 100 and the choice is dropped. An unflagged server gets
        // 000. An empty or unknown server name changes the first field.
        const char* before;
        bool flagged;
        const char* server;
        const char* after; // null: the key stays as it was
    };
    const Case cases[] = {
        {"000:101:000", true, "kal", nullptr},
        {"000:111:000", true, "kal", "000:100:000"},
        {"000:000:000", true, "vant", "000:000:100"},
        {"000:101:000", false, "kal", "000:000:000"},
        {"000:000:000", true, "", "100:000:000"},
        {"000:000:000", true, "other", "100:000:000"},
    };
    for (const Case& c : cases) {
        TestEnvironment::resetSettings();
        store("LauncherDirectX12Settings", c.before);
        Config* config = restart();
        config->setDirectX12SettingsForEnvironment(0, c.flagged, false, c.server);
        EXPECT_EQ(QSettings().value("LauncherDirectX12Settings").toString(), c.after ? c.after : c.before)
            << c.before << " " << c.server;
    }
}

TEST_F(ConfigTest, RunWithDirectX12NeedsSupport)
{
    store("LauncherDirectX12Settings", "000:1:000");
    Config* config = restart();
    config->setRunClientsWithDx12ForEnvironment(0, true, "kal");
    // The one-character field is widened to three. The third flag becomes 0 although true was
    // asked for, because DirectX 12 is not supported here, and the gap between is a space.
    EXPECT_EQ(QSettings().value("LauncherDirectX12Settings").toString(), "000:1 0:000");
    EXPECT_FALSE(config->getRunClientsWithDx12ForEnvironment(0, "kal"));

    // The getter goes by the third flag, so 001 is true though its first flag is off, unlike in
    // shouldRunWithDirectX12(). No restart is needed for the new text to be seen.
    store("LauncherDirectX12Settings", "000:001:000");
    EXPECT_TRUE(config->getRunClientsWithDx12ForEnvironment(0, "kal"));
    config->clearDirectX12SettingsForEnvironment(0);
    EXPECT_FALSE(QSettings().contains("LauncherDirectX12Settings"));
}

TEST_F(ConfigTest, OneTimeFlagsAreWrittenOnce)
{
    Config* config = restart();
    config->setHasShownMinimizeToTrayInstructions();
    config->setHasClearedLocalStorageAfterSsoFailure();
    // Both flags must come back from the store; values held in memory alone would be lost here.
    config = restart();
    EXPECT_TRUE(config->getHasShownMinimizeToTrayInstructions());
    EXPECT_TRUE(config->hasClearedLocalStorageAfterSsoFailure());
}
