#include "backgroundsaver.h"
#include "contenttelemetry.h"
#include "diagnostics.h"
#include "downloader.h"
#include "downloadqueue.h"
#include "fetchregistry.h"
#include "filesizelimit.h"
#include "httpstestserver.h"
#include "logcapture.h"
#include "paths.h"
#include "qtprinters.h"
#include "scriptedprompter.h"
#include "testenvironment.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>

namespace {

struct FileFailure {
    unsigned code;
    bool rescheduled;
    QString url;
    DownloadType type;
    QUuid updateId;
};

QByteArray contentOf(int number, int size = 3000)
{
    QByteArray bytes;
    bytes.reserve(size);
    for (int i = 0; bytes.size() < size; ++i)
        bytes.append(char('a' + (number * 7 + i) % 26));
    return bytes;
}

QString md5Of(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

QSharedDataPointer<IndexEntry> entryFor(const QString& cachedName, const QByteArray& content)
{
    QSharedDataPointer<IndexEntry> entry(new IndexEntry);
    entry->name = QStringLiteral("app:/Vyr.app/") + cachedName;
    entry->cachedName = cachedName;
    entry->md5 = md5Of(content);
    entry->size = content.size();
    entry->compressedSize = content.size();
    return entry;
}

QByteArray fileAt(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

class DownloadQueueTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { TestCertificates::trustTestCa(); }

    void SetUp() override
    {
        QDir(Paths::getResFilesFolder()).removeRecursively();
        ContentTelemetry::setFileUpdateFailedSink([this](unsigned code, bool rescheduled, const QString& url,
                                                         DownloadType type, float, const QUuid& updateId) {
            m_failures.append({code, rescheduled, url, type, updateId});
            if (m_onFileFailure)
                m_onFileFailure(m_failures.last());
        });
        // No test waits for real pauses; the failure counts asked about
        // are kept.
        DownloadQueue::setRetryPause([this](int failures) {
            m_pauses.append(failures);
            return 0;
        });
    }

    void TearDown() override
    {
        ContentTelemetry::setFileUpdateFailedSink({});
        Downloader::setTransferTimeout(60000);
        Diagnostics::setPrompter(nullptr);
        Diagnostics::setSources({});
        Diagnostics::forgetCertificateAnswers();
        DownloadQueue::setRetryPause({});
        DownloadQueue::setLowSpeedLimit(DownloadQueue::defaultLowSpeedBytesPerSecond,
                                        DownloadQueue::defaultLowSpeedWindowMs);
    }

    std::unique_ptr<DownloadQueue> makeQueue(const QString& baseUrl = QString())
    {
        auto queue = std::make_unique<DownloadQueue>(QStringLiteral("test queue"),
                                                     baseUrl.isEmpty() ? m_server.baseUrl().toString() : baseUrl,
                                                     DownloadType::ClientBinaries, m_updateId);
        queue->saver()->setMoveRetryDelay(0);
        return queue;
    }

    // Serves and enqueues count files "nn/file<i>.bin" (two folder letters
    // like the cache's layout); returns their contents by cachedName.
    QMap<QString, QByteArray> addFiles(DownloadQueue& queue, int count, int firstNumber = 0, int size = 3000)
    {
        QMap<QString, QByteArray> files;
        for (int i = firstNumber; i < firstNumber + count; ++i) {
            const QString cachedName = QStringLiteral("%1/file%2.bin").arg(i % 7, 2, 10, QLatin1Char('0')).arg(i);
            const QByteArray content = contentOf(i, size);
            m_server.serve(QLatin1Char('/') + cachedName, HttpsTestServer::ok(content));
            queue.enqueue(entryFor(cachedName, content));
            files.insert(cachedName, content);
        }
        return files;
    }

    // Starts the queue and waits for its one finished().
    static void run(DownloadQueue& queue)
    {
        QSignalSpy finished(&queue, &DownloadQueue::finished);
        queue.startDownload();
        if (finished.isEmpty()) {
            ASSERT_TRUE(finished.wait(60000));
        }
        QTest::qWait(0);
        EXPECT_EQ(finished.count(), 1);
    }

    static QString cached(const QString& cachedName) { return Paths::getResFilesFolder() + '/' + cachedName; }

    // Every temporary file left anywhere below the cache's resource folder.
    static QStringList temporaryFiles()
    {
        QStringList found;
        QDirIterator it(Paths::getResFilesFolder(), {QStringLiteral("*.tmp")}, QDir::Files | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            found.append(it.next());
        return found;
    }

    void expectFilesInPlace(const QMap<QString, QByteArray>& files)
    {
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            EXPECT_EQ(fileAt(cached(it.key())), it.value()) << qPrintable(it.key());
            EXPECT_FALSE(QFile::exists(cached(it.key()) + ".tmp")) << qPrintable(it.key());
        }
    }

    // Error reports, as the error reporter logs them: type, then message.
    QStringList reports(const QString& type) const
    {
        const QString prefix = QStringLiteral("ExceptionLogger::logException ") + type + ' ';
        QStringList found;
        for (const QString& message : m_log->messages())
            if (message.startsWith(prefix))
                found.append(message.mid(prefix.size()));
        return found;
    }
    int reportsOf(const QString& type) const { return reports(type).size(); }

    HttpsTestServer m_server;
    QUuid m_updateId = QUuid::createUuid();
    std::unique_ptr<LogCapture> m_log = std::make_unique<LogCapture>();
    QList<FileFailure> m_failures;
    QList<int> m_pauses;
    std::function<void(const FileFailure&)> m_onFileFailure;
};

TEST_F(DownloadQueueTest, EmptyQueueFinishesAtOnceWithoutError)
{
    LogCapture log;
    auto queue = makeQueue();
    QSignalSpy finished(queue.get(), &DownloadQueue::finished);
    queue->startDownload();
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(queue->getError(), 0);
    EXPECT_EQ(log.count("has no files to download"), 1);
    EXPECT_EQ(m_server.requestCount(), 0);
}

TEST_F(DownloadQueueTest, DownloadsEveryFileWithAtMostTenRequestsInFlight)
{
    auto queue = makeQueue();
    const auto files = addFiles(*queue, 25);

    int mostInFlight = 0;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout,
                     [&] { mostInFlight = qMax(mostInFlight, queue->getActiveRequests()); });
    sampler.start(0);
    QSignalSpy progress(queue.get(), &DownloadQueue::progressUpdate);
    run(*queue);
    sampler.stop();

    EXPECT_EQ(queue->getError(), 0);
    EXPECT_EQ(queue->getSucceededCount(), 25);
    EXPECT_EQ(queue->getActiveRequests(), 0);
    EXPECT_EQ(m_server.requestCount(), 25);
    EXPECT_LE(mostInFlight, DownloadQueue::maxInFlight);
    EXPECT_GT(mostInFlight, 1);
    EXPECT_LE(m_server.maxRequestsInFlight(), DownloadQueue::maxInFlight);
    EXPECT_EQ(queue->getBytesDownloaded(), 25 * 3000);
    EXPECT_EQ(queue->getTotalBytes(), 25 * 3000);
    ASSERT_FALSE(progress.isEmpty());
    for (const QList<QVariant>& report : progress) {
        EXPECT_GE(report.at(0).toFloat(), 0.0f);
        EXPECT_LE(report.at(0).toFloat(), 1.0f);
    }
    expectFilesInPlace(files);
    EXPECT_TRUE(m_failures.isEmpty());
}

TEST_F(DownloadQueueTest, FileAlreadyInTheCacheIsSkippedWithoutRequest)
{
    auto queue = makeQueue();
    const auto files = addFiles(*queue, 3);
    const QString present = files.firstKey();
    QDir().mkpath(QFileInfo(cached(present)).absolutePath());
    QFile existing(cached(present));
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write("old");
    existing.close();

    QSignalSpy progress(queue.get(), &DownloadQueue::progressUpdate);
    run(*queue);

    EXPECT_EQ(queue->getError(), 0);
    EXPECT_EQ(queue->getSucceededCount(), 2);
    EXPECT_EQ(m_server.requestCount(QLatin1Char('/') + present), 0);
    EXPECT_EQ(fileAt(cached(present)), QByteArray("old"));
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_LT(progress.last().at(0).toFloat(), 1.0f);
}

// Two index entries may name one cached file; one download brings it.
TEST_F(DownloadQueueTest, EntriesSharingACachedFileAreFetchedOnce)
{
    auto queue = makeQueue();
    const QByteArray content = contentOf(2);
    m_server.serve(QStringLiteral("/ab/shared.bin"), HttpsTestServer::ok(content));
    auto second = entryFor(QStringLiteral("ab/shared.bin"), content);
    second->name = QStringLiteral("app:/Vyr.app/other/name.bin");
    queue->enqueue(entryFor(QStringLiteral("ab/shared.bin"), content));
    queue->enqueue(second);

    run(*queue);

    EXPECT_EQ(queue->getError(), 0);
    EXPECT_EQ(m_server.requestCount("/ab/shared.bin"), 1);
    EXPECT_EQ(queue->getSucceededCount(), 1);
    EXPECT_EQ(fileAt(cached("ab/shared.bin")), content);
}

// Upper-case host letters and escapes in the base address are spelled
// differently by the reply's URL; the download must still be recognised.
TEST_F(DownloadQueueTest, BaseAddressSpellingDoesNotSeparateReplyFromDownload)
{
    const QString base = QStringLiteral("https://LOCALHOST:%1/Cont%65nt/").arg(m_server.port());
    auto queue = makeQueue(base);
    const QByteArray content = contentOf(1);
    m_server.serve(QStringLiteral("/Content/ab/with space.bin"), HttpsTestServer::ok(content));
    queue->enqueue(entryFor(QStringLiteral("ab/with space.bin"), content));

    run(*queue);

    EXPECT_EQ(queue->getError(), 0);
    EXPECT_EQ(queue->getSucceededCount(), 1);
    EXPECT_EQ(fileAt(cached("ab/with space.bin")), content);
}

struct NetworkFault {
    const char* name;
    QList<HttpsTestServer::Answer> answers; // for the faulty file; the last repeats
    int expectedError;
    int expectedRequests;
    bool fileArrives;
};

HttpsTestServer::Answer answerWith(int status, const QByteArray& body, qint64 resetAfter = -1,
                                   qint64 stallAfter = -1, bool wrongBytes = false)
{
    HttpsTestServer::Answer answer = HttpsTestServer::status(status, body);
    answer.resetAfter = resetAfter;
    answer.stallAfter = stallAfter;
    answer.wrongBytes = wrongBytes;
    return answer;
}

HttpsTestServer::Answer truncatedAnswer(qint64 after)
{
    HttpsTestServer::Answer answer = HttpsTestServer::ok(QByteArray());
    answer.truncateAfter = after;
    return answer;
}

QList<HttpsTestServer::Answer> times(int count, const HttpsTestServer::Answer& answer)
{
    QList<HttpsTestServer::Answer> answers;
    for (int i = 0; i < count; ++i)
        answers.append(answer);
    return answers;
}

class DownloadQueueFaultTest : public DownloadQueueTest, public ::testing::WithParamInterface<NetworkFault>
{
};

// The faulty file is the first of several; the others must arrive whenever
// the queue does not stop.
TEST_P(DownloadQueueFaultTest, FaultEndsAsTheRetryRulesSay)
{
    const NetworkFault& fault = GetParam();
    Downloader::setTransferTimeout(300);
    auto queue = makeQueue();
    const QByteArray content = contentOf(99, 64 * 1024);
    const QString faulty = QStringLiteral("ff/faulty.bin");
    QList<HttpsTestServer::Answer> answers;
    for (HttpsTestServer::Answer answer : fault.answers) {
        if (answer.body.isEmpty() && answer.status == 200)
            answer.body = content;
        answers.append(answer);
    }
    m_server.script(QLatin1Char('/') + faulty, answers);
    queue->enqueue(entryFor(faulty, content));
    const auto others = addFiles(*queue, 4);

    run(*queue);

    EXPECT_EQ(queue->getError(), fault.expectedError);
    EXPECT_EQ(m_server.requestCount(QLatin1Char('/') + faulty), fault.expectedRequests);
    EXPECT_EQ(QFile::exists(cached(faulty)), fault.fileArrives);
    if (fault.fileArrives) {
        EXPECT_EQ(fileAt(cached(faulty)), content);
    }
    if (fault.expectedError == 0)
        expectFilesInPlace(others);
}

const QByteArray useContent; // null: the file's own bytes

INSTANTIATE_TEST_SUITE_P(
    Faults, DownloadQueueFaultTest,
    ::testing::Values(
        NetworkFault{"ServerErrorTwiceThenSuccess",
                     times(2, answerWith(500, "busy")) << answerWith(200, useContent), 0, 3, true},
        NetworkFault{"ResetMidBodyThenSuccess",
                     {answerWith(200, useContent, 20000), answerWith(200, useContent)}, 0, 2, true},
        NetworkFault{"StallThenSuccess", {answerWith(200, useContent, -1, 1000), answerWith(200, useContent)}, 0,
                     2, true},
        NetworkFault{"TenFailuresThenSuccess", times(10, answerWith(503, "")) << answerWith(200, useContent), 0, 11,
                     true},
        NetworkFault{"ElevenFailuresEndWithError2", times(11, answerWith(503, "")) << answerWith(200, useContent), 2,
                     11, false},
        NetworkFault{"TruncatedThenSuccess", {truncatedAnswer(1000), answerWith(200, useContent)}, 0, 2, true},
        // Network failures and corrupt answers are counted apart: neither
        // uses up the other's attempts.
        NetworkFault{"NetworkFailuresThenACorruptAnswerThenSuccess",
                     {answerWith(200, useContent, 1000), truncatedAnswer(1000), truncatedAnswer(1000),
                      answerWith(200, useContent, -1, -1, true), answerWith(200, useContent)},
                     0, 5, true},
        NetworkFault{"TenNetworkFailuresThenThreeCorruptAnswersThenSuccess",
                     times(10, answerWith(503, "")) << times(3, answerWith(200, useContent, -1, -1, true))
                                                    << answerWith(200, useContent),
                     0, 14, true},
        NetworkFault{"NotFoundIsFinal", {answerWith(404, "no")}, 2, 1, false},
        NetworkFault{"AccessDeniedIsFinal", {answerWith(403, "no")}, 2, 1, false}),
    [](const ::testing::TestParamInfo<NetworkFault>& info) { return std::string(info.param.name); });

TEST_F(DownloadQueueTest, ResetMidBodyTakesTheReceivedBytesBackOut)
{
    LogCapture log;
    auto queue = makeQueue();
    const QByteArray content = contentOf(5, 200 * 1024);
    m_server.script(QStringLiteral("/ab/big.bin"),
                    {answerWith(200, content, 100 * 1024), answerWith(200, content)});
    queue->enqueue(entryFor(QStringLiteral("ab/big.bin"), content));

    run(*queue);

    EXPECT_EQ(queue->getError(), 0);
    EXPECT_EQ(queue->getBytesDownloaded(), content.size());
    EXPECT_EQ(log.count("Reset progress by"), 1);
    EXPECT_EQ(fileAt(cached("ab/big.bin")), content);
}

TEST_F(DownloadQueueTest, ClearWhileAReplyRunsKeepsTheByteCountFromGoingNegative)
{
    // Long enough that the clear below comes while the reply still stalls,
    // however slow the machine.
    Downloader::setTransferTimeout(3000);
    auto queue = makeQueue();
    const QByteArray content = contentOf(7, 50 * 1024);
    m_server.script(QStringLiteral("/ab/slow.bin"),
                    {answerWith(200, content, -1, 10 * 1024), answerWith(200, content)});
    queue->enqueue(entryFor(QStringLiteral("ab/slow.bin"), content));
    QSignalSpy finished(queue.get(), &DownloadQueue::finished);
    queue->startDownload();
    ASSERT_TRUE(QTest::qWaitFor([&] { return queue->getBytesDownloaded() >= 10 * 1024; }, 30000));

    queue->clear();
    EXPECT_EQ(queue->getBytesDownloaded(), 0);
    // The stalled reply fails and is fetched again: only the new bytes count.
    ASSERT_TRUE(finished.wait(30000));
    EXPECT_EQ(queue->getError(), 0);
    EXPECT_EQ(queue->getBytesDownloaded(), content.size());
    EXPECT_EQ(fileAt(cached("ab/slow.bin")), content);
}

// The 404 may come before or after the other files' answers would: the
// others are held back by the server (far longer than any test runs), so
// whatever the network threads' order, the stop finds files still waiting.
// Unheld, 120 small files on loopback are through in a few tens of
// milliseconds, and a network thread that is late with the 404 by that much
// left nothing pending.
TEST_F(DownloadQueueTest, NotFoundReportsAndStopsTheQueue)
{
    for (const int notFoundDelayMs : {0, 500}) {
        SCOPED_TRACE(notFoundDelayMs);
        const int reportsBefore = reportsOf("DownloadFailed");
        auto queue = makeQueue();
        HttpsTestServer::Answer notFound = HttpsTestServer::status(404);
        notFound.delayMs = notFoundDelayMs;
        m_server.serve(QStringLiteral("/ab/missing.bin"), notFound);
        queue->enqueue(entryFor(QStringLiteral("ab/missing.bin"), contentOf(1)));
        const auto held = addFiles(*queue, 120);
        for (auto it = held.cbegin(); it != held.cend(); ++it) {
            HttpsTestServer::Answer answer = HttpsTestServer::ok(it.value());
            answer.delayMs = 600000;
            m_server.serve(QLatin1Char('/') + it.key(), answer);
        }

        run(*queue);

        EXPECT_EQ(queue->getError(), 2);
        const QStringList failed = reports("DownloadFailed").mid(reportsBefore);
        ASSERT_EQ(failed.size(), 1);
        EXPECT_TRUE(failed.first().contains(m_server.url("/ab/missing.bin").toString())) << qPrintable(failed.first());
        EXPECT_TRUE(failed.first().endsWith("after 0 retries")) << qPrintable(failed.first());
        // The stop leaves the files not yet fetched pending, those aborted in
        // flight among them; nothing is in flight.
        EXPECT_EQ(queue->getSize(), 120);
        EXPECT_EQ(queue->getActiveRequests(), 0);
        EXPECT_FALSE(queue->hasDownloadsInFlight());
    }
}

TEST_F(DownloadQueueTest, RefusedConnectionIsFinalAtOnce)
{
    const QString base = QStringLiteral("https://127.0.0.1:%1/").arg(HttpsTestServer::unusedPort());
    auto queue = makeQueue(base);
    queue->enqueue(entryFor(QStringLiteral("ab/x.bin"), contentOf(1)));

    run(*queue);

    EXPECT_EQ(queue->getError(), 2);
    EXPECT_EQ(reportsOf("DownloadFailed"), 1);
}

TEST_F(DownloadQueueTest, FileThatStaysCorruptIsFetchedFourTimesWhileTheOthersComplete)
{
    auto queue = makeQueue();
    const QByteArray content = contentOf(3);
    m_server.serve(QStringLiteral("/ab/corrupt.bin"), answerWith(200, content, -1, -1, true));
    queue->enqueue(entryFor(QStringLiteral("ab/corrupt.bin"), content));
    const auto others = addFiles(*queue, 12);

    run(*queue);

    EXPECT_EQ(queue->getError(), 2);
    EXPECT_EQ(m_server.requestCount("/ab/corrupt.bin"), 4);
    EXPECT_FALSE(QFile::exists(cached("ab/corrupt.bin")));
    expectFilesInPlace(others);
    ASSERT_EQ(m_failures.size(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(m_failures[i].code, 2u);
        EXPECT_EQ(m_failures[i].rescheduled, i < 3) << i;
        EXPECT_EQ(m_failures[i].url, m_server.url("/ab/corrupt.bin").toString());
        EXPECT_EQ(m_failures[i].type, DownloadType::ClientBinaries);
        EXPECT_EQ(m_failures[i].updateId, m_updateId);
    }
    // Each reschedule adds the file's size again to what remains.
    EXPECT_EQ(queue->getTotalBytes(), 13 * 3000 + 3 * 3000);
}

TEST_F(DownloadQueueTest, CorruptLastFileIsFetchedAgainAtOnce)
{
    auto queue = makeQueue();
    const QByteArray content = contentOf(4);
    m_server.script(QStringLiteral("/ab/once.bin"),
                    {answerWith(200, content, -1, -1, true), answerWith(200, content)});
    queue->enqueue(entryFor(QStringLiteral("ab/once.bin"), content));

    run(*queue);

    EXPECT_EQ(queue->getError(), 0);
    EXPECT_EQ(m_server.requestCount("/ab/once.bin"), 2);
    EXPECT_EQ(fileAt(cached("ab/once.bin")), content);
    ASSERT_EQ(m_failures.size(), 1);
    EXPECT_TRUE(m_failures.first().rescheduled);
}

// An error left by a file that stayed corrupt must not keep a paused and
// restarted queue from issuing its pending files.
TEST_F(DownloadQueueTest, QueueWithCorruptFileStillFinishesAfterPauseAndResume)
{
    auto queue = makeQueue();
    const QByteArray content = contentOf(6);
    m_server.serve(QStringLiteral("/ab/corrupt.bin"), answerWith(200, content, -1, -1, true));
    queue->enqueue(entryFor(QStringLiteral("ab/corrupt.bin"), content));
    const auto first = addFiles(*queue, 30);
    m_onFileFailure = [&](const FileFailure& failure) {
        if (!failure.rescheduled)
            queue->pauseDownload();
    };
    QSignalSpy finished(queue.get(), &DownloadQueue::finished);
    queue->startDownload();
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_failures.size() == 4 && queue->getActiveRequests() == 0; }, 60000));
    QTest::qWait(0);
    // Either paused with files left, or already through them all: both
    // times the next start must take the queue to its end.
    const int finishedBefore = finished.count();
    const auto second = addFiles(*queue, 3, 100);
    queue->startDownload();
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == finishedBefore + 1; }, 60000));

    EXPECT_EQ(queue->getError(), 2);
    expectFilesInPlace(first);
    expectFilesInPlace(second);
}

