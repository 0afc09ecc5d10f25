#pragma once

#include "testcertificates.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class HttpsTestServerWorker;
class QThread;

// A real HTTPS/1.1 server on 127.0.0.1 (a free port), serving scripted answers
// per path from a thread of its own, so it answers even while the test's main
// thread blocks. Keep-alive and many concurrent connections work.
//
// Each path holds a list of answers: request k to that path gets answer k, the
// last answer repeats. "Fail twice, then succeed" is three answers. A path with
// no script is answered by the fallback (if any), else with 404.
//
// Usage:
//   HttpsTestServer server;              // trusted certificate, listening
//   TestCertificates::trustTestCa();     // let the launcher trust it
//   server.serve("/index.txt", HttpsTestServer::ok("a,b,c,1,1,420\n"));
//   QUrl url = server.url("/index.txt");
class HttpsTestServer
{
public:
    enum class Certificate { Trusted, WrongHost, Untrusted, Expired, SelfSigned, OtherSelfSigned };

    struct Answer {
        int status = 200;
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers; // added after Content-Length
        int delayMs = 0;       // wait before the status line (a timer: the server stays responsive)
        qint64 stallAfter = -1; // send this many body bytes, then send nothing more (connection kept open)
        qint64 resetAfter = -1; // send this many body bytes, then reset the TCP connection
        bool wrongBytes = false; // the body with its first byte changed, same length
        bool closeAfter = false; // "Connection: close" and close once sent
        bool noContentLength = false; // the body's end is the connection's end (implies closeAfter)
        qint64 truncateAfter = -1; // send this many of the announced body bytes, then close (no reset)
        bool dropConnection = false; // close the connection instead of answering
        int bytesPerSecond = 0;      // the body trickles at this rate (0: at once)
        // The body shares the server's paced line with every other such
        // body in flight (paceFolders); bytesPerSecond is then unused.
        bool onLine = false;
        qint64 pauseAfter = -1;      // send this many body bytes, wait pauseMs, then the rest
        int pauseMs = 0;
        // Bytes sent after the whole answer on the same connection, as if
        // they answered the next request: with the answer (0) or later.
        QByteArray extraAnswer;
        int extraAnswerDelayMs = 0;

        Answer& withHeader(const QByteArray& name, const QByteArray& value)
        {
            headers.append({name, value});
            return *this;
        }
    };

    struct Request {
        QByteArray method;
        QString path;   // decoded path, without the query
        QString query;  // the raw query, without "?"
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body; // a chunked body arrives decoded
        int connection = 0; // 1 for the first connection accepted, and so on

        QByteArray header(const QByteArray& name) const;
    };

    // Called on the server thread for a path without a script.
    using Fallback = std::function<std::optional<Answer>(const Request&)>;
    // Called on the server thread with each accepted connection's number
    // (from 1); true closes it at once, before the TLS handshake.
    using ConnectionDrop = std::function<bool(int connection)>;

    static Answer ok(const QByteArray& body) { return status(200, body); }
    static Answer status(int code, const QByteArray& body = {})
    {
        Answer answer;
        answer.status = code;
        answer.body = body;
        return answer;
    }

    // port 0: a free one. A given port lets a second server take the place
    // of one that has gone, as a man in the middle would.
    explicit HttpsTestServer(Certificate certificate = Certificate::Trusted, quint16 port = 0);
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    quint16 port() const { return m_port; }
    QUrl baseUrl() const; // "https://127.0.0.1:<port>/"
    QUrl url(const QString& pathAndQuery) const;

    void serve(const QString& path, const Answer& answer) { script(path, {answer}); }
    void script(const QString& path, const QList<Answer>& answers);
    void failThenServe(const QString& path, int failures, const Answer& failure, const Answer& success);
    // Serves every file below folder under urlPrefix + its relative path.
    void serveFolder(const QString& urlPrefix, const QString& folder);
    // Every later answer from a served folder waits delayMs, then sends its
    // body over one line of bytesPerSecond that all such bodies in flight
    // share (0: at once): so a download's length is known in advance,
    // however many requests it keeps in flight.
    void paceFolders(int bytesPerSecond, int delayMs = 0);
    void setFallback(Fallback fallback);
    void setConnectionDrop(ConnectionDrop drop);

    // Everything received so far, in arrival order.
    QList<Request> requests() const;
    int requestCount() const;
    int requestCount(const QString& path) const;
    int connectionCount() const;            // connections accepted
    int openConnections() const;            // connections open now
    int maxConcurrentConnections() const;   // the most open at once
    int requestsInFlight() const;           // requests read but not fully answered
    int maxRequestsInFlight() const;
    void resetCounters();
    // Extra answers written so far (Answer::extraAnswer).
    int extraAnswersSent() const;

    // Spins the caller's event loop until the condition holds or the guard
    // time passes; true when it held.
    bool waitForRequests(int count, int guardMs = 30000) const;

    // A port on 127.0.0.1 that nothing listens on (refuses connections).
    static quint16 unusedPort();

private:
    std::unique_ptr<QThread> m_thread;
    HttpsTestServerWorker* m_worker = nullptr;
    quint16 m_port = 0;
};
