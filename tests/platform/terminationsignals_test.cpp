#include "terminationsignals.h"
#include "testenvironment.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

// The handlers stay for the rest of a process, so each case runs in a child
// of its own: the test binary itself keeps the default dispositions.
TEST(TerminationSignalsTest, EachSignalAsksOnceAndLaterOnesAreIgnored)
{
    for (const char* name : {"DISABLED_Term", "DISABLED_Int", "DISABLED_Hup"})
        TestEnvironment::expectChildPasses(QStringLiteral("TerminationSignalsChild.") + QLatin1String(name));
}

namespace {

void expectOneRequest(int first)
{
    ASSERT_TRUE(TestEnvironment::isChild());
    TerminationSignals termination;
    ASSERT_TRUE(termination.isInstalled());
    QSignalSpy requested(&termination, &TerminationSignals::terminationRequested);

    ASSERT_EQ(kill(getpid(), first), 0);
    ASSERT_TRUE(requested.wait(10000));
    EXPECT_EQ(requested.takeFirst().at(0).toInt(), first);

    // Shut-down is under way: a second signal, of any kind, changes nothing
    // and does not end the process either.
    for (const int later : {SIGTERM, SIGINT, SIGHUP})
        ASSERT_EQ(kill(getpid(), later), 0);
    QTest::qWait(200);
    EXPECT_EQ(requested.count(), 0);
}

} // namespace

TEST(TerminationSignalsChild, DISABLED_Term)
{
    expectOneRequest(SIGTERM);
}

TEST(TerminationSignalsChild, DISABLED_Int)
{
    expectOneRequest(SIGINT);
}

TEST(TerminationSignalsChild, DISABLED_Hup)
{
    expectOneRequest(SIGHUP);
}
