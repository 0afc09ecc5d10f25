#include "backgroundsaver.h"
#include "bundlechunkfolders.h"
#include "downloadfromindextask.h"
#include "downloadqueue.h"
#include "generatedbuild.h"
#include "hashedcopy.h"
#include "httpstestserver.h"
#include "logcapture.h"
#include "paths.h"
#include "qtprinters.h"
#include "temporaryfile.h"
#include "unpackingtelemetry.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include <sys/resource.h>

namespace {

constexpr int guardMs = 60000;

class DownloadFromIndexTaskTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { TestCertificates::trustTestCa(); }

    void SetUp() override
    {
        m_res = Paths::getResFilesFolder();
        QDir(m_res).removeRecursively();
        DownloadQueue::setRetryPause([](int) { return 0; });
    }

    void TearDown() override
    {
        UnpackingTelemetry::setSinks({});
        DownloadQueue::setRetryPause({});
    }

    std::unique_ptr<DownloadFromIndexTask> makeTask(const IndexPtr& index)
    {
        auto task = std::make_unique<DownloadFromIndexTask>(QStringLiteral("Downloader for test"), index,
                                                            m_server.baseUrl().toString(),
                                                            DownloadType::ClientBinaries, QUuid::createUuid());
        task->setProperty("name", QStringLiteral("test download"));
        task->queue()->saver()->setMoveRetryDelay(0);
        QObject::connect(task.get(), &Task::finished, [this](Task*) { ++m_finished; });
        QObject::connect(task.get(), &DownloadFromIndexTask::progressUpdate,
                         [this](float fraction, const QString&) { m_progress.append(fraction); });
        return task;
    }

    bool waitForFinished() { return QTest::qWaitFor([this] { return m_finished > 0; }, guardMs); }

    // Lets everything still under way arrive, so a second finished would be
    // seen: replies in flight, pool jobs, queued signals.
    void settle()
    {
        EXPECT_TRUE(QTest::qWaitFor([this] { return m_server.requestsInFlight() == 0; }, guardMs));
        QThreadPool::globalInstance()->waitForDone();
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }

    void placeInCache(const SampleFile& file)
    {
        const QString error = SampleBuild::writeFile(m_res + QLatin1Char('/') + file.cachedName, file.content);
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    }

    void expectCacheHolds(const QList<SampleFile>& files)
    {
        for (const SampleFile& file : files) {
            if (file.cachedName.startsWith(QLatin1String("sym:")))
                continue;
            EXPECT_EQ(SampleBuild::md5OfFile(m_res + QLatin1Char('/') + file.cachedName), SampleBuild::md5Hex(file.content))
                << file.cachedName.toStdString();
        }
    }

    static QStringList filesBelow(const QString& folder)
    {
        QStringList found;
        QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            found.append(it.next());
        return found;
    }

    int fileRequests() const
    {
        int count = 0;
        for (const HttpsTestServer::Request& request : m_server.requests())
            count += request.path.startsWith(QLatin1String("/bundles/")) ? 0 : 1;
        return count;
    }

    int chunkRequests(const GeneratedBuild& build) const
    {
        int count = 0;
        for (int i = 1; i <= build.chunks().size(); ++i)
            count += m_server.requestCount(build.chunkPath(i));
        return count;
    }

    HttpsTestServer m_server;
    QString m_res;
    int m_finished = 0;
    QList<float> m_progress;
    LogCapture m_log;
};

struct Route {
    const char* name;
    bool namedIndex;
};

class DownloadFromIndexTaskRouteTest : public DownloadFromIndexTaskTest, public ::testing::WithParamInterface<Route>
{
};

