/*
 * Moves real cache folders on disk and checks that the cache ends up whole in exactly one place,
 * the new folder after a finished move and the old one after a refused, failed, interrupted or
 * killed move. The first tests drive ClientIntegrity directly, and the last ones go through
 * SharedCache and the signals it sends to the page. A move places the files in the new folder,
 * syncs it, stores it in the settings and then removes the old folder. The settings, the paths,
 * the syncer and the activity callbacks are shared by the whole process, so tests that replace
 * them have to mind what the next test finds.
 */
#include "sharedcache.h"

#include "cachefixture.h"
#include "clientintegrity.h"
#include "config.h"
#include "disksync.h"
#include "logcapture.h"
#include "paths.h"
#include "qtprinters.h"
#include "servermanager.h"
#include "servers.h"
#include "testenvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QStorageInfo>
#include <QProcess>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

#include <sys/stat.h>

namespace {

// Upper limit in milliseconds for waits on other threads and processes. A wait whose condition
// comes true ends at once, so a high value does not slow a passing test.
constexpr int guardMs = 30000;

// Runs the event loop of the calling thread between checks, since signals queued from pool threads
// arrive only there. The condition is checked at least once, and after guardMs the result is
// false, so callers have to look at it.
bool waitUntil(const std::function<bool()>& condition)
{
    QElapsedTimer guard;
    guard.start();
    while (!condition()) {
        if (guard.elapsed() > guardMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Reads the text stored in the link itself. Qt's own link target is made absolute, which would
// hide whether a relative link stayed relative. readlink writes no terminating zero, so the length
// has to be passed on; a path that is no link gives an empty string.
QString linkTargetOf(const QString& path)
{
    char buffer[4096];
    const ssize_t length = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer);
    return length < 0 ? QString() : QFile::decodeName(QByteArray(buffer, int(length)));
}

// The marker text keeps a file that cannot be opened apart from one that is empty.
QByteArray contentsOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Builds a small cache with the kinds of entries a move can get wrong: an executable, a hidden
// file, a file at the top level, and an absolute and a relative link.
class MoveTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(target.isValid());
        oldFolder = fixture.cacheFolder();
        fixture.put("aa/file", "cached");
        CacheFixture::write(oldFolder + "/kal/Vyr.app/Contents/MacOS/vyrclient", "binary");
        QFile::setPermissions(oldFolder + "/kal/Vyr.app/Contents/MacOS/vyrclient",
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        CacheFixture::write(oldFolder + "/kal/.hidden", "hidden");
        CacheFixture::write(oldFolder + "/index_kal.txt", "index");
        // This link names a file by its full path in the old folder, so a move that copied its
        // text unchanged would leave it dangling once the old folder is gone.
        ASSERT_EQ(::symlink(QFile::encodeName(fixture.cached("aa/file")).constData(),
                            QFile::encodeName(oldFolder + "/kal/Vyr.app/absolute").constData()),
                  0);
        // The relative target is resolved from Vyr.app, which moves along with it, so its text
        // must stay as it is.
        ASSERT_EQ(::symlink("Contents/MacOS/vyrclient", QFile::encodeName(oldFolder + "/kal/Vyr.app/relative").constData()),
                  0);
    }

    // Starts a move and waits until it has ended, stored or not.
    SharedCacheFolderMoveResult move(ClientIntegrity& integrity, const QString& chosen, bool* stored = nullptr)
    {
        // The spies are connected before the move starts, so signals sent during the call itself
        // are recorded too.
        QSignalSpy progress(&integrity, &ClientIntegrity::moveProgressValueChanged);
        QSignalSpy range(&integrity, &ClientIntegrity::progressRangeChanged);
        QSignalSpy finished(&integrity, &ClientIntegrity::moveFinished);
        const SharedCacheFolderMoveResult result = integrity.moveSharedCacheFolder(oldFolder, chosen);
        // Success says only that the move has started; whether the new folder was stored comes
        // later as the argument of moveFinished. With another result nothing is awaited and
        // *stored keeps the caller's value.
        if (result == Success) {
            EXPECT_TRUE(waitUntil([&] { return !finished.isEmpty(); }));
            // The wait may have timed out, and first() needs an element. EXPECT does not leave the
            // function, so the check is repeated here.
            if (stored && !finished.isEmpty())
                *stored = finished.first().value(0).toBool();
            // The page learns the end from the last progress value.
            EXPECT_FALSE(range.isEmpty());
            EXPECT_FALSE(progress.isEmpty());
            if (!range.isEmpty() && !progress.isEmpty()) {
                // The last progress value must equal the maximum of the last range, otherwise the
                // bar would stop short of its end.
                EXPECT_EQ(progress.last().value(0), range.last().value(1));
            }
        }
        return result;
    }

    CacheFixture fixture;
    QTemporaryDir target;
    // The folder that move() starts from. SetUp takes it from the fixture; a test that builds
    // another fixture has to point it there.
    QString oldFolder;
};

} // namespace

TEST_F(MoveTest, EveryFileMovesAndLinksStayLinksIntoTheNewFolder)
{
    ClientIntegrity integrity;
    // The folder Games does not exist yet, so the move has to create it as well as SharedCache
    // below it.
    const QString chosen = target.path() + "/Games";
    const QString newFolder = chosen + "/SharedCache";
    ASSERT_EQ(move(integrity, chosen), Success);

    // The folder in use and the stored setting are separate records, and both must name the new
    // folder.
    EXPECT_EQ(Paths::getSharedCacheFolder(), newFolder);
    EXPECT_EQ(Config::instance()->getSharedCacheFolder(), newFolder);
    EXPECT_EQ(contentsOf(newFolder + "/ResFiles/aa/file"), QByteArray("cached"));
    EXPECT_EQ(contentsOf(newFolder + "/kal/.hidden"), QByteArray("hidden"));
    EXPECT_EQ(contentsOf(newFolder + "/index_kal.txt"), QByteArray("index"));
    EXPECT_TRUE(QFileInfo(newFolder + "/kal/Vyr.app/Contents/MacOS/vyrclient").permissions()
                & QFileDevice::ExeOwner);

    EXPECT_TRUE(QFileInfo(newFolder + "/kal/Vyr.app/absolute").isSymLink());
    // The absolute link is rewritten to the same file under the new folder, while the relative one
    // below keeps its text. Reading through the relative link then shows that it still leads to
    // the binary.
    EXPECT_EQ(linkTargetOf(newFolder + "/kal/Vyr.app/absolute"), newFolder + "/ResFiles/aa/file");
    EXPECT_EQ(linkTargetOf(newFolder + "/kal/Vyr.app/relative"), QString("Contents/MacOS/vyrclient"));
    EXPECT_EQ(contentsOf(newFolder + "/kal/Vyr.app/relative"), QByteArray("binary"));
    EXPECT_FALSE(QFileInfo::exists(oldFolder));
}

// All or nothing: one file that cannot be placed keeps the whole cache where
// it was, in use and complete; once the obstacle is gone, a new attempt reuses
// what the first one placed.
TEST_F(MoveTest, AFileThatCannotBePlacedKeepsTheWholeCacheInTheOldFolder)
{
    const QString newFolder = target.path() + "/SharedCache";
    // The content differs from the cached file of the same name, so an overwrite would show in the
    // checks below.
    CacheFixture::write(newFolder + "/ResFiles/aa/file", "already there");
    {
        ClientIntegrity integrity;
        // Preset to the opposite of the expected value, so the check also fails if move() never
        // sets it.
        bool stored = true;
        ASSERT_EQ(move(integrity, target.path(), &stored), Success);
        EXPECT_FALSE(stored);
    }
    EXPECT_EQ(Paths::getSharedCacheFolder(), oldFolder);
    // An empty setting means that no folder was stored, so the failed move left no record of the
    // new one.
    EXPECT_EQ(Config::instance()->getSharedCacheFolder(), QString());
    EXPECT_EQ(contentsOf(newFolder + "/ResFiles/aa/file"), QByteArray("already there"));
    EXPECT_EQ(contentsOf(oldFolder + "/ResFiles/aa/file"), QByteArray("cached"));
    EXPECT_EQ(contentsOf(oldFolder + "/index_kal.txt"), QByteArray("index"));
    EXPECT_EQ(contentsOf(oldFolder + "/kal/.hidden"), QByteArray("hidden"));
    EXPECT_EQ(linkTargetOf(oldFolder + "/kal/Vyr.app/relative"), QString("Contents/MacOS/vyrclient"));

    // With the obstacle gone, the second attempt meets a target that may already hold files from
    // the first and has to finish over them.
    ASSERT_TRUE(QFile::remove(newFolder + "/ResFiles/aa/file"));
    ClientIntegrity again;
    bool stored = false;
    ASSERT_EQ(move(again, target.path(), &stored), Success);
    EXPECT_TRUE(stored);
    EXPECT_EQ(Paths::getSharedCacheFolder(), newFolder);
    EXPECT_EQ(contentsOf(newFolder + "/ResFiles/aa/file"), QByteArray("cached"));
    EXPECT_EQ(contentsOf(newFolder + "/index_kal.txt"), QByteArray("index"));
    EXPECT_FALSE(QFileInfo::exists(oldFolder));
}

// The stored folder is the record, and the old copies go after it: the new
// folder's file system is synced before it is stored; a failed sync keeps
// the cache where it was.
TEST_F(MoveTest, TheNewFolderIsSyncedBeforeItIsStored)
{
    const QString newFolder = target.path() + "/SharedCache";
    // Holds the stored setting as it was at the moment of each sync, which is how the order of
    // sync and store becomes visible afterwards.
    QStringList storedAtSync;
    QStringList syncedFolders;
    bool syncSucceeds = false;
    // The syncer refers to locals of this test and stays installed for the whole process, so it is
    // taken out again before the final checks.
    DiskSync::setSyncer([&](const QStringList& folders) {
        storedAtSync.append(Config::instance()->getSharedCacheFolder());
        syncedFolders += folders;
        return syncSucceeds;
    });
    {
        ClientIntegrity integrity;
        bool stored = true;
        ASSERT_EQ(move(integrity, target.path(), &stored), Success);
        EXPECT_FALSE(stored);
    }
    EXPECT_EQ(Paths::getSharedCacheFolder(), oldFolder);
    EXPECT_EQ(contentsOf(oldFolder + "/ResFiles/aa/file"), QByteArray("cached"));

    syncSucceeds = true;
    ClientIntegrity again;
    bool stored = false;
    ASSERT_EQ(move(again, target.path(), &stored), Success);
    DiskSync::setSyncer({});
    EXPECT_TRUE(stored);
    // Two attempts give two syncs, and both found the setting still empty: the first attempt never
    // stored the folder, and the second stored it only after its sync had succeeded.
    EXPECT_EQ(storedAtSync, QStringList({QString(), QString()}));
    EXPECT_EQ(syncedFolders, QStringList({newFolder, newFolder}));
    EXPECT_EQ(Config::instance()->getSharedCacheFolder(), newFolder);
}

// The sync before the new folder is stored may take seconds while other
// programs write: it runs on the pool and the window goes on. The section
// that asked for the move may close meanwhile: its end does not wait for the
// sync, the old folder stays the shared cache, and the sync's end finds
// nothing to touch, whether the instance is gone or only ended.
TEST_F(MoveTest, TheSyncRunsOffTheMainThreadAndASectionClosedDuringItKeepsTheOldFolder)
{
    for (const bool deleted : {true, false}) {
        SCOPED_TRACE(deleted ? "deleted during the sync" : "ended during the sync");
        // reached tells the test that the sync has begun, and open keeps the sync waiting until
        // the test lets it go on.
        QSemaphore reached;
        QSemaphore open;
        std::atomic<bool> onMainThread{false};
        std::atomic<bool> held{false};
        QThread* const mainThread = QThread::currentThread();
        DiskSync::setSyncer([&](const QStringList&) {
            reached.release();
            // On the main thread the syncer must not wait: open is released by that same thread,
            // so the test would hang until the timeout instead of reporting the wrong thread.
            if (QThread::currentThread() == mainThread) {
                onMainThread = true;
                return true;
            }
            held = true;
            // The time limit frees the pool thread even if the test ends early and never releases
            // open.
            open.tryAcquire(1, guardMs);
            held = false;
            return true;
        });
        auto integrity = std::make_unique<ClientIntegrity>();
        QSignalSpy finished(integrity.get(), &ClientIntegrity::moveFinished);
        ASSERT_EQ(integrity->moveSharedCacheFolder(oldFolder, target.path()), Success);
        // The wait has to run the event loop, because the move may need the main thread for its
        // steps before the sync.
        ASSERT_TRUE(waitUntil([&] { return reached.tryAcquire(); }));
        EXPECT_FALSE(onMainThread);
        int ticks = 0;
        // A timer of zero length fires only if the event loop runs, so one tick within 50 ms shows
        // that the main thread is free during the sync.
        QTimer::singleShot(0, [&ticks] { ++ticks; });
        QTest::qWait(50);
        EXPECT_EQ(ticks, 1);
        EXPECT_TRUE(finished.isEmpty());

        integrity->end();
        // held is true only while the syncer is blocked. If end() had waited for the sync, the
        // syncer would have run into its time limit and cleared it.
        EXPECT_TRUE(held) << "the section's end waited for the sync";
        if (deleted)
            integrity.reset();
        // Released only after the section has ended or is gone, so the sync finishes in the state
        // this test is about.
        open.release();
        // First the pool has to finish, then the event loop runs once more to deliver what the
        // sync's end queued for the main thread. Without both steps the checks could pass before a
        // late store happens. Only then may the syncer go, as it uses locals of this round.
        QThreadPool::globalInstance()->waitForDone();
        QTest::qWait(50);
        DiskSync::setSyncer({});
        EXPECT_EQ(Paths::getSharedCacheFolder(), oldFolder);
        EXPECT_EQ(Config::instance()->getSharedCacheFolder(), QString());
        EXPECT_EQ(contentsOf(oldFolder + "/ResFiles/aa/file"), QByteArray("cached"));
        EXPECT_EQ(contentsOf(oldFolder + "/index_kal.txt"), QByteArray("index"));
        if (!deleted) {
            EXPECT_TRUE(finished.isEmpty());
        }
    }
}

TEST_F(MoveTest, TheFolderNameIsAppendedUnlessItIsTheLastComponent)
{
    struct Case {
        QString chosen;
        QString expected;
    };
    // MySharedCache ends with the right letters but is another name, so the whole last component
    // has to be compared. A plain test of the path's ending would take that folder itself as the
    // cache.
    const Case cases[] = {
        {"/MySharedCache", "/MySharedCache/SharedCache"},
        {"/SharedCache", "/SharedCache"},
        {"/Games", "/Games/SharedCache"},
    };
    for (const Case& c : cases) {
        // A finished move changes the folder in use and removes the old one, so each case needs
        // its own cache, and oldFolder must follow it for move().
        CacheFixture fresh;
        oldFolder = fresh.cacheFolder();
        fresh.put("aa/file", "x");
        QTemporaryDir folder;
        ClientIntegrity integrity;
        ASSERT_EQ(move(integrity, folder.path() + c.chosen), Success) << c.chosen.toStdString();
        EXPECT_EQ(Paths::getSharedCacheFolder(), folder.path() + c.expected) << c.chosen.toStdString();
        EXPECT_TRUE(QFileInfo::exists(folder.path() + c.expected + "/ResFiles/aa/file")) << c.chosen.toStdString();
    }
}

TEST_F(MoveTest, RefusedMovesChangeNothing)
{
    // Nothing can be created below a regular file, whatever rights the user has, so this case is
    // refused even when the tests run as root.
    CacheFixture::write(target.path() + "/plainfile", "a file, not a folder");
    bool clientsRunning = false;
    // The second callback reads the local variable, so each case can switch running clients on or
    // off without installing new callbacks.
    ClientIntegrity::setActivity({[] { return false; }, [&] { return clientsRunning; }});

    struct Case {
        const char* name;
        QString chosen;
        bool clients;
        SharedCacheFolderMoveResult result;
    };
    // Choosing the parent is the same as choosing the current folder, because the folder name is
    // appended to it: the parent plus SharedCache is where the cache already is.
    const Case cases[] = {
        {"cancelled", QString(), false, Cancelled},
        {"the parent of the current folder", QFileInfo(oldFolder).path(), false, SameLocation},
        {"the current folder itself", oldFolder, false, SameLocation},
        {"under a file", target.path() + "/plainfile/sub", false, PermissionDenied},
        {"game clients run", target.path() + "/Games", true, GameClientsRunning},
    };
    for (const Case& c : cases) {
        clientsRunning = c.clients;
        ClientIntegrity integrity;
        EXPECT_EQ(integrity.moveSharedCacheFolder(oldFolder, c.chosen), c.result) << c.name;
        // Gives work that a refused call might have queued the chance to run before the state is
        // checked.
        QCoreApplication::processEvents();
        EXPECT_EQ(Paths::getSharedCacheFolder(), oldFolder) << c.name;
        EXPECT_EQ(Config::instance()->getSharedCacheFolder(), QString()) << c.name;
        EXPECT_TRUE(fixture.has("aa/file")) << c.name;
    }
    // The refusal for running clients has to come before the target is created, so not even an
    // empty folder is left.
    EXPECT_FALSE(QFileInfo::exists(target.path() + "/Games"));
}

TEST_F(MoveTest, AnotherFileSystemIsCopiedThenRemoved)
{
    // On Linux this is usually a file system in memory. Files cannot be renamed or hard-linked
    // from one file system to another, so the move has to copy them; where no such folder exists,
    // the test is skipped.
    const QString memory = QStringLiteral("/dev/shm");
    if (!QFileInfo(memory).isDir() || !QFileInfo(memory).isWritable()
        || QStorageInfo(memory).device() == QStorageInfo(oldFolder).device())
        GTEST_SKIP() << "no second file system at hand";
    QTemporaryDir elsewhere(memory + "/vyr-move-XXXXXX");
    ASSERT_TRUE(elsewhere.isValid());
    ClientIntegrity integrity;
    ASSERT_EQ(move(integrity, elsewhere.path()), Success);
    const QString newFolder = elsewhere.path() + "/SharedCache";
    EXPECT_EQ(contentsOf(newFolder + "/ResFiles/aa/file"), QByteArray("cached"));
    EXPECT_EQ(linkTargetOf(newFolder + "/kal/Vyr.app/absolute"), newFolder + "/ResFiles/aa/file");
    // A copy does not keep the right to execute by itself as a rename does, so it is checked here
    // again.
    EXPECT_TRUE(QFileInfo(newFolder + "/kal/Vyr.app/Contents/MacOS/vyrclient").permissions()
                & QFileDevice::ExeOwner);
    // Hidden and System make the iterator also list dot files and links whose target is gone. The
    // loop names what was left, which says more than the single check after it.
    QDirIterator left(oldFolder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (left.hasNext())
        ADD_FAILURE() << "left behind: " << left.next().toStdString();
    EXPECT_FALSE(QFileInfo::exists(oldFolder));
}

namespace {

// The parent passes the target folder and the path of the marker file to the child in these
// environment variables.
const char* const moveTargetVariable = "VYR_MOVE_TARGET";
const char* const moveMarkerVariable = "VYR_MOVE_MARKER";

} // namespace

// The child starts a move of the cache the settings name and stops dead once
// the first files are placed: the main thread blocks for good, while the
// pool goes on placing, until the parent kills the process.
TEST(SharedCacheMoveChild, DISABLED_IsKilledInTheMiddleOfAMove)
{
    // Loads the settings that the parent stored before it started this process, which is how the
    // child learns the old folder.
    Config::instance()->initialize();
    ClientIntegrity::setActivity({[] { return false; }, [] { return false; }});
    ClientIntegrity integrity;
    QObject::connect(&integrity, &ClientIntegrity::moveProgressValueChanged, [](int placed) {
        // Zero means that nothing has been placed yet, and a kill at that point would not be in
        // the middle of a move.
        if (placed == 0)
            return;
        // The file stays empty; its existence alone tells the parent that placing has begun.
        QFile marker(QString::fromLocal8Bit(qgetenv(moveMarkerVariable)));
        marker.open(QIODevice::WriteOnly);
        marker.close();
        for (;;)
            QThread::sleep(1);
    });
    ASSERT_EQ(integrity.moveSharedCacheFolder(Paths::getSharedCacheFolder(),
                                              QString::fromLocal8Bit(qgetenv(moveTargetVariable))),
              Success);
    // The condition never holds, so this only keeps the event loop running until the kill. If no
    // kill comes within guardMs, the test fails.
    waitUntil([] { return false; });
    FAIL() << "the move was not killed";
}

TEST(SharedCacheMove, AKillInTheMiddleOfAMoveLeavesTheOldFolderInUseAndComplete)
{
    TestEnvironment::resetSettings();
    Paths::resetForTests();
    QTemporaryDir drives;
    ASSERT_TRUE(drives.isValid());
    const QString oldFolder = drives.path() + "/old/SharedCache";
    constexpr int files = 400;
    // The files are spread over 16 folders named by two hex digits, and each holds its own number.
    // For i = 17 the remainder is 1, so the path is ResFiles/01/file17 and the content is 17.
    for (int i = 0; i < files; ++i)
        CacheFixture::write(oldFolder + QStringLiteral("/ResFiles/%1/file%2").arg(i % 16, 2, 16, QLatin1Char('0')).arg(i),
                            QByteArray::number(i));
    // Stored in the settings, not just used in memory, because the child is a separate process and
    // reads it from there.
    Config::instance()->setSharedCacheFolder(oldFolder);

    QProcessEnvironment environment;
    environment.insert(QString::fromLatin1(moveTargetVariable), drives.path() + "/new");
    const QString marker = drives.path() + "/placing";
    environment.insert(QString::fromLatin1(moveMarkerVariable), marker);
    const std::unique_ptr<QProcess> child =
        TestEnvironment::startChild(QStringLiteral("SharedCacheMoveChild.DISABLED_IsKilledInTheMiddleOfAMove"), environment);
    // Also ends when the child stops by itself, so a child that fails early is reported with its
    // output at once instead of after the full time limit.
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(marker) || child->state() == QProcess::NotRunning; }))
        << child->readAll().toStdString();
    ASSERT_TRUE(QFileInfo::exists(marker)) << child->readAll().toStdString();
    // The child gets no chance to clean up, so what remains on disk is what a crash would leave.
    child->kill();
    ASSERT_TRUE(child->waitForFinished(guardMs));

    // Start again: the old folder is the one in use, with every file.
    Config::resetForTests();
    // Drops the state held in memory and reads the settings again, as a new run of the program
    // would.
    Config::instance()->initialize();
    Paths::resetForTests();
    EXPECT_EQ(Paths::getSharedCacheFolder(), oldFolder);
    for (int i = 0; i < files; ++i) {
        const QString name = QStringLiteral("/ResFiles/%1/file%2").arg(i % 16, 2, 16, QLatin1Char('0')).arg(i);
        // Placing files in the new folder must not have taken or changed a single one in the old
        // folder, as that is still the folder in use.
        ASSERT_EQ(contentsOf(oldFolder + name), QByteArray::number(i)) << name.toStdString();
    }

    // And the move, asked for again, finishes over what the killed one left.
    ClientIntegrity::setActivity({[] { return false; }, [] { return false; }});
    ClientIntegrity integrity;
    QSignalSpy finished(&integrity, &ClientIntegrity::moveFinished);
    ASSERT_EQ(integrity.moveSharedCacheFolder(oldFolder, drives.path() + "/new"), Success);
    ASSERT_TRUE(waitUntil([&] { return !finished.isEmpty(); }));
    EXPECT_TRUE(finished.first().value(0).toBool());
    const QString newFolder = drives.path() + "/new/SharedCache";
    EXPECT_EQ(Paths::getSharedCacheFolder(), newFolder);
    for (int i = 0; i < files; ++i) {
        const QString name = QStringLiteral("/ResFiles/%1/file%2").arg(i % 16, 2, 16, QLatin1Char('0')).arg(i);
        ASSERT_EQ(contentsOf(newFolder + name), QByteArray::number(i)) << name.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(oldFolder));
    // This test has no fixture, so it has to undo its changes to the settings and paths itself.
    TestEnvironment::resetSettings();
    Paths::resetForTests();
}

