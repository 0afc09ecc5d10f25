/*
 * Checks how the process table finds processes and reads their arguments, start time and state.
 * Most cases build a small /proc tree in a temporary folder and point a table at it, which gives
 * exact values and odd names that real processes seldom have. The last case uses the system's own
 * /proc and follows one client from running through ended to collected.
 */
#include "fakeclient.h"
#include "processtable.h"
#include "qtprinters.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A cmdline file's bytes: each argument followed by a NUL.
QByteArray cmdline(std::initializer_list<const char*> arguments)
{
    // The arguments "a" and "b" become the four bytes a, NUL, b, NUL. An empty argument adds just
    // its NUL, so it stays visible between its neighbours.
    QByteArray bytes;
    for (const char* argument : arguments)
        bytes.append(argument).append('\0');
    return bytes;
}

// A /proc tree with the few files the table reads.
class ProcFixture
{
public:
    // btime is the boot time in seconds since the epoch; the start times expected below are
    // counted from it.
    ProcFixture() { write(QStringLiteral("stat"), "cpu  1 2 3\nbtime 1700000000\nprocesses 5\n"); }

    // `state` and `startTicks` land in the fields after the name, which may
    // hold spaces and parentheses itself.
    void addProcess(qint64 pid, const QByteArray& comm, const QByteArray& cmdline, char state = 'S',
                    qint64 startTicks = 500)
    {
        const QString folder = QString::number(pid);
        write(folder + QStringLiteral("/comm"), comm + '\n');
        write(folder + QStringLiteral("/cmdline"), cmdline);
        // The state is the third field of a stat line and the start time the 22nd, in clock ticks
        // since boot. The 18 numbers between them fill fields 4 to 21, so adding or removing one
        // would move the start time.
        write(folder + QStringLiteral("/stat"), QByteArray::number(pid) + " (" + comm + ") " + state
                                                      + " 1 100 100 0 -1 4194560 10 0 0 0 1 2 0 0 20 0 1 0 "
                                                      + QByteArray::number(startTicks) + " 12345 67\n");
    }

    // Writing a path again replaces its content. A failed open is recorded as a test failure but
    // returns from this method only; the caller goes on.
    void write(const QString& relative, const QByteArray& bytes)
    {
        const QString path = m_root.path() + QLatin1Char('/') + relative;
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    QString root() const { return m_root.path(); }

private:
    QTemporaryDir m_root;
};

} // namespace

TEST(ProcFileTable, FindsProcessesByTheirExactShortName)
{
    ProcFixture proc;
    proc.addProcess(100, "vyrclient", cmdline({"/a/vyrclient", "/x"}));
    proc.addProcess(101, "vyrclient2", cmdline({"/a/vyrclient2"}));
    proc.addProcess(102, "Vyrclient", cmdline({"/a/Vyrclient"}));
    proc.addProcess(103, "vyrclient", QByteArray(), 'Z');
    proc.write(QStringLiteral("self/comm"), "vyrclient\n");
    proc.write(QStringLiteral("bus/comm"), "vyrclient\n");

    ProcFileTable table(proc.root());
    QList<qint64> found = table.findProcessIds(QStringLiteral("vyrclient"));
    // The order in which a folder lists its entries is not fixed, so the result is sorted before
    // it is compared.
    std::sort(found.begin(), found.end());
    // 101 and 102 differ by one character or by case. 103 is a zombie without arguments and is
    // still found, because its name remains. "self" and "bus" are not numbers and so are no
    // processes.
    EXPECT_EQ(found, (QList<qint64>{100, 103}));
    EXPECT_TRUE(table.findProcessIds(QStringLiteral("nothing")).isEmpty());
    EXPECT_TRUE(ProcFileTable(proc.root() + QStringLiteral("/missing")).findProcessIds("vyrclient").isEmpty());
}

