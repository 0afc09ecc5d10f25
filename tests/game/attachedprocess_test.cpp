#include "attachedprocess.h"
#include "platformoperations.h"

#include <QSignalSpy>
#include <QStringList>

#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <sys/pidfd.h>
}

extern char** environ;

namespace {

pid_t startSleeper()
{
    pid_t pid = 0;
    char program[] = "sleep";
    char seconds[] = "600";
    char* argv[] = {program, seconds, nullptr};
    if (::posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0)
        return -1;
    return pid;
}

// The child's wait status once it has ended; a child still running after a
// minute is killed so that a failing test cannot hang.
int waitForExit(pid_t pid)
{
    const int pidfd = ::pidfd_open(pid, 0);
    pollfd ready{pidfd, POLLIN, 0};
    if (pidfd < 0 || ::poll(&ready, 1, 60000) != 1)
        ::kill(pid, SIGKILL);
    if (pidfd >= 0)
        ::close(pidfd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// Collects the log lines written while it lives.
class LogLines
{
public:
    LogLines() { s_lines.clear(); m_previous = qInstallMessageHandler(&LogLines::handle); }
    ~LogLines() { qInstallMessageHandler(m_previous); }
    const QStringList& lines() const { return s_lines; }

private:
    static void handle(QtMsgType, const QMessageLogContext&, const QString& message) { s_lines << message; }
    static inline QStringList s_lines;
    QtMessageHandler m_previous = nullptr;
};

} // namespace

TEST(AttachedProcess, KeepsWhatItWasGiven)
{
    const pid_t pid = startSleeper();
    ASSERT_GT(pid, 0);
    {
        AttachedProcess process(pid, QStringLiteral("live"), QStringLiteral("player"), 42);
        EXPECT_EQ(process.getPid(), pid);
        EXPECT_EQ(process.getServerName(), "live");
        EXPECT_EQ(process.getUsername(), "player");
        EXPECT_EQ(process.getUserId(), 42);
        EXPECT_EQ(process.exitStatus(), 0);

        QSignalSpy finished(&process, &AttachedProcess::finished);
        process.onFinished(3);
        ASSERT_EQ(finished.count(), 1);
        EXPECT_EQ(finished.at(0).at(0).value<AttachedProcess*>(), &process);
        EXPECT_EQ(finished.at(0).at(1).toInt(), 3);
    }
    ::kill(pid, SIGKILL);
    waitForExit(pid);
}

TEST(AttachedProcess, CloseNicelySendsTerminateToTheClient)
{
    const pid_t pid = startSleeper();
    ASSERT_GT(pid, 0);
    AttachedProcess process(pid, QStringLiteral("live"), QString(), 0);

    LogLines log;
    closeProcessNicely(&process);
    const int status = waitForExit(pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_TRUE(log.lines().contains(QStringLiteral("Terminating process %1").arg(pid))) << log.lines().join('\n').toStdString();
}

TEST(AttachedProcess, CloseAfterTheClientIsGoneDoesNothing)
{
    const pid_t pid = startSleeper();
    ASSERT_GT(pid, 0);
    AttachedProcess process(pid, QStringLiteral("live"), QString(), 0);
    ::kill(pid, SIGKILL);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);

    // The pid may already belong to someone else; the pinned descriptor
    // still refers to the ended client, so nobody gets the signal.
    LogLines log;
    process.close();
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("Terminating process %1").arg(pid)});
}
