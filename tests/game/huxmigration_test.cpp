/*
 * Runs the migration task against legacy folders built by hand and checks what arrives in the
 * native ones. The fixture redirects Paths into a temporary folder and loads the built-in servers.
 * Each test then writes legacy files, calls run() and compares folder trees, log lines and the
 * verification flag in Settings. Paths, Servers and Settings are shared by the whole process, so
 * the fixture puts the path overrides and the flag back after each test.
 */
#include "huxmigration.h"

#include "logcapture.h"
#include "paths.h"
#include "qtprinters.h"
#include "samplebuild.h"
#include "servers.h"
#include "settings.h"
#include "testenvironment.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// The legacy folders live under this process's temporary home, where Paths
// puts them; each test makes the ones it needs and removes them again.
class HuxMigrationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The shared cache folder is only named here, not created, so a successful move has to
        // make it. The local data folder does exist from the start.
        ASSERT_TRUE(m_folder.isValid());
        Paths::resetForTests();
        Paths::setSharedCacheFolder(m_folder.path() + "/SharedCache");
        Paths::setVyrLocalAppDataFolder(m_folder.path() + "/local");
        ASSERT_TRUE(QDir().mkpath(m_folder.path() + "/local"));
        // The main server is the list's first key, "kal".
        bool opened = false;
        Servers::instance()->initializeServers(Servers::builtInList(&opened), Servers::Options());
        ASSERT_TRUE(opened);
        ASSERT_EQ(Servers::instance()->getMainServerName(), "kal");
        Settings::instance()->setShouldVerifyAndPurgeBecauseOfHuxMigration(false);
    }

    void TearDown() override
    {
        // The legacy tree lies outside m_folder and would outlive it. It must go before the paths
        // are reset, while they still lead to it.
        QDir(Paths::getWineParentFolder()).removeRecursively();
        Settings::instance()->setShouldVerifyAndPurgeBecauseOfHuxMigration(false);
        Paths::resetForTests();
    }

    static void write(const QString& path, const QByteArray& bytes)
    {
        // A failed assertion here marks the test as failed but leaves only this helper; the caller
        // carries on.
        const QString error = SampleBuild::writeFile(path, bytes);
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    }

    // Runs the task as the scheduler would; true when it finished once, with 0.
    static bool run(const QString& server)
    {
        HuxMigration migration(server);
        QSignalSpy finished(&migration, &Task::finished);
        migration.go();
        // The signal is counted right after go() without an event loop, so this holds only while
        // the task finishes inside go().
        return finished.count() == 1 && migration.getErrorCode() == 0 && migration.getErrorString().isEmpty();
    }

    // Every file below a folder, relative, sorted.
    static QStringList tree(const QString& folder)
    {
        // Hidden files have to be asked for explicitly, or a profile's ".hidden" would be missing
        // from the comparison.
        QStringList files;
        QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        // Cuts the folder and its slash: "/x/res/ab/abcdef" below "/x/res" becomes "ab/abcdef".
        while (it.hasNext())
            files.append(it.next().mid(folder.size() + 1));
        // The iterator promises no order, and the expected lists are compared element by element.
        files.sort();
        return files;
    }

    QTemporaryDir m_folder;
};

} // namespace

TEST_F(HuxMigrationTest, MainServerMovesTheLegacyCacheOnceAndAsksForAVerification)
{
    write(Paths::getWineResFilesFolder() + "/ab/abcdef", "cached");
    write(Paths::getWineResFilesFolder() + "/cd/cdef01", "cached too");
    LogCapture log;

    ASSERT_TRUE(run("kal"));
    EXPECT_EQ(tree(Paths::getResFilesFolder()), QStringList({"ab/abcdef", "cd/cdef01"}));
    EXPECT_FALSE(QFileInfo::exists(Paths::getWineResFilesFolder()));
    EXPECT_TRUE(Settings::instance()->shouldVerifyAndPurgeBecauseOfHuxMigration());
    EXPECT_EQ(log.count("Finished moving resFiles folder"), 1);

    // Done is done: a second run finds the target and changes nothing.
    Settings::instance()->setShouldVerifyAndPurgeBecauseOfHuxMigration(false);
    write(Paths::getWineResFilesFolder() + "/ef/ef0123", "left behind");
    ASSERT_TRUE(run("kal"));
    EXPECT_EQ(tree(Paths::getResFilesFolder()), QStringList({"ab/abcdef", "cd/cdef01"}));
    EXPECT_TRUE(QFileInfo::exists(Paths::getWineResFilesFolder() + "/ef/ef0123"));
    EXPECT_FALSE(Settings::instance()->shouldVerifyAndPurgeBecauseOfHuxMigration());
    // One log covers both runs, so a count still at 1 shows that the second run did not even try
    // to move.
    EXPECT_EQ(log.count("Moving Wine resFiles folder"), 1);
}