TEST_F(DownloadQueueTest, PausedQueueLetsRequestsInFlightEndAndStartsNothingNew)
{
    auto queue = makeQueue();
    const auto files = addFiles(*queue, 20);
    QSignalSpy finished(queue.get(), &DownloadQueue::finished);
    queue->startDownload();
    // The test server speaks HTTP/1.1: no more requests than connections.
    EXPECT_EQ(queue->getActiveRequests(), FetchRegistry::requestsPerHost);
    queue->pauseDownload();
    // The queue's thread may have taken a turn between the two calls: what
    // was issued until the pause ends, and nothing starts after it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !queue->hasDownloadsInFlight(); }, 60000));
    const int issued = queue->getSucceededCount();
    EXPECT_GE(issued, FetchRegistry::requestsPerHost);
    EXPECT_EQ(queue->getActiveRequests(), 0);
    EXPECT_EQ(m_server.requestCount(), issued);
    EXPECT_TRUE(finished.isEmpty());
    EXPECT_EQ(queue->getSize(), 20 - issued);

    queue->startDownload();
    ASSERT_TRUE(finished.wait(60000));
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(queue->getError(), 0);
    expectFilesInPlace(files);
}

// The queue's work runs on its own thread, so its end may be reported while
// the main thread is busy elsewhere. An owner that starts the queue again
// before it has heard that end hears it first, inside the new start, and
// then the end of the new run: one end per run, in order.
TEST_F(DownloadQueueTest, EndNotYetHeardComesBeforeTheNextStartAndOncePerRun)
{
    auto queue = makeQueue();
    const auto first = addFiles(*queue, 1);
    std::atomic<bool> fileDone{false};
    // On the queue thread, as the saver answers: the end follows in the same
    // turn of that thread.
    QObject::connect(queue->saver(), &BackgroundSaver::fileSucceeded, queue->saver(),
                     [&fileDone] { fileDone.store(true); }, Qt::DirectConnection);
    QSignalSpy finished(queue.get(), &DownloadQueue::finished);
    queue->startDownload();
    // No event of this thread runs meanwhile: the end stays unheard.
    QElapsedTimer waited;
    waited.start();
    while (!fileDone.load() && waited.elapsed() < 60000)
        QThread::msleep(5);
    ASSERT_TRUE(fileDone.load());
    QThread::msleep(200);
    EXPECT_EQ(finished.count(), 0);

    const auto second = addFiles(*queue, 1, 1);
    queue->startDownload();
    EXPECT_EQ(finished.count(), 1) << "the first run's end, heard before the second run starts";
    ASSERT_TRUE(finished.wait(60000));
    QTest::qWait(50);
    EXPECT_EQ(finished.count(), 2);
    EXPECT_EQ(queue->getError(), 0);
    expectFilesInPlace(first);
    expectFilesInPlace(second);
}

