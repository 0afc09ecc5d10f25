/*
 * Checks how text from local WebSocket clients is relayed to the launcher page, and what the relay
 * refuses, limits or drops on the way. In the fixture tests the page opens a SocketHandler, Client
 * objects connect to its port, and RecordingPage reads back the calls the page received, so a test
 * has to wait for a call before comparing its arguments. The RelayLimits tests drive a
 * SocketHandler without a page, with lowered limits. The descriptor test runs in a child process
 * because it lowers a process-wide limit, and it starts further processes that act as the clients.
 */
#include "customwebpage.h"
#include "httpstestserver.h"
#include "logcapture.h"
#include "opendescriptors.h"
#include "recordingpage.h"
#include "sockethandler.h"
#include "testenvironment.h"
#include "waitforcondition.h"
#include "webfixture.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QNetworkInterface>
#include <QPointer>
#include <QSignalSpy>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QWebSocket>

#include <algorithm>
#include <iostream>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Text that does not parse, or is not an array, gives an empty array here, so a mistyped
// expectation shows up as a mismatch against [] and not as a parse error.
QJsonArray jsonArray(const char* text)
{
    return QJsonDocument::fromJson(text).array();
}

// A local program (or browser) talking to the relay.
struct Client {
    // Without an origin the handshake carries no Origin header, which is how a local program
    // differs from a page in a browser.
    explicit Client(const QString& origin = QString())
        : socket(std::make_unique<QWebSocket>(origin))
    {
    }

    // True when the handshake was accepted.
    bool open(const QString& host, quint16 port)
    {
        // Both spies exist before open() is called, so neither outcome can slip by unseen.
        QSignalSpy connected(socket.get(), &QWebSocket::connected);
        QSignalSpy disconnected(socket.get(), &QWebSocket::disconnected);
        socket->open(QUrl(QStringLiteral("ws://%1:%2/").arg(host).arg(port)));
        // Either signal ends the wait, so a refused handshake need not use up the whole timeout.
        // If neither comes in time, the result is false as well.
        waitForCondition([&] { return !connected.isEmpty() || !disconnected.isEmpty(); });
        return !connected.isEmpty();
    }

    // The state is checked first because a spy records only signals sent after it was made: for a
    // socket that had already closed, the wait would run its full 60 seconds and report false.
    bool waitForDisconnect()
    {
        if (socket->state() == QAbstractSocket::UnconnectedState)
            return true;
        QSignalSpy disconnected(socket.get(), &QWebSocket::disconnected);
        return disconnected.wait(60000);
    }

    std::unique_ptr<QWebSocket> socket;
};

// Gives the UTF-16 code units as numbers, so that text is compared unit by unit and a failure
// prints invisible characters readably. The pair 0xd83d, 0xde00 becomes 55357, 56832, two entries
// for one visible character.
QList<int> units(const QString& text)
{
    QList<int> result;
    for (const QChar unit : text)
        result.append(unit.unicode());
    return result;
}

} // namespace

// Tests that need a working relay start with pageWithRelay(), which checks the page's first
// "websocketopened" answer. Later answers in the same test therefore count from 2, at index 1.
class RelayTest : public WebFixture
{
protected:
    // The launcher page with a relay on a port the system chose.
    CustomWebPage* pageWithRelay()
    {
        WebGui* gui = showReadyWebGui();
        CustomWebPage* page = gui->page();
        page->openWebSocket(0);
        EXPECT_TRUE(RecordingPage::waitForCall(page, "websocketopened"));
        // The answer repeats the port that was asked for, not the one the system chose: asking for
        // 0 gives [0, 1], where 1 is success. The real port has to come from relayPort().
        EXPECT_EQ(RecordingPage::argumentsOf(page, "websocketopened").value(0), jsonArray("[0, 1]"));
        return page;
    }

    // Needs an open relay: after closeWebSocket() the page's handler is null and this would
    // dereference it.
    static quint16 relayPort(CustomWebPage* page) { return page->socketHandler()->serverPort(); }

