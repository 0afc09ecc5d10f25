#include "eventgatewaychannel.h"
#include "eventlogger.h"
#include "eventloggertestaccess.h"
#include "gatewaytestserver.h"
#include "httpstestserver.h"
#include "logcapture.h"
#include "productinioverride.h"
#include "silenthost.h"
#include "systemprobes.h"
#include "testcertificates.h"
#include "testenvironment.h"

#include <QElapsedTimer>
#include <QSslConfiguration>
#include <QThread>

#include "vyr_launcher/launcher.pb.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

using namespace std::chrono_literals;

namespace {

const char* const authHeader = "x-custom-auth-ticket";

std::unique_ptr<google::protobuf::Message> notification(int code)
{
    auto message = std::make_unique<vyr_launcher::NotificationDisplayed>();
    message->set_notification_code(code);
    return message;
}

// The notification codes of envelopes, in order; -1 for any other payload.
std::vector<int> codesOf(const std::vector<vyr_launcher::Event>& events)
{
    std::vector<int> codes;
    for (const vyr_launcher::Event& event : events) {
        vyr_launcher::NotificationDisplayed message;
        codes.push_back(event.payload().UnpackTo(&message) ? message.notification_code() : -1);
    }
    return codes;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds guard = 60s)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > guard.count())
            return false;
        QThread::msleep(2);
    }
    return true;
}

// The notification codes the gateway accepted, each once: delivery is at
// least once, and a stream that beat its deadline by a hair at the gateway
// may still be sent again.
std::vector<int> distinctAcceptedCodes(const GatewayTestServer& gateway)
{
    std::vector<int> codes = codesOf(gateway.acceptedEvents());
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    return codes;
}

QStringList linesStartingWith(const LogCapture& capture, const QString& prefix)
{
    QStringList found;
    for (const QString& line : capture.messages()) {
        if (line.startsWith(prefix))
            found << line;
    }
    return found;
}

int countLines(const LogCapture& capture, const QString& prefix)
{
    return linesStartingWith(capture, prefix).size();
}

bool logged(const LogCapture& capture, const QString& text)
{
    return capture.count(text) > 0;
}

// Clocks the tests set by hand.
struct ManualClock {
    std::atomic<qint64> wall{1700000000123};
    std::atomic<qint64> steady{0};
};

class EventLoggerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { EventGatewayChannel::configureProcessEnvironment(); }

    EventLogger::Setup setupFor(const std::string& endpoint)
    {
        EventLogger::Setup setup;
        setup.endpoint = QString::fromStdString(endpoint);
        setup.rootCertificates = TestCertificates::caCertificate().toPem();
        setup.run.sessionMd5 = QByteArray::fromHex("00112233445566778899aabbccddeeff");
        setup.run.launcherVersion = QStringLiteral("2377803");
        setup.run.launcherVersionType = 1;
        setup.run.machineUuid = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        setup.run.journeyId = [] { return QByteArray::fromHex("0f0e0d0c0b0a09080706050403020100"); };
        setup.run.typeUrlPrefix = QStringLiteral("type.zyk.invalid");
        setup.currentTime = [this] { return m_clock.wall.load(); };
        setup.steadyTime = [this] { return m_clock.steady.load(); };
        setup.timing.idlePoll = 5ms;
        setup.timing.connectivityPoll = 20ms;
        setup.timing.firstRetryDelay = 1ms;
        setup.timing.longestRetryDelay = 4ms;
        return setup;
    }

    static std::string unreachableEndpoint()
    {
        return "127.0.0.1:" + std::to_string(HttpsTestServer::unusedPort());
    }

    // waitForFinished with a guard, so a hang fails the test instead of the run.
    static bool waitForFinishedWithin(EventLogger& recorder, std::chrono::seconds guard = 60s,
                                      std::chrono::milliseconds longest = EventLogger::unbounded)
    {
        auto done = std::async(std::launch::async, [&] { recorder.waitForFinished(longest); });
        return endsWithin(done, recorder, guard);
    }

    // A wait already under way; a hang is ended by stop() and fails the test.
    static bool endsWithin(std::future<void>& done, EventLogger& recorder, std::chrono::seconds guard)
    {
        if (done.wait_for(guard) == std::future_status::ready)
            return true;
        recorder.stop();
        done.wait();
        return false;
    }

    ManualClock m_clock;
};