TEST_P(DownloadFromIndexTaskRouteTest, BringsAGeneratedBuildIntoAnEmptyCache)
{
    QList<SampleFile> files = GeneratedBuild::files(60, 0, 6000);
    files.insert(10, SampleFile{QStringLiteral("app:/Vyr.app/Contents/Frameworks/Current"),
                                QStringLiteral("sym:app:/Vyr.app/Contents/Frameworks/A"), QByteArray("A"), 0755});
    GeneratedBuild build(files, 16 * 1024);
    build.serveOn(m_server);
    IndexPtr index = build.index();
    if (!GetParam().namedIndex)
        index->setName(QString());
    auto task = makeTask(index);

    task->go();
    ASSERT_TRUE(waitForFinished());
    settle();

    EXPECT_EQ(m_finished, 1);
    EXPECT_EQ(task->getErrorCode(), 0);
    EXPECT_TRUE(task->getErrorString().isEmpty());
    expectCacheHolds(files);
    if (GetParam().namedIndex) {
        EXPECT_EQ(m_server.requestCount(build.chunkListPath()), 1);
        EXPECT_EQ(chunkRequests(build), build.chunks().size());
        EXPECT_EQ(fileRequests(), 0);
        EXPECT_FALSE(QFile::exists(m_res + build.chunkPath(1)));
        EXPECT_EQ(m_progress.last(), 1.0f);
    } else {
        EXPECT_EQ(m_server.requestCount(build.chunkListPath()), 0);
        EXPECT_EQ(fileRequests(), 60);
    }
    for (float fraction : qAsConst(m_progress)) {
        EXPECT_GE(fraction, 0.0f);
        EXPECT_LE(fraction, 1.0f);
    }
    EXPECT_GT(task->getDownloadedBytes(), 0);
}

INSTANTIATE_TEST_SUITE_P(Routes, DownloadFromIndexTaskRouteTest,
                         ::testing::Values(Route{"FileByFile", false}, Route{"Bundle", true}),
                         [](const ::testing::TestParamInfo<Route>& info) { return std::string(info.param.name); });

// Processor time of the calling thread, in milliseconds.
double threadCpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 + usage.ru_stime.tv_sec * 1e3
           + usage.ru_stime.tv_usec / 1e3;
}

// A build of many small files, file by file: the window shares the main
// thread with the download, so how much of that thread the download takes
// and the longest the thread's timers wait are reported (the test's
// properties "main_thread_percent" and "longest_gap_ms"). The goal for them
// is held by the benchmarks (bench/), on a machine nobody else uses; here
// the load of the other tests would decide it.
TEST_F(DownloadFromIndexTaskTest, ManySmallFilesReportTheMainThreadsShareAndLongestGap)
{
    const QList<SampleFile> files = GeneratedBuild::files(3000, 200, 2000, 11);
    GeneratedBuild build(files);
    build.serveOn(m_server);
    IndexPtr index = build.index();
    index->setName(QString());
    auto task = makeTask(index);

    QElapsedTimer sinceTick;
    qint64 longestGapMs = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longestGapMs = qMax(longestGapMs, sinceTick.restart());
    });
    QElapsedTimer wall;
    const double cpuBefore = threadCpuMs();
    wall.start();
    sinceTick.start();
    ticker.start(1);
    task->go();
    ASSERT_TRUE(waitForFinished());
    ticker.stop();
    const double mainPercent = 100.0 * (threadCpuMs() - cpuBefore) / qMax<qint64>(1, wall.elapsed());
    settle();

    EXPECT_EQ(m_finished, 1);
    EXPECT_EQ(task->getErrorCode(), 0);
    EXPECT_EQ(fileRequests(), files.size());
    expectCacheHolds(files);
    RecordProperty("main_thread_percent", QString::number(mainPercent, 'f', 1).toStdString());
    RecordProperty("longest_gap_ms", int(longestGapMs));
    RecordProperty("wall_ms", int(wall.elapsed()));
    std::printf("%d files in %lld ms: main thread %.1f %% busy, longest gap between its timer's ticks %lld ms\n",
                int(files.size()), static_cast<long long>(wall.elapsed()), mainPercent,
                static_cast<long long>(longestGapMs));
}

TEST_F(DownloadFromIndexTaskTest, EverythingPresentMakesNoRequest)
{
    GeneratedBuild build(GeneratedBuild::files(30, 10, 500));
    for (const SampleFile& file : build.files())
        placeInCache(file);
    LogCapture log;
    auto task = makeTask(build.index());

    task->go();
    ASSERT_TRUE(waitForFinished());
    settle();

    EXPECT_EQ(m_finished, 1);
    EXPECT_EQ(task->getErrorCode(), 0);
    EXPECT_EQ(m_server.requestCount(), 0);
    EXPECT_EQ(log.count(QStringLiteral("has no files to download")), 1);
}

