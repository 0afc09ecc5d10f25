/*
 * Exercises the server list and the per-server managers: which keys are listed, which one is main,
 * which are active, and what a manager reads from settings and files. List tests feed a Servers
 * object the built-in JSON document plus options and compare its answers, while one test goes
 * through the shared instance. Manager tests construct ServerManager directly and write files at
 * the locations Paths returns; the order matters there, because the constructor loads the saved
 * indexes. Settings and paths outlive a single object, so the fixture resets them before and after
 * each test.
 */
#include "servers.h"

#include "config.h"
#include "logcapture.h"
#include "qtprinters.h"
#include "paths.h"
#include "productinioverride.h"
#include "servermanager.h"
#include "testenvironment.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class ServersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TestEnvironment::resetSettings();
        Paths::resetForTests();
        // A fatal failure in SetUp keeps the test body from running, so no test continues without
        // its own cache folder.
        ASSERT_TRUE(m_cache.isValid());
        Paths::setSharedCacheFolder(m_cache.path());
    }
    // Runs before the fixture's members are destroyed, so the paths are reset while the temporary
    // folder still exists.
    void TearDown() override
    {
        TestEnvironment::resetSettings();
        Paths::resetForTests();
    }

    static QByteArray builtIn()
    {
        bool opened = false;
        const QByteArray document = Servers::builtInList(&opened);
        // EXPECT rather than ASSERT, because the fatal macros return without a value and compile
        // only in void functions.
        EXPECT_TRUE(opened);
        return document;
    }

    QTemporaryDir m_cache;
    // A member, so the override is in place before SetUp and lasts through TearDown. The expected
    // addresses and patch URLs below are built from these values: BinariesBase starts the patch
    // info URLs, and GameServerDomain ends the address of a made-up key.
    ProductIniOverride m_product{{
        {"GameServerDomain", "game.example.test"},
        {"BrontaraServer", "brontara.events.example.test"},
        {"PellowServer", "10.20.30.40"},
        {"BinariesBase", "https://bin.example.test/"},
    }};
};

void writeIndex(const QString& path, const QStringList& cachedNames)
{
    // Opening a QFile for writing creates the file but not its parent folders.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // On failure this leaves only the helper; the calling test goes on and fails at its own
    // checks.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Both %1 markers take the same name, so "bin/0" yields a line starting "res:bin/0,bin/0,".
    // One name gives one index entry, which is what the size checks count on.
    for (const QString& cachedName : cachedNames)
        file.write(QStringLiteral("res:%1,%1,0123456789abcdef0123456789abcdef,10,5,420\n").arg(cachedName).toUtf8());
}

QStringList numberedNames(const QString& prefix, int count)
{
    QStringList names;
    for (int i = 0; i < count; ++i)
        names.append(prefix + QString::number(i));
    return names;
}

// One row of the list test: the stored test server keys, the three options, then the expected
// answers. The expected managers and active keys are in probe order, not in list order.
struct ListCase {
    const char* name;
    QStringList stored;
    QStringList servers;
    QStringList extraTestServers;
    bool skipTestServers;
    QStringList expectedFull;
    QStringList expectedList;
    QString expectedMain;
    QStringList expectedTestServers;
    QStringList expectedManagers;
    QStringList expectedActive;
};

// Keeps the order of the given keys and skips those without a manager, so a missing server and an
// inactive one look the same in the result.
QStringList activeKeys(const Servers& servers, const QStringList& keys)
{
    QStringList active;
    for (const QString& key : keys) {
        if (servers.getServer(key) && servers.getServer(key)->isActive())
            active.append(key);
    }
    return active;
}

} // namespace

