/*
 * Drives ClientIntegrity over a prepared cache folder and checks which files are left afterwards.
 * A test builds the combined index first, then starts verify(), which hashes files and goes on to
 * purge, or purge() alone; the RunStart result tells whether the run began. Runs finish
 * asynchronously, so tests wait on signals with QSignalSpy before looking at files. Server
 * indexes, the configuration and the activity callbacks are reached through static calls rather
 * than through the object under test, so a test that changes them has to mind what it leaves
 * behind.
 */
#include "clientintegrity.h"

#include "cachefixture.h"
#include "config.h"
#include "logcapture.h"
#include "paths.h"
#include "qtprinters.h"
#include "scheduler.h"
#include "servermanager.h"
#include "servers.h"
#include "task.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Upper limit for each wait. A passing test returns as soon as the signal comes, so the full time
// is spent only on a failure.
constexpr int guardMs = 30000;

using Entries = QList<QPair<QString, QString>>;

ServerManager* server(const char* key)
{
    return Servers::instance()->getServer(QString::fromLatin1(key));
}

// Two servers and a pending launcher build, with cached files of every kind:
// good and corrupt ones named by some index, files no index names, a download
// leftover, bundle chunks, and a file of the pending build.
class ClientIntegrityTest : public ::testing::Test
{
protected:
    // The counts asserted in the tests follow from this set: 11 distinct names over all indexes, 2
    // of them corrupt and 1 absent. Adding or removing an entry means changing those numbers as
    // well.
    void SetUp() override
    {
        const QByteArray good = "good contents";
        const QByteArray shared = "shared by binary and prefetch";
        const QByteArray prefetch = "prefetch";
        const QByteArray resource = "resource";
        const QByteArray vant = "vant binary";
        const QByteArray launcher = "launcher file";
        const QByteArray upper = "upper-case md5";

        // An entry counts as corrupt when its digest is taken from other bytes than those put into
        // the cache below. ad/missing is named here but never put there.
        server("kal")->setIndex(CacheFixture::index({{"aa/good", CacheFixture::md5Of(good)},
                                                     {"ab/shared", CacheFixture::md5Of(shared)},
                                                     {"ac/corrupt", CacheFixture::md5Of("what it should be")},
                                                     {"ad/missing", CacheFixture::md5Of("never downloaded")}}));
        // ab/shared is also in the binary index, so the combined index must count it once.
        server("kal")->setPrefetchIndex(CacheFixture::index({{"ab/shared", CacheFixture::md5Of(shared)},
                                                             {"ae/prefetch", CacheFixture::md5Of(prefetch)}}));
        server("kal")->setResourceIndex(CacheFixture::index({{"af/resource", CacheFixture::md5Of(resource)}}));
        server("vant")->setCurrentIndex(CacheFixture::index(
            {{"ba/vant", CacheFixture::md5Of(vant)},
             {"bb/upper", CacheFixture::md5Of(upper).toUpper()},
             {"bc/corrupt", CacheFixture::md5Of("vant original")}}));
        // An index without entries is not a missing one: the build must count no failure for it,
        // whereas an index that is not there is counted.
        server("vant")->setCurrentPrefetchIndex(CacheFixture::index({}));
        // The resource index of vant comes from its installed client.
        CacheFixture::write(Paths::getClientResourceIndexFile(QStringLiteral("vant")),
                            CacheFixture::indexText({{"bd/vantresource", CacheFixture::md5Of(resource)}}));
        // ca/launcher is named by this build alone, so it survives a purge only if the pending
        // build is part of the combined index.
        fixture.setPendingLauncherBuild(QStringLiteral("2400000"), {{"ca/launcher", CacheFixture::md5Of(launcher)}});

        fixture.put("aa/good", good);
        fixture.put("ab/shared", shared);
        fixture.put("ac/corrupt", "damaged");
        fixture.put("ae/prefetch", prefetch);
        fixture.put("af/resource", resource);
        fixture.put("ba/vant", vant);
        fixture.put("bb/upper", upper);
        fixture.put("bc/corrupt", "vant damaged");
        // Has the same contents as af/resource under another name, so both have to be kept
        // although their digests are equal.
        fixture.put("bd/vantresource", resource);
        fixture.put("ca/launcher", launcher);
        // From here on come the files that extras lists. aa/good.tmp differs from a named file
        // only by its suffix, so matching by prefix would wrongly keep it.
        fixture.put("aa/extra", "named by no index");
        fixture.put("aa/good.tmp", "download leftover");
        fixture.put("zeduredurmacOS_1.txt.bundle.0", "chunk");
        fixture.put("old/build/file", "superseded build");
    }