// The transfers run on network threads: a queue that goes away while some
// are half done hears nothing of them afterwards, leaves nothing in the
// cache, and the threads serve the next queue as before.
TEST_F(DownloadQueueTest, QueueDeletedWithTransfersHalfDoneHearsNothingMore)
{
    auto queue = makeQueue();
    for (int i = 0; i < 4; ++i) {
        const QString name = QStringLiteral("ab/gone%1.bin").arg(i);
        const QByteArray content = contentOf(40 + i, 64 * 1024);
        HttpsTestServer::Answer held = HttpsTestServer::ok(content);
        held.pauseAfter = 20 * 1024;
        held.pauseMs = 200;
        m_server.serve(QLatin1Char('/') + name, held);
        queue->enqueue(entryFor(name, content));
    }
    QSignalSpy finished(queue.get(), &DownloadQueue::finished);
    QSignalSpy progress(queue.get(), &DownloadQueue::progressUpdate);
    queue->startDownload();
    ASSERT_TRUE(QTest::qWaitFor([&] { return queue->getBytesDownloaded() > 0; }, 30000));
    queue.reset();
    const int progressBefore = progress.count();
    QTest::qWait(400);

    EXPECT_EQ(finished.count(), 0);
    EXPECT_EQ(progress.count(), progressBefore);
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(QFile::exists(cached(QStringLiteral("ab/gone%1.bin").arg(i))));
    EXPECT_TRUE(temporaryFiles().isEmpty()) << temporaryFiles().join(',').toStdString();

    auto next = makeQueue();
    const auto files = addFiles(*next, 3, 70);
    run(*next);
    EXPECT_EQ(next->getError(), 0);
    expectFilesInPlace(files);
}