namespace {

// Gives the section a clock and a folder chooser that the test controls. The callbacks read now
// and answer at the time of the call, so a test changes the fields and not the callbacks. cache is
// declared last, so it is built after the fields it refers to and destroyed before them.
class SharedCacheTest : public ::testing::Test
{
protected:
    qint64 now = 0;
    QString answer;
    CacheFixture fixture;
    SharedCache cache{[this] { return now; }, [this](const QString&, const QString&) { return answer; }};
};

} // namespace

TEST_F(SharedCacheTest, ProgressReachesThePageAboutFourTimesASecondAndAlwaysAtTheEnd)
{
    QSignalSpy progress(&cache, &SharedCache::progressBarValue);
    cache.onProgressRangeChanged(0, 10000);
    for (int value = 1; value <= 10000; ++value) {
        // The clock moves 1 ms per value, so 10000 values take ten seconds. At four updates a
        // second that makes about 40, and the limits below allow one more or less.
        ++now;
        cache.onMoveProgressValueChanged(value);
    }
    EXPECT_GE(progress.count(), 39);
    EXPECT_LE(progress.count(), 41);
    EXPECT_EQ(progress.last().value(0).toFloat(), 1.0f);
    EXPECT_EQ(progress.last().value(1).toString(), QString("10000 files moved"));

    progress.clear();
    cache.onProgressRangeChanged(0, 0);
    // The clock moves on far enough that the limit on updates cannot be the reason for silence: an
    // empty range of 0 to 0 sends nothing because it has no fraction to show.
    now += 1000;
    cache.onVerifyProgressValueChanged(0, 0);
    EXPECT_EQ(progress.count(), 0);
}