    // Builds the combined index; returns buildIndexFinished's arguments.
    QList<QVariant> build(ClientIntegrity& integrity)
    {
        // The arguments are the number of files, the number of indexes that failed and whether the
        // build was cancelled. The spy has to exist before buildIndex() is called. If the signal
        // does not come, value(0) gives an empty list, whose entries read as 0 and false.
        QSignalSpy finished(&integrity, &ClientIntegrity::buildIndexFinished);
        integrity.buildIndex();
        EXPECT_TRUE(finished.wait(guardMs));
        return finished.value(0);
    }

    // The spy is created after the run has started, so this relies on purgeFinished arriving only
    // once wait() runs the event loop. The ASSERT leaves just this helper; the calling test
    // carries on after a failure.
    static void waitForPurge(ClientIntegrity& integrity)
    {
        QSignalSpy purged(&integrity, &ClientIntegrity::purgeFinished);
        ASSERT_TRUE(purged.wait(guardMs));
    }

    // Compared with the result of present(), which keeps the order it is given. bb/upper is intact
    // too but is left out, because the tests check it on its own.
    static const QStringList kept;
    static const QStringList extras;

    CacheFixture fixture;
};

// Named by some index and intact.
const QStringList ClientIntegrityTest::kept{"aa/good", "ab/shared", "ae/prefetch", "af/resource",
                                            "ba/vant", "bd/vantresource", "ca/launcher"};
// Named by no index.
const QStringList ClientIntegrityTest::extras{"aa/extra", "aa/good.tmp", "zeduredurmacOS_1.txt.bundle.0",
                                              "old/build/file"};

// Returns the names that exist, in the order given. A result equal to the input therefore means
// that all exist, and an empty one that none does.
QStringList present(const CacheFixture& fixture, const QStringList& names)
{
    QStringList found;
    for (const QString& name : names)
        if (fixture.has(name))
            found.append(name);
    return found;
}

} // namespace

TEST_F(ClientIntegrityTest, BuildJoinsEveryServerAndThePendingLauncherBuild)
{
    ClientIntegrity integrity;
    const QList<QVariant> result = build(integrity);
    // kal: 4 binary + 1 new prefetch + 1 resource; vant: 3 + 0 + 1; launcher 1.
    EXPECT_EQ(result.value(0).toInt(), 11);
    // No index failed and the build was not cancelled.
    EXPECT_EQ(result.value(1).toInt(), 0);
    EXPECT_FALSE(result.value(2).toBool());
}