TEST_F(EventLoggerTest, EventsArriveInOrderInEnvelopesWithTheToken)
{
    LogCapture capture;
    GatewayTestServer gateway;
    EventLogger recorder(setupFor(gateway.endpoint()));
    recorder.setAuthenticationToken(QStringLiteral("secret-access-token"));

    for (int code = 1; code <= 3; ++code) {
        m_clock.wall = 1700000000000 + code * 1001;
        EventLoggerTestAccess::queue(recorder, notification(code));
    }
    ASSERT_TRUE(gateway.waitForAcceptedEvents(3));
    m_clock.wall = 1800000000000; // the send time must not show in the envelopes

    recorder.launcherShutdown(1, 2, 300, {});
    ASSERT_TRUE(waitForFinishedWithin(recorder));

    const std::vector<vyr_launcher::Event> events = gateway.acceptedEvents();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(codesOf(events), (std::vector<int>{1, 2, 3, -1}));
    vyr_launcher::Shutdown shutdown;
    ASSERT_TRUE(events[3].payload().UnpackTo(&shutdown)) << events[3].payload().type_url();
    EXPECT_EQ(shutdown.clients_running(), 1);
    EXPECT_EQ(shutdown.clients_started(), 2);

    for (size_t i = 0; i < 3; ++i) {
        const vyr_launcher::Event& event = events[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(event.payload().type_url(), "type.zyk.invalid/vyr_launcher.NotificationDisplayed");
        EXPECT_EQ(event.md5_session(), QByteArray::fromHex("00112233445566778899aabbccddeeff").toStdString());
        EXPECT_EQ(event.application().version(), "2377803");
        EXPECT_EQ(event.application().build_tag(), vyr_launcher::Application::BETA);
        EXPECT_EQ(event.application().locale(), vyr_launcher::Application::WORLD);
        EXPECT_EQ(event.operatingsystemuuid(),
                  std::string("\xde\xad\xbe\xef\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c", 16));
        EXPECT_EQ(event.journey(), QByteArray::fromHex("0f0e0d0c0b0a09080706050403020100").toStdString());
        const qint64 queuedAt = 1700000000000 + qint64(i + 1) * 1001;
        EXPECT_EQ(event.timestamp().seconds(), queuedAt / 1000);
        EXPECT_EQ(event.timestamp().nanos(), int(queuedAt % 1000) * 1000000);
    }

    for (const GatewayTestServer::Stream& stream : gateway.streams())
        EXPECT_EQ(stream.header(authHeader), "secret-access-token");

    EXPECT_EQ(countLines(capture, QStringLiteral("Event Queue empty, shutting down")), 1);
    // "Waited" or, when the worker was quicker than the wait, "No waiting required".
    EXPECT_EQ(countLines(capture, QStringLiteral("EventLogger no longer running.")), 1);
    EXPECT_FALSE(logged(capture, QStringLiteral("secret-access-token")));

    // An ended worker is not started again, and waiting again is instant.
    EventLoggerTestAccess::queue(recorder, notification(9));
    recorder.waitForFinished();
    EXPECT_EQ(countLines(capture, QStringLiteral("Sender started")), 1);
    const QStringList waits = linesStartingWith(capture, QStringLiteral("EventLogger no longer running."));
    ASSERT_EQ(waits.size(), 2);
    EXPECT_EQ(waits.last(), QStringLiteral("EventLogger no longer running. No waiting required"));
}

TEST_F(EventLoggerTest, EmptyTokenIsSentAsAnEmptyHeader)
{
    GatewayTestServer gateway;
    EventLogger recorder(setupFor(gateway.endpoint()));
    EventLoggerTestAccess::queue(recorder, notification(1));
    ASSERT_TRUE(gateway.waitForAcceptedEvents(1));

    const GatewayTestServer::Stream stream = gateway.streams().front();
    EXPECT_TRUE(stream.hasHeader(authHeader));
    EXPECT_EQ(stream.header(authHeader), "");
}

TEST_F(EventLoggerTest, FailedStreamIsRequeuedBehindNewEventsAndTheNextChannelCarriesTheNewToken)
{
    LogCapture capture;
    GatewayTestServer gateway;
    gateway.stallStreams(1);
    gateway.failStreams(1);
    EventLogger recorder(setupFor(gateway.endpoint()));
    recorder.setAuthenticationToken(QStringLiteral("first-token"));

    for (int code = 1; code <= 3; ++code)
        EventLoggerTestAccess::queue(recorder, notification(code));
    ASSERT_TRUE(gateway.waitForStalledStream());
    // While the first batch is out: a new token and a new event.
    recorder.setAuthenticationToken(QStringLiteral("second-token"));
    EventLoggerTestAccess::queue(recorder, notification(4));
    gateway.release();

    ASSERT_TRUE(gateway.waitForAcceptedEvents(4));
    const std::vector<GatewayTestServer::Stream> streams = gateway.streams();
    ASSERT_GE(streams.size(), 2u);
    EXPECT_EQ(streams[0].answer, grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(codesOf(streams[0].events), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(streams[0].header(authHeader), "first-token");
    for (size_t i = 1; i < streams.size(); ++i)
        EXPECT_EQ(streams[i].header(authHeader), "second-token");

    // Nothing lost, nothing twice; the failed batch went behind the event
    // queued while it was out.
    EXPECT_EQ(codesOf(gateway.acceptedEvents()), (std::vector<int>{4, 1, 2, 3}));

    EXPECT_EQ(countLines(capture, QStringLiteral("Channel created.")), 2);
    EXPECT_EQ(countLines(capture, QStringLiteral("Channel orphaned")), 1);
    EXPECT_EQ(countLines(capture, QStringLiteral("Authentication token is changing")), 1);
    EXPECT_FALSE(logged(capture, QStringLiteral("first-token")));
    EXPECT_FALSE(logged(capture, QStringLiteral("second-token")));
}

TEST_F(EventLoggerTest, StreamPastItsDeadlineIsRequeuedOnANewChannel)
{
    LogCapture capture;
    GatewayTestServer gateway;
    gateway.stallStreams(1);
    EventLogger::Setup setup = setupFor(gateway.endpoint());
    setup.timing.streamDeadline = 300ms;
    EventLogger recorder(std::move(setup));

    EventLoggerTestAccess::queue(recorder, notification(1));
    EventLoggerTestAccess::queue(recorder, notification(2));
    ASSERT_TRUE(gateway.waitForAcceptedEvents(2));

    // The server notices the cancel of the stalled stream on its own time.
    ASSERT_TRUE(waitFor([&] {
        const std::vector<GatewayTestServer::Stream> streams = gateway.streams();
        return std::any_of(streams.begin(), streams.end(), [](const auto& stream) { return stream.cancelled; });
    }));
    const std::vector<GatewayTestServer::Stream> streams = gateway.streams();
    EXPECT_EQ(std::count_if(streams.begin(), streams.end(), [](const auto& stream) { return stream.cancelled; }), 1);
    EXPECT_EQ(codesOf(gateway.acceptedEvents()), (std::vector<int>{1, 2}));
    EXPECT_EQ(countLines(capture, QStringLiteral("Batch not accepted: status %1").arg(int(grpc::DEADLINE_EXCEEDED))),
              1);
    EXPECT_EQ(countLines(capture, QStringLiteral("Channel created.")), 2);
}

// The gateway ends the stream after its first event; the recorder hears of it
// at the second write at the latest. Delivery is at least once: the first
// event goes again with the rest, behind the event queued meanwhile.
TEST_F(EventLoggerTest, AStreamBrokenAfterItsFirstEventIsResentWholeBehindNewerEvents)
{
    GatewayTestServer gateway;
    gateway.stallStreams(1);
    gateway.endStreamsAfterFirstEvent(1);
    EventLogger recorder(setupFor(gateway.endpoint()));

    std::vector<std::unique_ptr<google::protobuf::Message>> five;
    for (int code = 1; code <= 5; ++code)
        five.push_back(notification(code));
    EventLoggerTestAccess::queueTogether(recorder, std::move(five));
    ASSERT_TRUE(gateway.waitForStalledStream());
    EventLoggerTestAccess::queue(recorder, notification(6));
    gateway.release();

    ASSERT_TRUE(gateway.waitForAcceptedEvents(6));
    const std::vector<GatewayTestServer::Stream> streams = gateway.streams();
    ASSERT_GE(streams.size(), 2u);
    EXPECT_EQ(codesOf(streams[0].events), (std::vector<int>{1}));
    EXPECT_EQ(streams[0].answer, grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(codesOf(gateway.acceptedEvents()), (std::vector<int>{6, 1, 2, 3, 4, 5}));
}

TEST_F(EventLoggerTest, ARefusedEventIsDroppedAloneAndExitDoesNotWait)
{
    LogCapture capture;
    GatewayTestServer gateway;
    gateway.refuseEvents([](const vyr_launcher::Event& event) { return codesOf({event}) == std::vector<int>{13}; });
    EventLogger recorder(setupFor(gateway.endpoint()));

    for (int code = 1; code <= 50; ++code)
        EventLoggerTestAccess::queue(recorder, notification(code));
    ASSERT_TRUE(gateway.waitForAcceptedEvents(49));
    // The steady clock stands still: only an empty queue can end the worker.
    recorder.launcherShutdown(0, 0, 5, {});
    ASSERT_TRUE(waitForFinishedWithin(recorder));
    EXPECT_EQ(countLines(capture, QStringLiteral("Event Queue empty, shutting down")), 1);

    // Every other event arrived exactly once, the shutdown event last.
    std::vector<int> expected;
    for (int code = 1; code <= 50; ++code) {
        if (code != 13)
            expected.push_back(code);
    }
    expected.push_back(-1);
    std::vector<int> accepted = codesOf(gateway.acceptedEvents());
    ASSERT_FALSE(accepted.empty());
    EXPECT_EQ(accepted.back(), -1);
    std::sort(accepted.begin(), accepted.end() - 1);
    EXPECT_EQ(accepted, expected);

    // The refused event was cornered by halving: a handful of refused
    // streams, not one per event.
    const std::vector<GatewayTestServer::Stream> streams = gateway.streams();
    const auto refused = std::count_if(streams.begin(), streams.end(), [](const auto& stream) {
        return stream.answer == grpc::StatusCode::INVALID_ARGUMENT;
    });
    EXPECT_GE(refused, 1);
    EXPECT_LE(refused, 7);

    const QStringList dropped = linesStartingWith(capture, QStringLiteral("Dropping"));
    EXPECT_EQ(dropped, QStringList{QStringLiteral("Dropping an event the gateway refused: "
                                                  "vyr_launcher.NotificationDisplayed - status %1")
                                       .arg(int(grpc::StatusCode::INVALID_ARGUMENT))});
    EXPECT_EQ(countLines(capture, QStringLiteral("Next attempt in")), 0);
}

TEST_F(EventLoggerTest, ABacklogOfThousandsReachesASlowGatewayInBoundedBatches)
{
    GatewayTestServer gateway;
    gateway.readSlowly(500us);
    EventLogger::Setup setup = setupFor(gateway.endpoint());
    // The whole backlog would take some 1.5 s to read, longer than a stream
    // may last; a full batch about 50 ms, far inside it even on a busy machine.
    setup.timing.streamDeadline = 1000ms;
    EventLogger recorder(std::move(setup));

    constexpr int backlog = 3000;
    std::vector<std::unique_ptr<google::protobuf::Message>> events;
    for (int code = 1; code <= backlog; ++code)
        events.push_back(notification(code));
    EventLoggerTestAccess::queueTogether(recorder, std::move(events));
    ASSERT_TRUE(waitFor([&] { return distinctAcceptedCodes(gateway).size() == size_t(backlog); }));
    const EventLogger::Batching batching;
    EXPECT_LE(gateway.streams().size(), size_t(backlog / batching.maxEvents + 5));
}

TEST_F(EventLoggerTest, ABatchThatRunsOutOfTimeIsHalvedUntilItFits)
{
    LogCapture capture;
    GatewayTestServer gateway;
    gateway.readSlowly(2ms);
    EventLogger::Setup setup = setupFor(gateway.endpoint());
    // 100 events take some 200 ms to read, 25 about 50 ms.
    setup.timing.streamDeadline = 120ms;
    EventLogger recorder(std::move(setup));

    std::vector<std::unique_ptr<google::protobuf::Message>> events;
    for (int code = 1; code <= 100; ++code)
        events.push_back(notification(code));
    EventLoggerTestAccess::queueTogether(recorder, std::move(events));
    ASSERT_TRUE(waitFor([&] { return distinctAcceptedCodes(gateway).size() == 100u; }));
    EXPECT_GE(countLines(capture, QStringLiteral("Batch not accepted: status %1").arg(int(grpc::DEADLINE_EXCEEDED))),
              1);
    // A shrunk batch is a new attempt, not a retry of the same.
    EXPECT_EQ(countLines(capture, QStringLiteral("Next attempt in")), 0);
    EXPECT_LE(gateway.streams().size(), 30u);
}

TEST_F(EventLoggerTest, OnlyStatusesARetryCanFixAreRetried)
{
    const std::pair<grpc::StatusCode, bool> cases[] = {
        {grpc::StatusCode::UNAVAILABLE, true},          {grpc::StatusCode::DEADLINE_EXCEEDED, true},
        {grpc::StatusCode::RESOURCE_EXHAUSTED, true},   {grpc::StatusCode::ABORTED, true},
        {grpc::StatusCode::INTERNAL, true},             {grpc::StatusCode::UNKNOWN, true},
        {grpc::StatusCode::INVALID_ARGUMENT, false},    {grpc::StatusCode::FAILED_PRECONDITION, false},
        {grpc::StatusCode::PERMISSION_DENIED, false},   {grpc::StatusCode::UNAUTHENTICATED, false},
        {grpc::StatusCode::NOT_FOUND, false},           {grpc::StatusCode::ALREADY_EXISTS, false},
        {grpc::StatusCode::OUT_OF_RANGE, false},        {grpc::StatusCode::UNIMPLEMENTED, false},
        {grpc::StatusCode::DATA_LOSS, false},           {grpc::StatusCode::CANCELLED, false},
    };
    for (const auto& [code, retried] : cases) {
        SCOPED_TRACE(int(code));
        EXPECT_EQ(isRetryableStatus(code), retried);

        LogCapture capture;
        GatewayTestServer gateway;
        gateway.stallStreams(1);
        gateway.failStreams(1, code);
        EventLogger recorder(setupFor(gateway.endpoint()));
        EventLoggerTestAccess::queue(recorder, notification(1));
        ASSERT_TRUE(gateway.waitForStalledStream());
        EventLoggerTestAccess::queue(recorder, notification(2));
        gateway.release();
        ASSERT_TRUE(gateway.waitForAcceptedEvents(retried ? 2 : 1));

        // A retried event goes behind the one queued while it was out.
        EXPECT_EQ(codesOf(gateway.acceptedEvents()), retried ? (std::vector<int>{2, 1}) : (std::vector<int>{2}));
        EXPECT_EQ(countLines(capture, QStringLiteral("Next attempt in")), retried ? 1 : 0);
        EXPECT_EQ(countLines(capture, QStringLiteral("Dropping an event the gateway refused: "
                                                     "vyr_launcher.NotificationDisplayed - status %1")
                                          .arg(int(code))),
                  retried ? 0 : 1);
    }
}

TEST_F(EventLoggerTest, FailedBatchesBackOffDoublingAndSuccessResetsThePause)
{
    LogCapture capture;
    GatewayTestServer gateway;
    gateway.failStreams(4);
    EventLogger recorder(setupFor(gateway.endpoint())); // pauses 1 ms doubling to 4 ms

    EventLoggerTestAccess::queue(recorder, notification(1));
    ASSERT_TRUE(gateway.waitForAcceptedEvents(1));
    gateway.failStreams(1);
    EventLoggerTestAccess::queue(recorder, notification(2));
    ASSERT_TRUE(gateway.waitForAcceptedEvents(2));

    EXPECT_EQ(linesStartingWith(capture, QStringLiteral("Next attempt in")),
              (QStringList{QStringLiteral("Next attempt in 1 ms"), QStringLiteral("Next attempt in 2 ms"),
                           QStringLiteral("Next attempt in 4 ms"), QStringLiteral("Next attempt in 4 ms"),
                           QStringLiteral("Next attempt in 1 ms")}));
    EXPECT_EQ(codesOf(gateway.acceptedEvents()), (std::vector<int>{1, 2}));
}

TEST_F(EventLoggerTest, ShutdownWithTheGatewayDownEndsAtTheLimit)
{
    LogCapture capture;
    EventLogger recorder(setupFor(unreachableEndpoint()));
    EventLoggerTestAccess::queue(recorder, notification(1));
    // Events pile up without blocking while the worker polls the channel.
    ASSERT_TRUE(waitFor([&] { return logged(capture, QStringLiteral("Channel state:")); }));
    EventLoggerTestAccess::queue(recorder, notification(2));

    recorder.launcherShutdown(0, 0, 10, {});
    m_clock.steady += 30001;
    // The worker ends by itself at the limit, waited for or not (the exit's
    // own wait would stop it sooner: the gateway has been silent for as long).
    ASSERT_TRUE(waitFor([&] { return EventLoggerTestAccess::workerEnded(recorder); }));
    ASSERT_TRUE(waitForFinishedWithin(recorder));

    EXPECT_EQ(countLines(capture, QStringLiteral("Aborting channel state check")), 1);
    EXPECT_EQ(countLines(capture, QStringLiteral("Setup failed")), 1);
    // "Waited" or, when the worker was quicker than the wait, "No waiting required".
    EXPECT_EQ(countLines(capture, QStringLiteral("EventLogger no longer running.")), 1);
}

TEST_F(EventLoggerTest, WaitingWithoutTheShutdownEventStopsTheWorkerAtOnce)
{
    LogCapture capture;
    EventLogger recorder(setupFor(unreachableEndpoint()));
    EventLoggerTestAccess::queue(recorder, notification(1));
    ASSERT_TRUE(waitFor([&] { return logged(capture, QStringLiteral("Channel state:")); }));

    recorder.waitForFinished();
    EXPECT_TRUE(logged(capture, QStringLiteral("EventLogger has not started shutdown, therefore not waiting for it.")));
    EXPECT_TRUE(waitFor([&] { return EventLoggerTestAccess::workerEnded(recorder); }));
}

// A logout or a user watching the process list must see the launcher go: the
// exit waits for the gateway only while it answers.
TEST_F(EventLoggerTest, ExitStopsWaitingWhenTheGatewayAnswersNothingForTwoSeconds)
{
    LogCapture capture;
    EventLogger recorder(setupFor(unreachableEndpoint()));
    EventLoggerTestAccess::queue(recorder, notification(1));
    recorder.launcherShutdown(0, 0, 10, {});
    auto done = std::async(std::launch::async, [&] { recorder.waitForFinished(); });
    ASSERT_TRUE(waitFor([&] { return logged(capture, QStringLiteral("Waiting for event logger to finish")); }));
    QThread::msleep(200); // the wait has read its start on the clock

    m_clock.steady += 1999;
    EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout);
    m_clock.steady += 2;
    EXPECT_TRUE(endsWithin(done, recorder, 10s));
    EXPECT_TRUE(logged(capture, QStringLiteral("Event gateway made no progress, no longer waiting for it")));
    EXPECT_TRUE(EventLoggerTestAccess::workerEnded(recorder));
}

// The gateway's silence counts from the first event it owed an answer for,
// not from the exit: one that has said nothing since (the whole run, for a
// launcher without a network) does not hold the exit at all, and the worker
// is stopped; one that answered lately still has the rest of its 2 s.
TEST_F(EventLoggerTest, AGatewaySilentForTwoSecondsBeforeTheExitDoesNotHoldIt)
{
    {
        LogCapture capture;
        EventLogger recorder(setupFor(unreachableEndpoint()));
        EventLoggerTestAccess::queue(recorder, notification(1));
        ASSERT_TRUE(waitFor([&] { return logged(capture, QStringLiteral("Channel state:")); }));
        m_clock.steady += 2001;
        recorder.launcherShutdown(0, 0, 10, {});
        EXPECT_TRUE(waitForFinishedWithin(recorder, 10s));
        EXPECT_TRUE(logged(capture, QStringLiteral("Event gateway made no progress, no longer waiting for it")));
        EXPECT_TRUE(EventLoggerTestAccess::workerEnded(recorder));
    }
    {
        GatewayTestServer gateway;
        EventLogger recorder(setupFor(gateway.endpoint()));
        EventLoggerTestAccess::queue(recorder, notification(1));
        ASSERT_TRUE(gateway.waitForAcceptedEvents(1));
        gateway.stallStreams(1);
        m_clock.steady += 1500; // an answer, then nothing owed for a while
        EventLoggerTestAccess::queue(recorder, notification(2));
        ASSERT_TRUE(gateway.waitForStalledStream());
        recorder.launcherShutdown(0, 0, 10, {});
        auto done = std::async(std::launch::async, [&] { recorder.waitForFinished(); });
        m_clock.steady += 1999;
        EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout);
        m_clock.steady += 2;
        EXPECT_TRUE(endsWithin(done, recorder, 10s));
        gateway.release();
    }
}

// The same on the product's clocks and intervals, against a gateway that
// takes the stream and never answers: the whole exit stays well under 5 s
// (the stream's own deadline is 10 s, the shutdown limit 30 s).
TEST_F(EventLoggerTest, AStalledGatewayHoldsTheExitForAboutTwoSeconds)
{
    GatewayTestServer gateway;
    gateway.stallStreams(1);
    EventLogger::Setup setup = setupFor(gateway.endpoint());
    setup.currentTime = nullptr;
    setup.steadyTime = nullptr;
    setup.timing = EventLogger::Timing();
    EventLogger recorder(std::move(setup));
    EventLoggerTestAccess::queue(recorder, notification(1));
    ASSERT_TRUE(gateway.waitForStalledStream());

    recorder.launcherShutdown(0, 0, 10, {});
    QElapsedTimer exit;
    exit.start();
    ASSERT_TRUE(waitForFinishedWithin(recorder, 40s));
    EXPECT_LT(exit.elapsed(), 5000);
    EXPECT_GE(exit.elapsed(), 1900);
    gateway.release();
}

// An exit that hands over to the updater has no shutdown event: a bounded
// wait still delivers what is queued, and a gateway that is not there holds
// it no longer than the bound.
TEST_F(EventLoggerTest, ABoundedWaitDeliversWhatIsQueuedWithoutTheShutdownEvent)
{
    {
        GatewayTestServer gateway;
        EventLogger recorder(setupFor(gateway.endpoint()));
        EventLoggerTestAccess::queue(recorder, notification(1));
        EventLoggerTestAccess::queue(recorder, notification(2));
        EXPECT_TRUE(waitForFinishedWithin(recorder, 30s, 2000ms));
        EXPECT_EQ(distinctAcceptedCodes(gateway), (std::vector<int>{1, 2}));
        EXPECT_TRUE(EventLoggerTestAccess::workerEnded(recorder));
    }
    {
        EventLogger recorder(setupFor(unreachableEndpoint()));
        EventLoggerTestAccess::queue(recorder, notification(3));
        auto done = std::async(std::launch::async, [&] { recorder.waitForFinished(1000ms); });
        QThread::msleep(200);
        m_clock.steady += 1001;
        EXPECT_TRUE(endsWithin(done, recorder, 10s));
    }
}

TEST_F(EventLoggerTest, StopCancelsAStreamInFlight)
{
    GatewayTestServer gateway;
    gateway.stallStreams(1);
    EventLogger::Setup setup = setupFor(gateway.endpoint());
    setup.timing.streamDeadline = 600s; // only a cancel can end the stalled stream in time
    EventLogger recorder(std::move(setup));
    EventLoggerTestAccess::queue(recorder, notification(1));
    ASSERT_TRUE(gateway.waitForStalledStream());

    recorder.stop();
    ASSERT_TRUE(waitFor([&] { return EventLoggerTestAccess::workerEnded(recorder); }));
    ASSERT_TRUE(gateway.waitForStreams(1));
    EXPECT_TRUE(gateway.streams().front().cancelled);
    EXPECT_TRUE(gateway.acceptedEvents().empty());
}

// A gateway that takes the connection and never speaks keeps the channel
// connecting; a stop ends the worker's wait for it at once, not at the next
// poll of the channel's state.
TEST_F(EventLoggerTest, StopEndsTheWaitForAChannelThatKeepsConnecting)
{
    LogCapture capture;
    SilentHost silent;
    EventLogger::Setup setup = setupFor("127.0.0.1:" + std::to_string(silent.port()));
    setup.timing.connectivityPoll = 600s;
    EventLogger recorder(std::move(setup));
    EventLoggerTestAccess::queue(recorder, notification(1));
    ASSERT_TRUE(waitFor([&] { return logged(capture, QStringLiteral("Channel state: Connecting")); }));

    QElapsedTimer stopping;
    stopping.start();
    recorder.stop();
    ASSERT_TRUE(waitFor([&] { return EventLoggerTestAccess::workerEnded(recorder); }));
    EXPECT_LT(stopping.elapsed(), 2000);
    EXPECT_TRUE(logged(capture, QStringLiteral("Sender stopped")));
}

TEST_F(EventLoggerTest, GatewayWithAnUntrustedCertificateGetsNothing)
{
    LogCapture capture;
    GatewayTestServer gateway(GatewayTestServer::Certificate::Untrusted);
    EventLogger recorder(setupFor(gateway.endpoint()));
    EventLoggerTestAccess::queue(recorder, notification(1));

    ASSERT_TRUE(waitFor([&] { return countLines(capture, QStringLiteral("Channel state: 3")) >= 2; }));
    EXPECT_FALSE(logged(capture, QStringLiteral("Channel ready")));
    EXPECT_TRUE(gateway.streams().empty());
}

TEST_F(EventLoggerTest, TwoThreadsQueueingAtOnceStartOneWorker)
{
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        LogCapture capture;
        {
            EventLogger recorder(setupFor(unreachableEndpoint()));
            std::atomic<bool> go{false};
            auto queueOne = [&](int code) {
                while (!go.load())
                    std::this_thread::yield();
                EventLoggerTestAccess::queue(recorder, notification(code));
            };
            std::thread first(queueOne, 1);
            std::thread second(queueOne, 2);
            go = true;
            first.join();
            second.join();
            ASSERT_TRUE(waitFor([&] { return logged(capture, QStringLiteral("Sender started")); }));
        } // the recorder stops its worker and waits for it
        EXPECT_EQ(countLines(capture, QStringLiteral("Sender started")), 1);
    }
}

TEST_F(EventLoggerTest, TokenChangeIsLoggedOnlyWhenAKnownTokenIsReplaced)
{
    struct Case {
        const char* before;
        const char* after;
        bool logged;
    };
    const Case cases[] = {{"", "new", false}, {"same", "same", false}, {"old", "new", true}, {"old", "", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.before) + " -> " + c.after);
        EventLogger recorder(setupFor(unreachableEndpoint()));
        recorder.setAuthenticationToken(QString::fromUtf8(c.before));
        LogCapture capture;
        recorder.setAuthenticationToken(QString::fromUtf8(c.after));
        EXPECT_EQ(logged(capture, QStringLiteral("Authentication token is changing")), c.logged);
    }
}

