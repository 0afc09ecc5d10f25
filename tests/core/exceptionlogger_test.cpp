/*
 * Tests the throttling and forwarding of exception reports with a hand-set clock and a recording
 * sender in place of real ones. The fixture's logger reads its time from m_now and hands reports
 * to a lambda that stores them in m_sent, so a test sets the time, reports, and counts what got
 * through. A report that the sender takes opens a window of 60 seconds in which later reports are
 * only logged. Two tests build their own loggers, one for the static sender and one for a race
 * between threads.
 */
#include "exceptionlogger.h"

#include "layerwiring.h"
#include "logcapture.h"
#include "qtprinters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

struct SentReport {
    QString type;
    QString message;
    QString function;
    QString file;
    int line = 0;
};

class ExceptionLoggerTest : public ::testing::Test
{
protected:
    // Both lambdas look at the fixture's members at each call, so assigning m_now or m_senderTakes
    // changes how the existing logger behaves from then on.
    ExceptionLogger m_logger{nullptr, [this] { return m_now; },
                             [this](const QString& type, const QString& message, const QString& function,
                                    const QString& file, int line) {
                                 // The report is recorded before the answer is given, so m_sent
                                 // also holds reports that the sender refused.
                                 m_sent.push_back({type, message, function, file, line});
                                 return m_senderTakes;
                             }};
    qint64 m_now = 1700000000000;
    std::vector<SentReport> m_sent;
    bool m_senderTakes = true;

    // Offsets count from the fixture's start time; a default type lets tests that only care about
    // timing leave it out.
    void reportAt(qint64 offsetMs, const QString& type = QStringLiteral("DownloadFailed"))
    {
        m_now = 1700000000000 + offsetMs;
        m_logger.logException(type, QStringLiteral("could not fetch"), QStringLiteral("onFinished"),
                              QStringLiteral("downloadqueue.cpp"), 42);
    }
};

} // namespace

TEST_F(ExceptionLoggerTest, FirstReportIsPassedOnWhole)
{
    LogCapture log;
    reportAt(0);
    ASSERT_EQ(m_sent.size(), 1u);
    EXPECT_EQ(m_sent[0].type, "DownloadFailed");
    EXPECT_EQ(m_sent[0].message, "could not fetch");
    EXPECT_EQ(m_sent[0].function, "onFinished");
    EXPECT_EQ(m_sent[0].file, "downloadqueue.cpp");
    EXPECT_EQ(m_sent[0].line, 42);
    EXPECT_EQ(log.count("ExceptionLogger::logException DownloadFailed could not fetch"), 1);
    EXPECT_EQ(log.count("DownloadFailed downloadqueue.cpp in onFinished : could not fetch"), 1);
}

TEST(ExceptionLoggerReportSender, ReportsGoToTheSenderInstalledAtTheTimeOrAreOnlyLogged)
{
    // The sender is static and shared by the whole process. An empty one stands for nobody
    // listening, and the logger below gets none of its own, so it depends on this one.
    ExceptionLogger::setReportSender({});
    qint64 now = 0;
    ExceptionLogger logger(nullptr, [&now] { return now; });
    LogCapture log;
    logger.logException("Lost", "nowhere to go", "f", "a.cpp", 1);
    EXPECT_EQ(log.count("Lost a.cpp in f : nowhere to go"), 1) << log.joined().toStdString();

    // A report nobody took opens no window; a sender installed after the
    // logger was made receives the next report at once.
    std::vector<QString> sent;
    ExceptionLogger::setReportSender(
        [&sent](const QString& type, const QString&, const QString&, const QString&, int) {
            // The lambda refers to the local vector, so this sender must not stay installed after
            // the test returns.
            sent.push_back(type);
            return true;
        });
    // The clock still stands at 0, the time of the first report. Had that one opened a window,
    // this one would be throttled.
    logger.logException("Found", "m", "f", "a.cpp", 2);
    LayerWiring::install();
    EXPECT_EQ(sent, std::vector<QString>{"Found"});
}