TEST_F(DownloadFromIndexTaskTest, NullIndexIsReportedAndFinishesWithNothingToDo)
{
    auto task = makeTask(IndexPtr());

    task->go();
    ASSERT_TRUE(waitForFinished());
    settle();

    EXPECT_EQ(m_finished, 1);
    EXPECT_EQ(task->getErrorCode(), 0);
    EXPECT_EQ(m_log.errorReportKinds(), QStringList{QStringLiteral("InvalidIndex")});
    EXPECT_EQ(m_server.requestCount(), 0);
}

// The shares are truncated whole percents and must exceed 90.
TEST_F(DownloadFromIndexTaskTest, BundleRouteOnlyWhenMoreThanNinetyPercentIsMissing)
{
    const struct {
        const char* name;
        int missing;
        bool named;
        bool bundle;
    } cases[] = {
        {"91 of 100 missing", 91, true, true},
        {"90 of 100 missing", 90, true, false},
        {"all missing, index without a name", 100, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(m_res).removeRecursively();
        m_server.resetCounters();
        m_finished = 0;
        // One size for all, so the byte share equals the file share.
        GeneratedBuild build(GeneratedBuild::files(100, 256, 256), 8 * 1024);
        build.serveOn(m_server);
        for (int i = c.missing; i < 100; ++i)
            placeInCache(build.files()[i]);
        IndexPtr index = build.index();
        if (!c.named)
            index->setName(QString());
        auto task = makeTask(index);

        task->go();
        ASSERT_TRUE(waitForFinished());
        settle();

        EXPECT_EQ(m_finished, 1);
        EXPECT_EQ(task->getErrorCode(), 0);
        EXPECT_EQ(m_server.requestCount(build.chunkListPath()), c.bundle ? 1 : 0);
        EXPECT_EQ(fileRequests(), c.bundle ? 0 : c.missing);
        expectCacheHolds(build.files());
    }
}

TEST_F(DownloadFromIndexTaskTest, ByteShareAloneCanChooseTheBundle)
{
    // Ten large files missing out of twenty: half the files, most bytes.
    QList<SampleFile> files = GeneratedBuild::files(10, 20000, 20000, 3);
    const QList<SampleFile> small = GeneratedBuild::files(10, 100, 100, 4);
    for (int i = 0; i < small.size(); ++i) {
        SampleFile file = small[i];
        file.name += QStringLiteral(".small");
        files.append(file);
    }
    GeneratedBuild build(files, 64 * 1024);
    build.serveOn(m_server);
    for (int i = 10; i < 20; ++i)
        placeInCache(files[i]);
    auto task = makeTask(build.index());

    task->go();
    ASSERT_TRUE(waitForFinished());
    settle();

    EXPECT_EQ(m_server.requestCount(build.chunkListPath()), 1);
    EXPECT_EQ(fileRequests(), 0);
    expectCacheHolds(files);
}

// Each answer the chunk list can fail with leads to one rescan and the
// files one by one; the bundle is never tried again.
TEST_F(DownloadFromIndexTaskTest, UnusableChunkListFallsBackToSingleFiles)
{
    struct Case {
        QByteArray name;
        HttpsTestServer::Answer answer;
        const char* logged;
    };
    std::vector<Case> cases = {
        {"404", HttpsTestServer::status(404), "Couldn't get bundle info for"},
        {"empty object", HttpsTestServer::ok("{}"), "Bundle info invalid for"},
        {"empty array", HttpsTestServer::ok("[]"), "Bundle info invalid for"},
        {"not JSON", HttpsTestServer::ok("<html>busy</html>"), "Bundle info invalid for"},
        {"chunk name leaving its folder",
         HttpsTestServer::ok(R"([{"name":"../../../escape","size":3,"checksum":"acbd18db4cc2f85cedef654fccc4a4d8"}])"),
         "Bundle info invalid for"},
    };
    // Sizes no file can have, a JSON number being a double.
    for (const QByteArray size : {"1e300", "-1", "9223372036854775808", "1.5", "\"NaN\"", "\"3\"", "null"}) {
        cases.push_back({"chunk size " + size,
                         HttpsTestServer::ok(R"([{"name":"x.bundle.0","size":)" + size
                                             + R"(,"checksum":"acbd18db4cc2f85cedef654fccc4a4d8"}])"),
                         "Bundle info invalid for"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.constData());
        QDir(m_res).removeRecursively();
        m_server.resetCounters();
        m_finished = 0;
        GeneratedBuild build(GeneratedBuild::files(20, 10, 800));
        build.serveOn(m_server);
        m_server.serve(build.chunkListPath(), c.answer);
        LogCapture log;
        auto task = makeTask(build.index());

        task->go();
        ASSERT_TRUE(waitForFinished());
        settle();

        EXPECT_EQ(m_finished, 1);
        EXPECT_EQ(task->getErrorCode(), 0);
        EXPECT_EQ(m_server.requestCount(build.chunkListPath()), 1);
        EXPECT_EQ(chunkRequests(build), 0);
        EXPECT_EQ(fileRequests(), 20);
        EXPECT_EQ(log.count(QString::fromLatin1(c.logged)), 1);
        EXPECT_EQ(log.count(QStringLiteral("has 20 files to download")), 1);
        expectCacheHolds(build.files());
        EXPECT_FALSE(QFile::exists(m_res + QStringLiteral("/../../escape")));
    }
}

TEST_F(DownloadFromIndexTaskTest, CorruptChunkFallsBackAndLeavesNoWrongFileBehind)
{
    GeneratedBuild build(GeneratedBuild::files(40, 100, 3000), 8 * 1024);
    ASSERT_GE(build.chunks().size(), 3);
    build.serveOn(m_server);
    HttpsTestServer::Answer corrupt = HttpsTestServer::ok(build.chunks()[1]);
    corrupt.wrongBytes = true;
    m_server.serve(build.chunkPath(2), corrupt);
    LogCapture log;
    auto task = makeTask(build.index());

    task->go();
    ASSERT_TRUE(waitForFinished());
    settle();

    EXPECT_EQ(m_finished, 1);
    EXPECT_EQ(task->getErrorCode(), 0);
    EXPECT_EQ(log.count(QStringLiteral("Bundle download failed, rescanning missing files")), 1);
    EXPECT_EQ(m_server.requestCount(build.chunkListPath()), 1);
    EXPECT_EQ(fileRequests(), 40);
    expectCacheHolds(build.files());
    EXPECT_FALSE(QFile::exists(m_res + build.chunkPath(2)));
    // Once the files are in, the good chunks of the failed bundle are no use.
    EXPECT_EQ(filesBelow(m_res + QStringLiteral("/bundles")), QStringList());
}

// The chunks this download fetched were checked as they arrived and are not
// hashed again; a chunk found in the cache by its name (left by an earlier
// run) was not, and the unpacker's check of it sends the task to the single
// files.
TEST_F(DownloadFromIndexTaskTest, AChunkLeftByAnEarlierRunIsCheckedBeforeItIsUnpacked)
{
    GeneratedBuild build(GeneratedBuild::files(40, 100, 3000), 8 * 1024);
    ASSERT_GE(build.chunks().size(), 3);
    build.serveOn(m_server);
    QByteArray spoilt = build.chunks()[1];
    spoilt[10] = char(spoilt[10] ^ 1);
    const QString error = SampleBuild::writeFile(m_res + build.chunkPath(2), spoilt);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    LogCapture log;
    auto task = makeTask(build.index());

    task->go();
    ASSERT_TRUE(waitForFinished());
    settle();

    EXPECT_EQ(m_finished, 1);
    EXPECT_EQ(task->getErrorCode(), 0);
    EXPECT_EQ(m_server.requestCount(build.chunkPath(2)), 0);
    EXPECT_EQ(chunkRequests(build), build.chunks().size() - 1);
    EXPECT_EQ(m_log.errorReportKinds(), QStringList{QStringLiteral("ChunkFailedVerification")});
    EXPECT_EQ(fileRequests(), 40);
    expectCacheHolds(build.files());
}

TEST_F(DownloadFromIndexTaskTest, BadRecordFallsBackToFetchingThatFile)
{
    const QList<SampleFile> files = GeneratedBuild::files(30, 100, 2000);
    QList<SampleFile> bundled = files;
    bundled[7].content[0] = char(bundled[7].content[0] ^ 0x20);
    GeneratedBuild served(files);
    GeneratedBuild bundle(bundled, 4 * 1024);
    // The first folder that holds a path answers it: the bundle's records
    // come from the altered files, everything else from the real ones.
    m_server.serveFolder(QStringLiteral("/bundles/"), bundle.folder() + QStringLiteral("/bundles"));
    served.serveOn(m_server);
    LogCapture log;
    auto task = makeTask(served.index());

    task->go();
    ASSERT_TRUE(waitForFinished());
    settle();

    EXPECT_EQ(m_finished, 1);
    EXPECT_EQ(task->getErrorCode(), 0);
    EXPECT_EQ(chunkRequests(bundle), bundle.chunks().size());
    EXPECT_EQ(fileRequests(), 1);
    EXPECT_EQ(m_server.requestCount(QLatin1Char('/') + files[7].cachedName), 1);
    EXPECT_EQ(m_log.errorReportKinds(), QStringList{QStringLiteral("IncorrectChecksum")});
    expectCacheHolds(files);
}

// The bundle's chunks all arrive on the queue thread while this thread runs
// no event, so the queue's end is not yet heard here when the scheduler
// resumes the task (after a priority task, say). The resume hears the end
// first: the bundle is unpacked once and the task ends once, with no second,
// empty run of the queue whose end would unpack it again.
TEST_F(DownloadFromIndexTaskTest, ResumeAfterAnEndNotYetHeardContinuesTheTaskOnce)
{
    GeneratedBuild build(GeneratedBuild::files(60, 0, 6000), 16 * 1024);
    build.serveOn(m_server);
    const int chunks = build.chunks().size();
    for (int i = 1; i <= chunks; ++i) {
        HttpsTestServer::Answer slow = HttpsTestServer::ok(build.chunks().at(i - 1));
        slow.delayMs = 300;
        m_server.serve(build.chunkPath(i), slow);
    }
    auto task = makeTask(build.index());
    std::atomic<int> saved{0};
    QObject::connect(task->queue()->saver(), &BackgroundSaver::fileSucceeded, task->queue()->saver(),
                     [&saved] { ++saved; }, Qt::DirectConnection);

    task->go();
    ASSERT_TRUE(QTest::qWaitFor([&] { return chunkRequests(build) > 0; }, guardMs));
    // No event of this thread runs meanwhile: the end stays unheard.
    QElapsedTimer waited;
    waited.start();
    while (saved.load() < chunks && waited.elapsed() < guardMs)
        QThread::msleep(5);
    ASSERT_EQ(saved.load(), chunks);
    QThread::msleep(200);
    EXPECT_EQ(m_finished, 0);

    task->resume();
    ASSERT_TRUE(waitForFinished());
    settle();
    EXPECT_EQ(m_finished, 1);
    EXPECT_EQ(task->getErrorCode(), 0);
    EXPECT_EQ(m_log.count(QStringLiteral("Bundle chunks passed verification")), 1);
    EXPECT_EQ(chunkRequests(build), chunks);
    expectCacheHolds(build.files());
}

TEST_F(DownloadFromIndexTaskTest, PauseDuringTheScanKeepsTheQueueFromStarting)
{
    GeneratedBuild build(GeneratedBuild::files(10, 10, 500));
    build.serveOn(m_server);
    IndexPtr index = build.index();
    index->setName(QString());
    auto task = makeTask(index);

    task->go();
    task->pause();
    settle();
    EXPECT_EQ(m_server.requestCount(), 0);
    EXPECT_EQ(m_finished, 0);

    task->resume();
    ASSERT_TRUE(waitForFinished());
    settle();
    EXPECT_EQ(m_finished, 1);
    expectCacheHolds(build.files());
}

TEST_F(DownloadFromIndexTaskTest, ResumeDuringTheScanStartsTheDownloadWhenTheScanEnds)
{
    GeneratedBuild build(GeneratedBuild::files(10, 10, 500));
    build.serveOn(m_server);
    IndexPtr index = build.index();
    index->setName(QString());
    auto task = makeTask(index);
    LogCapture log;

    task->go();
    task->pause();
    task->resume();
    ASSERT_TRUE(waitForFinished());
    settle();

    EXPECT_EQ(log.count(QStringLiteral("still scanning for files")), 1);
    EXPECT_EQ(m_finished, 1);
    expectCacheHolds(build.files());
}

// The background download paused for a normal one, then cancelled for a
// required update: replies still in flight fail in ways that are retried,
// and the task must still end, with nothing asked for again.
TEST_F(DownloadFromIndexTaskTest, PausedTaskCancelledWhileRetryableFailuresAreInFlightFinishes)
{
    GeneratedBuild build(GeneratedBuild::files(30, 10, 500));
    for (const SampleFile& file : build.files()) {
        HttpsTestServer::Answer busy = HttpsTestServer::status(503, "busy");
        busy.delayMs = 400;
        m_server.serve(QLatin1Char('/') + file.cachedName, busy);
    }
    IndexPtr index = build.index();
    index->setName(QString());
    auto task = makeTask(index);

    task->go();
    ASSERT_TRUE(m_server.waitForRequests(1));
    task->pause();
    task->cancel();
    const int askedBeforeCancel = m_server.requestCount();
    ASSERT_TRUE(waitForFinished());
    settle();

    EXPECT_EQ(m_finished, 1);
    EXPECT_LE(m_server.requestCount(), qMax(askedBeforeCancel, DownloadQueue::maxInFlight));
    EXPECT_EQ(task->queue()->getActiveRequests(), 0);
}

class DownloadFromIndexTaskLeftOverTest : public DownloadFromIndexTaskTest, public ::testing::WithParamInterface<Route>
{
protected:
    // A file beside the cached one, last modified an hour ago: as a writer
    // of a launcher killed an hour ago left it.
    QString putStale(const QString& cachedName, const QString& suffix)
    {
        const QString path = m_res + QLatin1Char('/') + cachedName + suffix;
        EXPECT_EQ(SampleBuild::writeFile(path, "half a download"), QString());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadWrite));
        EXPECT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
        return path;
    }
};