TEST(ProcFileTable, ReadsArgumentsStartTimeAndState)
{
    ProcFixture proc;
    proc.addProcess(100, "vyrclient", cmdline({"/a b/vyrclient", "/server:kal", "", "/x=y z"}), 'S', 250);
    // A name with a space and a parenthesis must not shift the fields.
    proc.addProcess(104, "a) R (b", cmdline({"prog"}), 'R', 100);
    proc.addProcess(103, "vyrclient", QByteArray(), 'Z');
    // A program that rewrote its arguments into one text without NULs.
    proc.addProcess(105, "vyrclient", QByteArray("/a/vyrclient /processTrackingId=1"), 'S');

    ProcFileTable table(proc.root());
    EXPECT_EQ(table.arguments(100), (QStringList{"/a b/vyrclient", "/server:kal", "", "/x=y z"}));
    EXPECT_EQ(table.arguments(105), (QStringList{"/a/vyrclient /processTrackingId=1"}));
    EXPECT_TRUE(table.arguments(103).isEmpty());
    EXPECT_TRUE(table.arguments(999).isEmpty());

    const qint64 ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    // At 100 ticks per second, 250 ticks are 2500 ms after boot, which gives 1700000002500.
    EXPECT_EQ(table.startTime(100), 1700000000000LL + 250 * 1000 / ticksPerSecond);
    // The name "a) R (b" has to end at the last parenthesis. Ended at the first, the state would
    // still read R, but the 22nd field would be the thread count 1 instead of 100.
    EXPECT_EQ(table.startTime(104), 1700000000000LL + 100 * 1000 / ticksPerSecond);
    EXPECT_EQ(table.startTime(999), -1);

    EXPECT_FALSE(table.hasEnded(100));
    EXPECT_FALSE(table.hasEnded(104));
    // A zombie counts as ended although its files are still there, and so does a pid without a
    // folder.
    EXPECT_TRUE(table.hasEnded(103));
    EXPECT_TRUE(table.hasEnded(999));
}

TEST(ProcFileTable, StartTimeIsUnknownWithoutBootTime)
{
    ProcFixture proc;
    proc.addProcess(100, "vyrclient", cmdline({"x"}));
    // Replaces the stat file that the fixture wrote, this time without a btime line. Ticks alone
    // give no date, so the answer is -1, not a time near 1970.
    proc.write(QStringLiteral("stat"), "cpu 1 2 3\n");
    EXPECT_EQ(ProcFileTable(proc.root()).startTime(100), -1);
}

// The real table, on a client of this process: running, then ended but not
// yet collected, then gone.
TEST(ProcFileTable, FollowsARealClientThroughItsLife)
{
    FakeClient client;
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const qint64 pid = client.start({"/processTrackingId=table-test", "/testSleep=60"});
    ASSERT_GT(pid, 0);
    client.waitForArguments(pid);

    ProcFileTable table;
    EXPECT_TRUE(table.findProcessIds(QStringLiteral("vyrclient")).contains(pid));
    EXPECT_EQ(table.arguments(pid), (QStringList{client.program(), "/processTrackingId=table-test", "/testSleep=60"}));
    const qint64 started = table.startTime(pid);
    // The boot time is known in whole seconds only, so a computed start can lie somewhat before or
    // after the clock's reading. The margins on both sides allow for that.
    EXPECT_GE(started, before - 1500);
    EXPECT_LE(started, QDateTime::currentMSecsSinceEpoch() + 1000);
    EXPECT_FALSE(table.hasEnded(pid));

    ::kill(pid_t(pid), SIGKILL);
    siginfo_t info{};
    // WNOWAIT waits for the end but leaves the child uncollected, so the next checks meet a real
    // zombie: its arguments are gone while its name can still be found.
    ASSERT_EQ(::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT), 0);
    EXPECT_TRUE(table.hasEnded(pid));
    EXPECT_TRUE(table.arguments(pid).isEmpty());
    EXPECT_TRUE(table.findProcessIds(QStringLiteral("vyrclient")).contains(pid));

    // Collecting removes the /proc entry. The client still counts as ended, now because it is
    // missing and no longer because of its state.
    ASSERT_EQ(::waitpid(pid_t(pid), nullptr, 0), pid);
    EXPECT_TRUE(table.hasEnded(pid));
}
