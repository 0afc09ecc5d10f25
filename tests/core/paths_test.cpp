#include "paths.h"

#include "config.h"
#include "layerwiring.h"
#include "productinioverride.h"
#include "servers.h"
#include "testenvironment.h"
#include "qtprinters.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct TextCase {
    const char* input;
    const char* expected;
};

class PathsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TestEnvironment::resetSettings();
        Paths::resetForTests();
    }
    void TearDown() override
    {
        TestEnvironment::resetSettings();
        Paths::resetForTests();
    }

    static QString applicationSupport()
    {
        return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    }
};

} // namespace

TEST_F(PathsTest, SlashHelpersTouchOnlyOneTrailingSlash)
{
    const TextCase withSlash[] = {{"", "/"}, {"a", "a/"}, {"a/", "a/"}, {"a//", "a//"}};
    for (const TextCase& c : withSlash)
        EXPECT_EQ(endWithSlash(c.input), QString(c.expected)) << c.input;

    const TextCase withoutSlash[] = {{"", ""}, {"a", "a"}, {"a/", "a"}, {"a//", "a/"}, {"/", ""}};
    for (const TextCase& c : withoutSlash)
        EXPECT_EQ(removeSlashTail(c.input), QString(c.expected)) << c.input;
}

TEST_F(PathsTest, MangleFlattensPathsIntoOneLowerCaseName)
{
    const TextCase cases[] = {
        {"/Users/user/Library/Application Support", "_users_user_library_application_support"},
        {"C:\\Program Files/Vyr Online", "c_program_files_vyr_online"},
        {"10.0.0.7", "10.0.0.7"},
        {"", ""},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(Paths::mangle(c.input), QString(c.expected)) << c.input;
}

TEST_F(PathsTest, MangledServerNameComesFromTheServerAddressWithoutTheGameDomain)
{
    ProductIniOverride product({{"GameServerDomain", "game.example.test"}});
    Servers::instance()->initializeServers();

    const TextCase cases[] = {
        {"kal", "kalmora"},                      // the manager's address
        {"zed", "zed"},                          // no manager: the key itself
        {"Zed.Game.Example.Test", "zed.game.example.test"}, // the suffix test is exact
        {"eu.game.example.test", "eu"},
        {"10.0.0.7", "10.0.0.7"},
        {"game.example.test", "game.example.test"}, // no "." before the domain
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(Paths::getMangledServerName(c.input), QString(c.expected)) << c.input;
}

TEST_F(PathsTest, MangledServerNameAsksTheInstalledResolverAndFallsBackToTheKey)
{
    ProductIniOverride product({{"GameServerDomain", "game.example.test"}});
    Paths::setServerAddressResolver({});
    EXPECT_EQ(Paths::getMangledServerName("kal"), "kal");

    Paths::setServerAddressResolver([](const QString& key) -> std::optional<QString> {
        if (key == "eu")
            return QString("europe.game.example.test");
        if (key == "blank")
            return QString();
        return std::nullopt;
    });
    EXPECT_EQ(Paths::getMangledServerName("eu"), "europe");
    EXPECT_EQ(Paths::getMangledServerName("blank"), "");  // a server without an address is not its key
    EXPECT_EQ(Paths::getMangledServerName("Other Key"), "other_key");
    LayerWiring::install();
}

TEST_F(PathsTest, DefaultFoldersLiveUnderTheDataHome)
{
    const QString product = applicationSupport() + "/Vyr Online";
    EXPECT_EQ(Paths::getSharedCacheFolder(), product + "/SharedCache");
    EXPECT_EQ(Paths::getResFilesFolder(), product + "/SharedCache/ResFiles");
    EXPECT_EQ(Paths::getWineParentFolder(), product + "/p_drive");
    EXPECT_EQ(Paths::getWineSharedCacheFolder(),
              product + "/p_drive/Local Settings/Application Data/Zyk/Vyr/SharedCache");
    EXPECT_EQ(Paths::getWineResFilesFolder(), Paths::getWineSharedCacheFolder() + "/ResFiles");
    EXPECT_EQ(Paths::getHuxTestFolder(), product + "/HUX-TEST");

    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    EXPECT_EQ(Paths::getVyrLocalAppDataFolder(), appData);
    EXPECT_EQ(Paths::getLauncherLogsFolder(), appData + "/Launcher");
    EXPECT_EQ(Paths::getClientLogsFolder(), appData + "/ClientLogs");
}

TEST_F(PathsTest, ClientFilesOfOneServer)
{
    Paths::setSharedCacheFolder("/srv/cache/");
    const QString build = "/srv/cache/kal/Vyr.app/Contents/Resources/build";
    EXPECT_EQ(Paths::getSharedCacheFolder(), "/srv/cache");
    EXPECT_EQ(Paths::getStagingFolder("kal"), "/srv/cache/kal");
    EXPECT_EQ(Paths::getResFilesFolder(), "/srv/cache/ResFiles");
    EXPECT_EQ(Paths::getClientExecutableFile("kal"), "/srv/cache/kal/Vyr.app");
    EXPECT_EQ(Paths::getClientBinaryIndexFile("kal"), "/srv/cache/index_kal.txt");
    EXPECT_EQ(Paths::getClientPrefetchIndexFile("kal"), build + "/resfileindex_prefetch.txt");
    EXPECT_EQ(Paths::getClientResourceIndexFile("kal"), build + "/resfileindex.txt");
    EXPECT_EQ(Paths::getClientPlatformSpecificResourceIndexFile("kal"), build + "/resfileindex_macOS.txt");
    EXPECT_EQ(Paths::getClientStartIniFile("kal"), build + "/start.ini");
    EXPECT_EQ(Paths::getLauncherBinaryIndexFile("2377803"), "/srv/cache/vyrlauncher_mac_2377803.txt");
    EXPECT_EQ(Paths::getLauncherUpdaterExecutableFile(), "/srv/cache/macupdater");
}

TEST_F(PathsTest, ServerDataFolderIsNamedAfterTheClientPath)
{
    Servers::instance()->initializeServers();
    Paths::setVyrLocalAppDataFolder("/home/user/data/Zyk/Vyr/");
    Paths::setSharedCacheFolder("/home/user/Vyr Online/SharedCache");

    const QString expected = "/home/user/data/Zyk/Vyr/_home_user_vyr_online_sharedcache_kal_vyr.app"
                             "_contents_resources_build_kalmora";
    EXPECT_EQ(Paths::getServerDataFolder("kal"), expected);
    EXPECT_EQ(Paths::getClientSettingsProfileFolder("kal", "Main"), expected + "/settings_Main");

    // A client under another shared cache has a data folder of its own.
    Paths::setSharedCacheFolder("/mnt/games");
    EXPECT_NE(Paths::getServerDataFolder("kal"), expected);
}

TEST_F(PathsTest, LegacyServerDataFolderNamesTheUser)
{
    Servers::instance()->initializeServers();
    qputenv("USER", "tester");
    const QString expected = Paths::getWineSharedCacheFolder()
                             + "/wineenv/drive_c/users/tester/Local Settings/Application Data/Zyk/Vyr/c_kal_kalmora";
    EXPECT_EQ(Paths::getWineServerDataFolder("kal"), expected);
}

TEST_F(PathsTest, LogFileNameIsFixedByTheFirstCall)
{
    const QString first = Paths::getLauncherLogFile();
    EXPECT_TRUE(first.startsWith(Paths::getLauncherLogsFolder() + "/launcherlog-"));
    EXPECT_TRUE(first.endsWith(".txt"));
    EXPECT_EQ(first.size(), (Paths::getLauncherLogsFolder() + "/launcherlog-yyyy.MM.dd-HH.mm.ss.zzz.txt").size());
    EXPECT_EQ(Paths::getLauncherLogFile(), first);
}

TEST_F(PathsTest, MovedCacheFolderIsUsedAtStartWhenItIsStillUsable)
{
    QTemporaryDir moved;
    ASSERT_TRUE(moved.isValid());
    const QString cache = moved.filePath("SharedCache");
    ASSERT_TRUE(QDir().mkpath(cache));
    ASSERT_TRUE(QDir().mkpath(moved.filePath("MyCache")));
    QFile plainFile(moved.filePath("file"));
    ASSERT_TRUE(plainFile.open(QIODevice::WriteOnly));
    plainFile.close();

    QFile inTheWay(moved.filePath("SharedCacheFile/SharedCache"));
    ASSERT_TRUE(QDir().mkpath(moved.filePath("SharedCacheFile")));
    ASSERT_TRUE(inTheWay.open(QIODevice::WriteOnly));
    inTheWay.close();

    const QString defaultFolder = applicationSupport() + "/Vyr Online/SharedCache";
    struct Case {
        QString stored;
        QString expected;
        QString unavailable; // what the run reports it could not use
        QString reason;      // and why
    } cases[] = {
        {QString(), defaultFolder, QString(), QString()},
        {cache, cache, QString(), QString()},
        {cache + "/", cache, QString(), QString()},
        // Not a folder a move made: ignored.
        {moved.filePath("MyCache"), defaultFolder, QString(), QString()},
        {"relative/SharedCache", defaultFolder, QString(), QString()},
        // An unmounted drive, a file in the way: the run reports it.
        {moved.filePath("missing/SharedCache"), defaultFolder, moved.filePath("missing/SharedCache"),
         "it does not exist"},
        {moved.filePath("file/SharedCache"), defaultFolder, moved.filePath("file/SharedCache"),
         moved.filePath("file") + " is a file, not a folder"},
        {inTheWay.fileName(), defaultFolder, inTheWay.fileName(), "it is a file, not a folder"},
    };
    for (const bool unattended : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE((c.stored + (unattended ? " unattended" : "")).toStdString());
            TestEnvironment::resetSettings();
            if (!c.stored.isEmpty())
                Config::instance()->setSharedCacheFolder(c.stored);
            // A new run: the store is read again and nothing is cached yet.
            Config::resetForTests();
            Config::instance()->initialize();
            Paths::resetForTests();
            // Start-up reads the store before it knows how the run goes.
            EXPECT_EQ(Paths::getSharedCacheFolder(), c.expected);
            if (unattended)
                Paths::keepToStoredSharedCacheFolder();
            // A run nobody watches never falls back on the default folder.
            const bool keptToStored = unattended && !c.unavailable.isEmpty();
            EXPECT_EQ(Paths::getSharedCacheFolder(), keptToStored ? c.unavailable : c.expected);
            EXPECT_EQ(Paths::sharedCacheFolderIsUnusable(), keptToStored);
            EXPECT_EQ(Paths::unavailableStoredSharedCacheFolder(), c.unavailable);
            EXPECT_EQ(Paths::unavailableStoredSharedCacheFolderReason(), c.reason);
            // Whatever the run used, the store keeps what the move stored.
            EXPECT_EQ(Config::instance()->getSharedCacheFolder(), c.stored);
        }
    }
}

TEST_F(PathsTest, AStoredFolderThatIsBackIsUsedAgainAtTheNextStart)
{
    QTemporaryDir drive;
    ASSERT_TRUE(drive.isValid());
    const QString stored = drive.filePath("Games/SharedCache");
    Config::instance()->setSharedCacheFolder(stored);

    auto newRun = [] {
        Config::resetForTests();
        Config::instance()->initialize();
        Paths::resetForTests();
        return Paths::getSharedCacheFolder();
    };
    EXPECT_EQ(newRun(), applicationSupport() + "/Vyr Online/SharedCache");
    ASSERT_TRUE(QDir().mkpath(stored)); // the drive is mounted again
    EXPECT_EQ(newRun(), stored);
    EXPECT_TRUE(Paths::unavailableStoredSharedCacheFolder().isEmpty());
}
