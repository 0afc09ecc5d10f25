/*
 * Starts programs through the spawner and reads from /proc what they received. The first two cases
 * go through FakeClient and check the arguments, session, descriptors and signal mask of a running
 * child; the last calls the spawner directly with programs that cannot be executed. Started
 * children are handed to a ChildGuard as soon as their pid is known to be valid, so a failing
 * check leaves no process behind.
 */
#include "fakeclient.h"
#include "processspawner.h"
#include "qtprinters.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Ends and collects a child that a test started.
class ChildGuard
{
public:
    explicit ChildGuard(qint64 pid) : m_pid(pid) {}
    ~ChildGuard()
    {
        // kill() with 0 would hit the test's own process group, so a pid that names no child is
        // skipped. Killing before waiting keeps waitpid() from blocking on a client that sleeps
        // for a minute.
        if (m_pid > 0) {
            ::kill(pid_t(m_pid), SIGKILL);
            ::waitpid(pid_t(m_pid), nullptr, 0);
        }
    }

private:
    qint64 m_pid;
};

// The target is empty when the link does not exist, for instance because the process has gone.
QString procLink(qint64 pid, const QString& relative)
{
    return QFileInfo(QStringLiteral("/proc/%1/%2").arg(pid).arg(relative)).symLinkTarget();
}

// The colon is part of the match, so a name that merely begins another field's name does not fit.
// For "SigBlk:" followed by a tab and the mask, seven characters are cut and the tab is trimmed
// away.
QString statusField(qint64 pid, const QByteArray& name)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return QString();
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(name + ':'))
            return QString::fromLatin1(line.mid(name.size() + 1).trimmed());
    }
    return QString();
}

} // namespace

TEST(ProcessSpawner, ArgumentsReachTheProgramAsTheyAreWithoutAShell)
{
    FakeClient client;
    QTemporaryDir scratch;
    const QString marker = scratch.path() + QStringLiteral("/shell-ran");
    // A shell would split the first argument, drop the empty one, strip the quotes and create the
    // marker file through either touch. The token adds a non-ASCII letter and wildcard characters,
    // which must arrive unchanged too.
    const QStringList arguments{"/a b", "", "\"quoted\"", "$(touch " + marker + ")", "; touch " + marker,
                                "/ssoToken=é*?", "/testExitCode=0"};
    const qint64 pid = client.start(arguments);
    ASSERT_GT(pid, 0);
    ChildGuard guard(pid);

    EXPECT_EQ(client.waitForArguments(pid), QStringList{client.program()} + arguments);
    EXPECT_FALSE(QFile::exists(marker));
}

TEST(ProcessSpawner, ProgramLeadsItsOwnSessionWithNothingOfTheLauncherButItsEnvironment)
{
    FakeClient client;
    // A descriptor without close-on-exec and a blocked signal: neither may
    // reach the client.
    const int leaked = ::open("/dev/zero", O_RDONLY);
    ASSERT_GE(leaked, 0);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    // A child inherits the signal mask of the thread that starts it, so the signal has to be
    // blocked before the start and is released again right after.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, nullptr), 0);
    const qint64 pid = client.start({"/testSleep=60"});
    ::pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
    ::close(leaked);
    ASSERT_GT(pid, 0);
    ChildGuard guard(pid);
    client.waitForArguments(pid);

    // A session id equal to the pid means that the client leads a new session. It therefore also
    // has a process group of its own, and signals sent to the launcher's group do not reach it.
    EXPECT_EQ(::getsid(pid_t(pid)), pid);
    EXPECT_NE(::getpgid(pid_t(pid)), ::getpgid(0));
    for (const char* stream : {"fd/0", "fd/1", "fd/2"})
        EXPECT_EQ(procLink(pid, QString::fromLatin1(stream)), "/dev/null") << stream;
    // The open /dev/zero would show up here as a fourth entry. QDir::System is needed because Qt
    // leaves out devices, sockets and pipes without it.
    EXPECT_EQ(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
              (QStringList{"0", "1", "2"}));
    // The mask is 64 bits in hexadecimal. An inherited SIGUSR1, where its number is 10, would set
    // bit 9 and read 0000000000000200.
    EXPECT_EQ(statusField(pid, "SigBlk"), "0000000000000000");
}

TEST(ProcessSpawner, AProgramThatCannotRunIsAnErrorNotAPid)
{
    QTemporaryDir folder;
    const QString notExecutable = folder.path() + QStringLiteral("/vyrclient");
    QFile file(notExecutable);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\nexit 0\n");
    file.close();

    // One path has no file, the other a valid script without an execute bit, which even root
    // cannot run. Both failures must come back from spawn() itself, with a text and pid 0, not as
    // a child that ends at once.
    for (const QString& program : {folder.path() + QStringLiteral("/missing"), notExecutable}) {
        const ProcessSpawner::Result result = ProcessSpawner::instance().spawn(program, {});
        EXPECT_FALSE(result.started()) << program.toStdString();
        EXPECT_FALSE(result.error.isEmpty());
        EXPECT_EQ(result.pid, 0);
    }
}