TEST_F(ClientIntegrityTest, VerifyRemovesExactlyTheCorruptFilesThenPurges)
{
    // Both builds are set to something first, so that the empty values expected at the end prove a
    // reset.
    Config::instance()->setLastDownloadedBuild(QStringLiteral("kal"), QStringLiteral("1885015"));
    Config::instance()->setLastDownloadedBuild(QStringLiteral("vant"), QStringLiteral("1885016"));
    QDir().mkpath(Paths::getHuxTestFolder());

    ClientIntegrity integrity;
    build(integrity);
    QSignalSpy progress(&integrity, &ClientIntegrity::verifyProgressValueChanged);
    QSignalSpy purged(&integrity, &ClientIntegrity::purgeFinished);
    ASSERT_EQ(integrity.verify(), ClientIntegrity::RunStart::Started);
    // The test folder goes at once, on the calling thread.
    EXPECT_FALSE(QFileInfo::exists(Paths::getHuxTestFolder()));
    // verify() goes on into a purge, so purgeFinished marks the end of the whole run and the files
    // may be inspected only after it.
    ASSERT_TRUE(purged.wait(guardMs));

    EXPECT_EQ(present(fixture, kept), kept);
    EXPECT_EQ(present(fixture, {"ac/corrupt", "bc/corrupt"}), QStringList());
    // Checksums compare whatever the letter case of the index.
    EXPECT_TRUE(fixture.has("bb/upper"));
    // A file the index names but the cache lacks is left to the next update.
    EXPECT_FALSE(fixture.has("ad/missing"));
    // Verification itself looks at named files; these have gone through the purge that follows it.
    EXPECT_EQ(present(fixture, extras), QStringList());
    ASSERT_FALSE(progress.isEmpty());
    // All 11 named files count as checked, the absent one included, while only ac/corrupt and
    // bc/corrupt count as removed.
    EXPECT_EQ(progress.last().value(0).toInt(), 11);
    EXPECT_EQ(progress.last().value(1).toInt(), 2);
    // Every server checks all of its files at its next update.
    EXPECT_EQ(Config::instance()->getLastDownloadedBuild(QStringLiteral("kal")), QString());
    EXPECT_EQ(Config::instance()->getLastDownloadedBuild(QStringLiteral("vant")), QString());
}

// A folder of the cache that is a link may lead anywhere: a file there that
// fails its check is not the cache's to delete.
TEST_F(ClientIntegrityTest, VerifyNeverDeletesThroughAFolderLinkLeadingOutOfTheCache)
{
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    // The contents do not match the digest given below, so be/linked fails its check and becomes a
    // candidate for deletion.
    CacheFixture::write(outside.path() + QStringLiteral("/linked"), "not what the index says");
    ASSERT_TRUE(QFile::link(outside.path(), fixture.cached(QStringLiteral("be"))));
    // This replaces the whole resource index of kal. af/resource has to be named again, or the
    // purge would remove it and the check on kept would fail.
    server("kal")->setResourceIndex(CacheFixture::index({{"af/resource", CacheFixture::md5Of("resource")},
                                                         {"be/linked", CacheFixture::md5Of("the real bytes")}}));

    ClientIntegrity integrity;
    build(integrity);
    QSignalSpy purged(&integrity, &ClientIntegrity::purgeFinished);
    LogCapture log;
    ASSERT_EQ(integrity.verify(), ClientIntegrity::RunStart::Started);
    ASSERT_TRUE(purged.wait(guardMs));

    EXPECT_TRUE(QFile::exists(outside.path() + QStringLiteral("/linked")));
    // One refusal is expected, for be/linked. The ordinary corrupt files are deleted without this
    // message.
    EXPECT_EQ(log.count(QStringLiteral("Not removing")), 1) << log.joined().toStdString();
    EXPECT_EQ(present(fixture, kept), kept);
}

