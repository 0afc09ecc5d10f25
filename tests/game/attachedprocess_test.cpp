/*
 * Starts a fake client as a real child process and checks what an AttachedProcess built on its pid
 * hands on: the values it was given, the finished signal with the object and the exit code, and
 * the effect of the close calls. Each spy is connected before the test waits for the end, and each
 * wait is bounded at 60 seconds.
 */
#include "attachedprocess.h"
#include "clientprocessoperations.h"
#include "fakeclient.h"
#include "logcapture.h"

#include <QSignalSpy>
#include <QStringList>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>

TEST(AttachedProcess, KeepsWhatItWasGivenAndReportsTheClientsEnd)
{
    FakeClient client;
    const qint64 pid = client.start({"/testSleep=0.2", "/testExitCode=3"});
    ASSERT_GT(pid, 0);
    AttachedProcess process(pid, QStringLiteral("live"), QStringLiteral("player"), 42);
    EXPECT_EQ(process.getPid(), pid);
    EXPECT_EQ(process.getServerName(), "live");
    EXPECT_EQ(process.getUsername(), "player");
    EXPECT_EQ(process.getUserId(), 42);
    // Still 0 before the end, which is why the client is told to exit with 3: the reported code
    // can't be mistaken for this initial value.
    EXPECT_EQ(process.exitStatus(), 0);

    QSignalSpy finished(&process, &AttachedProcess::finished);
    ASSERT_TRUE(finished.wait(60000));
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).value<AttachedProcess*>(), &process);
    EXPECT_EQ(finished.at(0).at(1).toInt(), 3);
}

TEST(AttachedProcess, CloseNicelySendsTerminateToTheClient)
{
    FakeClient client;
    const qint64 pid = client.start({"/testSleep=600", "/testExitCode=0"});
    ASSERT_GT(pid, 0);
    // A SIGTERM that arrives before the client has installed its handler would kill it by default,
    // and "SIGTERM" and "exit 0" would be missing from its events.
    client.waitForArguments(pid);
    AttachedProcess process(pid, QStringLiteral("live"), QString(), 0);
    QSignalSpy finished(&process, &AttachedProcess::finished);

    LogCapture log;
    closeProcessNicely(&process);
    ASSERT_TRUE(finished.wait(60000));
    EXPECT_EQ(finished.at(0).at(1).toInt(), 0);
    EXPECT_EQ(client.events(pid), (QStringList{"started", "SIGTERM", "exit 0"}));
    EXPECT_EQ(log.count(QStringLiteral("Terminating process %1").arg(pid)), 1) << log.joined().toStdString();
}

TEST(AttachedProcess, OperationsWithoutAProcessDoNothing)
{
    switchToProcess(nullptr);
    closeProcessNicely(nullptr);
}

TEST(AttachedProcess, CloseAfterTheClientIsGoneDoesNothing)
{
    FakeClient client;
    const qint64 pid = client.start({"/testSleep=600"});
    ASSERT_GT(pid, 0);
    AttachedProcess process(pid, QStringLiteral("live"), QString(), 0);
    QSignalSpy finished(&process, &AttachedProcess::finished);
    ::kill(pid_t(pid), SIGKILL);
    ASSERT_TRUE(finished.wait(60000));

    // The pid may already belong to someone else; the pinned descriptor
    // still refers to the ended client, so nobody gets the signal.
    LogCapture log;
    process.close();
    // The whole message list is compared, so any further line, such as a warning about the signal,
    // would fail the test.
    EXPECT_EQ(log.messages(), QStringList{QStringLiteral("Terminating process %1").arg(pid)});
}
