/*
 * Exercises MacEventNotifier against real child processes: finding a client by its tracking id,
 * and reporting the end of a process with its exit code. FakeClient starts the processes, the
 * notifier is asked to watch them, and its signals come back through the Qt event loop, so a test
 * has to let that loop run before it checks results. Searches whose timing matters get their clock
 * and timer from ManualTime instead, and Exits gathers exit reports by pid. Helpers are declared
 * before the notifier they feed, or after the one they listen to, so that their callbacks stay
 * valid.
 */
#include "fakeclient.h"
#include "logcapture.h"
#include "maceventnotifier.h"
#include "processtable.h"
#include "qtprinters.h"
#include "testenvironment.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>
#include <QUuid>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>
#include <functional>
#include <sys/wait.h>

namespace {

// A fresh id for each client keeps a search from matching a process left over from another test or
// run.
QString newTrackingId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// A clock that moves only when told, and a timer that keeps each step until
// the test runs it: a search runs look by look without real waiting.
class ManualTime
{
public:
    MacEventNotifier::Clock clock()
    {
        // Both this closure and the one from timer() hold a pointer to this object, so it must
        // outlive the notifier that calls them.
        return [this] { return now; };
    }
    MacEventNotifier::Timer timer()
    {
        return [this](int milliseconds, std::function<void()> step) {
            waits.append(milliseconds);
            pending.append({milliseconds, std::move(step)});
        };
    }
    // Runs the first waiting step after moving the clock by its wait; false
    // when none waits.
    bool runNext()
    {
        if (pending.isEmpty())
            return false;
        // Taken off the list before it runs, because the step may ask the timer for another one
        // and so append to pending. Steps run in the order they were asked for, not by due time.
        const std::pair<int, std::function<void()>> next = pending.takeFirst();
        now += next.first;
        next.second();
        return true;
    }

    qint64 now = 1000;
    QList<int> waits;
    QList<std::pair<int, std::function<void()>>> pending;
};

// Every exit reported by the notifier, by pid.
class Exits
{
public:
    explicit Exits(MacEventNotifier& notifier)
    {
        // With m_context as receiver, the connection ends when that object is destroyed. It is the
        // last member and so goes first, while codes still exists. A second report for a pid
        // overwrites its entry in codes, so only reports reveals duplicates.
        QObject::connect(&notifier, &MacEventNotifier::clientProcessExited, &m_context,
                         [this](qlonglong pid, int code) { codes.insert(pid, code); ++reports; });
    }
    // Keeps the event loop running while it waits, and returns false if no report has come after
    // 60 seconds.
    bool waitFor(qint64 pid) { return QTest::qWaitFor([&] { return codes.contains(pid); }, 60000); }

    QMap<qint64, int> codes;
    int reports = 0;

private:
    QObject m_context;
};

} // namespace

TEST(MacEventNotifier, SearchFindsEachClientByItsOwnTrackingId)
{
    FakeClient client;
    const QString firstId = newTrackingId();
    const QString secondId = newTrackingId();
    // The long sleep keeps both clients alive, so their arguments can still be read when the
    // search looks.
    const qint64 first = client.start({"/server:a", "/processTrackingId=" + firstId, "/testSleep=60"});
    const qint64 second = client.start({"/server:b", "/processTrackingId=" + secondId, "/testSleep=60"});
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);

    MacEventNotifier notifier;
    QSignalSpy started(&notifier, &MacEventNotifier::clientProcessStarted);
    // Asked for in the opposite order to the starts, so pairing ids with pids by order alone would
    // fail the comparison below.
    notifier.notifyWhenClientProcessStarts(secondId);
    notifier.notifyWhenClientProcessStarts(firstId);
    ASSERT_TRUE(QTest::qWaitFor([&] { return started.count() == 2; }, 60000));
    QMap<QString, qint64> found;
    for (const QList<QVariant>& report : started)
        found.insert(report.at(0).toString(), report.at(1).toLongLong());
    EXPECT_EQ(found, (QMap<QString, qint64>{{firstId, first}, {secondId, second}}));
    EXPECT_EQ(notifier.getProcessArguments(first),
              client.program() + " /server:a /processTrackingId=" + firstId + " /testSleep=60");

    // Found once: no later look reports again.
    QTest::qWait(50);
    EXPECT_EQ(started.count(), 2);

    Exits exits(notifier);
    notifier.notifyWhenProcessExits(first);
    notifier.notifyWhenProcessExits(second);
    ::kill(pid_t(first), SIGKILL);
    ::kill(pid_t(second), SIGKILL);
    EXPECT_TRUE(exits.waitFor(first));
    EXPECT_TRUE(exits.waitFor(second));
}