TEST_F(ClientIntegrityTest, PurgeRemovesExactlyTheUnnamedFilesAndTheObsoleteFolders)
{
    // Gives the purge two obsolete folders to remove, and an index file outside the resource
    // folder that it must leave alone.
    fixture.write(Paths::getHuxTestFolder() + QStringLiteral("/x"), "x");
    fixture.write(Paths::getWineParentFolder() + QStringLiteral("/drive_c/y"), "y");
    fixture.write(Paths::getClientBinaryIndexFile(QStringLiteral("kal")), "outside ResFiles");

    ClientIntegrity integrity;
    build(integrity);
    QSignalSpy progress(&integrity, &ClientIntegrity::purgeProgressValueChanged);
    QSignalSpy scan(&integrity, &ClientIntegrity::purgeFileScanStarted);
    QSignalSpy folders(&integrity, &ClientIntegrity::purgeObsoleteFoldersStarted);
    LogCapture log;
    ASSERT_EQ(integrity.purge(), ClientIntegrity::RunStart::Started);
    waitForPurge(integrity);

    EXPECT_EQ(present(fixture, kept), kept);
    // The purge does not hash: a corrupt file that an index names stays.
    EXPECT_EQ(present(fixture, {"ac/corrupt", "bc/corrupt", "bb/upper"}),
              QStringList({"ac/corrupt", "bc/corrupt", "bb/upper"}));
    EXPECT_EQ(present(fixture, extras), QStringList());
    EXPECT_FALSE(QFileInfo::exists(Paths::getHuxTestFolder()));
    EXPECT_FALSE(QFileInfo::exists(Paths::getWineParentFolder()));
    EXPECT_TRUE(QFileInfo::exists(Paths::getClientBinaryIndexFile(QStringLiteral("kal"))));
    EXPECT_TRUE(QFileInfo::exists(Paths::getClientResourceIndexFile(QStringLiteral("vant"))));
    EXPECT_EQ(folders.count(), 1);
    EXPECT_EQ(scan.count(), 1);
    ASSERT_FALSE(progress.isEmpty());
    // The second argument counts the removed files: the four in extras. The contents of the
    // obsolete folders are not part of it.
    EXPECT_EQ(progress.last().value(1).toInt(), extras.size());
    EXPECT_TRUE(log.joined().contains(QStringLiteral("Purged %1 files in").arg(extras.size()))) << log.joined().toStdString();
}

TEST_F(ClientIntegrityTest, PurgeOfAnEmptyResourceFolderEnds)
{
    // Removes the folder with all it holds and creates it again empty, so the scan finds a folder
    // but no file.
    QDir(fixture.resFiles()).removeRecursively();
    QDir().mkpath(fixture.resFiles());
    ClientIntegrity integrity;
    build(integrity);
    LogCapture log;
    ASSERT_EQ(integrity.purge(), ClientIntegrity::RunStart::Started);
    // With nothing to delete there is no last file whose handling could end the run, yet
    // purgeFinished still has to come.
    waitForPurge(integrity);
    EXPECT_TRUE(log.joined().contains(QStringLiteral("Purged 0 files in"))) << log.joined().toStdString();
}

TEST_F(ClientIntegrityTest, AnUnreadableIndexStopsVerifyAndPurge)
{
    // vant's installed resource index holds a line that leaves its folder:
    // refused as a whole, so vant's resources are unknown.
    CacheFixture::write(Paths::getClientResourceIndexFile(QStringLiteral("vant")), "res:/x,../../escape,00,1,1,420\n");

    ClientIntegrity integrity;
    const QList<QVariant> result = build(integrity);
    // Only the refused index counts as failed; the other indexes were read.
    EXPECT_EQ(result.value(1).toInt(), 1);
    EXPECT_EQ(integrity.verify(), ClientIntegrity::RunStart::IndexNotReady);
    EXPECT_EQ(integrity.purge(), ClientIntegrity::RunStart::IndexNotReady);
    // Lets queued work run before the files are checked, so a deletion that was started in spite
    // of the refusal would show.
    QCoreApplication::processEvents();
    EXPECT_EQ(present(fixture, extras), extras);
    // With vant's resource index refused, no index that was read names this file. A purge based on
    // the rest would take it for an unneeded one and delete it, which is why a single failed index
    // blocks both runs.
    EXPECT_TRUE(fixture.has("bd/vantresource"));
    EXPECT_TRUE(fixture.has("ac/corrupt"));
}

TEST_F(ClientIntegrityTest, NothingRunsBeforeTheBuildHasFinished)
{
    // buildIndex() is deliberately not called here, so there is no index to work from.
    ClientIntegrity integrity;
    EXPECT_EQ(integrity.verify(), ClientIntegrity::RunStart::IndexNotReady);
    EXPECT_EQ(integrity.purge(), ClientIntegrity::RunStart::IndexNotReady);
}