TEST_F(ServersTest, ListFromTheDocumentAndTheOptions)
{
    const QStringList builtInKeys{"brontara", "kal", "pellow", "plu", "vant"};
    // Having a manager and being listed are separate things: plu and pellow have managers but are
    // not in the default full list. A stored "plu" is therefore dropped, while "plu" as an extra
    // test server is appended and enabled. Skipping test servers shortens only getServerList();
    // vant stays enabled and active. If the servers option holds nothing but rejected keys, the
    // built-in list applies as if the option were empty.
    const ListCase cases[] = {
        {"no options", {"brontara", "vant"}, {}, {}, false,
         {"kal", "vant", "brontara"}, {"kal", "vant", "brontara"}, "kal", {"brontara", "vant"},
         builtInKeys, {"brontara", "kal", "vant"}},
        {"nothing enabled", {}, {}, {}, false,
         {"kal", "vant", "brontara"}, {"kal"}, "kal", {}, builtInKeys, {"kal"}},
        {"servers option", {}, {"alpha", "beta"}, {}, false,
         {"alpha", "beta"}, {"alpha"}, "alpha", {}, {"alpha", "beta"}, {"alpha"}},
        {"servers twice", {}, {"alpha", "alpha"}, {}, false,
         {"alpha"}, {"alpha"}, "alpha", {}, {"alpha"}, {"alpha"}},
        {"extra built-in", {}, {}, {"plu"}, false,
         {"kal", "vant", "brontara", "plu"}, {"kal", "plu"}, "kal", {"plu"}, builtInKeys, {"kal", "plu"}},
        {"extra unknown", {}, {}, {"zed"}, false,
         {"kal", "vant", "brontara", "zed"}, {"kal", "zed"}, "kal", {"zed"}, builtInKeys + QStringList{"zed"},
         {"kal", "zed"}},
        {"stored key outside the order", {"plu", "vant"}, {}, {}, false,
         {"kal", "vant", "brontara"}, {"kal", "vant"}, "kal", {"vant"}, builtInKeys, {"kal", "vant"}},
        {"skip test servers", {"vant"}, {}, {}, true,
         {"kal", "vant", "brontara"}, {"kal"}, "kal", {"vant"}, builtInKeys, {"kal", "vant"}},
        {"unsafe keys dropped", {}, {"kal", "", "../x", "a/b", "c\\d", "..", "."}, {"", "e/f"}, false,
         {"kal"}, {"kal"}, "kal", {}, {"kal"}, {"kal"}},
        {"only unsafe keys", {}, {"../etc"}, {}, false,
         {"kal", "vant", "brontara"}, {"kal"}, "kal", {}, builtInKeys, {"kal"}},
    };
    // The rejected keys are probed too, so a manager registered under one of them would show up as
    // a mismatch.
    const QStringList probes =
        builtInKeys + QStringList{"alpha", "beta", "zed", "", "../x", "a/b", "c\\d", "..", "."};

    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Servers servers(c.stored);
        servers.initializeServers(builtIn(), {c.servers, c.extraTestServers, c.skipTestServers});

        EXPECT_EQ(servers.getFullServerList(), c.expectedFull);
        EXPECT_EQ(servers.getServerList(), c.expectedList);
        EXPECT_EQ(servers.getMainServerName(), c.expectedMain);
        // Guards the dereference on the next line. A failure here ends the whole test, so later
        // cases do not run.
        ASSERT_NE(servers.getMainServer(), nullptr);
        EXPECT_EQ(servers.getMainServer()->getName(), c.expectedMain);
        EXPECT_EQ(servers.getTestServers(), c.expectedTestServers);

        QStringList managers;
        for (const QString& key : probes) {
            if (servers.getServer(key))
                managers.append(key);
        }
        EXPECT_EQ(managers, c.expectedManagers);
        EXPECT_EQ(activeKeys(servers, probes), c.expectedActive);
    }
}

TEST_F(ServersTest, EntriesCarryTheirDisplayNameAndAddress)
{
    Servers builtInServers({});
    builtInServers.initializeServers(builtIn(), {});
    struct Case {
        const char* key;
        const char* displayName;
        const char* address;
    } builtInCases[] = {
        {"kal", "Kalmora", "kalmora"},
        {"vant", "Vantor", "vantor"},
        {"plu", "Pluralis", "pluralis"},
        {"brontara", "Brontara", "brontara.events.example.test"},
        {"pellow", "Pellow", "10.20.30.40"},
    };
    for (const Case& c : builtInCases) {
        const ServerManager* manager = builtInServers.getServer(c.key);
        ASSERT_NE(manager, nullptr) << c.key;
        EXPECT_EQ(manager->getDisplayName(), c.displayName);
        EXPECT_EQ(manager->getServer(), c.address);
    }

    Servers madeUp({});
    // Without a document entry, the display name is the key with only its first letter in upper
    // case, and the address is the lower-case key followed by ".servers." and GameServerDomain.
    // "FOO" thus gives "Foo" and "foo.servers.game.example.test".
    madeUp.initializeServers(builtIn(), {{"foo", "FOO", "kal"}, {}, false});
    EXPECT_EQ(madeUp.getServer("foo")->getDisplayName(), "Foo");
    EXPECT_EQ(madeUp.getServer("FOO")->getDisplayName(), "Foo");
    EXPECT_EQ(madeUp.getServer("FOO")->getServer(), "foo.servers.game.example.test");
    // With the option the document is ignored, even for its own keys.
    EXPECT_EQ(madeUp.getServer("kal")->getDisplayName(), "Kal");
    EXPECT_EQ(madeUp.getServer("kal")->getServer(), "kal.servers.game.example.test");
}