TEST_F(EventLoggerTest, CapturedEventsAreKeptAndNeverSent)
{
    LogCapture capture;
    EventLogger recorder(setupFor(unreachableEndpoint()));
    recorder.captureEventsForTests();
    m_clock.wall = 1700000005555;

    UserList users;
    users.pinned = {{QStringLiteral("kal"), {7, -1}}, {QStringLiteral("vant"), {}}};
    recorder.launcherShutdown(2, 5, 60, users);

    std::vector<EventQueueEntry> captured = recorder.takeCapturedEventsForTests();
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].queuedAt, 1700000005555);
    const auto* shutdown = dynamic_cast<const vyr_launcher::Shutdown*>(captured[0].message.get());
    ASSERT_NE(shutdown, nullptr);
    EXPECT_EQ(shutdown->clients_running(), 2);
    EXPECT_EQ(shutdown->clients_started(), 5);
    ASSERT_EQ(shutdown->pinned_users_size(), 2);
    EXPECT_EQ(shutdown->pinned_users(0).server(), "kal");
    ASSERT_EQ(shutdown->pinned_users(0).user_ids_size(), 2);
    EXPECT_EQ(shutdown->pinned_users(0).user_ids(0).sequential(), 7u);
    EXPECT_EQ(shutdown->pinned_users(0).user_ids(1).sequential(), 4294967295u);
    EXPECT_EQ(shutdown->pinned_users(1).server(), "vant");
    EXPECT_EQ(shutdown->pinned_users(1).user_ids_size(), 0);
    EXPECT_EQ(shutdown->not_pinned_users_size(), 0);

    EXPECT_TRUE(logged(capture, QStringLiteral("Queueing vyr_launcher.Shutdown: clients_running: 2")));
    EXPECT_TRUE(logged(capture, QStringLiteral("Shutdown timer started")));
    EXPECT_FALSE(logged(capture, QStringLiteral("Sender started")));
    EXPECT_TRUE(recorder.takeCapturedEventsForTests().empty());
}