INSTANTIATE_TEST_SUITE_P(Routes, DownloadFromIndexTaskLeftOverTest,
                         ::testing::Values(Route{"FileByFile", false}, Route{"Bundle", true}),
                         [](const ::testing::TestParamInfo<Route>& info) { return std::string(info.param.name); });

// A killed launcher's temporary files go at the next scan; what a running
// writer holds, the index names, or another program named stays.
TEST_P(DownloadFromIndexTaskLeftOverTest, ScanRemovesTheTemporaryFilesOfAnEarlierRunOnly)
{
    // 39 of 41 missing: enough for the bundle when the index has a name.
    QList<SampleFile> files = GeneratedBuild::files(40, 100, 2000);
    const QString folder = files[0].cachedName.left(3);
    // An index file whose name has the temporary form, present in the cache.
    files.append(SampleFile{QStringLiteral("data/looks-temporary"), folder + QStringLiteral("data.q1.tmp"), "real", 0644});
    GeneratedBuild build(files, 4 * 1024);
    build.serveOn(m_server);
    placeInCache(files[1]);
    placeInCache(files.last());
    IndexPtr index = build.index();
    if (!GetParam().namedIndex)
        index->setName(QString());

    const QStringList stale = {
        putStale(files[0].cachedName, QStringLiteral(".k3x9q0.tmp")), // beside a missing file
        putStale(files[1].cachedName, QStringLiteral(".7.tmp")),      // beside a present one
        putStale(files[0].cachedName, QStringLiteral(".zz.tmp")),
    };
    const QString staleChunk = putStale(build.bundlePrefix() + QStringLiteral(".bundle.1"), QStringLiteral(".a1b2.tmp"));
    const QStringList kept = {
        // Not of the launcher's naming.
        putStale(files[2].cachedName, QStringLiteral(".tmp")),
        putStale(files[2].cachedName, QStringLiteral(".ABC.tmp")),
        putStale(files[2].cachedName, QStringLiteral(".1234567.tmp")),
        putStale(folder + QStringLiteral("notes"), QStringLiteral(".part")),
    };
    // Made after this process started: a writer of this run.
    QString fresh = m_res + QLatin1Char('/') + files[3].cachedName + QStringLiteral(".f7e8.tmp");
    ASSERT_EQ(SampleBuild::writeFile(fresh, "being written"), QString());
    // Old, but locked by a writer that still runs (another launcher whose
    // transfer has sent nothing for a while).
    const QString heldFinal = m_res + QLatin1Char('/') + files[4].cachedName;
    ASSERT_TRUE(QDir().mkpath(QFileInfo(heldFinal).path()));
    QFile held;
    ASSERT_TRUE(TemporaryFile::openBeside(held, heldFinal, QIODevice::WriteOnly));
    ASSERT_TRUE(held.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
    LogCapture log;
    auto task = makeTask(index);

    task->go();
    ASSERT_TRUE(waitForFinished());
    settle();

    EXPECT_EQ(task->getErrorCode(), 0);
    expectCacheHolds(files);
    for (const QString& path : stale)
        EXPECT_FALSE(QFileInfo::exists(path)) << path.toStdString();
    for (const QString& path : kept + QStringList{fresh, held.fileName()})
        EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();
    // On the file route the build's chunk folder goes whole (see below).
    EXPECT_FALSE(QFileInfo::exists(staleChunk));
    const int removed = GetParam().namedIndex ? 4 : 3;
    EXPECT_EQ(log.count(QStringLiteral("removed %1 temporary files left by an earlier run").arg(removed)), 1);
    EXPECT_EQ(log.count(QStringLiteral("temporary files left by an earlier run")), 1);
    if (GetParam().namedIndex)
        EXPECT_EQ(m_server.requestCount(build.chunkListPath()), 1);
    else
        EXPECT_EQ(fileRequests(), 39);
}

// A run killed while unpacking leaves chunks; the rerun finds most files and
// takes the file route. Its scan removes the chunk folders of every build no
// task is fetching or unpacking, its own included, and nothing through a link.
TEST_P(DownloadFromIndexTaskLeftOverTest, ScanRemovesTheChunkFoldersOfBundlesNobodyUnpacks)
{
    QList<SampleFile> files = GeneratedBuild::files(40, 100, 2000);
    GeneratedBuild build(files, 4 * 1024);
    build.serveOn(m_server);
    // Most files present for the file route, none for the bundle.
    if (!GetParam().namedIndex) {
        for (const SampleFile& file : files.mid(5))
            placeInCache(file);
    }
    const QString earlierBuild = putStale(QStringLiteral("bundles/1000/client.bundle.1"), QString());
    const QString ownBuild = putStale(build.bundlePrefix() + QStringLiteral(".bundle.7"), QString());
    const QString unpackedElsewhere = putStale(QStringLiteral("bundles/2000/client.bundle.1"), QString());
    BundleChunkFolders::claim(QStringLiteral("2000"));
    QTemporaryDir outside;
    ASSERT_EQ(SampleBuild::writeFile(outside.filePath(QStringLiteral("keep.bundle.1")), "not ours"), QString());
    ASSERT_TRUE(QFile::link(outside.path(), m_res + QStringLiteral("/bundles/3000")));
    auto task = makeTask(build.index());

    task->go();
    ASSERT_TRUE(waitForFinished());
    settle();
    BundleChunkFolders::release(QStringLiteral("2000"));

    EXPECT_EQ(task->getErrorCode(), 0);
    expectCacheHolds(files);
    EXPECT_FALSE(QFileInfo::exists(earlierBuild));
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(earlierBuild).path()));
    EXPECT_FALSE(QFileInfo::exists(ownBuild));
    EXPECT_TRUE(QFileInfo::exists(unpackedElsewhere));
    EXPECT_TRUE(QFileInfo::exists(outside.filePath(QStringLiteral("keep.bundle.1"))));
}

