/*
 * Checks how a login link passes from one process to the launcher that is already running, over a
 * local socket. The first cases test the rules for a link and for finding it among the arguments,
 * without a socket. The others let a receiver listen, watch its signal with a spy and send to it
 * through the regular sender, with raw bytes, as another user or from a real second launcher.
 * Receiver and spy must exist before something is sent, and the event loop must run for a link to
 * be reported.
 */
#include "launcherrun.h"
#include "testenvironment.h"
#include "urlhandover.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include <gtest/gtest.h>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// An upper limit for waits that normally end much sooner, not a pause.
constexpr int guardMs = 10000;

// The %20 must arrive as it is: the link is compared byte by byte and is not decoded on the way.
const QByteArray loginLink = QByteArrayLiteral("zeduredur://callback?code=c0de&state=st%20ate");

// The message is a QByteArray because it may hold a zero byte, at which a plain C string would
// end.
struct AcceptCase {
    const char* name;
    QByteArray message;
    bool acceptable;
};

// Raw bytes on the socket, as a process other than a launcher might send them.
void sendRaw(const QByteArray& bytes, bool closeAfter = true)
{
    // Goes around sendToRunningLauncher(), which refuses a bad link before it reaches the socket.
    // The receiver's own checks could not be tested through it.
    QLocalSocket socket;
    socket.connectToServer(UrlHandOver::socketPath());
    ASSERT_TRUE(socket.waitForConnected(guardMs));
    socket.write(bytes);
    ASSERT_TRUE(socket.waitForBytesWritten(guardMs));
    if (closeAfter) {
        socket.disconnectFromServer();
        // The disconnect may already be complete at this point, and Qt does not allow waiting for
        // it on an unconnected socket.
        if (socket.state() != QLocalSocket::UnconnectedState)
            socket.waitForDisconnected(guardMs);
    }
}

} // namespace

TEST(UrlHandOverTest, OnlyOneLoginLinkOfBoundedLengthIsAcceptable)
{
    // The text before the padding has 26 bytes, so the link is exactly maxUrlBytes long. One more
    // byte must tip it over the limit.
    const QByteArray longest = "zeduredur://callback?code=" + QByteArray(UrlHandOver::maxUrlBytes - 26, 'a');
    const AcceptCase cases[] = {
        {"login link", loginLink, true},
        {"longest link", longest, true},
        {"one byte too long", longest + 'a', false},
        {"other scheme", "https://callback?code=x&state=y", false},
        {"scheme in capitals", "ZEDUREDUR://callback?code=x&state=y", false},
        {"scheme inside", "x-zeduredur://callback", false},
        {"blank", "zeduredur://callback?code=a b", false},
        {"two links", "zeduredur://a\nzeduredur://b", false},
        {"carriage return", "zeduredur://a\r", false},
        {"zero byte", QByteArray("zeduredur://a\0b", 15), false},
        {"non-ASCII", "zeduredur://callback?code=\xc3\xa9", false},
        {"empty", "", false},
    };
    for (const AcceptCase& c : cases)
        EXPECT_EQ(UrlHandOver::isAcceptableUrl(c.message), c.acceptable) << c.name;
}

TEST(UrlHandOverTest, TheLinkArgumentIsTheFirstOneWithTheScheme)
{
    char program[] = "vyrlauncher";
    char option[] = "--dev-mode";
    // Holds the scheme, but not at its start, so it must be passed over.
    char other[] = "https://zeduredur://x";
    char link[] = "zeduredur://callback?code=1&state=2";
    char second[] = "zeduredur://second";
    char* withLink[] = {program, option, other, link, second};
    EXPECT_EQ(UrlHandOver::urlFromArguments(5, withLink), QByteArray(link));
    char* without[] = {program, option, other};
    EXPECT_TRUE(UrlHandOver::urlFromArguments(3, without).isEmpty());
    // The program path itself is never taken for a link.
    char* onlyProgram[] = {link};
    EXPECT_TRUE(UrlHandOver::urlFromArguments(1, onlyProgram).isEmpty());
}

TEST(UrlHandOverTest, ALinkSentByAnotherProcessOfTheUserArrivesOnce)
{
    UrlHandOver receiver;
    ASSERT_EQ(receiver.listen(), UrlHandOver::ListenResult::Listening);
    QSignalSpy received(&receiver, &UrlHandOver::urlReceived);

    EXPECT_TRUE(UrlHandOver::sendToRunningLauncher(loginLink));
    // wait() notices only signals that are emitted while it runs. The receiver therefore has to
    // report the link from the event loop here, not while it is being sent.
    ASSERT_TRUE(received.wait(guardMs));
    // Taking the entry out empties the spy, so a count of 0 after the pause below means that the
    // link was not delivered a second time.
    EXPECT_EQ(received.takeFirst().at(0).toByteArray(), loginLink);
    QTest::qWait(100);
    EXPECT_EQ(received.count(), 0);
    // Open to its owner only.
    EXPECT_EQ(QFileInfo(UrlHandOver::socketPath()).permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
              QFile::Permissions());
}

TEST(UrlHandOverTest, NothingIsSentWhenNoLauncherListens)
{
    EXPECT_FALSE(UrlHandOver::sendToRunningLauncher(loginLink, 500));
    // A link that is not acceptable never leaves the process.
    UrlHandOver receiver;
    ASSERT_EQ(receiver.listen(), UrlHandOver::ListenResult::Listening);
    // A receiver is listening now, so the refusal can only come from the link itself.
    EXPECT_FALSE(UrlHandOver::sendToRunningLauncher("https://example.invalid/"));
}