TEST_F(ClientIntegrityTest, AMissingBinaryIndexIsRetriedThenCounted)
{
    // Leaves vant without a binary index, unlike the empty index made by CacheFixture::index({}).
    server("vant")->setCurrentIndex({});
    ClientIntegrity integrity;
    const QList<QVariant> result = build(integrity);
    EXPECT_EQ(result.value(1).toInt(), 1);
    // The build pauses ten times for the missing index before giving up, and the whole series of
    // attempts counts as one failure.
    EXPECT_EQ(fixture.pauses.load(), 10);
}

TEST_F(ClientIntegrityTest, VerifyWhileARunIsUnderWayDoesNothing)
{
    ClientIntegrity integrity;
    build(integrity);
    // Created before the first run, so that it can count how often a run ends.
    QSignalSpy purged(&integrity, &ClientIntegrity::purgeFinished);
    ASSERT_EQ(integrity.verify(), ClientIntegrity::RunStart::Started);
    EXPECT_EQ(integrity.verify(), ClientIntegrity::RunStart::AlreadyRunning);
    EXPECT_EQ(integrity.purge(), ClientIntegrity::RunStart::AlreadyRunning);
    EXPECT_EQ(integrity.moveSharedCacheFolder(fixture.cacheFolder(), fixture.cacheFolder() + "/../other"), Busy);
    ASSERT_TRUE(purged.wait(guardMs));
    // Gives a second run, wrongly queued by one of the refused calls, the chance to show up in the
    // count.
    QCoreApplication::processEvents();
    EXPECT_EQ(purged.count(), 1);
    // After the run, a new one may start.
    EXPECT_EQ(integrity.purge(), ClientIntegrity::RunStart::Started);
    // wait() returns true only for a signal emitted after it was called, so the end of the first
    // run does not satisfy it.
    ASSERT_TRUE(purged.wait(guardMs));
}

namespace {

// A task that runs until the test ends it.
class HeldTask : public Task
{
public:
    // Only notes the start and returns without finish(), so the task counts as running until end()
    // or cancel() is called.
    void go() override { started = true; }
    void cancel() override { finish(1); }
    void pause() override {}
    void resume() override {}
    void end() { finish(0); }
    bool started = false;
};

} // namespace

// An empty first callback leaves the question of running content tasks to the scheduler, so a real
// scheduled task is needed to block the runs. All three operations have to refuse while it is
// held, and work again once it has ended.
TEST_F(ClientIntegrityTest, NothingIsTouchedWhileAContentTaskRuns)
{
    // The launcher's own view of running work: the scheduler's tasks.
    ClientIntegrity::setActivity({{}, [] { return false; }});
    ClientIntegrity integrity;
    build(integrity);

    HeldTask task;
    task.setProperty("name", QStringLiteral("Copier for kal"));
    emit Scheduler::instance()->schedule(QStringLiteral("kal"), &task);
    // Scheduling need not start the task at once, so events are processed until go() has run. The
    // limit of 100 rounds turns a task that does not start into a failure instead of an endless
    // loop.
    for (int i = 0; i < 100 && !task.started; ++i)
        QCoreApplication::processEvents();
    ASSERT_TRUE(task.started);

    EXPECT_EQ(integrity.verify(), ClientIntegrity::RunStart::ContentTasksRunning);
    EXPECT_EQ(integrity.purge(), ClientIntegrity::RunStart::ContentTasksRunning);
    EXPECT_EQ(integrity.moveSharedCacheFolder(fixture.cacheFolder(), fixture.cacheFolder() + "/../moved"), Busy);
    QCoreApplication::processEvents();
    EXPECT_EQ(present(fixture, extras), extras);
    EXPECT_TRUE(fixture.has("ac/corrupt"));

    // No events are processed between this and the next purge(), so the end of the task has to
    // take effect immediately.
    task.end();
    EXPECT_EQ(integrity.purge(), ClientIntegrity::RunStart::Started);
    waitForPurge(integrity);
    EXPECT_EQ(present(fixture, extras), QStringList());
}

