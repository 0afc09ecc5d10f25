#include "downloadfromindextask.h"
#include "downloadqueue.h"
#include "generatedbuild.h"
#include "hashedcopy.h"
#include "httpstestserver.h"
#include "logcapture.h"
#include "paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

// A build of a few hundred files fetched one by one from a server whose
// connections fail the way real ones do. Every scenario must end with the
// whole build in the cache; a server that is gone must end the download with
// code 2 in bounded time. Retry pauses are shortened, not skipped.
namespace {

constexpr int fileCount = 300;
constexpr int guardMs = 120000;

enum class Fault { None, Reset, Truncate, Drop, ServerError, Corrupt };

HttpsTestServer::Answer answerFor(Fault fault, const QByteArray& content)
{
    HttpsTestServer::Answer answer = HttpsTestServer::ok(content);
    switch (fault) {
    case Fault::None: break;
    case Fault::Reset: answer.resetAfter = 1000; break;
    case Fault::Truncate: answer.truncateAfter = 1000; break;
    case Fault::Drop: answer.dropConnection = true; break;
    case Fault::ServerError: answer = HttpsTestServer::status(503, "busy"); break;
    case Fault::Corrupt: answer.wrongBytes = true; break;
    }
    return answer;
}

// The fault of a file's answer-th request (from 0).
using FaultPlan = std::function<Fault(int file, int answer)>;

FaultPlan firstAnswers(int count, Fault fault)
{
    return [count, fault](int, int answer) { return answer < count ? fault : Fault::None; };
}

// About a third of the requests fail, in every way; each file's sequence is
// fixed by its number, so every run meets the same faults.
Fault mixedFault(int file, int answer)
{
    const QByteArray seed = QByteArray::number(file) + '/' + QByteArray::number(answer);
    const int draw = quint8(QCryptographicHash::hash(seed, QCryptographicHash::Md5).at(0)) % 15;
    static const Fault faults[] = {Fault::Reset, Fault::Truncate, Fault::Drop, Fault::ServerError, Fault::Corrupt};
    return draw < 5 ? faults[draw] : Fault::None;
}

struct Outcome {
    int errorCode = -1;
    int filesCorrect = 0;
    int requests = 0;
    int connections = 0;
    qint64 elapsedMs = 0;
    DownloadQueue::Counters counters;
};

class DownloadFaultsTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { TestCertificates::trustTestCa(); }

    void SetUp() override
    {
        m_res = Paths::getResFilesFolder();
        QDir(m_res).removeRecursively();
        // Growing like the real pause, in milliseconds instead of tenths.
        DownloadQueue::setRetryPause([](int failures) { return qMin(failures, 20); });
    }

    void TearDown() override { DownloadQueue::setRetryPause({}); }

    // Scripts the planned answers of every file; after them it answers.
    static void serve(HttpsTestServer& server, const QList<SampleFile>& files, const FaultPlan& plan)
    {
        constexpr int plannedAnswers = 12;
        for (int i = 0; i < files.size(); ++i) {
            QList<HttpsTestServer::Answer> answers;
            for (int k = 0; k < plannedAnswers; ++k)
                answers.append(answerFor(plan(i, k), files[i].content));
            answers.append(HttpsTestServer::ok(files[i].content));
            server.script(QLatin1Char('/') + files[i].cachedName, answers);
        }
    }

    Outcome run(const QList<SampleFile>& files, const QString& baseUrl, const HttpsTestServer* server)
    {
        GeneratedBuild build(files);
        IndexPtr index = build.index();
        index->setName(QString()); // file by file
        DownloadFromIndexTask task(QStringLiteral("Downloader for faults"), index, baseUrl,
                                   DownloadType::ClientBinaries, QUuid::createUuid());
        task.setProperty("name", QStringLiteral("fault scenario"));
        int finished = 0;
        QObject::connect(&task, &Task::finished, [&finished](Task*) { ++finished; });
        QElapsedTimer timer;
        timer.start();
        task.go();
        EXPECT_TRUE(QTest::qWaitFor([&finished] { return finished > 0; }, guardMs));
        Outcome outcome;
        outcome.elapsedMs = timer.elapsed();
        outcome.errorCode = task.getErrorCode();
        outcome.counters = task.queue()->counters();
        for (const SampleFile& file : files)
            outcome.filesCorrect +=
                SampleBuild::md5OfFile(m_res + QLatin1Char('/') + file.cachedName) == SampleBuild::md5Hex(file.content);
        if (server) {
            outcome.requests = server->requestCount();
            outcome.connections = server->connectionCount();
        }
        return outcome;
    }