TEST_F(DownloadQueueTest, FullDiskIsAnUnwritableFileNeverAVerifiedOne)
{
    auto queue = makeQueue();
    const QByteArray content = contentOf(8, 100 * 1024);
    m_server.serve(QStringLiteral("/ab/full.bin"), HttpsTestServer::ok(content));
    queue->enqueue(entryFor(QStringLiteral("ab/full.bin"), content));

    {
        FileSizeLimit disk(64 * 1024);
        run(*queue);
    }

    EXPECT_EQ(queue->getError(), 3);
    EXPECT_FALSE(QFile::exists(cached("ab/full.bin")));
    EXPECT_EQ(queue->getSucceededCount(), 0);
    ASSERT_EQ(m_failures.size(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(m_failures[i].code, 3u);
        EXPECT_EQ(m_failures[i].rescheduled, i < 3) << i;
    }
}

TEST_F(DownloadQueueTest, FolderThatCannotBeMadeStopsTheQueueWithError3)
{
    auto queue = makeQueue();
    addFiles(*queue, 2);
    // A file where the folder of the first download should be.
    ASSERT_TRUE(QDir().mkpath(Paths::getResFilesFolder()));
    QFile blocker(Paths::getResFilesFolder() + "/00");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    run(*queue);

    EXPECT_EQ(queue->getError(), 3);
    EXPECT_EQ(reportsOf("CreateDirectoriesFailed"), 1);
    EXPECT_GT(queue->getSize(), 0); // the file stays pending
}

TEST_F(DownloadQueueTest, TwoQueuesAtOnceEachHandleTheirOwnFiles)
{
    auto first = makeQueue();
    auto second = makeQueue();
    const auto firstFiles = addFiles(*first, 15, 0);
    const auto secondFiles = addFiles(*second, 15, 200);
    QSignalSpy firstFinished(first.get(), &DownloadQueue::finished);
    QSignalSpy secondFinished(second.get(), &DownloadQueue::finished);

    // Both speak to one host: together they keep no more requests in flight
    // than Qt opens connections to it.
    int mostInFlight = 0;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        mostInFlight = qMax(mostInFlight, first->getActiveRequests() + second->getActiveRequests());
    });
    sampler.start(0);
    first->startDownload();
    second->startDownload();
    mostInFlight = qMax(mostInFlight, first->getActiveRequests() + second->getActiveRequests());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !firstFinished.isEmpty() && !secondFinished.isEmpty(); }, 60000));
    QTest::qWait(0);
    sampler.stop();

    EXPECT_EQ(mostInFlight, FetchRegistry::requestsPerHost);
    EXPECT_EQ(firstFinished.count(), 1);
    EXPECT_EQ(secondFinished.count(), 1);
    EXPECT_EQ(first->getSucceededCount(), 15);
    EXPECT_EQ(second->getSucceededCount(), 15);
    EXPECT_EQ(first->getBytesDownloaded(), 15 * 3000);
    EXPECT_EQ(second->getBytesDownloaded(), 15 * 3000);
    expectFilesInPlace(firstFiles);
    expectFilesInPlace(secondFiles);
}