// A download that starts while the purge scans writes files no index names
// yet; the purge stops before deleting, but it still ends like any run.
TEST_F(ClientIntegrityTest, APurgeStoppedByItsRecheckDeletesNothingAndStillEnds)
{
    // The callback is asked once when purge() starts and once before it deletes. It answers 1 > 1,
    // false, the first time and 2 > 1, true, the second, so the purge starts and then stops. It
    // holds a reference to this local, so it is replaced before the test ends.
    int asked = 0;
    ClientIntegrity::setActivity({[&asked] { return ++asked > 1; }, [] { return false; }});
    ClientIntegrity integrity;
    build(integrity);
    QSignalSpy stopped(&integrity, &ClientIntegrity::purgeStopped);
    LogCapture log;
    ASSERT_EQ(integrity.purge(), ClientIntegrity::RunStart::Started);
    waitForPurge(integrity);

    EXPECT_EQ(asked, 2);
    EXPECT_EQ(stopped.count(), 1);
    EXPECT_EQ(present(fixture, extras), extras);
    EXPECT_EQ(log.count("Purge stopped before deleting"), 1);
    // The closing message still comes, with a count of 0, so a stopped run is told apart by
    // purgeStopped and its own log line.
    EXPECT_EQ(log.count("Purged 0 files in"), 1);
    // The run is over: another may start.
    ClientIntegrity::setActivity({[] { return false; }, [] { return false; }});
    EXPECT_EQ(integrity.purge(), ClientIntegrity::RunStart::Started);
    waitForPurge(integrity);
    EXPECT_EQ(present(fixture, extras), QStringList());
}

TEST_F(ClientIntegrityTest, EndDuringTheBuildCancelsItAndResetsTheServers)
{
    // The missing index makes the build retry and therefore pause, which gives the hook below a
    // point at which to hold it.
    server("vant")->setCurrentIndex({});
    // entered tells the test that the build has reached a pause, and proceed keeps it there. Both
    // are declared before integrity, so they outlive the object whose build uses them.
    QSemaphore entered;
    QSemaphore proceed;
    fixture.pauseHook = [&](int) {
        entered.release();
        proceed.acquire();
    };
    ClientIntegrity integrity;
    QSignalSpy finished(&integrity, &ClientIntegrity::buildIndexFinished);
    integrity.buildIndex();
    // Blocks without running the event loop, so the hook has to be called on another thread for
    // this to succeed.
    ASSERT_TRUE(entered.tryAcquire(1, guardMs));
    EXPECT_EQ(integrity.moveSharedCacheFolder(fixture.cacheFolder(), fixture.cacheFolder() + "/../moved"), Busy);

    // Far more permits than the ten pauses of a missing index can use, so no later pause blocks.
    // They are released before end(), which could otherwise wait for a build that is itself
    // waiting here.
    proceed.release(100);
    integrity.end();
    // The signal may already have come during end(), and wait() would not see it any more, so the
    // count is looked at first.
    ASSERT_TRUE(finished.count() == 1 || finished.wait(guardMs));
    // A cancelled build reports no files and no failures, only the cancellation.
    EXPECT_EQ(finished.value(0), QList<QVariant>({0, 0, true}));
    EXPECT_FALSE(server("kal")->isReady());
    EXPECT_EQ(server("kal")->getBuild(), QString());
    // Ended rather than IndexNotReady: after end() the object refuses new runs for good, and that
    // answer takes precedence over the index that was not built.
    EXPECT_EQ(integrity.verify(), ClientIntegrity::RunStart::Ended);
    EXPECT_EQ(integrity.purge(), ClientIntegrity::RunStart::Ended);
}