TEST_F(SharedCacheTest, TheBuildResultSetsTheStatusAndTheButtons)
{
    QSignalSpy status(&cache, &SharedCache::updateCacheStatusMessage);
    QSignalSpy buttons(&cache, &SharedCache::updateCacheButtonsState);
    // An error turns the buttons off even though 12 files were found. The second call, with true
    // as its last argument, sends neither signal, so three calls give two of each.
    cache.onBuildIndexFinished(12, 1, false);
    cache.onBuildIndexFinished(0, 0, true);
    cache.onBuildIndexFinished(12, 0, false);
    ASSERT_EQ(status.count(), 2);
    EXPECT_EQ(status.at(0).value(0).toString(), QString("Some indices were not available"));
    EXPECT_EQ(status.at(1).value(0).toString(), QString("Combined index has 12 files"));
    ASSERT_EQ(buttons.count(), 2);
    EXPECT_FALSE(buttons.at(0).value(0).toBool());
    EXPECT_TRUE(buttons.at(1).value(0).toBool());
}

TEST_F(SharedCacheTest, TheSectionVerifiesAndMovesTheCache)
{
    // Both servers get all three indexes, empty ones included, so the combined index has no errors
    // and the buttons come on. Only aa/file is listed, which leaves aa/extra for the purge.
    Servers::instance()->getServer("kal")->setIndex(CacheFixture::index({{"aa/file", CacheFixture::md5Of("x")}}));
    Servers::instance()->getServer("kal")->setPrefetchIndex(CacheFixture::index({}));
    Servers::instance()->getServer("kal")->setResourceIndex(CacheFixture::index({}));
    Servers::instance()->getServer("vant")->setIndex(CacheFixture::index({}));
    Servers::instance()->getServer("vant")->setPrefetchIndex(CacheFixture::index({}));
    Servers::instance()->getServer("vant")->setResourceIndex(CacheFixture::index({}));
    fixture.put("aa/file", "x");
    fixture.put("aa/extra", "y");

    QSignalSpy folderName(&cache, &SharedCache::setSharedCacheFolderName);
    QSignalSpy buttons(&cache, &SharedCache::updateCacheButtonsState);
    QSignalSpy progress(&cache, &SharedCache::progressBarValue);
    QSignalSpy errors(&cache, &SharedCache::showErrorMessage);
    QSignalSpy listChanged(Servers::instance(), &Servers::serverListChanged);
    cache.initialize();
    ASSERT_TRUE(buttons.wait(guardMs));
    EXPECT_TRUE(buttons.last().value(0).toBool());
    EXPECT_EQ(folderName.last().value(0).toString(), fixture.cacheFolder());

    LogCapture log;
    cache.purge();
    // The purge goes on after the call returns, so its closing log line serves as the sign that it
    // is done.
    ASSERT_TRUE(waitUntil([&] { return log.joined().contains("Purged 1 files in"); })) << log.joined().toStdString();
    EXPECT_FALSE(fixture.has("aa/extra"));
    EXPECT_TRUE(fixture.has("aa/file"));

    QTemporaryDir target;
    // The trailing separator is on purpose: the message expected below names the folder without
    // it.
    answer = QDir::toNativeSeparators(target.path() + "/plainfile") + "/";
    CacheFixture::write(target.path() + "/plainfile", "file");
    cache.moveSharedCacheFolder();
    // This error is there as soon as the call returns, because the move is refused before it
    // starts.
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(errors.last().value(0).toString(), QString("Error"));
    EXPECT_TRUE(errors.last().value(1).toString().contains(
        "could not be created at " + QDir::toNativeSeparators(target.path() + "/plainfile") + ".\n\n"))
        << errors.last().value(1).toString().toStdString();

    answer = target.path() + "/Games/";
    cache.moveSharedCacheFolder();
    // The page shows the chosen folder at once, without the trailing separator and without the
    // appended SharedCache, while the move itself ends only later.
    EXPECT_EQ(folderName.last().value(0).toString(), target.path() + "/Games");
    ASSERT_TRUE(waitUntil([&] { return Paths::getSharedCacheFolder() == target.path() + "/Games/SharedCache"; }));
    EXPECT_TRUE(QFileInfo::exists(target.path() + "/Games/SharedCache/ResFiles/aa/file"));

    cache.close();
    EXPECT_EQ(listChanged.count(), 1);
}