TEST_F(ExceptionLoggerTest, OneReportPerSixtySecondsWhateverItsKind)
{
    struct Step {
        qint64 atMs;
        const char* type;
        bool passed;
    } steps[] = {
        {0, "DownloadFailed", true},
        {1, "InvalidIndex", false},        // another kind inside the window
        {60000, "DownloadFailed", false},  // the window's last moment
        {60001, "DownloadFailed", true},
        {120001, "OpenFailed", false},
        {120002, "OpenFailed", true},
    };
    for (const Step& step : steps) {
        // A new capture for each step keeps the counts below to that one report.
        LogCapture log;
        const size_t before = m_sent.size();
        reportAt(step.atMs, step.type);
        EXPECT_EQ(m_sent.size() - before, step.passed ? 1u : 0u) << step.atMs;
        EXPECT_EQ(log.count("Exception throttled"), step.passed ? 0 : 1) << step.atMs;
        EXPECT_EQ(log.count("ExceptionLogger::logException"), 1) << step.atMs;
    }
}

// A difference of exactly 60000 is still muted, so with reports every 10 seconds the next to pass
// is the one at 70000. From there 130000 is again exactly 60000 later, and 140000 passes.
TEST_F(ExceptionLoggerTest, ReportsEveryTenSecondsPassOnceAMinuteAndAHalf)
{
    std::vector<qint64> passed;
    for (qint64 at = 0; at <= 140000; at += 10000) {
        const size_t before = m_sent.size();
        reportAt(at);
        if (m_sent.size() > before)
            passed.push_back(at);
    }
    EXPECT_EQ(passed, (std::vector<qint64>{0, 70000, 140000}));
}

TEST_F(ExceptionLoggerTest, OnlyAReportTheSenderTookOpensTheWindow)
{
    // Before crash reporting runs the sender takes nothing: those reports
    // must not mute the first ones that can be sent.
    m_senderTakes = false;
    reportAt(0, QStringLiteral("UpdaterFailedToUpdateError"));
    reportAt(1000);
    m_senderTakes = true;
    reportAt(2000);
    reportAt(3000);
    // Three calls reached the sender: the two it refused at 0 and 1000, and the one it took at
    // 2000.
    ASSERT_EQ(m_sent.size(), 3u) << "the one at 3000 falls in the window opened at 2000";
    EXPECT_EQ(m_sent[0].type, "UpdaterFailedToUpdateError");
    EXPECT_EQ(m_sent[2].type, "DownloadFailed");
}

// Asking is enough to open the window, with no sender involved. The first question is answered yes
// at clock 5000, so a new logger has no window open even when the clock reads less than 60
// seconds.
TEST_F(ExceptionLoggerTest, ThrottleTestAloneStampsTheWindow)
{
    m_now = 5000;
    EXPECT_TRUE(m_logger.shouldThisBeSentToSentry());
    m_now = 65000;
    EXPECT_FALSE(m_logger.shouldThisBeSentToSentry());
    m_now = 65001;
    EXPECT_TRUE(m_logger.shouldThisBeSentToSentry());
}

TEST(ExceptionLoggerRaceTest, TwoThreadsAtOnceGiveExactlyOneReport)
{
    LogCapture quiet;
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> sent{0};
        // The clock stands still, so whichever thread comes second is inside the window. Two
        // reports could only get out if checking and claiming the window were separate steps.
        ExceptionLogger logger(nullptr, [] { return qint64(1000); },
                               [&sent](const QString&, const QString&, const QString&, const QString&, int) {
                                   ++sent;
                                   return true;
                               });
        std::atomic<int> waiting{2};
        auto report = [&] {
            // Each thread counts itself in and spins until the other has done so too, which makes
            // both enter logException as close together as possible.
            --waiting;
            while (waiting.load() > 0) {
            }
            logger.logException("ClientCrash", "crashed", "onExit", "clientprocesses.cpp", 7);
        };
        std::thread first(report);
        std::thread second(report);
        first.join();
        second.join();
        // Checked after both joins, since a failed ASSERT returns at once and destroying a
        // joinable std::thread ends the process.
        ASSERT_EQ(sent.load(), 1) << "round " << round;
    }
}

TEST(ExceptionLoggerInstanceTest, InstanceIsOneObject)
{
    EXPECT_EQ(ExceptionLogger::instance(), ExceptionLogger::instance());
}
