#include "disksync.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// The real system call: folders on one file system, a folder that is still
// to be made (its parent stands for it) and a file system of its own.
TEST(DiskSyncTest, SyncsTheFileSystemsOfExistingAndMissingFolders)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    ASSERT_TRUE(QDir(folder.path()).mkpath(QStringLiteral("staging/client")));
    EXPECT_TRUE(DiskSync::syncFileSystemsOf({folder.filePath(QStringLiteral("staging/client")), folder.path(),
                                             folder.filePath(QStringLiteral("not/yet/made")),
                                             QStringLiteral("/proc")}));
}

TEST(DiskSyncTest, AnInstalledSyncerStandsInForTheSystemCall)
{
    QStringList seen;
    DiskSync::setSyncer([&seen](const QStringList& folders) {
        seen = folders;
        return false;
    });
    EXPECT_FALSE(DiskSync::syncFileSystemsOf({QStringLiteral("/a"), QStringLiteral("/b")}));
    DiskSync::setSyncer({});
    EXPECT_EQ(seen, QStringList({QStringLiteral("/a"), QStringLiteral("/b")}));
    EXPECT_TRUE(DiskSync::syncFileSystemsOf({QDir::tempPath()}));
}
