/*
 * Runs real child processes through FakeClient and checks what a ProcessHandle tells about their
 * end. The cases open a handle on a pid, poll its descriptor until the process has ended, and then
 * take the exit, which collects the child. That order matters: collecting frees the pid, and the
 * last case relies on it to get a pid that can no longer be opened.
 */
#include "fakeclient.h"
#include "processhandle.h"

#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <sys/wait.h>

namespace {

// A result of 1 means the descriptor became ready; a timeout after 60 seconds gives 0 and an error
// -1, so both count as failure. Polling does not collect the child, so its exit is still there for
// takeExit().
bool waitUntilEnded(const ProcessHandle& handle)
{
    pollfd ready{handle.fd(), POLLIN, 0};
    return ::poll(&ready, 1, 60000) == 1;
}

using Kind = ProcessHandle::Exit::Kind;

} // namespace

TEST(ProcessHandle, TellsHowAChildEnded)
{
    struct Case {
        QString argument;
        Kind kind;
        int value;
    };
    // The value is the exit code for Exited and the signal number for Signalled. 255 is the
    // largest code that a wait status can carry.
    const QList<Case> cases{
        {"/testExitCode=0", Kind::Exited, 0},
        {"/testExitCode=3", Kind::Exited, 3},
        {"/testExitCode=255", Kind::Exited, 255},
        {"/testSignal=KILL", Kind::Signalled, SIGKILL},
        {"/testSignal=SEGV", Kind::Signalled, SIGSEGV},
    };
    FakeClient client;
    for (const Case& c : cases) {
        const qint64 pid = client.start({c.argument});
        ProcessHandle handle(pid);
        ASSERT_TRUE(handle.isValid()) << handle.openErrorString().toStdString();
        ASSERT_TRUE(waitUntilEnded(handle));
        const ProcessHandle::Exit exit = handle.takeExit();
        EXPECT_EQ(exit.kind, c.kind) << c.argument.toStdString();
        EXPECT_EQ(exit.value, c.value) << c.argument.toStdString();
        // Collected: nothing of the child is left to wait for.
        EXPECT_EQ(::waitpid(pid_t(pid), nullptr, WNOHANG), -1);
    }
}

TEST(ProcessHandle, AProcessOfAnotherParentEndsWithoutACode)
{
    FakeClient client;
    // The sleep keeps the process alive long enough for the handle to be opened on it. Its code 7
    // is lost on purpose: a process can collect the status of its own children only.
    const qint64 orphan = client.startOrphan({"/testSleep=0.3", "/testExitCode=7"});
    ASSERT_GT(orphan, 0);

    ProcessHandle handle(orphan);
    ASSERT_TRUE(handle.isValid());
    ASSERT_TRUE(waitUntilEnded(handle));
    EXPECT_EQ(handle.takeExit().kind, Kind::NotAChild);
}

TEST(ProcessHandle, AGoneProcessCannotBeHeldNorSignalled)
{
    FakeClient client;
    const qint64 pid = client.start({"/testSleep=60"});
    ProcessHandle held(pid);
    ASSERT_TRUE(held.sendSignal(SIGKILL));
    ASSERT_TRUE(waitUntilEnded(held));
    // Without this the killed client would stay a zombie that still owns its pid, and opening it
    // again could succeed.
    held.takeExit();

    const ProcessHandle late(pid);
    EXPECT_FALSE(late.isValid());
    EXPECT_TRUE(late.processGone());
    // The descriptor held before still names the ended client, so a signal
    // reaches nobody else even if the pid is given out again.
    EXPECT_TRUE(held.sendSignal(SIGTERM));
    // Signalling a process that is already gone counts as success, since nothing is left to end.
    EXPECT_TRUE(late.sendSignal(SIGTERM));
    // Zero and negative numbers name process groups to kill(), not one process: -5 would reach
    // group 5. They must never be opened or signalled as a client.
    EXPECT_TRUE(ProcessHandle(0).processGone());
    EXPECT_TRUE(ProcessHandle(-5).processGone());
}