TEST(MacEventNotifier, SearchLooksAfterDoublingWaitsAndGivesUpAfterTwentySeconds)
{
    ManualTime time;
    MacEventNotifier notifier(time.clock(), time.timer());
    QSignalSpy started(&notifier, &MacEventNotifier::clientProcessStarted);
    QSignalSpy notFound(&notifier, &MacEventNotifier::clientProcessNotFound);
    LogCapture log;

    const QString trackingId = newTrackingId();
    notifier.notifyWhenClientProcessStarts(trackingId);
    int looks = 0;
    // Ends only when no step is pending, which means the search has stopped scheduling looks.
    while (time.runNext())
        ++looks;

    EXPECT_EQ(started.count(), 0);
    // The waits add up to the logged time: 0 + 1 + 1 + 2 + 4 and so on up to 16384 gives 32768 ms.
    // Each of the 17 waits leads to one look.
    EXPECT_EQ(time.waits, (QList<int>{0, 1, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384}));
    EXPECT_EQ(looks, 17);
    ASSERT_EQ(notFound.count(), 1);
    EXPECT_EQ(notFound.first().first().toString(), trackingId);
    EXPECT_EQ(log.count("Aborting waiting for process to start after 32768ms"), 1) << log.joined().toStdString();
}

// A client that ends before any look shows no arguments any more; the pid
// it was started as is all that is left to find it by.
TEST(MacEventNotifier, ClientEndingBeforeTheFirstLookIsTakenByItsStartedPid)
{
    FakeClient client;
    const QString trackingId = newTrackingId();
    const qint64 pid = client.start({"/processTrackingId=" + trackingId, "/testExitCode=3"});
    ASSERT_GT(pid, 0);
    // Without this wait the client might still be running at the first look and be found by its
    // arguments, which would bypass the case under test.
    ASSERT_TRUE(QTest::qWaitFor([&] { return ProcessTable::instance().hasEnded(pid); }, 60000));

    ManualTime time;
    MacEventNotifier notifier(time.clock(), time.timer());
    QSignalSpy started(&notifier, &MacEventNotifier::clientProcessStarted);
    notifier.notifyWhenClientProcessStarts(trackingId);
    // Adds the pid to a search already under way for the same id. The two requests must still give
    // a single report.
    notifier.notifyWhenClientProcessStarts(trackingId, pid);
    while (time.runNext()) {
    }
    ASSERT_EQ(started.count(), 1);
    EXPECT_EQ(started.at(0).at(1).toLongLong(), pid);

    // Its exit code is still there to be had.
    Exits exits(notifier);
    notifier.notifyWhenProcessExits(pid);
    ASSERT_TRUE(exits.waitFor(pid));
    EXPECT_EQ(exits.codes.value(pid), 3);
}

TEST(MacEventNotifier, ExitCodesOfChildrenComeFromTheirEnd)
{
    // A normal end reports the exit code, an end by signal the signal's number, so KILL gives 9.
    struct Case {
        QString argument;
        int code;
    };
    const QList<Case> cases{
        {"/testExitCode=0", 0}, {"/testExitCode=3", 3},        {"/testExitCode=12", 12},
        {"/testSignal=KILL", 9}, {"/testSignal=SEGV", SIGSEGV}, {"/testSignal=ABRT", SIGABRT},
    };
    FakeClient client;
    MacEventNotifier notifier;
    Exits exits(notifier);
    QMap<qint64, int> expected;
    for (const Case& c : cases) {
        // Each waits long enough to be watched before it ends.
        const qint64 pid = client.start({c.argument, "/testSleep=0.2"});
        ASSERT_GT(pid, 0);
        notifier.notifyWhenProcessExits(pid);
        // Registering the same pid twice must not report it twice; the count of reports at the end
        // checks this.
        notifier.notifyWhenProcessExits(pid);
        expected.insert(pid, c.code);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return exits.codes.size() == expected.size(); }, 60000));
    EXPECT_EQ(exits.codes, expected);
    // Leaves time for a surplus report to arrive, since the wait above stops as soon as every pid
    // has one.
    QTest::qWait(20);
    EXPECT_EQ(exits.reports, cases.size());
}