TEST(UrlHandOverTest, MessagesThatAreNotOneLinkAreDropped)
{
    UrlHandOver receiver;
    // Short, so that the unfinished line below is cut off soon; the test waits up to guardMs for
    // it.
    receiver.setConnectionTimeout(300);
    ASSERT_EQ(receiver.listen(), UrlHandOver::ListenResult::Listening);
    QSignalSpy received(&receiver, &UrlHandOver::urlReceived);

    sendRaw("https://example.invalid/?code=x&state=y\n");
    // Each line would be acceptable alone. A message with two of them is dropped as a whole, not
    // cut down to its first link.
    sendRaw("zeduredur://callback?code=a&state=b\nzeduredur://callback?code=c&state=d\n");
    sendRaw("zeduredur://callback?code=a&state=b"); // no line end before the close
    // Twice the permitted length and without a line end, so the receiver must give up on length
    // and not keep collecting bytes.
    sendRaw("zeduredur://callback?code=" + QByteArray(2 * UrlHandOver::maxUrlBytes, 'a'));

    // A sender that never finishes its line is cut off.
    QLocalSocket silent;
    silent.connectToServer(UrlHandOver::socketPath());
    ASSERT_TRUE(silent.waitForConnected(guardMs));
    silent.write("zeduredur://callback?code=a");
    ASSERT_TRUE(silent.waitForBytesWritten(guardMs));
    // The test never closes this socket, so it can become unconnected only from the receiver's
    // side.
    EXPECT_TRUE(QTest::qWaitFor([&] { return silent.state() == QLocalSocket::UnconnectedState; }, guardMs));

    // The receiver still takes a proper link afterwards.
    EXPECT_TRUE(UrlHandOver::sendToRunningLauncher(loginLink));
    ASSERT_TRUE(received.wait(guardMs));
    // A count of one also covers the messages before: had one of them been taken for a link, the
    // spy would hold more than this.
    ASSERT_EQ(received.count(), 1);
    EXPECT_EQ(received.at(0).at(0).toByteArray(), loginLink);
}

TEST(UrlHandOverTest, ASecondReceiverLeavesTheSocketToTheFirstAndAStaleOneIsReplaced)
{
    {
        // Both receivers end with this block, so the socket path is free again for the stale file
        // made below.
        UrlHandOver first;
        ASSERT_EQ(first.listen(), UrlHandOver::ListenResult::Listening);
        UrlHandOver second;
        EXPECT_EQ(second.listen(), UrlHandOver::ListenResult::ServedByAnotherLauncher);
        EXPECT_FALSE(second.isListening());
    }

    // A launcher that died leaves its socket file behind with nobody on it.
    const QByteArray path = QFile::encodeName(UrlHandOver::socketPath());
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed, so the path stays terminated as long as it is shorter than sun_path.
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    // bind() creates the socket file and fails if the path exists, so success here also shows that
    // the first receiver removed its own file.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Closing the descriptor does not delete the file. Connections to it are refused, which is how
    // a dead launcher's socket differs from a served one.
    close(fd);
    ASSERT_TRUE(QFileInfo::exists(QString::fromLocal8Bit(path)));

    UrlHandOver next;
    EXPECT_EQ(next.listen(), UrlHandOver::ListenResult::Listening);
}

TEST(UrlHandOverTest, ProcessesOfAnotherUserCannotConnect)
{
    // Changing to another user id takes root's rights.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a process as another user";
    UrlHandOver receiver;
    ASSERT_EQ(receiver.listen(), UrlHandOver::ListenResult::Listening);
    QSignalSpy received(&receiver, &UrlHandOver::urlReceived);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The group is changed first, because after setuid() the right to do so is gone. The child
    // ends with 0 when the link was refused, 1 when it was handed over and 3 when it could not
    // change its user. _exit() skips destructors, so the child's copy of the receiver does not
    // clean up the socket that the parent still uses.
    if (child == 0) {
        // The sender of another user: nobody.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        _exit(UrlHandOver::sendToRunningLauncher(loginLink, 1000) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's link was handed over";
    // waitpid() blocked the event loop, so the receiver gets its chance to handle the connection
    // only now. Checking the count without this pause would prove nothing.
    QTest::qWait(200);
    EXPECT_EQ(received.count(), 0);
}

TEST(UrlHandOverTest, ASecondLauncherHandsItsLinkOverAndEndsBeforeItLogsOrReadsSettings)
{
    UrlHandOver receiver;
    ASSERT_EQ(receiver.listen(), UrlHandOver::ListenResult::Listening);
    QSignalSpy received(&receiver, &UrlHandOver::urlReceived);

    // Its own data folder shows whether it wrote a log; the settings folder
    // stays the test's, where the socket's name comes from.
    const QString settingsFile =
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/Zyk/Vyr.conf");
    const QDateTime settingsBefore = QFileInfo(settingsFile).lastModified();

    QProcessEnvironment sameRuntime;
    // Gives the launcher the same runtime folder as the test, so that both look for the socket in
    // the same surroundings.
    sameRuntime.insert(QStringLiteral("XDG_RUNTIME_DIR"), qEnvironmentVariable("XDG_RUNTIME_DIR"));
    LauncherRun launcher({QString::fromLatin1(loginLink)}, sameRuntime);
    ASSERT_TRUE(launcher.waitForFinished(guardMs));
    EXPECT_FALSE(launcher.crashed());
    EXPECT_EQ(launcher.exitCode(), 0) << launcher.output().toStdString();

    ASSERT_TRUE(received.wait(guardMs));
    EXPECT_EQ(received.at(0).at(0).toByteArray(), loginLink);
    // Hidden entries are included, so that a file whose name begins with a dot counts as well.
    EXPECT_TRUE(QDir(launcher.dataFolder()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    EXPECT_EQ(QFileInfo(settingsFile).lastModified(), settingsBefore);
}
