#include "stagingfoldercleaner.h"

#include "logcapture.h"
#include "qtprinters.h"
#include "stagingfixture.h"

#include <QDir>
#include <QFile>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <atomic>

namespace {

constexpr int guardMs = 30000;

class StagingFolderCleanerTest : public ::testing::Test
{
protected:
    // Runs a cleaner to its one end.
    void clean()
    {
        StagingFolderCleaner cleaner(fixture.index(), StagingFixture::server);
        QSignalSpy finished(&cleaner, &Task::finished);
        cleaner.go();
        EXPECT_TRUE(finished.count() == 1 || finished.wait(guardMs));
        QTest::qWait(20);
        EXPECT_EQ(finished.count(), 1);
        EXPECT_EQ(cleaner.getErrorCode(), 0);
    }

    QStringList staging() const { return StagingFixture::tree(fixture.stagingFolder()); }

    StagingFixture fixture;
};

} // namespace

TEST_F(StagingFolderCleanerTest, DeletesUnindexedFilesOnlyAndKeepsFolders)
{
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    StagingFixture::write(outside.path() + "/untouchable", "not ours");

    fixture.addFile("Vyr.app/Contents/MacOS/vyrclient", "binary");
    fixture.addFile("Vyr.app/Contents/Resources/readme.txt", "readme");
    fixture.addLink("Vyr.app/Contents/link", "Vyr.app/Contents/MacOS/vyrclient");
    for (const char* file : {"Vyr.app/Contents/MacOS/vyrclient", "Vyr.app/Contents/Resources/readme.txt",
                             // Of an earlier build.
                             "Vyr.app/Contents/Resources/old/stale.dat", "vyrcopy-AbC123",
                             // Differs from an indexed name in letter case only.
                             "Vyr.app/Contents/Resources/README.txt",
                             // Hidden, or inside a hidden folder: left alone.
                             "Vyr.app/.DS_Store", ".cache/inside"})
        StagingFixture::write(fixture.staged(file), "x");
    ASSERT_TRUE(QFile::link(fixture.staged("Vyr.app/Contents/MacOS/vyrclient"), fixture.staged("Vyr.app/Contents/link")));
    // A link to a file that the index does not name goes, its target stays;
    // a link to a folder is not followed.
    ASSERT_TRUE(QFile::link(outside.path() + "/untouchable", fixture.staged("Vyr.app/stray-link")));
    ASSERT_TRUE(QFile::link(outside.path(), fixture.staged("Vyr.app/folder-link")));

    LogCapture log;
    clean();

    EXPECT_EQ(staging(), QStringList({".cache", ".cache/inside", "Vyr.app", "Vyr.app/.DS_Store", "Vyr.app/Contents",
                                      "Vyr.app/Contents/MacOS", "Vyr.app/Contents/MacOS/vyrclient",
                                      "Vyr.app/Contents/Resources", "Vyr.app/Contents/Resources/old",
                                      "Vyr.app/Contents/Resources/readme.txt", "Vyr.app/Contents/link",
                                      "Vyr.app/folder-link"}));
    EXPECT_EQ(StagingFixture::tree(outside.path()), QStringList({"untouchable"}));
    EXPECT_EQ(log.count(QStringLiteral("Found 4 files to delete in ") + fixture.stagingFolder()), 1);
    EXPECT_EQ(log.count("Succcessfully deleted 4 out of 4 files"), 1);
}

TEST_F(StagingFolderCleanerTest, FolderMatchingTheIndexIsLeftAsItIs)
{
    fixture.addFile("Vyr.app/data", "data");
    StagingFixture::write(fixture.staged("Vyr.app/data"), "data");

    LogCapture log;
    clean();
    EXPECT_EQ(staging(), QStringList({"Vyr.app", "Vyr.app/data"}));
    EXPECT_EQ(log.count("Found 0 files to delete in"), 1);
    EXPECT_EQ(log.count("Succcessfully deleted"), 0);
}

// A refused or unreadable index is null, and an index of nothing names no
// file: taken as the keep set, either would delete the whole installed client.
TEST_F(StagingFolderCleanerTest, NullOrEmptyIndexDeletesNothing)
{
    StagingFixture::write(fixture.staged("Vyr.app/Contents/MacOS/vyrclient"), "binary");
    StagingFixture::write(fixture.staged("Vyr.app/data"), "data");
    const QStringList before = staging();

    for (const IndexPtr& index : {IndexPtr(), IndexPtr::create()}) {
        LogCapture log;
        StagingFolderCleaner cleaner(index, StagingFixture::server);
        QSignalSpy finished(&cleaner, &Task::finished);
        cleaner.go();
        EXPECT_EQ(finished.count(), 1);
        EXPECT_EQ(cleaner.getErrorCode(), 0);
        EXPECT_EQ(staging(), before);
        EXPECT_EQ(log.count(QStringLiteral("No index entries for ") + fixture.stagingFolder()
                            + QStringLiteral("; deleting nothing")),
                  1)
            << qPrintable(log.joined());
    }
}