// A normal queue and a paused background queue can both want one cached
// file: the second asker waits for the first instead of writing beside it.
TEST_F(DownloadQueueTest, TwoQueuesAskingForOneFileFetchItOnce)
{
    const QByteArray content = contentOf(21, 4 << 20);
    const QString path = QStringLiteral("/ab/shared-large.bin");
    HttpsTestServer::Answer held = HttpsTestServer::ok(content);
    held.pauseAfter = 1 << 20;
    held.pauseMs = 1500;
    // Should a second request come, it is cut short after its first bytes.
    HttpsTestServer::Answer late = HttpsTestServer::ok(content);
    late.delayMs = 2500;
    late.resetAfter = 100 * 1024;
    m_server.script(path, {held, late, HttpsTestServer::ok(content)});
    auto first = makeQueue();
    auto second = makeQueue();
    first->enqueue(entryFor(QStringLiteral("ab/shared-large.bin"), content));
    second->enqueue(entryFor(QStringLiteral("ab/shared-large.bin"), content));
    QSignalSpy firstFinished(first.get(), &DownloadQueue::finished);
    QSignalSpy secondFinished(second.get(), &DownloadQueue::finished);

    first->startDownload();
    ASSERT_TRUE(QTest::qWaitFor([&] { return first->getBytesDownloaded() >= (1 << 20); }, 30000));
    second->startDownload();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !firstFinished.isEmpty() && !secondFinished.isEmpty(); }, 60000));
    QTest::qWait(0);

    EXPECT_EQ(first->getError(), 0);
    EXPECT_EQ(second->getError(), 0);
    EXPECT_EQ(m_server.requestCount(path), 1);
    EXPECT_EQ(md5Of(fileAt(cached("ab/shared-large.bin"))), md5Of(content));
    EXPECT_EQ(temporaryFiles(), QStringList());
}