    // Scheme, host and port with no path or trailing slash. The relay compares strictly enough
    // that the same text with "/path" added is refused.
    QString launcherOrigin() const
    {
        return QStringLiteral("https://127.0.0.1:%1").arg(m_site->server().port());
    }
};

TEST_F(RelayTest, MessagesOfEveryClientReachThePageAsExactTextInArrivalOrder)
{
    CustomWebPage* page = pageWithRelay();
    LogCapture log;
    Client program;
    Client launcherPage(launcherOrigin());
    ASSERT_TRUE(program.open("127.0.0.1", relayPort(page)));
    ASSERT_TRUE(launcherPage.open("127.0.0.1", relayPort(page)));
    EXPECT_EQ(page->socketHandler()->clientCount(), 2);

    // Each text carries characters that would change meaning if pasted into script source:
    // template and string delimiters, a closing script tag, the line separators U+2028 and U+2029,
    // and a surrogate pair that must not be split.
    const QStringList messages{
        "plain zx9marker",
        "back`tick \"quote\" back\\slash ${x}",
        "line one\nline two\r\n</script><script>window.__pwned = 1</script>",
        QString("separators \u2028 \u2029 ") + QChar(0xd83d) + QChar(0xde00),
    };
    // Clients take turns, even indexes from the program and odd ones from the page. Two sockets
    // have no order between them, so each message must arrive before the next is sent, or the
    // index comparison below could fail by chance.
    for (int i = 0; i < messages.size(); ++i) {
        Client& sender = i % 2 == 0 ? program : launcherPage;
        sender.socket->sendTextMessage(messages.at(i));
        ASSERT_TRUE(RecordingPage::waitForCall(page, "websocketmessage", i + 1)) << "message " << i;
    }
    for (int i = 0; i < messages.size(); ++i)
        EXPECT_EQ(RecordingPage::textUnits(page, "websocketmessage", i, 0), units(messages.at(i))) << "message " << i;
    // The third message contains a script that sets this variable. It staying undefined shows the
    // text arrived as data and was not run.
    EXPECT_EQ(RecordingPage::evaluate(page, "typeof window.__pwned").toString(), "undefined");
    EXPECT_FALSE(log.joined().contains("zx9marker")) << "a message text reached the log";

    // Binary messages are not passed on; an apostrophe anywhere drops the text.
    program.socket->sendBinaryMessage("binary zx9marker");
    program.socket->sendTextMessage("it's zx9marker");
    // Messages on one socket keep their order, so once "after" arrives the two before it have
    // already been handled. The total is then 4 + 1 = 5, which leaves no room for a late delivery
    // of either.
    program.socket->sendTextMessage("after");
    ASSERT_TRUE(RecordingPage::waitForCall(page, "websocketmessage", messages.size() + 1));
    EXPECT_EQ(RecordingPage::argumentsOf(page, "websocketmessage").last(), jsonArray(R"(["after"])"));
    EXPECT_EQ(RecordingPage::argumentsOf(page, "websocketmessage").size(), messages.size() + 1);
    EXPECT_FALSE(log.joined().contains("zx9marker")) << "a message text reached the log";
}

TEST_F(RelayTest, HandshakesFromWebOriginsOtherThanTheLauncherPagesAreRefused)
{
    CustomWebPage* page = pageWithRelay();
    const quint16 sitePort = m_site->server().port();
    // Pairs of an origin and whether its handshake is accepted. The refused rows each differ from
    // the launcher's origin in some part, such as scheme, host ending, port or path, so a check by
    // prefix or by host alone would fail here.
    const std::pair<QString, bool> cases[] = {
        {QString(), true},
        {launcherOrigin(), true},
        {"https://evil.example", false},
        {QStringLiteral("http://127.0.0.1:%1").arg(sitePort), false},
        {"https://127.0.0.1.evil.example", false},
        {"null", false},
        {"file://", false},
        {QStringLiteral("https://127.0.0.1:%1/path").arg(sitePort), false},
        // The launcher's host on another port is another site.
        {QStringLiteral("https://127.0.0.1:%1").arg(quint16(sitePort + 1)), false},
        {"https://127.0.0.1", false},
    };
    // Keeps the clients alive until the end. If each were destroyed in its loop round, the
    // accepted ones would disconnect and the final count would not be 2, the number of rows marked
    // true.
    std::vector<std::unique_ptr<Client>> clients;
    for (const auto& [origin, accepted] : cases) {
        clients.push_back(std::make_unique<Client>(origin));
        EXPECT_EQ(clients.back()->open("127.0.0.1", relayPort(page)), accepted) << origin.toStdString();
    }
    EXPECT_EQ(page->socketHandler()->clientCount(), 2);
}