TEST_F(SharedCacheTest, AMoveThatCannotFinishTellsThePageTheCacheStaysWhereItWas)
{
    fixture.put("aa/file", "x");
    QTemporaryDir target;
    // This file stands where the cached one has to go, so the move starts but cannot finish.
    CacheFixture::write(target.path() + "/SharedCache/ResFiles/aa/file", "in the way");
    QSignalSpy folderName(&cache, &SharedCache::setSharedCacheFolderName);
    QSignalSpy errors(&cache, &SharedCache::showErrorMessage);
    QSignalSpy buttons(&cache, &SharedCache::updateCacheButtonsState);
    cache.initialize();
    ASSERT_TRUE(buttons.wait(guardMs)); // no move while the index is being built

    answer = target.path();
    cache.moveSharedCacheFolder();
    // The error arrives only when the move has ended, so the event loop has to run until then.
    ASSERT_TRUE(waitUntil([&] { return errors.count() == 1; }));
    EXPECT_EQ(errors.last().value(0).toString(), QString("Error"));
    EXPECT_TRUE(errors.last().value(1).toString().contains(QDir::toNativeSeparators(fixture.cacheFolder())))
        << errors.last().value(1).toString().toStdString();
    // The page is given the old folder again after the failure, so it does not go on showing the
    // folder that was chosen.
    EXPECT_EQ(folderName.last().value(0).toString(), fixture.cacheFolder());
    EXPECT_EQ(Paths::getSharedCacheFolder(), fixture.cacheFolder());
    cache.close();
}