enum class CancelPoint { BeforeGo, DuringScan, ChunkList, Chunks, Unpacking, FilesInFlight, PausedAfterScan };

struct CancelCase {
    const char* name;
    CancelPoint point;
};

void PrintTo(const CancelCase& c, std::ostream* out)
{
    *out << c.name;
}

class DownloadFromIndexTaskCancelTest : public DownloadFromIndexTaskTest,
                                        public ::testing::WithParamInterface<CancelCase>
{
};

// Wherever the cancel comes, the task ends once, and nothing new starts.
TEST_P(DownloadFromIndexTaskCancelTest, FinishesExactlyOnce)
{
    const CancelPoint point = GetParam().point;
    GeneratedBuild build(GeneratedBuild::files(40, 200, 3000), 16 * 1024);
    build.serveOn(m_server);
    // Held answers keep requests in flight while the cancel comes.
    HttpsTestServer::Answer heldList = HttpsTestServer::ok(build.chunkList());
    heldList.delayMs = 300;
    m_server.serve(build.chunkListPath(), heldList);
    for (int i = 1; i <= build.chunks().size(); ++i) {
        HttpsTestServer::Answer held = HttpsTestServer::ok(build.chunks()[i - 1]);
        held.delayMs = 300;
        m_server.serve(build.chunkPath(i), held);
    }
    for (const SampleFile& file : build.files()) {
        HttpsTestServer::Answer held = HttpsTestServer::ok(file.content);
        held.delayMs = 300;
        m_server.serve(QLatin1Char('/') + file.cachedName, held);
    }
    QSemaphore unpackingMayGoOn;
    std::atomic<bool> unpackingStarted{false};
    UnpackingTelemetry::Sinks sinks;
    sinks.started = [&](unsigned, unsigned, const QUuid&) {
        unpackingStarted = true;
        unpackingMayGoOn.acquire();
    };
    UnpackingTelemetry::setSinks(sinks);

    IndexPtr index = build.index();
    if (point == CancelPoint::FilesInFlight || point == CancelPoint::PausedAfterScan)
        index->setName(QString());
    auto task = makeTask(index);

    switch (point) {
    case CancelPoint::BeforeGo:
        task->cancel();
        task->go();
        break;
    case CancelPoint::DuringScan:
        task->go();
        task->cancel();
        break;
    case CancelPoint::ChunkList:
        task->go();
        ASSERT_TRUE(m_server.waitForRequests(1));
        task->cancel();
        break;
    case CancelPoint::Chunks:
        task->go();
        ASSERT_TRUE(m_server.waitForRequests(2));
        task->cancel();
        EXPECT_EQ(task->getDownloadedBytes(), 0);
        break;
    case CancelPoint::Unpacking:
        task->go();
        ASSERT_TRUE(QTest::qWaitFor([&] { return unpackingStarted.load(); }, guardMs));
        task->cancel();
        unpackingMayGoOn.release();
        break;
    case CancelPoint::FilesInFlight:
        task->go();
        ASSERT_TRUE(m_server.waitForRequests(1));
        task->cancel();
        EXPECT_EQ(task->getDownloadedBytes(), 0);
        break;
    case CancelPoint::PausedAfterScan:
        task->go();
        task->pause();
        settle();
        task->cancel();
        break;
    }
    ASSERT_TRUE(waitForFinished());
    settle();
    unpackingMayGoOn.release(); // in case the unpacker was never reached

    EXPECT_EQ(m_finished, 1);
    if (point == CancelPoint::FilesInFlight) {
        // What was in flight came back; nothing new was asked for.
        EXPECT_LE(m_server.requestCount(), DownloadQueue::maxInFlight);
    } else {
        // No fallback after a cancel.
        EXPECT_EQ(fileRequests(), 0);
    }
    if (point == CancelPoint::BeforeGo || point == CancelPoint::DuringScan || point == CancelPoint::PausedAfterScan) {
        EXPECT_EQ(m_server.requestCount(), 0);
    }
    if (point == CancelPoint::ChunkList) {
        EXPECT_EQ(chunkRequests(build), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Points, DownloadFromIndexTaskCancelTest,
    ::testing::Values(CancelCase{"BeforeGo", CancelPoint::BeforeGo}, CancelCase{"DuringScan", CancelPoint::DuringScan},
                      CancelCase{"ChunkList", CancelPoint::ChunkList}, CancelCase{"Chunks", CancelPoint::Chunks},
                      CancelCase{"Unpacking", CancelPoint::Unpacking},
                      CancelCase{"FilesInFlight", CancelPoint::FilesInFlight},
                      CancelCase{"PausedAfterScan", CancelPoint::PausedAfterScan}),
    [](const ::testing::TestParamInfo<CancelCase>& info) { return std::string(info.param.name); });

} // namespace