TEST_F(RelayTest, TheRelayListensOnTheLoopbackAddressOnly)
{
    CustomWebPage* page = pageWithRelay();
    QHostAddress other;
    for (const QHostAddress& address : QNetworkInterface::allAddresses())
        if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback())
            other = address;
    // Without a second address there is nothing to try, so the test reports itself as skipped and
    // does not pass without having checked anything.
    if (other.isNull())
        GTEST_SKIP() << "this machine has no address besides loopback";

    Client client;
    EXPECT_FALSE(client.open(other.toString(), relayPort(page)));
    EXPECT_EQ(page->socketHandler()->clientCount(), 0);
}

TEST_F(RelayTest, AnOversizedMessageEndsItsConnectionAndNeverReachesThePage)
{
    CustomWebPage* page = pageWithRelay();
    Client client;
    ASSERT_TRUE(client.open("127.0.0.1", relayPort(page)));

    // The letter takes one byte in UTF-8, so the length in characters equals the size in bytes.
    // This text sits exactly on the limit and must get through; one more letter must not.
    const QString largest(int(SocketHandler::maxMessageBytes), QLatin1Char('a'));
    client.socket->sendTextMessage(largest);
    ASSERT_TRUE(RecordingPage::waitForCall(page, "websocketmessage"));
    EXPECT_EQ(RecordingPage::evaluate(page, "window.__calls.filter(c => c.fn === 'websocketmessage')[0].args[0].length")
                  .toInt(),
              largest.size());

    client.socket->sendTextMessage(largest + QLatin1Char('a'));
    EXPECT_TRUE(client.waitForDisconnect());
    EXPECT_TRUE(waitForCondition([&] { return page->socketHandler()->clientCount() == 0; }));
    // A later call serves as a marker. The test relies on calls reaching the page in order: once
    // showError is there, an oversized message passed on earlier would be there too, so a count of
    // 1 is conclusive.
    page->showErrorMessage("marker", "", 0);
    ASSERT_TRUE(RecordingPage::waitForCall(page, "showError"));
    EXPECT_EQ(RecordingPage::argumentsOf(page, "websocketmessage").size(), 1);
}

TEST_F(RelayTest, OpeningAgainReplacesTheRelayAndClosingEndsItsConnections)
{
    CustomWebPage* page = pageWithRelay();
    const quint16 port = relayPort(page);
    Client leaving;
    Client staying;
    ASSERT_TRUE(leaving.open("127.0.0.1", port));
    ASSERT_TRUE(staying.open("127.0.0.1", port));

    // A client that leaves is dropped from the list.
    leaving.socket->close();
    // Closing takes a handshake between both ends, so the count drops only after events have been
    // processed.
    EXPECT_TRUE(waitForCondition([&] { return page->socketHandler()->clientCount() == 1; }));

    // The same port again: the old relay is gone before the new one listens.
    QPointer<SocketHandler> first = page->socketHandler();
    page->openWebSocket(port);
    // A QPointer turns null when its object is destroyed. Checking it straight after the call
    // requires the old handler to be gone when openWebSocket() returns; a deletion left for the
    // event loop would fail here, and the old listener could still hold the port.
    EXPECT_TRUE(first.isNull());
    EXPECT_TRUE(staying.waitForDisconnect());
    ASSERT_TRUE(RecordingPage::waitForCall(page, "websocketopened", 2));
    EXPECT_EQ(RecordingPage::argumentsOf(page, "websocketopened").at(1), (QJsonArray{port, 1}));

    // A number beyond 16 bits listens on its low bits and is answered as given.
    page->openWebSocket(65536 + port);
    ASSERT_TRUE(RecordingPage::waitForCall(page, "websocketopened", 3));
    // With port 40000 the request is 105536: the relay listens on 105536 - 65536 = 40000, while
    // the answer still says 105536. The client below connects on the plain port to prove the first
    // half.
    EXPECT_EQ(RecordingPage::argumentsOf(page, "websocketopened").at(2), (QJsonArray{65536 + port, 1}));
    Client again;
    ASSERT_TRUE(again.open("127.0.0.1", port));

    page->closeWebSocket();
    EXPECT_EQ(page->socketHandler(), nullptr);
    EXPECT_TRUE(again.waitForDisconnect());
    // A second close finds no relay. The test asks only that the call returns.
    page->closeWebSocket();
}

