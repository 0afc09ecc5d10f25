#include "launcherupdater.h"

#include "logcapture.h"
#include "paths.h"
#include "qtprinters.h"
#include "testenvironment.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class LauncherUpdaterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TestEnvironment::resetSettings();
        Paths::resetForTests();
        ASSERT_TRUE(m_cache.isValid());
        Paths::setSharedCacheFolder(m_cache.path());
    }
    void TearDown() override
    {
        QFile::remove(LauncherUpdater::statusFilePath());
        LauncherUpdater::instance()->checkForPendingUpdates();
        Paths::resetForTests();
    }

    static void write(const QString& path, const QByteArray& contents)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(contents), contents.size());
    }

    QTemporaryDir m_cache;
};

} // namespace

TEST_F(LauncherUpdaterTest, ThePendingBuildIsTheBuildNumberOfTheStatusFile)
{
    struct Case {
        const char* name;
        QByteArray contents; // empty: no file
        QString pending;
    };
    const Case cases[] = {
        {"no status file", {}, {}},
        {"a build", "2400000:5", "2400000"},
        {"text after a NUL byte", QByteArray("2400000:1\0junk", 14), "2400000"},
        {"too few digits", "240000:5", {}},
        {"not digits", "24000x0:5", {}},
        {"a path", "../../x:5", {}},
        {"no type", "2400000", {}},
    };
    for (const Case& c : cases) {
        QFile::remove(LauncherUpdater::statusFilePath());
        if (!c.contents.isEmpty())
            write(LauncherUpdater::statusFilePath(), c.contents);
        LauncherUpdater::instance()->checkForPendingUpdates();
        EXPECT_EQ(LauncherUpdater::instance()->getPendingVersion().getVersion(), c.pending) << c.name;
    }
}

TEST_F(LauncherUpdaterTest, TheIndexOfABuildIsReadFromTheSharedCache)
{
    const LauncherVersion version(QStringLiteral("2400000"), UNKNOWN_UNSPECIFIED);
    LogCapture log;
    EXPECT_FALSE(LauncherUpdater::getIndex(version));
    EXPECT_EQ(log.count("Index file (" + Paths::getLauncherBinaryIndexFile("2400000") + ") is missing!"), 1)
        << log.joined().toStdString();

    write(Paths::getLauncherBinaryIndexFile("2400000"), "app:/macupdater,ab/cd,0123,10,5,493\nres:x,ef/gh,4567,1,1,420\n");
    const IndexPtr index = LauncherUpdater::getIndex(version);
    ASSERT_TRUE(index);
    ASSERT_EQ(index->entries.size(), 2);
    EXPECT_EQ(index->entries.at(1)->cachedName, QString("ef/gh"));

    // An index with a path leaving its folder is refused as a whole.
    write(Paths::getLauncherBinaryIndexFile("2400000"), "app:/macupdater,../../evil,0123,10,5,493\n");
    EXPECT_FALSE(LauncherUpdater::getIndex(version));
    EXPECT_FALSE(LauncherUpdater::getIndex(LauncherVersion(QStringLiteral("abc"), UNKNOWN_UNSPECIFIED)));
}