TEST_F(ServersTest, BrokenDocumentGivesAnEmptyList)
{
    // Covers empty input, malformed JSON, and valid JSON whose root is an array instead of an
    // object. A stored key cannot fill the list by itself, and the main server is then null, so
    // callers have to check for it.
    for (const QByteArray& document : {QByteArray(), QByteArray("{not json"), QByteArray("[]")}) {
        Servers servers({"vant"});
        servers.initializeServers(document, {});
        EXPECT_TRUE(servers.getFullServerList().isEmpty());
        EXPECT_TRUE(servers.getServerList().isEmpty());
        EXPECT_EQ(servers.getMainServer(), nullptr);
        EXPECT_EQ(servers.getServer("kal"), nullptr);
    }
}

TEST_F(ServersTest, EnablingTestServersKeepsTheMainServerActive)
{
    Servers servers({"vant"});
    servers.initializeServers(builtIn(), {});
    // Attached after initialization, so the counts cover only the two calls below.
    QSignalSpy changed(&servers, &Servers::serverListChanged);

    servers.setEnabledTestServers({});
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(servers.getServerList(), QStringList{"kal"});
    EXPECT_EQ(activeKeys(servers, servers.getFullServerList()), QStringList{"kal"});

    // "kal" is already the main server and must not be listed twice. "plu" is dropped because it
    // is not in the full list, and "Brontara" because its case differs from the key "brontara".
    servers.setEnabledTestServers({"kal", "vant", "plu", "Brontara"});
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(servers.getTestServers(), QStringList({"kal", "vant"}));
    EXPECT_EQ(servers.getServerList(), QStringList({"kal", "vant"}));
    EXPECT_FALSE(servers.getServer("plu")->isActive());
    EXPECT_FALSE(servers.getServer("brontara")->isActive());
}

TEST_F(ServersTest, LookupNeverInsertsAKey)
{
    Servers servers({});
    servers.initializeServers(builtIn(), {});
    EXPECT_EQ(servers.getServer("nosuch"), nullptr);
    // The repeated lookup and the list check show that the first miss left nothing behind.
    EXPECT_EQ(servers.getServer("nosuch"), nullptr);
    EXPECT_EQ(servers.getFullServerList(), QStringList({"kal", "vant", "brontara"}));
}

TEST_F(ServersTest, BuiltInListIsReadFromTheResource)
{
    Servers* servers = Servers::instance();
    // Called without a document or options, so the instance has to find the built-in list itself
    // and arrive at the same order as the tests that pass it in.
    servers->initializeServers();
    EXPECT_EQ(servers->getMainServerName(), "kal");
    EXPECT_EQ(servers->getFullServerList(), QStringList({"kal", "vant", "brontara"}));
}