TEST_F(RelayTest, APortInUseIsAnsweredWithStatusZeroAndTheRelayStays)
{
    WebGui* gui = showReadyWebGui();
    CustomWebPage* page = gui->page();
    QTcpServer occupant;
    ASSERT_TRUE(occupant.listen(QHostAddress::LocalHost));

    page->openWebSocket(occupant.serverPort());
    ASSERT_TRUE(RecordingPage::waitForCall(page, "websocketopened"));
    EXPECT_EQ(RecordingPage::argumentsOf(page, "websocketopened").value(0), (QJsonArray{occupant.serverPort(), 0}));
    // A failed listen leaves the handler in place, so a non-null socketHandler() does not mean
    // that the relay is listening. Only the status in the answer tells.
    EXPECT_NE(page->socketHandler(), nullptr);
}

TEST_F(RelayTest, AFloodWhileThePageIsNotReadyIsBoundedInCountAndBytesAndLoggedOncePerBurst)
{
    // The page is served so that it does not become ready by itself; the test picks that moment
    // with reportReady().
    m_site->serveRecordingPage(m_site->version(), false);
    WebGui* gui = showWebGui(scriptedEnvironment());
    CustomWebPage* page = gui->page();
    ASSERT_TRUE(waitForLoad(page));
    page->openWebSocket(0);
    Client program;
    ASSERT_TRUE(program.open("127.0.0.1", relayPort(page)));
    LogCapture log;
    // Sends numbered messages padded to the given size, then waits until the relay has logged
    // receiving them all. Counting starts from the lines already logged, because the log is not
    // cleared between bursts. For index 0 and size 8 the text is "0.......".
    const auto sendAll = [&](int count, int size) {
        const int before = log.count("Text message received:");
        for (int i = 0; i < count; ++i)
            program.socket->sendTextMessage(QString::number(i).leftJustified(size, QLatin1Char('.')));
        return waitForCondition([&] { return log.count("Text message received:") == before + count; });
    };
    const QString dropped = "relay messages are dropped";

    // Large messages: the byte bound holds first.
    const int large = 60 * 1024;
    // Whole messages that fit under the byte bound, the remainder being cut off: a bound of
    // 1,000,000 bytes would keep 1,000,000 / 61,440 = 16. The 20 sent beyond that number must be
    // dropped, with a single warning for all of them.
    const int keptLarge = int(CustomWebPage::maxQueuedRelayBytes / large);
    ASSERT_TRUE(sendAll(keptLarge + 20, large));
    EXPECT_EQ(log.count(dropped), 1);
    ASSERT_TRUE(reportReady(page));
    page->showErrorMessage("marker", "", 0);
    ASSERT_TRUE(RecordingPage::waitForCall(page, "showError"));
    EXPECT_EQ(RecordingPage::argumentsOf(page, "websocketmessage").size(), keptLarge);

    // Not ready again, many small ones: the count bound holds, and the new
    // burst is logged once more.
    page->triggerAction(QWebEnginePage::Reload);
    // The reload brings a new document with an empty call record, so the counts that follow hold
    // nothing from the first burst.
    ASSERT_TRUE(waitForLoad(page));
    ASSERT_TRUE(sendAll(CustomWebPage::maxQueuedRelayMessages + 300, 8));
    // The log runs on from the first burst, so 2 means one warning for each burst.
    EXPECT_EQ(log.count(dropped), 2);
    ASSERT_TRUE(reportReady(page));
    page->showErrorMessage("marker", "", 0);
    ASSERT_TRUE(RecordingPage::waitForCall(page, "showError"));
    const QList<QJsonArray> delivered = RecordingPage::argumentsOf(page, "websocketmessage");
    ASSERT_EQ(delivered.size(), CustomWebPage::maxQueuedRelayMessages);
    EXPECT_EQ(delivered.first(), QJsonArray{"0......."}) << "the oldest are kept";
}