// Run in a child process: the real recorder singleton, a worker polling a
// gateway that is not there, and no shutdown event or wait at all. The test
// binary's application object must still be destroyed without waiting on it.
TEST_F(EventLoggerTest, ChildExitsWhileTheWorkerPolls)
{
    if (!TestEnvironment::isChild())
        GTEST_SKIP() << "runs through ProcessExitDoesNotWaitForTheWorker";
    {
        ProductIniOverride product({{QStringLiteral("EventGatewayLiveHost"),
                                     QString::fromStdString(unreachableEndpoint())}});
        EventLoggerTestAccess::queue(*EventLogger::instance(), notification(1));
    }
    LogCapture capture;
    ASSERT_TRUE(waitFor([&] { return logged(capture, QStringLiteral("Channel state:")); }));
}

TEST_F(EventLoggerTest, ProcessExitDoesNotWaitForTheWorker)
{
    const TestEnvironment::ChildResult child =
        TestEnvironment::runInChild(QStringLiteral("EventLoggerTest.ChildExitsWhileTheWorkerPolls"));
    EXPECT_EQ(child.exitCode, 0) << child.output.toStdString();
    EXPECT_FALSE(child.crashed);
    EXPECT_TRUE(child.output.contains("Sender stopped")) << child.output.toStdString();
}

