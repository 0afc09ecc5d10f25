/*
 * Tests how Steam gets initialised, how tickets are fetched and when the library is shut down,
 * with FakeSteamworks in place of the real library. A test builds the fake, sets its answers,
 * calls SteamAuth and then checks the results and the fake's counters. SteamAuth remembers its
 * initialisation between calls, so the fixture resets it before and after each test. Shut-downs
 * come only when the application quits, so they are counted in disabled tests that a child process
 * runs.
 */
#include "steamauth.h"

#include "fakesteamworks.h"
#include "testenvironment.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

class SteamAuthTest : public ::testing::Test
{
protected:
    void SetUp() override { SteamAuth::resetForTests(); }
    void TearDown() override { SteamAuth::resetForTests(); }

    // Runs the application's event loop once to its end, which is where the
    // shut-downs are connected.
    static void quitApplication()
    {
        // The quit waits in a zero timer because a quit() called before exec() has no effect, and
        // the loop would then never end.
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        qApp->exec();
    }

    // childTest must include the DISABLED_ prefix, since the child picks its test by name. The
    // child's output goes into the message to show which of its expectations failed.
    static void expectChildPasses(const char* childTest)
    {
        const TestEnvironment::ChildResult child =
            TestEnvironment::runInChild(QStringLiteral("SteamAuthTest.") + QLatin1String(childTest));
        EXPECT_FALSE(child.crashed) << child.output.constData();
        EXPECT_EQ(child.exitCode, 0) << child.output.constData();
    }
};

// Neighbouring bytes differ (1, 8, 15, ...), so a shifted or zeroed copy shows up. The pattern
// repeats only after 256 bytes.
QByteArray ticketOf(int size)
{
    QByteArray ticket(size, '\0');
    for (int i = 0; i < size; ++i)
        ticket[i] = char(i * 7 + 1);
    return ticket;
}

} // namespace

TEST_F(SteamAuthTest, WithoutAStoreClientThereIsNoSteamAndNoTicket)
{
    EXPECT_FALSE(SteamAuth::initialized());
    EXPECT_TRUE(SteamAuth::getTicket().isEmpty());
    char buffer[16] = {};
    EXPECT_EQ(SteamAuth::protectedGetTicket(buffer, sizeof buffer), 0u);
}

TEST_F(SteamAuthTest, InitializedAsksTheLibraryOnlyOnce)
{
    FakeSteamworks steam;
    // With true as the second answer, asking again would change the result as well as the count.
    steam.initAnswers = {false, true};
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(SteamAuth::initialized());
    EXPECT_EQ(steam.inits, 1);
}

TEST_F(SteamAuthTest, ATicketRequestThatInitialisesMakesSteamInitialised)
{
    FakeSteamworks steam;
    steam.initAnswers = {false, true};
    steam.ticket = ticketOf(32);
    EXPECT_FALSE(SteamAuth::initialized());
    EXPECT_EQ(SteamAuth::getTicket(), steam.ticket);
    EXPECT_TRUE(SteamAuth::initialized());
    // The first initialized() and getTicket() account for one each; the last initialized() reuses
    // the ticket request's result.
    EXPECT_EQ(steam.inits, 2);

    // And the other way round: the latest initialisation counts.
    steam.initAnswers = {false};
    steam.inits = 0;
    EXPECT_TRUE(SteamAuth::getTicket().isEmpty());
    EXPECT_FALSE(SteamAuth::initialized());
}

TEST_F(SteamAuthTest, TicketIsExactlyTheBytesTheLibraryReports)
{
    // With reportedSize -1 the size follows the ticket: 240 bytes stay 240, and 1500 are cut to
    // 1024, the most getTicket() takes. A reported 4096 is more than that, so the result is empty
    // instead of cut.
    const struct {
        const char* name;
        bool init;
        bool user;
        QByteArray ticket;
        qint64 reportedSize;
        QByteArray expected;
    } cases[] = {
        {"240 bytes", true, true, ticketOf(240), -1, ticketOf(240)},
        {"largest", true, true, ticketOf(1024), -1, ticketOf(1024)},
        {"cut by the library", true, true, ticketOf(1500), -1, ticketOf(1024)},
        {"size 0", true, true, ticketOf(16), 0, QByteArray()},
        {"size beyond the buffer", true, true, ticketOf(16), 4096, QByteArray()},
        {"no user", true, false, ticketOf(16), -1, QByteArray()},
        {"no init", false, true, ticketOf(16), -1, QByteArray()},
    };
    for (const auto& c : cases) {
        FakeSteamworks steam;
        steam.initAnswers = {c.init};
        steam.userPresent = c.user;
        steam.ticket = c.ticket;
        steam.reportedSize = c.reportedSize;
        const QByteArray ticket = SteamAuth::getTicket();
        EXPECT_EQ(ticket.toHex(), c.expected.toHex()) << c.name;
        EXPECT_EQ(steam.ticketRequests, c.init && c.user ? 1 : 0) << c.name;
        // The bytes belong to the caller: later library calls leave them alone.
        steam.ticket.fill('\xff');
        SteamAuth::getTicket();
        EXPECT_EQ(ticket.toHex(), c.expected.toHex()) << c.name;
    }
}

TEST_F(SteamAuthTest, ProtectedTicketFillsTheCallersBuffer)
{
    FakeSteamworks steam;
    steam.ticket = ticketOf(240);
    char buffer[300] = {};
    ASSERT_EQ(SteamAuth::protectedGetTicket(buffer, sizeof buffer), 240u);
    EXPECT_EQ(QByteArray(buffer, 240), steam.ticket);

    // A buffer shorter than the ticket gets its first 100 bytes, and the return value is the
    // number written, not 240.
    char small[100] = {};
    steam.reportedSize = -1;
    EXPECT_EQ(SteamAuth::protectedGetTicket(small, sizeof small), 100u);
    EXPECT_EQ(QByteArray(small, 100), steam.ticket.left(100));
}

// Every ticket request, also a failed one, ends with one library shut-down
// when the application quits; the other calls add none.
TEST_F(SteamAuthTest, EachTicketRequestShutsTheLibraryDownOnceAtQuit)
{
    expectChildPasses("DISABLED_TwoTicketsAndAFailedOne");
    expectChildPasses("DISABLED_NoTicket");
}

TEST_F(SteamAuthTest, DISABLED_TwoTicketsAndAFailedOne)
{
    FakeSteamworks steam;
    steam.ticket = ticketOf(64);
    SteamAuth::getTicket();
    SteamAuth::getTicket();
    steam.initAnswers = {false};
    SteamAuth::getTicket();
    char buffer[64];
    SteamAuth::protectedGetTicket(buffer, sizeof buffer);
    EXPECT_EQ(steam.shutdowns, 0);
    quitApplication();
    // Two successful getTicket() calls and the failed one make three; protectedGetTicket() adds
    // none.
    EXPECT_EQ(steam.shutdowns, 3);
}

TEST_F(SteamAuthTest, DISABLED_NoTicket)
{
    FakeSteamworks steam;
    EXPECT_TRUE(SteamAuth::initialized());
    quitApplication();
    EXPECT_EQ(steam.shutdowns, 0);
}