// The last verification time decides when the next periodic purge is due:
// only a pass that ran to its end is recorded, never one that was refused,
// stopped before deleting or cancelled.
TEST_F(ClientIntegrityTest, OnlyAPassThatRanIsRecordedAsTheLastVerification)
{
    // Lies well in the past, so a time recorded by mistake cannot be equal to it.
    const QDateTime longAgo = QDateTime::currentDateTime().addDays(-30);
    Config::instance()->setLastVerification(longAgo);
    // The callback reads this variable by reference, so each block below changes the answer by
    // assigning to it, without setting the callbacks again.
    bool contentTasksRunning = true;
    ClientIntegrity::setActivity({[&] { return contentTasksRunning; }, [] { return false; }});
    {
        SCOPED_TRACE("refused while a content task runs");
        ClientIntegrity integrity;
        build(integrity);
        EXPECT_EQ(integrity.verify(), ClientIntegrity::RunStart::ContentTasksRunning);
        EXPECT_EQ(integrity.purge(), ClientIntegrity::RunStart::ContentTasksRunning);
        integrity.end();
        EXPECT_EQ(Config::instance()->getLastVerification(), longAgo);
    }
    {
        SCOPED_TRACE("stopped before deleting: a download started while it scanned");
        contentTasksRunning = false;
        ClientIntegrity integrity;
        build(integrity);
        ASSERT_EQ(integrity.purge(), ClientIntegrity::RunStart::Started);
        // Set after purge() has passed its check at the start, so only the check before deleting
        // sees it.
        contentTasksRunning = true;
        waitForPurge(integrity);
        EXPECT_EQ(Config::instance()->getLastVerification(), longAgo);
    }
    {
        SCOPED_TRACE("cancelled during its verification");
        contentTasksRunning = false;
        ClientIntegrity integrity;
        build(integrity);
        ASSERT_EQ(integrity.verify(), ClientIntegrity::RunStart::Started);
        // Ends the run straight after its start, before the event loop has had a chance to report
        // it as finished.
        integrity.end();
        EXPECT_EQ(Config::instance()->getLastVerification(), longAgo);
    }
    {
        SCOPED_TRACE("a whole pass");
        // One second earlier than now, so a time that is stored without its milliseconds still
        // does not compare as older.
        const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
        ClientIntegrity integrity;
        build(integrity);
        ASSERT_EQ(integrity.verify(), ClientIntegrity::RunStart::Started);
        waitForPurge(integrity);
        EXPECT_GE(Config::instance()->getLastVerification(), before);
    }
    // The callback refers to a local variable of this test, so it must be replaced before that
    // variable goes out of scope.
    ClientIntegrity::setActivity({});
}

TEST_F(ClientIntegrityTest, LargeFilesAreHashedWhole)
{
    // Beyond the first read block: a change in the last byte must be seen.
    QByteArray large(3 * 1024 * 1024 + 17, 'v');
    // Writing to the copy detaches it, so large keeps its original last byte. The size of 3145745
    // bytes is no multiple of a power-of-two block, so the last read is a partial one.
    QByteArray changedAtTheEnd = large;
    changedAtTheEnd[changedAtTheEnd.size() - 1] = 'w';
    // Both names carry the digest of the unchanged contents, so ff/changed is wrong in its last
    // byte only. A check that stopped after the first block would keep it.
    server("kal")->setResourceIndex(CacheFixture::index(
        {{"af/resource", CacheFixture::md5Of("resource")},
         {"ff/large", CacheFixture::md5Of(large)},
         {"ff/changed", CacheFixture::md5Of(large)}}));
    fixture.put("ff/large", large);
    fixture.put("ff/changed", changedAtTheEnd);

    ClientIntegrity integrity;
    build(integrity);
    ASSERT_EQ(integrity.verify(), ClientIntegrity::RunStart::Started);
    waitForPurge(integrity);
    EXPECT_TRUE(fixture.has("ff/large"));
    EXPECT_FALSE(fixture.has("ff/changed"));
}