TEST_F(EventLoggerTest, SystemSetupTrustsTheSystemAndTheProductCertificatesOnce)
{
    TestCertificates::trustTestCa(); // product.ini and the default TLS configuration
    ProductIniOverride product({{QStringLiteral("ExtraCaCertificates"), QStringList{TestCertificates::caCertificatePath()}},
                                {QStringLiteral("EventTypeUrlPrefix"), QStringLiteral("types.example.invalid")},
                                {QStringLiteral("EventGatewayLiveHost"), QStringLiteral("gateway.example.invalid")}});

    const EventLogger::Setup setup = EventLogger::systemSetup();
    const QByteArray testCa = TestCertificates::caCertificate().toPem();
    EXPECT_EQ(setup.rootCertificates.count(testCa), 1);
    const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
    if (!system.isEmpty()) {
        EXPECT_TRUE(setup.rootCertificates.contains(system.first().toPem()));
    }
    EXPECT_EQ(setup.endpoint, QStringLiteral("gateway.example.invalid"));
    EXPECT_EQ(setup.run.typeUrlPrefix, QStringLiteral("types.example.invalid"));
    EXPECT_EQ(setup.run.sessionMd5.size(), 16);
    EXPECT_NE(setup.run.sessionMd5, EventLogger::systemSetup().run.sessionMd5);

    // The snapshot is taken once and parsed by the recorder for the start event.
    platform::Information snapshot;
    ASSERT_TRUE(snapshot.ParseFromString(setup.systemSnapshot));
    EXPECT_TRUE(snapshot.has_os());
    const EventLogger recorder(setup);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(recorder.systemInformation(), snapshot));
}

TEST_F(EventLoggerTest, SnapshotWithAnAnswerOutsideTheSchemaIsLeftEmpty)
{
    struct OddBattery : hwinfo::SystemProbes {
        hwinfo::BatteryStatus GetBatteryStatus() const override { return hwinfo::BatteryStatus(7); }
    };
    LogCapture capture;
    EXPECT_EQ(EventLogger::takeSystemSnapshot(OddBattery()), "");
    EXPECT_EQ(countLines(capture, QStringLiteral("System snapshot failed:")), 1);
}

TEST(EventGatewayChannelTest, CipherSuitesAreTheFourEcdheGcmSuites)
{
    EventGatewayChannel::configureProcessEnvironment();
    EXPECT_STREQ(qgetenv("GRPC_SSL_CIPHER_SUITES").constData(),
                 "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                 "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384");
}

} // namespace