TEST(RelayLimits, ConnectionsBeyondTheCapWaitUntilOneEnds)
{
    SocketHandler::Limits limits = SocketHandler::defaultLimits();
    limits.maxConnections = 3;
    SocketHandler relay(nullptr, limits);
    ASSERT_TRUE(relay.startListening(0));
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < limits.maxConnections; ++i) {
        clients.push_back(std::make_unique<Client>());
        ASSERT_TRUE(clients.back()->open("127.0.0.1", relay.serverPort())) << i;
    }
    Client waiting;
    // Uses the socket directly because Client::open() would block until the outcome is known, and
    // here the connection is meant to stay undecided.
    QSignalSpy connected(waiting.socket.get(), &QWebSocket::connected);
    waiting.socket->open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(relay.serverPort())));
    // That a signal does not come cannot be waited for, so a fixed second stands in for it.
    QTest::qWait(1000);
    EXPECT_TRUE(connected.isEmpty()) << "a connection beyond the cap was taken";
    // Allows one connection above the cap, 4 here, since the relay may hold one it has not
    // admitted. What must not happen is that its handshake completes.
    EXPECT_LE(relay.connectionCount(), limits.maxConnections + 1);

    clients.front()->socket->close();
    EXPECT_TRUE(waitForCondition([&] { return !connected.isEmpty(); })) << "the waiting connection was never taken";
    // One client left and the waiting one took its place: 3 - 1 + 1 = 3.
    EXPECT_EQ(relay.clientCount(), limits.maxConnections);
}

TEST(RelayLimits, SilentConnectionsAreClosedAndATalkingOneStays)
{
    SocketHandler::Limits limits = SocketHandler::defaultLimits();
    limits.idleMs = 3000;
    limits.handshakeMs = 3000;
    SocketHandler relay(nullptr, limits);
    ASSERT_TRUE(relay.startListening(0));
    QSignalSpy messages(&relay, &SocketHandler::textMessageReceived);
    Client silent;
    Client talking;
    ASSERT_TRUE(silent.open("127.0.0.1", relay.serverPort()));
    ASSERT_TRUE(talking.open("127.0.0.1", relay.serverPort()));
    // A connection that never even asks for a WebSocket.
    QTcpSocket mute;
    mute.connectToHost(QHostAddress::LocalHost, relay.serverPort());
    ASSERT_TRUE(mute.waitForConnected(30000));

    // Half the idle limit. The message sent at about 1500 ms moves the talking client's end to
    // about 4500 ms, while the silent one still ends at about 3000 ms. That gap is what lets the
    // state check below tell them apart, so these times must change together.
    QTest::qWait(1500);
    talking.socket->sendTextMessage("still here");
    ASSERT_TRUE(waitForCondition([&] { return !messages.isEmpty(); }));
    EXPECT_TRUE(silent.waitForDisconnect());
    EXPECT_EQ(talking.socket->state(), QAbstractSocket::ConnectedState) << "a talking connection was closed";
    EXPECT_TRUE(waitForCondition([&] { return mute.state() == QAbstractSocket::UnconnectedState; }));
    // Quiet from now on, it goes too; the relay holds nothing any more.
    EXPECT_TRUE(talking.waitForDisconnect());
    EXPECT_TRUE(waitForCondition([&] { return relay.connectionCount() == 0; }));
}

