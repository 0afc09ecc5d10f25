/*
 * Puts an HttpsTestServer and a Qt client in one process and compares both ends: the status, error
 * and body that reach the client, and the requests and connections the server counted. Each test
 * builds its own server, registers answers under paths, sends requests and waits for a reply to
 * finish before reading it. The test CA has to be trusted before the first handshake, so suite
 * setup does that once. The chunked upload case writes raw bytes to a QSslSocket instead of going
 * through the network access manager.
 */
#include "httpstestserver.h"
#include "testenvironment.h"

#include <QDir>
#include <QFile>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

// The test server is what every network test stands on: these cases pin the
// behaviours the others assume, seen through Qt's own HTTP client.
namespace {

class HttpsTestServerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { TestCertificates::trustTestCa(); }

    // The caller owns the reply. The manager is its parent, but the tests hold it in a unique_ptr,
    // which deletes it earlier and so detaches it from the manager.
    QNetworkReply* get(const QUrl& url)
    {
        QNetworkRequest request(url);
        request.setSslConfiguration(QSslConfiguration::defaultConfiguration());
        return m_manager.get(request);
    }

    static bool waitFinished(QNetworkReply* reply)
    {
        // A reply that has already finished never emits the signal again, so a spy created now
        // would wait the full 30 seconds and report failure; isFinished() has to be asked first.
        return reply->isFinished() || QSignalSpy(reply, &QNetworkReply::finished).wait(30000);
    }

    // GoogleTest creates a new fixture for each test, so connections kept alive by this manager
    // are not carried into the next one.
    QNetworkAccessManager m_manager;
};

} // namespace