TEST_F(HuxMigrationTest, LegacyCacheStaysWhereItIsUnlessItCanBeMoved)
{
    struct Case {
        const char* name;
        QString server;
        bool nativeExists;
        bool cacheParentIsAFile;
        const char* expectedLine;
    };
    // Only the last case gets as far as trying: "vant" is not the main server, and in the second
    // case the native cache is already there.
    const Case cases[] = {
        {"test server", "vant", false, false, nullptr},
        {"native cache exists", "kal", true, false, nullptr},
        {"shared cache cannot be made", "kal", false, true, "Failed moving resFiles folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir cache;
        // A regular file named "file" in the middle of the path makes it impossible to create the
        // folder below it.
        Paths::setSharedCacheFolder(cache.path() + (c.cacheParentIsAFile ? "/file/SharedCache" : "/SharedCache"));
        if (c.cacheParentIsAFile)
            write(cache.path() + "/file", "in the way");
        if (c.nativeExists)
            write(Paths::getResFilesFolder() + "/aa/native", "native");
        write(Paths::getWineResFilesFolder() + "/ab/abcdef", "legacy");
        LogCapture log;

        // A move that fails is still a finished task with code 0; the legacy files stay and no
        // verification is asked for.
        ASSERT_TRUE(run(c.server));
        EXPECT_TRUE(QFileInfo::exists(Paths::getWineResFilesFolder() + "/ab/abcdef"));
        EXPECT_FALSE(QFileInfo::exists(Paths::getResFilesFolder() + "/ab/abcdef"));
        EXPECT_FALSE(Settings::instance()->shouldVerifyAndPurgeBecauseOfHuxMigration());
        EXPECT_EQ(log.count("Moving Wine resFiles folder"), c.expectedLine ? 1 : 0);
        if (c.expectedLine) {
            EXPECT_EQ(log.count(c.expectedLine), 1);
        }
        QDir(Paths::getWineParentFolder()).removeRecursively();
    }
}

TEST_F(HuxMigrationTest, SettingsProfilesAreCopiedOnceTopLevelFilesOnly)
{
    const QString legacy = Paths::getWineServerDataFolder("vant");
    write(legacy + "/settings_alpha/prefs.ini", "alpha");
    write(legacy + "/settings_alpha/.hidden", "hidden");
    write(legacy + "/settings_alpha/cache/deep.bin", "deep");
    write(legacy + "/settings_beta/prefs.ini", "beta");
    write(legacy + "/settings_plainfile", "a file, not a profile");
    write(legacy + "/other/prefs.ini", "not a profile");

    ASSERT_TRUE(run("vant"));
    const QString native = Paths::getServerDataFolder("vant");
    // Left out are the subfolder "cache", the plain file "settings_plainfile" and the folder
    // "other", which lacks the "settings_" prefix.
    EXPECT_EQ(tree(native), QStringList({"settings_alpha/.hidden", "settings_alpha/prefs.ini", "settings_beta/prefs.ini"}));
    EXPECT_FALSE(QFileInfo::exists(native + "/settings_alpha/cache"));
    QFile copied(native + "/settings_beta/prefs.ini");
    ASSERT_TRUE(copied.open(QIODevice::ReadOnly));
    EXPECT_EQ(copied.readAll(), "beta");
    // The legacy folder is read, never changed.
    EXPECT_EQ(tree(legacy).size(), 6);

    // A native folder that exists, even missing a profile, is left alone.
    QDir(native + "/settings_beta").removeRecursively();
    ASSERT_TRUE(run("vant"));
    EXPECT_EQ(tree(native), QStringList({"settings_alpha/.hidden", "settings_alpha/prefs.ini"}));
}

TEST_F(HuxMigrationTest, NothingToMigrateOrNowhereToPutItStillSucceeds)
{
    LogCapture log;
    ASSERT_TRUE(run("kal"));
    // With no legacy folders the task logs nothing at all.
    EXPECT_EQ(log.messages(), QStringList());

    write(Paths::getWineServerDataFolder("kal") + "/settings_alpha/prefs.ini", "alpha");
    write(m_folder.path() + "/blocked", "a file where the data folders should go");
    // The data folder is now a regular file, so no server folder can be made below it. The task
    // logs that and still ends with 0.
    Paths::setVyrLocalAppDataFolder(m_folder.path() + "/blocked");
    ASSERT_TRUE(run("kal"));
    EXPECT_EQ(log.count("Could not create client settings parent folder for Hux:"), 1);
}