// The drive of the stored folder is not mounted: the first opening of the
// section in the run says that the default stands in for it, once.
TEST_F(SharedCacheTest, AnUnavailableStoredFolderIsToldOnceOnTheStatus)
{
    QTemporaryDir drive;
    const QString stored = drive.path() + "/unmounted/SharedCache";
    Config::instance()->setSharedCacheFolder(stored);
    // Dropping the loaded settings and paths and reading them again acts like a new start, at
    // which the stored folder is found missing.
    Config::resetForTests();
    Config::instance()->initialize();
    Paths::resetForTests();
    const QString used = Paths::getSharedCacheFolder();
    ASSERT_NE(used, stored);

    QSignalSpy status(&cache, &SharedCache::updateCacheStatusMessage);
    cache.initialize();
    // Two messages are expected: first the notice alone, then the result of the index build with
    // the notice in front, separated by a line break.
    ASSERT_TRUE(waitUntil([&] { return status.count() >= 2; }));
    const QString notice =
        QStringLiteral("The shared cache folder %1 is not available (it does not exist), so this run uses %2.")
            .arg(QDir::toNativeSeparators(stored), QDir::toNativeSeparators(used));
    EXPECT_EQ(cache.folderNotice(), notice);
    EXPECT_EQ(status.at(0).value(0).toString(), notice);
    EXPECT_TRUE(status.last().value(0).toString().startsWith(notice + "\n")) << status.last().value(0).toString().toStdString();
    cache.close();
    EXPECT_TRUE(cache.folderNotice().isEmpty());

    // Clears the messages of the first opening, so the check below sees only what the second one
    // sends.
    status.clear();
    cache.initialize();
    ASSERT_TRUE(waitUntil([&] { return status.count() >= 1; }));
    EXPECT_FALSE(status.last().value(0).toString().contains(notice));
    cache.close();
    // The default folder serves this run only and is not written over the stored one.
    EXPECT_EQ(Config::instance()->getSharedCacheFolder(), stored);
}