    // One row of the table every scenario prints.
    static void print(const std::string& scenario, const Outcome& o)
    {
        std::printf("%-40s code %d  files %3d/%d  requests %4d  connections %4d  retries: network %3d  "
                    "free %3d  slow %d  corrupt %3d  write %d  %6lld ms\n",
                    scenario.c_str(), o.errorCode, o.filesCorrect, fileCount, o.requests, o.connections,
                    o.counters.networkRetries, o.counters.freeRetries, o.counters.tooSlow, o.counters.corruptAnswers,
                    o.counters.failedWrites, static_cast<long long>(o.elapsedMs));
    }

    QString m_res;
    LogCapture m_log;
};

struct Scenario {
    const char* name;
    FaultPlan plan;
    // Expected counters: failed first answers (-1: any), corrupt answers at
    // least.
    int faultedAnswers;
    int leastCorrupt;
};

class DownloadFaultsScenarioTest : public DownloadFaultsTest, public ::testing::WithParamInterface<Scenario>
{
};

TEST_P(DownloadFaultsScenarioTest, EveryFileArrivesIntact)
{
    const Scenario& scenario = GetParam();
    const QList<SampleFile> files = GeneratedBuild::files(fileCount, 1500, 6000, 11);
    HttpsTestServer server;
    serve(server, files, scenario.plan);

    const Outcome outcome = run(files, server.baseUrl().toString(), &server);
    print(scenario.name, outcome);

    EXPECT_EQ(outcome.errorCode, 0);
    EXPECT_EQ(outcome.filesCorrect, fileCount);
    if (scenario.faultedAnswers >= 0) {
        // Each faulted answer costs its file one attempt, or none when the
        // reset reached the client before any of the answer did.
        EXPECT_LE(outcome.counters.networkRetries, scenario.faultedAnswers);
        EXPECT_GE(outcome.counters.networkRetries + outcome.counters.freeRetries, scenario.faultedAnswers);
    }
    EXPECT_GE(outcome.counters.corruptAnswers, scenario.leastCorrupt);
    EXPECT_EQ(outcome.counters.failedWrites, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, DownloadFaultsScenarioTest,
    ::testing::Values(Scenario{"FirstAnswerResetMidBody", firstAnswers(1, Fault::Reset), fileCount, 0},
                      Scenario{"FirstAnswerTruncated", firstAnswers(1, Fault::Truncate), fileCount, 0},
                      Scenario{"FirstTwoAnswersResetMidBody", firstAnswers(2, Fault::Reset), 2 * fileCount, 0},
                      Scenario{"FirstTwoAnswersTruncated", firstAnswers(2, Fault::Truncate), 2 * fileCount, 0},
                      Scenario{"FirstConnectionDropped", firstAnswers(1, Fault::Drop), -1, 0},
                      Scenario{"AThirdOfRequestsFaulty", mixedFault, -1, 1}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

TEST_F(DownloadFaultsTest, ServerThatIsGoneEndsWithCode2InBoundedTime)
{
    const QList<SampleFile> files = GeneratedBuild::files(fileCount, 1500, 6000, 11);

    // Nothing listens: the connection is refused, which is final at once.
    const Outcome refused =
        run(files, QStringLiteral("https://127.0.0.1:%1/").arg(HttpsTestServer::unusedPort()), nullptr);
    print("ConnectionRefused", refused);
    EXPECT_EQ(refused.errorCode, 2);
    EXPECT_EQ(refused.filesCorrect, 0);

    // Something accepts every connection and closes it at once: each file's
    // free retries and attempts run out; the first one to do so ends it.
    HttpsTestServer closing;
    closing.setConnectionDrop([](int) { return true; });
    const Outcome closed = run(files, closing.baseUrl().toString(), &closing);
    print("EveryConnectionClosed", closed);
    EXPECT_EQ(closed.errorCode, 2);
    EXPECT_EQ(closed.filesCorrect, 0);
    // No file is tried more often than its bounds allow.
    EXPECT_LE(closed.connections,
              fileCount * (DownloadQueue::maxFreeRetries + DownloadQueue::maxNetworkRetries + 1));
    EXPECT_GE(closed.counters.freeRetries, DownloadQueue::maxFreeRetries);
    EXPECT_GE(closed.counters.networkRetries, DownloadQueue::maxNetworkRetries);
}

} // namespace