TEST_F(StagingFolderCleanerTest, MissingStagingFolderIsNothingToDo)
{
    fixture.addFile("Vyr.app/data", "data");
    clean();
    EXPECT_FALSE(QFileInfo::exists(fixture.stagingFolder()));
}

// Needs the server list, so it runs in a process of its own.
TEST(StagingFolderCleanerRunningClient, NothingIsDeletedWhileAClientOfTheServerRuns)
{
    StagingFixture::runChild("StagingFolderCleanerTest.DISABLED_NothingIsDeletedWhileAClientOfTheServerRuns");
}

TEST_F(StagingFolderCleanerTest, DISABLED_NothingIsDeletedWhileAClientOfTheServerRuns)
{
    StagingFixture::loadServers();
    fixture.addFile("Vyr.app/kept", "kept");
    StagingFixture::write(fixture.staged("Vyr.app/kept"), "kept");
    StagingFixture::write(fixture.staged("Vyr.app/stale"), "stale");
    {
        RunningClient client;
        clean();
        EXPECT_EQ(staging(), QStringList({"Vyr.app", "Vyr.app/kept", "Vyr.app/stale"}));
    }
    {
        RunningClient other("vant");
        clean();
        EXPECT_EQ(staging(), QStringList({"Vyr.app", "Vyr.app/kept"}));
    }
}

// The walk of a client of a hundred thousand files takes the better part of
// a second: it runs on the pool, and the window goes on meanwhile. A cancel
// stops it at its next file, with one end.
TEST_F(StagingFolderCleanerTest, TheWalkRunsOffTheCallingThreadAndACancelStopsItAtItsNextFile)
{
    constexpr int staleFiles = 50;
    fixture.addFile("Vyr.app/kept", "kept");
    StagingFixture::write(fixture.staged("Vyr.app/kept"), "kept");
    for (int i = 0; i < staleFiles; ++i)
        StagingFixture::write(fixture.staged(QStringLiteral("Vyr.app/stale%1").arg(i)), "stale");

    QSemaphore reached;
    QSemaphore open;
    std::atomic<int> observed{0};
    std::atomic<bool> onCallingThread{false};
    QThread* const caller = QThread::currentThread();
    StagingFolderCleaner::setDeleteObserver([&](const QString&) {
        if (QThread::currentThread() == caller)
            onCallingThread = true;
        if (observed++ == 0) {
            reached.release();
            // Never held on the calling thread for good: that is the fault.
            open.tryAcquire(1, QThread::currentThread() == caller ? 0 : guardMs);
        }
    });

    {
        StagingFolderCleaner cleaner(fixture.index(), StagingFixture::server);
        QSignalSpy finished(&cleaner, &Task::finished);
        cleaner.go();
        EXPECT_TRUE(finished.isEmpty()) << "go() did the whole walk itself";
        ASSERT_TRUE(reached.tryAcquire(1, guardMs));
        EXPECT_FALSE(onCallingThread);
        cleaner.cancel();
        open.release();
        ASSERT_TRUE(finished.count() == 1 || finished.wait(guardMs));
        QTest::qWait(20);
        EXPECT_EQ(finished.count(), 1);
        EXPECT_EQ(cleaner.getErrorCode(), 1);
    }
    StagingFolderCleaner::setDeleteObserver({});
    // The file in hand when the cancel came, and no other.
    EXPECT_EQ(observed.load(), 1);
    EXPECT_EQ(staging().size(), 1 + 1 + staleFiles - 1);
    EXPECT_TRUE(QFileInfo::exists(fixture.staged("Vyr.app/kept")));

    // A cleaner that goes while its walk runs leaves it nothing to touch.
    observed = 0;
    StagingFolderCleaner::setDeleteObserver([&](const QString&) {
        if (observed++ == 0) {
            reached.release();
            open.tryAcquire(1, guardMs);
        }
    });
    {
        StagingFolderCleaner cleaner(fixture.index(), StagingFixture::server);
        cleaner.go();
        ASSERT_TRUE(reached.tryAcquire(1, guardMs));
    }
    open.release();
    QThreadPool::globalInstance()->waitForDone();
    StagingFolderCleaner::setDeleteObserver({});
    EXPECT_EQ(observed.load(), 1);
    EXPECT_EQ(staging().size(), 1 + 1 + staleFiles - 2);
}