// The page learns the end of a step from its last progress value; a purge
// the re-check stopped must end the bar too, and say why.
TEST_F(SharedCacheTest, APurgeStoppedByItsRecheckEndsTheProgressWithAMessage)
{
    // With empty indexes for both servers no file is listed, so aa/extra would be purged if
    // nothing stopped it.
    for (const char* key : {"kal", "vant"}) {
        Servers::instance()->getServer(key)->setIndex(CacheFixture::index({}));
        Servers::instance()->getServer(key)->setPrefetchIndex(CacheFixture::index({}));
        Servers::instance()->getServer(key)->setResourceIndex(CacheFixture::index({}));
    }
    fixture.put("aa/extra", "y");
    int asked = 0;
    // The first question is answered with false, as 1 > 1 does not hold, and later ones with true,
    // as 2 > 1 does. So the purge may start, and its second check stops it.
    ClientIntegrity::setActivity({[&asked] { return ++asked > 1; }, [] { return false; }});

    QSignalSpy buttons(&cache, &SharedCache::updateCacheButtonsState);
    QSignalSpy progress(&cache, &SharedCache::progressBarValue);
    cache.initialize();
    ASSERT_TRUE(buttons.wait(guardMs));
    LogCapture log;
    cache.purge();
    ASSERT_TRUE(waitUntil([&] { return log.joined().contains("Purged 0 files in"); })) << log.joined().toStdString();
    // The last progress value may still be queued when the log line appears, so pending events are
    // delivered before it is read.
    QCoreApplication::processEvents();

    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(progress.last().value(0).toFloat(), 1.0f);
    EXPECT_TRUE(progress.last().value(1).toString().startsWith("Purge stopped"))
        << progress.last().value(1).toString().toStdString();
    EXPECT_TRUE(fixture.has("aa/extra"));
    cache.close();
}