namespace {

// The held connections' process: how many it holds, once it holds them.
int heldBy(QProcess& holder, QByteArray& output)
{
    // Output may come in pieces and readAll() removes what it returns, so the text is gathered in
    // the caller's buffer. A repeated call then finds the same line again.
    output += holder.readAll();
    const int start = output.indexOf("holding ");
    if (start < 0)
        return -1;
    const int end = output.indexOf('\n', start);
    // Waits for the line's end, or "holding 57" cut short could be read as 5. In "holding 57\n"
    // the start is 0 and the end is 10, so two characters are taken from position 8. Until then
    // the answer is -1.
    return end < 0 ? -1 : output.mid(start + 8, end - start - 8).toInt();
}

} // namespace

// A local program that holds many connections to the relay and never says a
// word on them; the relay test starts it as a process of its own.
TEST(RelayClientProcess, DISABLED_HoldConnections)
{
    // The DISABLED_ prefix keeps this out of normal runs, and this check stops it when it is
    // started by hand outside the child environment.
    ASSERT_TRUE(TestEnvironment::isChild());
    const auto port = quint16(qEnvironmentVariableIntValue("VYR_RELAY_PORT"));
    const int wanted = qEnvironmentVariableIntValue("VYR_RELAY_CONNECTIONS");
    // The relay's process has its limit lowered, and this one inherits it.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Only the soft limit was lowered, so a process may raise it back to the hard one. Otherwise
    // this program would run out of descriptors long before it held the wanted connections.
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < wanted; ++i) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        sockets.back()->connectToHost(QHostAddress::LocalHost, port);
    }
    // Connections beyond the listener's backlog stay in the making.
    const auto connected = [&sockets] {
        return int(std::count_if(sockets.begin(), sockets.end(), [](const std::unique_ptr<QTcpSocket>& socket) {
            return socket->state() == QAbstractSocket::ConnectedState;
        }));
    };
    // The result is ignored on purpose: the relay need not take them all, so after five seconds
    // the number reached is reported, whatever it is.
    waitForCondition([&] { return connected() == wanted; }, 5000);
    // The wording must match what heldBy() looks for, and std::endl flushes the line so that the
    // parent sees it while this process keeps running.
    std::cout << "holding " << connected() << std::endl;
    // A condition that is never true keeps the process and its sockets alive for up to two
    // minutes. The parent normally kills it sooner.
    waitForCondition([] { return false; }, 120000);
}

// A local program that connects after a while, says one thing and stays.
TEST(RelayClientProcess, DISABLED_SayOneThing)
{
    ASSERT_TRUE(TestEnvironment::isChild());
    // The delay gives the parent time to use up its descriptors before this connection arrives.
    QTest::qWait(qEnvironmentVariableIntValue("VYR_RELAY_DELAY_MS"));
    QWebSocket socket;
    QObject::connect(&socket, &QWebSocket::connected, &socket, [&socket] { socket.sendTextMessage("after the error"); });
    socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(qEnvironmentVariableIntValue("VYR_RELAY_PORT"))));
    waitForCondition([] { return false; }, 120000);
}