TEST_F(ServersTest, ManagerReadsItsAddressesAndInstalledBuild)
{
    // Differs from the build in the ini file, so the 1885015 expected below can only have come
    // from main/build.
    Config::instance()->setLastDownloadedBuild("vant", "1885000");
    const QString startIni = Paths::getClientStartIniFile("vant");
    QDir().mkpath(QFileInfo(startIni).absolutePath());
    {
        // The inner block matters: QSettings writes pending changes when it is destroyed, so the
        // file is complete before the manager reads it.
        QSettings ini(startIni, QSettings::IniFormat);
        ini.setValue("main/build", "1885015");
    }

    ServerManager vant("vant", QJsonObject{{"displayName", "Vantor"}, {"server", "vantor"}});
    EXPECT_EQ(vant.getName(), "vant");
    EXPECT_EQ(vant.getPatchInfo(), "https://bin.example.test/vyrclient_VANT.json");
    EXPECT_EQ(vant.getStagingFolderBuild(), "1885015");
    // Neither the stored build nor the installed one counts as the manager's current build.
    EXPECT_TRUE(vant.getBuild().isEmpty());
    EXPECT_FALSE(vant.isReady());
    EXPECT_FLOAT_EQ(vant.getDownloadSpeed(), -1.0f);
    EXPECT_EQ(vant.getDownloadedBytes(), 0);

    ServerManager pellow("pellow", QJsonObject{});
    // The pellow key shares the KAL patch file, whereas vant has one under its own upper-case key.
    EXPECT_EQ(pellow.getPatchInfo(), "https://bin.example.test/vyrclient_KAL.json");
    EXPECT_TRUE(pellow.getStagingFolderBuild().isEmpty());
    // The manager takes its display name from the JSON object alone and does not fall back to its
    // key.
    EXPECT_TRUE(pellow.getDisplayName().isEmpty());

    {
        QSettings ini(startIni, QSettings::IniFormat);
        // Removes main/build and leaves a build key in another group, which must not be picked up.
        // The same manager object then reports an empty build, so the ini file is read again on
        // each call.
        ini.clear();
        ini.setValue("other/build", "1");
    }
    EXPECT_TRUE(vant.getStagingFolderBuild().isEmpty());

    LogCapture log;
    vant.resetLastDownloaded();
    EXPECT_EQ(Config::instance()->getLastDownloadedBuild("vant"), "");
    EXPECT_EQ(log.count("Saving last downloaded build to registry: "), 1);
}

TEST_F(ServersTest, ManagerLoadsTheSavedAndInstalledIndexesAtConstruction)
{
    // Constructed before any index is written: absent files leave the indexes null.
    ServerManager empty("kal", QJsonObject{});
    EXPECT_FALSE(empty.getCurrentIndex());
    EXPECT_FALSE(empty.getCurrentPrefetchIndex());
    EXPECT_FALSE(empty.getIndex());
    EXPECT_FALSE(empty.getPrefetchIndex());
    EXPECT_FALSE(empty.getResourceIndex());

    // Three and two entries, so that mixing up the two files would show in the sizes.
    writeIndex(Paths::getClientBinaryIndexFile("kal"), numberedNames("bin/", 3));
    writeIndex(Paths::getClientPrefetchIndexFile("kal"), numberedNames("pre/", 2));
    ServerManager kal("kal", QJsonObject{});
    ASSERT_TRUE(kal.getCurrentIndex());
    EXPECT_EQ(kal.getCurrentIndex()->entries.size(), 3);
    ASSERT_TRUE(kal.getCurrentPrefetchIndex());
    EXPECT_EQ(kal.getCurrentPrefetchIndex()->entries.size(), 2);
    // Loading a saved index fills only the current index, not the one returned by getIndex().
    EXPECT_FALSE(kal.getIndex());

    // A saved index that could write outside the cache is refused whole.
    writeIndex(Paths::getClientBinaryIndexFile("vant"), {"good", "../../escape"});
    LogCapture log;
    ServerManager vant("vant", QJsonObject{});
    EXPECT_FALSE(vant.getCurrentIndex());
}

TEST_F(ServersTest, ResourceIndexFromDiskMergesThePlatformIndex)
{
    ServerManager kal("kal", QJsonObject{{"displayName", "Kalmora"}});
    EXPECT_FALSE(kal.readResourceIndexFromDisk());

    writeIndex(Paths::getClientPlatformSpecificResourceIndexFile("kal"), numberedNames("mac/", 4));
    EXPECT_FALSE(kal.readResourceIndexFromDisk()) << "no common index, no merged index";

    // Nine "common/" names plus "mac/0" make 10 entries. The platform index has 4, from mac/0 to
    // mac/3, and mac/0 is in both, so the merge holds 10 + 4 - 1 = 13 entries and reports one
    // conflict.
    writeIndex(Paths::getClientResourceIndexFile("kal"), numberedNames("common/", 9) + QStringList{"mac/0"});
    LogCapture log;
    const IndexPtr merged = kal.readResourceIndexFromDisk();
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->entries.size(), 13);
    EXPECT_EQ(log.count("Loading Kalmora resource index from file " + Paths::getClientResourceIndexFile("kal")), 1);
    EXPECT_EQ(log.count("Combined common resource index (10 entries) with platform specific resource index "
                        "(4 entries), conflicts: 1"),
              1);
    EXPECT_FALSE(kal.getResourceIndex()) << "reading from disk changes no state";
}
