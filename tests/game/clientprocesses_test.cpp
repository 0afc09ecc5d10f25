/*
 * Drives ClientProcesses, the set of tracked clients, through its three links to the outside:
 * signals and telemetry when a client is added or ends, the JSON list file that mirrors the set,
 * and the reading of that file at a later start. Tests of pure bookkeeping track the test
 * program's own pid and call onFinished() by hand; the others start fake clients and wait for
 * their real end. A DataFolder is created before the set, so that the list file lands in a folder
 * of the test. The last test is a child process's half of the restart test and gets its folder and
 * pid through the environment.
 */
#include "clientprocesses.h"

#include "attachedprocess.h"
#include "clienttracking.h"
#include "fakeclient.h"
#include "logcapture.h"
#include "paths.h"
#include "qtprinters.h"
#include "testenvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <iterator>
#include <sys/time.h>

namespace {

// The telemetry events of the clients' ends, in order.
class TelemetryRecorder
{
public:
    // The sinks capture this recorder by address, so it has to stay alive and in place for as long
    // as the set can report an end.
    explicit TelemetryRecorder(ClientProcesses& processes)
    {
        ClientProcesses::TelemetryEvents sinks;
        sinks.clientShutdown = [this](const QString& server, int userId) {
            events.append(QStringLiteral("shutdown %1 %2").arg(server).arg(userId));
        };
        sinks.clientCrashed = [this](const QString& server, int userId, int code) {
            events.append(QStringLiteral("crashed %1 %2 %3").arg(server).arg(userId).arg(code));
        };
        processes.setTelemetryEvents(sinks);
    }

    // One line for each end, with the code only for a crash: "shutdown kal 7" or "crashed kal 7
    // 3".
    QStringList events;
};

// The four values of a tracked client, in the list file's order.
QString describe(const AttachedProcess* process)
{
    // Server and user name are filled in by one call, so a place marker inside the server name is
    // not replaced by the user name. An empty user name leaves two spaces in a row.
    return QStringLiteral("%1 %2 %3 %4")
        .arg(process->getPid())
        .arg(process->getServerName(), process->getUsername())
        .arg(process->getUserId());
}

// Puts a list in place as an earlier run would have left it, creating the folder first because no
// set has written there yet. The function returns void because ASSERT_TRUE needs it; a failed
// assertion leaves only this helper, not the calling test.
void writeList(const QString& path, const QJsonArray& processes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(QJsonObject{{"processes", processes}}).toJson());
}

// Sets both the access time (times[0]) and the modification time (times[1]) to now less the given
// seconds, so a list written a moment ago looks old.
void backdate(const QString& path, int seconds)
{
    timeval times[2];
    gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(::utimes(QFile::encodeName(path).constData(), times), 0);
}

} // namespace

TEST(ClientProcesses, TheSetIsAskedByExactServerKeyAndUserNameUntilTheClientEnds)
{
    DataFolder data;
    ClientProcesses processes;
    QSignalSpy started(&processes, &ClientProcesses::processStarted);
    // The test program itself surely runs for the whole test, so no real end can interfere; the
    // ends below are made by calling onFinished().
    const qint64 pid = QCoreApplication::applicationPid();
    auto* first = new AttachedProcess(pid, "kal", "one", 1);
    auto* second = new AttachedProcess(pid, "vant", "two", 2);
    processes.add(first);
    processes.add(second);
    // Adding the same object again must change nothing: three calls give two signals and a count
    // of two.
    processes.add(second);

    EXPECT_EQ(started.count(), 2);
    EXPECT_EQ(processes.count(), 2);
    EXPECT_TRUE(processes.any("kal"));
    EXPECT_FALSE(processes.any("KAL"));
    // An empty key is compared like any other and is no wildcard for "any server".
    EXPECT_FALSE(processes.any(""));
    EXPECT_EQ(processes.getProcess("vant", "two"), second);
    EXPECT_EQ(processes.getProcess("vant", "one"), nullptr);
    EXPECT_EQ(processes.getProcess("vant", "Two"), nullptr);
    const QList<AttachedProcess*> all = processes.all();
    // Compared as sets, so the test does not depend on the order in which all() lists the clients.
    EXPECT_EQ(QSet<AttachedProcess*>(all.begin(), all.end()), (QSet<AttachedProcess*>{first, second}));

    QPointer<AttachedProcess> ended(first);
    // The set must drop the client within this call: no event loop runs before the checks that
    // follow.
    first->onFinished(0);
    EXPECT_FALSE(processes.any("kal"));
    EXPECT_EQ(processes.count(), 1);
    // Deleted later, so that others who heard the end may still read it.
    EXPECT_FALSE(ended.isNull());
    // Nothing here returns to an event loop that would carry out a deleteLater(), so the pending
    // deletions are delivered by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(ended.isNull());
}