TEST(RelayDescriptors, DISABLED_HeldConnectionsLeaveTheLauncherItsFilesAndTheRelayRecovers)
{
    ASSERT_TRUE(TestEnvironment::isChild());
    SocketHandler relay;
    ASSERT_TRUE(relay.startListening(0));
    const quint16 port = relay.serverPort();
    QSignalSpy messages(&relay, &SocketHandler::textMessageReceived);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    // Leaves room for roughly 120 more descriptors. The hard limit is untouched, so the holder can
    // raise its own limit and the saved value can be restored at the end.
    lowered.rlim_cur = rlim_t(openDescriptors() + 120);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    LogCapture log;

    // Far more connections than the process has descriptors to spare.
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("VYR_RELAY_PORT"), QString::number(port));
    extra.insert(QStringLiteral("VYR_RELAY_CONNECTIONS"), QStringLiteral("400"));
    std::unique_ptr<QProcess> holder = TestEnvironment::startChild("RelayClientProcess.DISABLED_HoldConnections", extra);
    QByteArray holderOutput;
    ASSERT_TRUE(waitForCondition([&] { return heldBy(*holder, holderOutput) >= 0; })) << holderOutput.toStdString();
    // Shows that a real load exists; with only a few connections held, the file check below would
    // prove nothing.
    EXPECT_GT(heldBy(*holder, holderOutput), 40);
    QTest::qWait(1000);

    // While they are held, the launcher still opens files.
    std::vector<std::unique_ptr<QFile>> files;
    // The files stay open together in the vector, so 40 descriptors must be free at the same time,
    // not one descriptor 40 times over.
    for (int i = 0; i < 40; ++i) {
        files.push_back(std::make_unique<QFile>(QStringLiteral("/proc/self/status")));
        EXPECT_TRUE(files.back()->open(QIODevice::ReadOnly)) << "file " << i << ": " << files.back()->errorString().toStdString();
    }
    files.clear();

    // Once they are gone, a program connects and is heard.
    holder->kill();
    holder->waitForFinished();
    ASSERT_TRUE(waitForCondition([&] { return relay.clientCount() == 0; }));
    {
        // The inner scope destroys this client at its end, which lets the relay's connection count
        // return to 0 as the next step requires.
        QWebSocket late;
        QSignalSpy connected(&late, &QWebSocket::connected);
        late.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(port)));
        ASSERT_TRUE(waitForCondition([&] { return !connected.isEmpty(); }, 30000)) << "the relay took no connection";
        late.sendTextMessage("after the flood");
        ASSERT_TRUE(waitForCondition([&] { return !messages.isEmpty(); }));
        EXPECT_EQ(messages.last().at(0).toString(), "after the flood");
    }

    // Every descriptor taken when a program connects: the relay cannot take
    // the connection, says so, and takes it once descriptors are free again.
    ASSERT_TRUE(waitForCondition([&] { return relay.connectionCount() == 0; }));
    QProcessEnvironment speaking;
    speaking.insert(QStringLiteral("VYR_RELAY_PORT"), QString::number(port));
    speaking.insert(QStringLiteral("VYR_RELAY_DELAY_MS"), QStringLiteral("1500"));
    std::unique_ptr<QProcess> speaker = TestEnvironment::startChild("RelayClientProcess.DISABLED_SayOneThing", speaking);
    // The process has to be running before the descriptors are taken, since starting one needs
    // descriptors for its pipes.
    ASSERT_TRUE(speaker->waitForStarted());
    // Whatever the process frees meanwhile is taken again at once.
    std::vector<int> taken;
    // Opens /dev/null until open() fails, and keeps each descriptor so that it can be closed
    // later.
    const auto takeEveryDescriptor = [&taken] {
        for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
            taken.push_back(fd);
    };
    takeEveryDescriptor();
    EXPECT_TRUE(waitForCondition([&] {
        takeEveryDescriptor();
        return log.joined().contains("The relay could not take a connection");
    }, 30000)) << log.joined().right(3000).toStdString();
    // Released only after the relay has logged its failure; from here on it has to recover without
    // a new connection attempt from the speaker.
    for (int fd : taken)
        ::close(fd);
    // The spy still holds "after the flood" from before, so a non-empty list is not enough and the
    // text itself is compared.
    EXPECT_TRUE(waitForCondition([&] { return !messages.isEmpty() && messages.last().at(0).toString() == "after the error"; }, 30000))
        << "the relay stayed deaf";
    speaker->kill();
    speaker->waitForFinished();
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(RelayDescriptors, HeldConnectionsLeaveTheLauncherItsFilesAndTheRelayRecovers)
{
    // The test is named by a string, so renaming the disabled test above means changing it here
    // too; the compiler will not notice a mismatch.
    TestEnvironment::expectChildPasses("RelayDescriptors.DISABLED_HeldConnectionsLeaveTheLauncherItsFilesAndTheRelayRecovers");
}