TEST_F(HttpsTestServerTest, AnswersScriptsInTurnOverOneKeptAliveConnection)
{
    HttpsTestServer server;
    // The first two requests get 500 and later ones 200, so four requests give 500, 500, 200, 200.
    // The path is registered without a query, yet has to match the requests below that carry one.
    server.failThenServe("/file", 2, HttpsTestServer::status(500), HttpsTestServer::ok("payload"));

    QList<int> statuses;
    QByteArray lastBody;
    for (int i = 0; i < 4; ++i) {
        // Each request starts only after the previous reply has finished, which lets the manager
        // reuse the idle connection; overlapping requests could open more.
        std::unique_ptr<QNetworkReply> reply(get(server.url("/file?token=x")));
        ASSERT_TRUE(waitFinished(reply.get()));
        statuses.append(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
        lastBody = reply->readAll();
    }
    EXPECT_EQ(statuses, (QList<int>{500, 500, 200, 200}));
    EXPECT_EQ(lastBody, "payload");
    EXPECT_EQ(server.requestCount("/file"), 4);
    EXPECT_EQ(server.connectionCount(), 1);
    EXPECT_EQ(server.requests().first().query, "token=x");

    std::unique_ptr<QNetworkReply> unknown(get(server.url("/nothing")));
    ASSERT_TRUE(waitFinished(unknown.get()));
    EXPECT_EQ(unknown->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 404);
}

TEST_F(HttpsTestServerTest, ServesConcurrentConnectionsAndCountsThem)
{
    HttpsTestServer server;
    HttpsTestServer::Answer slow = HttpsTestServer::ok("slow");
    // The delay holds each answer back long enough for the four requests to overlap; without it
    // one could be done before the next arrives.
    slow.delayMs = 200;
    server.serve("/slow", slow);

    std::vector<std::unique_ptr<QNetworkReply>> replies;
    for (int i = 0; i < 4; ++i)
        replies.emplace_back(get(server.url("/slow")));
    for (auto& reply : replies) {
        ASSERT_TRUE(waitFinished(reply.get()));
        EXPECT_EQ(reply->readAll(), "slow");
    }
    // At least two, not exactly four, because the client decides how many connections it opens and
    // when.
    EXPECT_GE(server.maxConcurrentConnections(), 2);
    EXPECT_GE(server.maxRequestsInFlight(), 2);
    EXPECT_EQ(server.requestsInFlight(), 0);
}

TEST_F(HttpsTestServerTest, FaultsEndTheTransferAsTheClientWouldMeetThem)
{
    HttpsTestServer server;
    const QByteArray body(64 * 1024, 'b');
    HttpsTestServer::Answer reset = HttpsTestServer::ok(body);
    // The cut falls well inside the 65536 byte body, so the client cannot mistake what it got for
    // a complete answer.
    reset.resetAfter = 1000;
    server.serve("/reset", reset);
    HttpsTestServer::Answer wrong = HttpsTestServer::ok(body);
    wrong.wrongBytes = true;
    server.serve("/wrong", wrong);
    HttpsTestServer::Answer stall = HttpsTestServer::ok(body);
    stall.stallAfter = 10;
    server.serve("/stall", stall);

    std::unique_ptr<QNetworkReply> resetReply(get(server.url("/reset")));
    ASSERT_TRUE(waitFinished(resetReply.get()));
    // Any error is accepted here, whereas the truncated answer in the next test must give
    // RemoteHostClosedError.
    EXPECT_NE(resetReply->error(), QNetworkReply::NoError);

    std::unique_ptr<QNetworkReply> wrongReply(get(server.url("/wrong")));
    ASSERT_TRUE(waitFinished(wrongReply.get()));
    const QByteArray received = wrongReply->readAll();
    // The length is right and only the content differs, so a client checking size alone would not
    // notice.
    EXPECT_EQ(received.size(), body.size());
    EXPECT_NE(received, body);

    QNetworkRequest stallRequest(server.url("/stall"));
    // Ends the reply once 300 ms pass without data moving. get() takes no timeout, so the request
    // is built here; without one, waitFinished() would give up after 30 seconds.
    stallRequest.setTransferTimeout(300);
    std::unique_ptr<QNetworkReply> stallReply(m_manager.get(stallRequest));
    ASSERT_TRUE(waitFinished(stallReply.get()));
    EXPECT_EQ(stallReply->error(), QNetworkReply::OperationCanceledError);
}

// The faults of unreliable connections, each as Qt's client meets it: what
// arrives and which error ends the reply.
TEST_F(HttpsTestServerTest, ConnectionFaultsReachTheClientAsNetworkErrors)
{
    HttpsTestServer server;
    const QByteArray body(8 * 1024, 'c');
    HttpsTestServer::Answer truncated = HttpsTestServer::ok(body);
    truncated.truncateAfter = 1000;
    server.serve("/truncated", truncated);
    HttpsTestServer::Answer paused = HttpsTestServer::ok(body);
    paused.pauseAfter = 100;
    paused.pauseMs = 50;
    server.serve("/paused", paused);
    HttpsTestServer::Answer trickled = HttpsTestServer::ok(QByteArray(40, 't'));
    // 40 bytes at 400 bytes per second take about 100 ms.
    trickled.bytesPerSecond = 400;
    server.serve("/trickled", trickled);

    std::unique_ptr<QNetworkReply> truncatedReply(get(server.url("/truncated")));
    ASSERT_TRUE(waitFinished(truncatedReply.get()));
    EXPECT_EQ(truncatedReply->error(), QNetworkReply::RemoteHostClosedError);
    EXPECT_EQ(truncatedReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    // The headers and the first 1000 of 8192 bytes stay readable although the reply ended in an
    // error.
    EXPECT_EQ(truncatedReply->readAll().size(), 1000);

    for (const char* path : {"/paused", "/trickled"}) {
        std::unique_ptr<QNetworkReply> reply(get(server.url(path)));
        ASSERT_TRUE(waitFinished(reply.get()));
        EXPECT_EQ(reply->error(), QNetworkReply::NoError) << path;
        // Wrapping the literal in a QByteArray compares the text; two plain char pointers would
        // compare addresses.
        EXPECT_EQ(reply->readAll().size(), path == QByteArray("/paused") ? body.size() : 40) << path;
    }
}

// A connection closed before any answer: Qt sends the request again on a
// new connection by itself a few times, then reports the closed connection.
TEST_F(HttpsTestServerTest, DroppedConnectionsEndRepliesWithoutAnyAnswer)
{
    HttpsTestServer server;
    HttpsTestServer::Answer dropped;
    dropped.dropConnection = true;
    server.serve("/dropped", dropped);
    std::unique_ptr<QNetworkReply> droppedReply(get(server.url("/dropped")));
    ASSERT_TRUE(waitFinished(droppedReply.get()));
    EXPECT_EQ(droppedReply->error(), QNetworkReply::RemoteHostClosedError);
    // No status line ever arrived, so the attribute is unset rather than zero.
    EXPECT_FALSE(droppedReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid());
    EXPECT_GE(server.requestCount("/dropped"), 1);

    HttpsTestServer refusing;
    refusing.serve("/x", HttpsTestServer::ok("x"));
    // Connections are numbered from 1: the first two are dropped and the third is served. The drop
    // comes before a request is read, which is why three connections leave a request count of 1.
    refusing.setConnectionDrop([](int connection) { return connection <= 2; });
    for (int i = 0; i < 3; ++i) {
        std::unique_ptr<QNetworkReply> reply(get(refusing.url("/x")));
        ASSERT_TRUE(waitFinished(reply.get()));
        if (i < 2) {
            EXPECT_EQ(reply->error(), QNetworkReply::RemoteHostClosedError) << i << reply->errorString().toStdString();
            EXPECT_FALSE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid());
        } else {
            EXPECT_EQ(reply->readAll(), "x");
        }
    }
    EXPECT_EQ(refusing.connectionCount(), 3);
    EXPECT_EQ(refusing.requestCount(), 1);
}

TEST_F(HttpsTestServerTest, UntrustedCertificateFailsTheHandshake)
{
    HttpsTestServer server(HttpsTestServer::Certificate::Untrusted);
    server.serve("/x", HttpsTestServer::ok("x"));
    std::unique_ptr<QNetworkReply> reply(get(server.url("/x")));
    // Attaching the spy after get() is early enough, since the reply's signals are delivered only
    // once waitFinished() runs the event loop.
    QSignalSpy sslErrors(reply.get(), &QNetworkReply::sslErrors);
    ASSERT_TRUE(waitFinished(reply.get()));
    EXPECT_EQ(reply->error(), QNetworkReply::SslHandshakeFailedError);
    EXPECT_EQ(sslErrors.count(), 1);
    EXPECT_EQ(server.requestCount(), 0);
    // The server may see the connection close later than the client does, so the count is polled
    // instead of checked once.
    EXPECT_TRUE(QTest::qWaitFor([&server] { return server.openConnections() == 0; }, 30000));
}

TEST_F(HttpsTestServerTest, ServesFilesOfAFolderAndNothingAboveIt)
{
    const QString folder = TestEnvironment::root() + "/served";
    QDir().mkpath(folder + "/ab");
    QFile file(folder + "/ab/cdef");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("content");
    file.close();

    HttpsTestServer server;
    server.serveFolder("/res/", folder);
    std::unique_ptr<QNetworkReply> reply(get(server.url("/res/ab/cdef")));
    ASSERT_TRUE(waitFinished(reply.get()));
    EXPECT_EQ(reply->readAll(), "content");

    // Decoded, the path is /res/../tls/ca.key, which would lead out of the served folder to its
    // sibling tls.
    std::unique_ptr<QNetworkReply> above(get(server.url("/res/%2E%2E/tls/ca.key")));
    ASSERT_TRUE(waitFinished(above.get()));
    EXPECT_EQ(above->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 404);
}

TEST_F(HttpsTestServerTest, ReadsChunkedRequestsAndCanEndTheBodyByClosing)
{
    HttpsTestServer server;
    HttpsTestServer::Answer open = HttpsTestServer::ok("until close");
    // Without a length, only the closing of the connection marks the end of the body; the read
    // loop below relies on that to stop.
    open.noContentLength = true;
    server.serve("/upload", open);

    QSslSocket socket;
    QSslConfiguration configuration = socket.sslConfiguration();
    // Replaces the socket's whole CA list, so this connection accepts the test CA alone.
    configuration.setCaCertificates({TestCertificates::caCertificate()});
    socket.setSslConfiguration(configuration);
    socket.connectToHostEncrypted("127.0.0.1", server.port());
    ASSERT_TRUE(socket.waitForEncrypted(30000)) << socket.errorString().toStdString();
    // Chunk sizes are hexadecimal: 5 bytes "hello", 7 bytes ", world" whose extension must be
    // ignored, then size 0 to end the body. Joined, they make the 12 bytes expected below.
    socket.write("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\n\r\n");
    QByteArray answer;
    // These blocking waits run no event loop, so they depend on the server making progress outside
    // this thread.
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(30000))
        answer += socket.readAll();
    // Picks up bytes that arrived together with the close, after which the loop no longer reads.
    answer += socket.readAll();

    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_FALSE(answer.contains("Content-Length"));
    EXPECT_TRUE(answer.endsWith("\r\n\r\nuntil close"));
    ASSERT_EQ(server.requestCount(), 1);
    EXPECT_EQ(server.requests().first().body, "hello, world");
    EXPECT_EQ(server.requests().first().method, "POST");
}