// Whatever way a download ends without its file, its temporary file goes.
TEST_F(DownloadQueueTest, DownloadsThatEndWithoutTheirFileLeaveNoTemporaryFile)
{
    Downloader::setTransferTimeout(300);
    {
        auto queue = makeQueue();
        const QByteArray content = contentOf(31);
        m_server.serve(QStringLiteral("/ab/corrupt.bin"), answerWith(200, content, -1, -1, true));
        queue->enqueue(entryFor(QStringLiteral("ab/corrupt.bin"), content));
        run(*queue);
        EXPECT_EQ(queue->getError(), 2);
    }
    {
        // A missing file stops the queue; the others in flight are cut off
        // halfway through their bytes.
        auto queue = makeQueue();
        for (int i = 0; i < 6; ++i) {
            const QString cachedName = QStringLiteral("ac/held%1.bin").arg(i);
            const QByteArray content = contentOf(40 + i, 64 * 1024);
            m_server.serve(QLatin1Char('/') + cachedName, answerWith(200, content, -1, 8 * 1024));
            queue->enqueue(entryFor(cachedName, content));
        }
        HttpsTestServer::Answer missing = HttpsTestServer::status(404);
        missing.delayMs = 200;
        m_server.serve(QStringLiteral("/ad/missing.bin"), missing);
        queue->enqueue(entryFor(QStringLiteral("ad/missing.bin"), contentOf(50)));
        run(*queue);
        EXPECT_EQ(queue->getError(), 2);
    }
    EXPECT_EQ(temporaryFiles(), QStringList());
}

// A folder of the cache that is a link to a place outside it is never
// written through, whatever the index says.
TEST_F(DownloadQueueTest, FolderLinkLeadingOutOfTheCacheIsNeverWrittenThrough)
{
    const QString outside = TestEnvironment::root() + QStringLiteral("/outside-the-cache");
    QDir(outside).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(outside));
    ASSERT_TRUE(QDir().mkpath(Paths::getResFilesFolder()));
    ASSERT_TRUE(QFile::link(outside, cached("ab")));
    auto queue = makeQueue();
    const QByteArray content = contentOf(12);
    m_server.serve(QStringLiteral("/ab/escape.bin"), HttpsTestServer::ok(content));
    queue->enqueue(entryFor(QStringLiteral("ab/escape.bin"), content));

    run(*queue);

    EXPECT_EQ(queue->getError(), 3);
    EXPECT_EQ(QDir(outside).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
}

TEST_F(DownloadQueueTest, UpperCaseIndexChecksumStillMatches)
{
    auto queue = makeQueue();
    const QByteArray content = contentOf(13);
    auto entry = entryFor(QStringLiteral("ab/upper.bin"), content);
    entry->md5 = entry->md5.toUpper();
    m_server.serve(QStringLiteral("/ab/upper.bin"), HttpsTestServer::ok(content));
    queue->enqueue(entry);

    run(*queue);

    EXPECT_EQ(queue->getError(), 0);
    EXPECT_EQ(m_server.requestCount("/ab/upper.bin"), 1);
    EXPECT_EQ(fileAt(cached("ab/upper.bin")), content);
    EXPECT_TRUE(m_failures.isEmpty());
}

// A connection closed before the request got any answer is not the file's
// fault: such failures cost no attempt, up to a bound, so a server that
// closes every connection still ends the queue.
TEST_F(DownloadQueueTest, ConnectionsClosedBeforeAnyAnswerCostNoAttemptUpToABound)
{
    const struct {
        const char* name;
        int closedConnections; // the first ones; -1: all
        int expectedError;
        int freeRetries;
        int networkRetries;
    } cases[] = {
        {"fifteen closed, then answered", 15, 0, DownloadQueue::maxFreeRetries, 5},
        {"every one closed", -1, 2, DownloadQueue::maxFreeRetries, DownloadQueue::maxNetworkRetries},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(Paths::getResFilesFolder()).removeRecursively();
        HttpsTestServer server;
        const int closed = c.closedConnections;
        server.setConnectionDrop([closed](int connection) { return closed < 0 || connection <= closed; });
        const QByteArray content = contentOf(17);
        server.serve(QStringLiteral("/ab/closed.bin"), HttpsTestServer::ok(content));
        auto queue = makeQueue(server.baseUrl().toString());
        queue->enqueue(entryFor(QStringLiteral("ab/closed.bin"), content));

        run(*queue);

        EXPECT_EQ(queue->getError(), c.expectedError);
        EXPECT_EQ(queue->counters().freeRetries, c.freeRetries);
        EXPECT_EQ(queue->counters().networkRetries, c.networkRetries);
        EXPECT_EQ(server.connectionCount(), c.freeRetries + c.networkRetries + 1);
        EXPECT_EQ(QFile::exists(cached("ab/closed.bin")), c.expectedError == 0);
    }
}

// Each network failure of a file makes its next attempt wait longer.
TEST_F(DownloadQueueTest, RetriesWaitAPauseThatGrowsWithTheFailures)
{
    auto queue = makeQueue();
    const QByteArray content = contentOf(18);
    m_server.script(QStringLiteral("/ab/flaky.bin"), times(4, answerWith(503, "")) << answerWith(200, content));
    queue->enqueue(entryFor(QStringLiteral("ab/flaky.bin"), content));
    run(*queue);
    EXPECT_EQ(queue->getError(), 0);
    EXPECT_EQ(m_pauses, (QList<int>{1, 2, 3, 4}));

    // The pause is waited out, with the event loop running.
    m_pauses.clear();
    DownloadQueue::setRetryPause([](int) { return 300; });
    m_server.script(QStringLiteral("/ab/once.bin"), {answerWith(503, ""), answerWith(200, content)});
    auto second = makeQueue();
    second->enqueue(entryFor(QStringLiteral("ab/once.bin"), content));
    QElapsedTimer timer;
    timer.start();
    run(*second);
    EXPECT_EQ(second->getError(), 0);
    EXPECT_GE(timer.elapsed(), 300);

    const struct {
        int failures;
        int shortest;
        int longest;
    } defaults[] = {{1, 50, 150}, {2, 100, 300}, {3, 200, 600}, {5, 800, 2400}, {6, 1000, 3000}, {40, 1000, 3000}};
    for (const auto& d : defaults) {
        EXPECT_EQ(DownloadQueue::defaultRetryPause(d.failures, 0.0), d.shortest) << d.failures;
        EXPECT_EQ(DownloadQueue::defaultRetryPause(d.failures, 1.0), d.longest) << d.failures;
    }
}