// Sends one client end per row through onFinished() and compares all that should follow from the
// code: the signal, the telemetry line, the error report and the log line for a kill.
TEST(ClientProcesses, ExitsAreClassifiedReportedAndAnnounced)
{
    // One exit code with its expected traces. An empty reportKinds means that the end must not be
    // reported as an error at all, even if telemetry calls it a crash.
    struct Case {
        int code;
        QString event;
        QStringList reportKinds;
        bool killedLine;
    };
    // Telemetry and error reports are decided separately. Codes 0 and -1 count as an ordinary
    // shutdown; every other code here is a crash for telemetry. Of those, 9 (SIGKILL) gets only
    // its log line and 62097 no report, while 12 has a report kind of its own. SIGSEGV is 11 and
    // is treated like the plain code 3.
    const QList<Case> cases{
        {0, "shutdown kal 7", {}, false},
        {-1, "shutdown kal 7", {}, false},
        {3, "crashed kal 7 3", {"ClientCrash"}, false},
        {9, "crashed kal 7 9", {}, true},
        {12, "crashed kal 7 12", {"ClientCrashDeviceError"}, false},
        {SIGSEGV, "crashed kal 7 11", {"ClientCrash"}, false},
        {62097, "crashed kal 7 62097", {}, false},
    };
    DataFolder data;
    for (const Case& c : cases) {
        // A new set and recorder for each row, so that the counts below start at zero and an event
        // of the row before cannot be taken for this one.
        ClientProcesses processes;
        TelemetryRecorder telemetry(processes);
        QSignalSpy finished(&processes, &ClientProcesses::processFinished);
        auto* process = new AttachedProcess(QCoreApplication::applicationPid(), "kal", "player", 7);
        processes.add(process);

        LogCapture log;
        process->onFinished(c.code);
        ASSERT_EQ(finished.count(), 1);
        EXPECT_EQ(finished.at(0).at(0).value<AttachedProcess*>(), process);
        EXPECT_EQ(finished.at(0).at(1).toInt(), c.code);
        // The whole list is compared, so an end that was reported twice, or as both shutdown and
        // crash, fails.
        EXPECT_EQ(telemetry.events, QStringList{c.event}) << c.code;
        EXPECT_EQ(log.errorReportKinds(), c.reportKinds) << c.code;
        EXPECT_EQ(log.count("Client was terminated using SIGKILL"), c.killedLine ? 1 : 0) << c.code;
        // For rows without a report the loop body does not run; the comparison of
        // errorReportKinds() above already covers them.
        for (const QString& kind : c.reportKinds) {
            EXPECT_EQ(log.count(QStringLiteral("ExceptionLogger::logException %1 Client crashed with exitCode: %2")
                                    .arg(kind)
                                    .arg(c.code)),
                      1);
        }
        // The ended process is deleted only through a posted event; delivering it here keeps one
        // row's object from living on into the next.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Follows the file through adds and ends: no file after an add without persisting, two entries
// after one with it, then one, then none. The entry added without a write still appears, because a
// write stores the whole set.
TEST(ClientProcesses, TheListFileFollowsTheSet)
{
    DataFolder data;
    ClientProcesses processes;
    const qint64 pid = QCoreApplication::applicationPid();
    auto* first = new AttachedProcess(pid, "kal", "one", 1);
    // An empty user name and the id -1 must be stored as they are, not left out of the entry.
    auto* second = new AttachedProcess(pid, "vant", "", -1);

    // Announced without a write: only an add that persists writes.
    processes.add(first, false);
    // Lets the event loop run for a moment, so that a write that was merely put off would show up
    // before the check.
    QTest::qWait(50);
    EXPECT_FALSE(QFile::exists(ClientProcesses::listFilePath()));

    processes.add(second, true);
    // The file is polled for rather than read at once, so the test does not rely on the write
    // being finished when add() returns.
    ASSERT_TRUE(data.waitForProcessCount(2));
    const QString path = data.path() + QStringLiteral("/Launcher/processes.json");
    EXPECT_EQ(ClientProcesses::listFilePath(), path);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    // Qt's indented JSON uses four spaces a level, and "pid" sits three levels deep (root object,
    // array, entry), hence twelve spaces. This pins the readable layout of the file.
    EXPECT_TRUE(text.contains("\n            \"pid\": ")) << text.toStdString();
    QJsonArray list = data.processList();
    // Each entry becomes one compact string, and the strings are compared as a set, so the order
    // of entries does not matter. QJsonObject sorts its keys, and capital letters come first,
    // which puts "userId" before "username".
    QSet<QString> entries;
    for (const QJsonValue& value : list)
        entries.insert(QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact)));
    EXPECT_EQ(entries, (QSet<QString>{
                           QStringLiteral("{\"pid\":%1,\"servername\":\"kal\",\"userId\":1,\"username\":\"one\"}").arg(pid),
                           QStringLiteral("{\"pid\":%1,\"servername\":\"vant\",\"userId\":-1,\"username\":\"\"}").arg(pid),
                       }));
    // Every write goes through a temporary name in the same folder.
    EXPECT_EQ(QDir(data.path() + QStringLiteral("/Launcher")).entryList(QDir::Files), QStringList{"processes.json"});

    // The end of a client must reach the file without another add(): the list shrinks from two
    // entries to one, then to none.
    second->onFinished(0);
    ASSERT_TRUE(data.waitForProcessCount(1));
    first->onFinished(0);
    ASSERT_TRUE(data.waitForProcessCount(0));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A client whose end came before its exit could be watched must still leave
// the set: else copies and purges would wait for it for the rest of the run.
TEST(ClientProcesses, AClientAlreadyGoneWhenTrackedStillGetsItsExitBookkeeping)
{
    DataFolder data;
    FakeClient client;
    const qint64 pid = client.start({});
    // Collects the exit status here, so none is left for the AttachedProcess created below. That
    // is why the end is expected with code 0.
    ASSERT_EQ(::waitpid(pid_t(pid), nullptr, 0), pid);

    ClientProcesses processes;
    QSignalSpy finished(&processes, &ClientProcesses::processFinished);
    processes.add(new AttachedProcess(pid, "kal", "player", 3), true);
    // The client is still in the set right after add(): its end is announced only once the event
    // loop runs, so whoever hears processStarted also gets a matching processFinished.
    EXPECT_TRUE(processes.any("kal"));
    ASSERT_TRUE(finished.wait(60000));
    EXPECT_EQ(finished.at(0).at(1).toInt(), 0);
    EXPECT_FALSE(processes.any("kal"));
    EXPECT_TRUE(data.waitForProcessCount(0));
}

// Reads a list with one good entry among three bad ones, then a list that is older than the client
// it names. An entry has to name a known server and a pid that runs that server's client, started
// before the list was written.
TEST(ClientProcesses, OnlyClientsThatStillRunAsTheListedProcessAreReattached)
{
    ensureBuiltInServers();
    DataFolder data;
    FakeClient client;
    const qint64 running = client.start({"/testSleep=600"});
    // This client is left out of the first list and is used only for the case of a reused pid.
    const qint64 startedLater = client.start({"/testSleep=600"});
    ASSERT_GT(running, 0);
    ASSERT_GT(startedLater, 0);
    client.waitForArguments(running);
    client.waitForArguments(startedLater);
    const qint64 notAClient = QCoreApplication::applicationPid();

    const QString path = ClientProcesses::listFilePath();
    // Only the first entry may be reattached. The second names the test program, which is not a
    // client, the third a server that is not known, and the fourth gives the pid as text instead
    // of a number.
    writeList(path, QJsonArray{
                        QJsonObject{{"pid", running}, {"servername", "kal"}, {"username", "player"}},
                        QJsonObject{{"pid", notAClient}, {"servername", "kal"}, {"username", "a"}, {"userId", 1}},
                        QJsonObject{{"pid", running}, {"servername", "nosuch"}, {"username", "b"}, {"userId", 2}},
                        QJsonObject{{"pid", QString::number(running)}, {"servername", "vant"}},
                    });
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray written = file.readAll();

    {
        ClientProcesses processes;
        QSignalSpy started(&processes, &ClientProcesses::processStarted);
        LogCapture log;
        processes.readFromFile();

        ASSERT_EQ(started.count(), 1) << log.joined().toStdString();
        AttachedProcess* process = started.at(0).at(0).value<AttachedProcess*>();
        // The accepted entry has no "userId", which reads as 0.
        EXPECT_EQ(describe(process), QStringLiteral("%1 kal player 0").arg(running));
        // The process of another program, and a pid that is not a number.
        for (const QString server : {"kal", "vant"}) {
            // The log shows the expected path in native form and lower case, so the expectation is
            // built the same way.
            const QString expected = QDir::toNativeSeparators(Paths::getClientExecutableFile(server)).toLower();
            EXPECT_EQ(log.count(QStringLiteral("Executables do not match. Expected: %1 found: vyrclient").arg(expected)), 1)
                << log.joined().toStdString();
        }
        // An entry for an unknown server is passed over without a log line that names it.
        EXPECT_EQ(log.count("nosuch"), 0);

        // Nothing is written back until the set changes.
        QTest::qWait(50);
        file.seek(0);
        EXPECT_EQ(file.readAll(), written);

        // A pid now held by a client that started after the list was written
        // is another client.
        writeList(path, QJsonArray{QJsonObject{{"pid", startedLater}, {"servername", "kal"}}});
        // The file now looks an hour old while the client began moments ago, so the client cannot
        // be the one the list meant, although pid, server and executable fit.
        backdate(path, 3600);
        ClientProcesses later;
        QSignalSpy laterStarted(&later, &ClientProcesses::processStarted);
        later.readFromFile();
        EXPECT_EQ(laterStarted.count(), 0);

        QSignalSpy finished(&processes, &ClientProcesses::processFinished);
        // Ends the reattached client and waits for its signal while the set and the spies still
        // exist; they are destroyed at the end of this block.
        process->close();
        ASSERT_TRUE(finished.wait(60000));
    }
    ::kill(pid_t(startedLater), SIGKILL);
    ::waitpid(pid_t(startedLater), nullptr, 0);
}

// The list is a file anyone with the user's rights can write: a number no pid
// or user id can be is no process and no user, never a conversion that
// overflows.
TEST(ClientProcesses, NumbersNoPidOrUserIdCanBeAreRefused)
{
    ensureBuiltInServers();
    DataFolder data;
    FakeClient client;
    const qint64 running = client.start({"/testSleep=600"});
    ASSERT_GT(running, 0);
    client.waitForArguments(running);

    // Values that break a careless conversion: doubles far out of range, one past either end of 64
    // bits, 4294967296 (2^32, which becomes 0 when cut to 32 bits), a fraction, texts and null.
    // Each is tried as a pid and as a user id.
    const QByteArray hostile[] = {"1e300", "-1e300", "9223372036854775808", "-9223372036854775809",
                                  "4294967296", "1.5", "\"NaN\"", "\"1e300\"", "null"};
    QByteArray list = "{\"processes\": [";
    for (const QByteArray& number : hostile)
        list += "{\"pid\": " + number + ", \"servername\": \"kal\", \"username\": \"p\"},";
    // Whole numbers that still name no single process: kill() takes 0 as the caller's process
    // group and -1 as every process it may signal.
    for (const QByteArray number : {"-1", "0"})
        list += "{\"pid\": " + number + ", \"servername\": \"kal\", \"username\": \"p\"},";
    // The running client itself, with user ids no user can have.
    for (const QByteArray& number : hostile)
        list += "{\"pid\": " + QByteArray::number(running) + ", \"servername\": \"kal\", \"username\": \"u\", "
                "\"userId\": " + number + "},";
    // Each entry was added with a comma after it; JSON allows none after the last.
    list.chop(1);
    list += "]}";
    // Guards the test itself: a list that does not parse as a whole would be refused for that
    // reason, and the single numbers would not be tested.
    ASSERT_FALSE(QJsonDocument::fromJson(list).isNull());
    QDir().mkpath(data.path() + "/Launcher");
    QFile file(ClientProcesses::listFilePath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(list);
    file.close();

    ClientProcesses processes;
    QSignalSpy started(&processes, &ClientProcesses::processStarted);
    processes.readFromFile();
    // Only the entries of the running client, each with no user id.
    ASSERT_EQ(started.count(), int(std::size(hostile)));
    for (const QList<QVariant>& arguments : started) {
        AttachedProcess* process = arguments.at(0).value<AttachedProcess*>();
        EXPECT_EQ(describe(process), QStringLiteral("%1 kal u 0").arg(running));
    }
    QSignalSpy finished(&processes, &ClientProcesses::processFinished);
    ::kill(pid_t(running), SIGKILL);
    // One kill ends nine tracked objects. QSignalSpy::wait() would return at the first signal, so
    // the count is polled until each started one has finished.
    EXPECT_TRUE(QTest::qWaitFor([&] { return finished.count() == started.count(); }, 60000));
}

// Starts with no file, then tries three broken ones: text that is not JSON, "processes" as an
// object instead of an array, and an array at the root. None may announce a client.
TEST(ClientProcesses, AnUnreadableListReattachesNothing)
{
    ensureBuiltInServers();
    DataFolder data;
    ClientProcesses processes;
    QSignalSpy started(&processes, &ClientProcesses::processStarted);
    processes.readFromFile();
    for (const QByteArray& text : {QByteArray("not json"), QByteArray("{\"processes\": {}}"), QByteArray("[1, 2]")}) {
        QDir().mkpath(data.path() + "/Launcher");
        QFile file(ClientProcesses::listFilePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        file.close();
        processes.readFromFile();
    }
    EXPECT_EQ(started.count(), 0);
}

TEST(ClientProcesses, AListFileThatCannotBeOpenedIsWarnedAbout)
{
    ensureBuiltInServers();
    DataFolder data;
    ClientProcesses processes;
    // A folder where the file belongs can be neither opened nor replaced.
    ASSERT_TRUE(QDir().mkpath(ClientProcesses::listFilePath()));
    LogCapture log;
    // Called directly, with an empty set: the failure must give a warning and return, so that the
    // read after it is still reached. Each call warns once.
    processes.writeToFile();
    processes.readFromFile();
    EXPECT_EQ(log.count("Could not write " + ClientProcesses::listFilePath()), 1) << log.joined().toStdString();
    EXPECT_EQ(log.count("Could not read " + ClientProcesses::listFilePath()), 1) << log.joined().toStdString();

    // A missing list is the usual first start: nothing to say.
    ASSERT_TRUE(QDir(ClientProcesses::listFilePath()).removeRecursively());
    LogCapture quiet;
    processes.readFromFile();
    EXPECT_EQ(quiet.count("Could not read"), 0);
}

// A launcher started again finds the client an earlier run started. It is
// not that client's parent, so it learns of the end without the code; the
// run that started it gets the code.
TEST(ClientProcesses, ARestartedLauncherReattachesAndFollowsTheClient)
{
    DataFolder data;
    FakeClient client;
    const qint64 pid = client.start({"/testSleep=600", "/testExitCode=5"});
    ASSERT_GT(pid, 0);
    client.waitForArguments(pid);

    ClientProcesses processes;
    QSignalSpy finished(&processes, &ClientProcesses::processFinished);
    // This process started the client and so is its parent, which lets it receive the real exit
    // code.
    processes.add(new AttachedProcess(pid, "kal", "player", 17), true);
    // The list must be on disk before the child starts, since the child learns of the client only
    // from that file.
    ASSERT_TRUE(data.waitForProcessCount(1));

    QProcessEnvironment environment;
    environment.insert("VYR_TEST_DATA_FOLDER", data.path());
    environment.insert("VYR_TEST_CLIENT_PID", QString::number(pid));
    const TestEnvironment::ChildResult result =
        TestEnvironment::runInChild("ClientProcesses.DISABLED_ReattachedClientIsFollowedUntilItEnds", environment);
    EXPECT_EQ(result.exitCode, 0) << result.output.toStdString();
    // The exit code alone is not enough: a Google Test run whose filter matches nothing also ends
    // with 0.
    EXPECT_TRUE(result.output.contains("[  PASSED  ] 1 test")) << result.output.toStdString();

    // The signal may already have come while the child ran. Waiting without the check would then
    // wait for a second signal and time out.
    ASSERT_TRUE(finished.count() == 1 || finished.wait(60000));
    EXPECT_EQ(finished.at(0).at(1).toInt(), 5);
    // Code 5 arrives here, while the child, for the same end, sees 0. The single SIGTERM is the
    // one the child sent with close().
    EXPECT_EQ(client.events(pid), (QStringList{"started", "SIGTERM", "exit 5"}));
}

// The prefix keeps this out of ordinary runs; ARestartedLauncherReattachesAndFollowsTheClient
// starts it in a process of its own. It depends on the two environment variables set there.
TEST(ClientProcesses, DISABLED_ReattachedClientIsFollowedUntilItEnds)
{
    ensureBuiltInServers();
    // Has to come before the list is read: it points this process at the parent's data folder and
    // so at the parent's list.
    Paths::setVyrLocalAppDataFolder(qEnvironmentVariable("VYR_TEST_DATA_FOLDER"));
    const qint64 pid = qEnvironmentVariable("VYR_TEST_CLIENT_PID").toLongLong();
    ClientProcesses* processes = ClientProcesses::instance();
    QSignalSpy started(processes, &ClientProcesses::processStarted);
    QSignalSpy finished(processes, &ClientProcesses::processFinished);
    LogCapture log;

    processes->readFromFile();
    ASSERT_EQ(started.count(), 1) << log.joined().toStdString();
    AttachedProcess* process = started.at(0).at(0).value<AttachedProcess*>();
    EXPECT_EQ(describe(process), QStringLiteral("%1 kal player 17").arg(pid));

    process->close();
    ASSERT_TRUE(finished.wait(60000));
    // Only a parent can collect an exit status, so the end is reported with 0 although the client
    // exits with 5.
    EXPECT_EQ(finished.at(0).at(1).toInt(), 0);
    EXPECT_EQ(log.count(QStringLiteral("Process %1 ended; it was not started by this launcher").arg(pid)), 1)
        << log.joined().toStdString();
    // Polls until the list holds no entry. A file that cannot be opened counts as not yet done, so
    // a missing list does not pass for an empty one.
    EXPECT_TRUE(QTest::qWaitFor(
        [] {
            QFile list(ClientProcesses::listFilePath());
            return list.open(QIODevice::ReadOnly) && !list.readAll().contains("pid");
        },
        60000));
}