TEST(MacEventNotifier, AProcessOfAnotherParentReportsZeroWithALogLine)
{
    FakeClient client;
    // Only a parent can collect an exit status, so the 7 is out of reach here and 0 is expected in
    // its place.
    const qint64 orphan = client.startOrphan({"/testSleep=0.3", "/testExitCode=7"});
    ASSERT_GT(orphan, 0);

    LogCapture log;
    MacEventNotifier notifier;
    Exits exits(notifier);
    notifier.notifyWhenProcessExits(orphan);
    ASSERT_TRUE(exits.waitFor(orphan));
    EXPECT_EQ(exits.codes.value(orphan), 0);
    EXPECT_EQ(log.count(QStringLiteral("Process %1 ended; it was not started by this launcher").arg(orphan)), 1)
        << log.joined().toStdString();
}

// Reported on a later turn of the event loop, so whoever registers can
// finish its own set-up before the end arrives.
TEST(MacEventNotifier, AProcessAlreadyGoneIsReportedEndedAfterTheCall)
{
    FakeClient client;
    const qint64 pid = client.start({});
    // Collecting the child here removes it from the process table along with its status, so the
    // notifier has neither a process to watch nor a code to read.
    ASSERT_EQ(::waitpid(pid_t(pid), nullptr, 0), pid);

    MacEventNotifier notifier;
    Exits exits(notifier);
    notifier.notifyWhenProcessExits(pid);
    // The event loop has not run since the call, so an entry here would mean the report was made
    // from inside it.
    EXPECT_TRUE(exits.codes.isEmpty());
    ASSERT_TRUE(exits.waitFor(pid));
    EXPECT_EQ(exits.codes.value(pid), 0);
}

// Runs in a process of its own: it uses up every file descriptor for a while.
TEST(MacEventNotifier, AnExitIsReportedOnceADescriptorCanBeHad)
{
    // The DISABLED_ prefix keeps googletest from running the test below in a normal pass, so it
    // has to be started by its full name.
    TestEnvironment::expectChildPasses(
        QStringLiteral("MacEventNotifier.DISABLED_AnExitIsReportedOnceADescriptorCanBeHad"));
}

TEST(MacEventNotifier, DISABLED_AnExitIsReportedOnceADescriptorCanBeHad)
{
    FakeClient client;
    const qint64 pid = client.start({"/testExitCode=4"});
    ASSERT_GT(pid, 0);
    MacEventNotifier notifier;
    Exits exits(notifier);
    // The watcher runs before the descriptors run out.
    notifier.notifyWhenProcessExits(QCoreApplication::applicationPid());

    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Caps the soft limit so the loop below stays short: 65536 becomes 4096, while 256 stays as it
    // is. The hard limit is kept, which allows the old soft limit to be restored afterwards.
    const rlimit lowered{std::min<rlim_t>(limit.rlim_cur, 4096), limit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        filler.push_back(fd);
    // EMFILE shows that this process's own limit stopped the loop, not some other failure of open.
    // Nothing may come between the two that could change errno.
    ASSERT_EQ(errno, EMFILE);

    LogCapture log;
    // Made while no descriptor is free, so subscribing fails and is logged. The exit must still be
    // reported with code 4 once the descriptors are closed, without a second call.
    notifier.notifyWhenProcessExits(pid);
    for (const int fd : filler)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    EXPECT_EQ(log.count(QStringLiteral("error subscribing to process exit event for pid %1").arg(pid)), 1)
        << log.joined().toStdString();

    ASSERT_TRUE(exits.waitFor(pid));
    EXPECT_EQ(exits.codes.value(pid), 4);
}