// A server that trickles is never silent long enough for the transfer
// timeout; the low-speed limit ends the request, which is then retried.
TEST_F(DownloadQueueTest, TricklingAnswerIsEndedByTheLowSpeedLimitAndRetried)
{
    LogCapture log;
    // A window long enough for a new connection on a loaded machine.
    DownloadQueue::setLowSpeedLimit(1024, 1500);
    auto queue = makeQueue();
    const QByteArray content = contentOf(19, 4096);
    HttpsTestServer::Answer trickle = HttpsTestServer::ok(content);
    trickle.bytesPerSecond = 2;
    m_server.script(QStringLiteral("/ab/trickle.bin"), {trickle, HttpsTestServer::ok(content)});
    queue->enqueue(entryFor(QStringLiteral("ab/trickle.bin"), content));

    run(*queue);

    EXPECT_EQ(queue->getError(), 0);
    EXPECT_EQ(m_server.requestCount("/ab/trickle.bin"), 2);
    EXPECT_EQ(queue->counters().tooSlow, 1);
    EXPECT_EQ(queue->counters().networkRetries, 1);
    EXPECT_EQ(log.count("Too slow:"), 1);
    EXPECT_EQ(fileAt(cached("ab/trickle.bin")), content);
}

// Sizes come from the index: a hostile one must not wrap the sums that
// progress, speed and the remaining time are made of.
TEST_F(DownloadQueueTest, HostileSizesStopTheSumsAtTheirLimitInsteadOfWrapping)
{
    constexpr qint64 most = std::numeric_limits<qint64>::max();
    auto queue = makeQueue();
    QSignalSpy progress(queue.get(), &DownloadQueue::progressUpdate);
    const QByteArray content = contentOf(20);
    for (const QString& name : {QStringLiteral("ab/huge.bin"), QStringLiteral("ab/more.bin")}) {
        auto entry = entryFor(name, content);
        entry->size = most - 10;
        entry->compressedSize = most - 10;
        m_server.serve(QLatin1Char('/') + name, HttpsTestServer::ok(content));
        queue->enqueue(entry);
    }
    EXPECT_EQ(queue->getTotalBytes(), most);
    EXPECT_EQ(queue->getBytesToDownload(), most);

    run(*queue);

    EXPECT_EQ(queue->getError(), 0);
    ASSERT_FALSE(progress.isEmpty());
    for (const QList<QVariant>& report : progress) {
        EXPECT_GE(report.at(0).toFloat(), 0.0f);
        EXPECT_LE(report.at(0).toFloat(), 1.0f);
        EXPECT_FALSE(report.at(1).toString().contains(QLatin1Char('-'))) << qPrintable(report.at(1).toString());
    }
}

TEST_F(DownloadQueueTest, ProgressComesForTheFirstReportAndThenAtMostEvery125Ms)
{
    qint64 now = 1000;
    auto queue = makeQueue();
    queue->setClock([&now] { return now; });
    addFiles(*queue, 12, 0, 40 * 1024);
    QSignalSpy progress(queue.get(), &DownloadQueue::progressUpdate);

    // The clock stands still: many reports, one signal.
    run(*queue);
    EXPECT_EQ(progress.count(), 1);

    now += 124;
    addFiles(*queue, 2, 50);
    run(*queue);
    EXPECT_EQ(progress.count(), 1);

    now += 1;
    addFiles(*queue, 2, 60);
    run(*queue);
    EXPECT_EQ(progress.count(), 2);
}

TEST_F(DownloadQueueTest, SpeedIsTheAverageSinceTheStart)
{
    qint64 now = 0;
    auto queue = makeQueue();
    queue->setClock([&now] { return now; });
    addFiles(*queue, 1, 0, 10000);
    QList<QPair<float, qint64>> speeds; // speed, bytes received when it was sent
    QObject::connect(queue.get(), &DownloadQueue::downloadSpeedUpdate,
                     [&](float speed) { speeds.append({speed, queue->getBytesDownloaded()}); });
    QSignalSpy progress(queue.get(), &DownloadQueue::progressUpdate);
    queue->startDownload();
    now = 2000; // two seconds pass before the bytes arrive
    ASSERT_TRUE(QTest::qWaitFor([&] { return queue->getSucceededCount() == 1; }, 60000));

    ASSERT_FALSE(speeds.isEmpty());
    for (const auto& speed : speeds)
        EXPECT_FLOAT_EQ(speed.first, float(speed.second) / 2.0f);
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_TRUE(progress.last().at(1).toString().startsWith("Downloading"))
        << qPrintable(progress.last().at(1).toString());
}

// The figure of "≈ 3s" in a progress text, in seconds; -1 when there is none.
int secondsLeftIn(const QString& msg)
{
    static const QRegularExpression figure(QStringLiteral("≈ (\\d+)s$"));
    const QRegularExpressionMatch match = figure.match(msg);
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

// Every request is paced by the server, as a throttled content server does;
// the time left is checked against the rest of the download as it went.
TEST_F(DownloadQueueTest, TimeLeftFollowsTheRestOfTheDownloadAndNeverReadsFarLess)
{
    const struct {
        const char* shape;
        int files;
        int size;
    } cases[] = {
        {"every file in flight at once", 4, 30 * 1024},
        // Ten requests to one host: the last two files come alone, at a
        // fifth of the rate the download began with.
        {"more files than requests", FetchRegistry::requestsPerHost + 2, 24 * 1024},
    };
    constexpr int bytesPerSecond = 12 * 1024;
    // The connections are open already, as in the middle of an update: the
    // test server makes its TLS handshakes one after the other, and ten of
    // them on a slow machine (a sanitizer build) would count as the first
    // second of the transfers.
    {
        auto warmUp = makeQueue();
        addFiles(*warmUp, FetchRegistry::requestsPerHost, 500, 100);
        run(*warmUp);
        ASSERT_EQ(warmUp->getError(), 0);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shape);
        QDir(Paths::getResFilesFolder()).removeRecursively();
        auto queue = makeQueue();
        for (int i = 0; i < c.files; ++i) {
            const QString cachedName = QStringLiteral("0%1/paced%2.bin").arg(i % 3).arg(i);
            const QByteArray content = contentOf(100 + i, c.size);
            HttpsTestServer::Answer paced = HttpsTestServer::ok(content);
            paced.bytesPerSecond = bytesPerSecond;
            m_server.serve(QLatin1Char('/') + cachedName, paced);
            queue->enqueue(entryFor(cachedName, content));
        }
        struct Report {
            qint64 at;
            int secondsLeft;
            qint64 bytesLeft;
        };
        QList<Report> reports;
        QElapsedTimer clock;
        QObject::connect(queue.get(), &DownloadQueue::progressUpdate, [&](float, const QString& msg) {
            reports.append({clock.elapsed(), secondsLeftIn(msg), queue->getTotalBytes() - queue->getBytesDownloaded()});
        });
        clock.start();
        run(*queue);
        const qint64 end = clock.elapsed();
        ASSERT_EQ(queue->getSucceededCount(), c.files);

        int figures = 0;
        for (const Report& report : qAsConst(reports)) {
            if (report.secondsLeft < 0)
                continue;
            ++figures;
            const double rest = double(end - report.at) / 1000.0;
            // The figure is whole seconds, rounded, and refreshed twice a second.
            EXPECT_GE(report.secondsLeft, 0.8 * rest - 0.6)
                << report.at << " ms: " << report.bytesLeft << " bytes left, " << rest << " s to go";
            EXPECT_LE(report.secondsLeft, 1.5 * rest + 1.0)
                << report.at << " ms: " << report.bytesLeft << " bytes left, " << rest << " s to go";
        }
        EXPECT_GE(figures, 2) << "the paced download showed its time left along the way";
    }
}

// Many small files, each answered after a wait of its own and then paced:
// the time of a request is mostly its wait, and the last files come with
// fewer requests in flight. The first files carry nearly all the bytes and
// the last ones almost none, so a figure from bytes alone would call the
// download nearly done while hundreds of requests still wait. After the
// first seconds every figure stays within a fifth of the real rest.
TEST_F(DownloadQueueTest, TimeLeftOfManySmallFilesStaysWithinAFifthOfTheRest)
{
    {
        auto warmUp = makeQueue();
        addFiles(*warmUp, FetchRegistry::requestsPerHost, 700, 100);
        run(*warmUp);
        ASSERT_EQ(warmUp->getError(), 0);
    }
    QDir(Paths::getResFilesFolder()).removeRecursively();
    auto queue = makeQueue();
    constexpr int files = 420;
    constexpr int heavyFiles = 180;
    for (int i = 0; i < files; ++i) {
        const QString cachedName = QStringLiteral("1%1/small%2.bin").arg(i % 5).arg(i);
        // Sizes spread in no order, up to 16 KB among the first files and to
        // 300 bytes after them; every third file is empty and costs its
        // request all the same.
        const int largest = i < heavyFiles ? 16001 : 301;
        const QByteArray content = contentOf(300 + i, i % 3 == 0 ? 0 : (i * 997) % largest);
        HttpsTestServer::Answer answer = HttpsTestServer::ok(content);
        answer.delayMs = 120;
        answer.bytesPerSecond = 40 * 1024;
        m_server.serve(QLatin1Char('/') + cachedName, answer);
        queue->enqueue(entryFor(cachedName, content));
    }
    struct Report {
        qint64 at;
        int secondsLeft;
    };
    QList<Report> reports;
    QElapsedTimer clock;
    QObject::connect(queue.get(), &DownloadQueue::progressUpdate,
                     [&](float, const QString& msg) { reports.append({clock.elapsed(), secondsLeftIn(msg)}); });
    clock.start();
    run(*queue);
    const qint64 end = clock.elapsed();
    ASSERT_EQ(queue->getSucceededCount(), files);
    ASSERT_GT(end, 4000) << "the paced download lasts long enough to judge its figures";

    int judged = 0;
    for (const Report& report : qAsConst(reports)) {
        if (report.secondsLeft < 0 || report.at < 2000)
            continue;
        ++judged;
        const double rest = double(end - report.at) / 1000.0;
        // Whole seconds, rounded, refreshed twice a second.
        EXPECT_GE(report.secondsLeft, 0.8 * rest - 1.0) << report.at << " ms: " << rest << " s to go";
        EXPECT_LE(report.secondsLeft, 1.2 * rest + 1.5) << report.at << " ms: " << rest << " s to go";
    }
    EXPECT_GE(judged, 4);
}

struct CertificateCase {
    const char* name;
    bool ignoreSetting;
    bool launcherHost;
    bool userIgnores;
    int expectedError;
    int expectedQuestions;
};

// Certificate errors follow the one policy; a question is put only after the
// failed reply has ended, and an accepted certificate costs no retry.
TEST_F(DownloadQueueTest, UntrustedCertificateFollowsThePolicy)
{
    const CertificateCase cases[] = {
        {"setting on", true, false, false, 0, 0},
        {"other host", false, false, false, 2, 0},
        {"launcher host, user ignores", false, true, true, 0, 1},
        // Asked once for the host: the answer holds for every later
        // connection and every other file.
        {"launcher host, user refuses", false, true, false, 2, 1},
    };
    for (const CertificateCase& c : cases) {
        QDir(Paths::getResFilesFolder()).removeRecursively();
        m_log.reset(); // one capture at a time: each restores the handler it found
        m_log = std::make_unique<LogCapture>();
        HttpsTestServer untrusted(HttpsTestServer::Certificate::Untrusted);
        ScriptedPrompter prompter;
        prompter.ignoreCertificate = c.userIgnores;
        Diagnostics::setPrompter(&prompter);
        Diagnostics::Sources sources;
        sources.ignoreCertificateErrors = [&c] { return c.ignoreSetting; };
        sources.isLauncherDomain = [&c](const QUrl&) { return c.launcherHost; };
        Diagnostics::setSources(sources);
        Diagnostics::forgetCertificateAnswers();

        auto queue = makeQueue(untrusted.baseUrl().toString());
        QStringList names;
        for (int i = 0; i < 4; ++i) {
            const QString name = QStringLiteral("ab/cert%1.bin").arg(i);
            const QByteArray content = contentOf(11 + i);
            untrusted.serve(QLatin1Char('/') + name, HttpsTestServer::ok(content));
            queue->enqueue(entryFor(name, content));
            names.append(name);
        }
        run(*queue);

        EXPECT_EQ(queue->getError(), c.expectedError) << c.name;
        EXPECT_EQ(prompter.certificateQuestions, c.expectedQuestions) << c.name;
        for (const QString& name : names) {
            EXPECT_EQ(QFile::exists(cached(name)), c.expectedError == 0) << c.name;
        }
        // Files that fail in the same turn each report.
        if (c.expectedError == 0) {
            EXPECT_EQ(reportsOf("DownloadFailed"), 0) << c.name;
        } else {
            EXPECT_GE(reportsOf("DownloadFailed"), 1) << c.name;
        }
        Diagnostics::setPrompter(nullptr);
    }
}

} // namespace
