/*
 * Runs a scriptable HTTPS server on its own thread, with control over answers, faults and timing.
 * Received bytes gather in a buffer per connection; takeRequest() cuts one request out,
 * answerFor() picks the answer from scripts, folders or the fallback, and send() writes it whole,
 * paced or broken off. endRequest() then frees the connection for its next request, and closed()
 * forgets a connection that ended. The test thread reaches scripts and counters through m_mutex,
 * while sockets are handled on the server thread.
 */
#include "httpstestserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <sys/socket.h>

// The server side of the test server; it lives on the server thread. Script
// and counters are shared with the test thread under m_mutex.
class HttpsTestServerWorker : public QTcpServer
{
public:
    explicit HttpsTestServerWorker(const TestCertificates::Pair& identity) : m_identity(identity) {}

    void shutdown();

    mutable QMutex m_mutex;
    // Answers by path, given out in order; the last one repeats.
    QHash<QString, QList<HttpsTestServer::Answer>> m_scripts;
    // Requests seen so far by path, which is also the position in that path's script.
    QHash<QString, int> m_hits;
    QList<QPair<QString, QString>> m_folders; // url prefix, folder
    int m_folderBytesPerSecond = 0;
    int m_folderDelayMs = 0;
    HttpsTestServer::Fallback m_fallback;
    HttpsTestServer::ConnectionDrop m_connectionDrop;
    QList<HttpsTestServer::Request> m_requests;
    int m_connections = 0;
    int m_open = 0;
    int m_maxOpen = 0;
    // Requests taken from a buffer whose answer has not ended, including those waiting out a
    // delay.
    int m_inFlight = 0;
    int m_maxInFlight = 0;
    int m_extraAnswersSent = 0;

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    struct Connection {
        QSslSocket* socket = nullptr;
        // Received bytes not yet taken as a request: a part of one, or several sent back to back.
        QByteArray buffer;
        int id = 0;
        // While true, no further request is taken from the buffer, so answers keep the order of
        // their requests.
        bool answering = false;
        bool counted = false; // counted in m_inFlight
        // A value of 0 or more arms the reset, -1 leaves it off.
        qint64 resetWhenWritten = -1;
    };

    void readRequests(QSslSocket* socket);
    std::optional<HttpsTestServer::Request> takeRequest(Connection* connection, bool* malformed);
    static std::optional<QByteArray> takeChunkedBody(QByteArray& buffer, int start, bool* malformed);
    HttpsTestServer::Answer answerFor(const HttpsTestServer::Request& request);
    std::optional<HttpsTestServer::Answer> answerFromFolders(const QString& path) const;
    void send(QSslSocket* socket, const HttpsTestServer::Request& request, const HttpsTestServer::Answer& answer);
    // Writes rest in pieces of chunk bytes, one every intervalMs, then ends
    // the request.
    void sendPaced(QSslSocket* socket, QByteArray rest, int chunk, int intervalMs, bool closeAfter);
    // The paced line: bodies in flight share its bytes, a slice each tick.
    struct LineSend {
        QSslSocket* socket = nullptr;
        QByteArray rest;
        bool closeAfter = false;
    };
    void sendOnLine(QSslSocket* socket, const QByteArray& body, bool closeAfter);
    void lineTick();
    QList<LineSend> m_line;
    QTimer* m_lineTimer = nullptr;
    QElapsedTimer m_lineClock;
    qint64 m_lineSentAt = 0;
    // Bytes the line may send now; the fraction left over is carried to the next tick.
    double m_lineCredit = 0.0;
    void endRequest(Connection* connection);
    void closed(Connection* connection);
    void noteExtraAnswer();

    TestCertificates::Pair m_identity;
    // Decides whether a connection still exists: a socket missing here has no Connection to use.
    QHash<QSslSocket*, Connection*> m_live;
    int m_nextId = 1;
};

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

void resetOnClose(QSslSocket* socket)
{
    // A zero linger time turns the close into a TCP reset, as a crashed or
    // overloaded server would leave it.
    const linger hard{1, 0};
    // Must come before abort(), while the socket still has its descriptor.
    setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    socket->abort();
}

} // namespace

QByteArray HttpsTestServer::Request::header(const QByteArray& name) const
{
    // The first header of that name wins. A missing header and an empty one both give an empty
    // value.
    for (const auto& header : headers)
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    return {};
}

void HttpsTestServerWorker::incomingConnection(qintptr descriptor)
{
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    auto* connection = new Connection;
    connection->socket = socket;
    connection->id = m_nextId++;
    m_live.insert(socket, connection);
    HttpsTestServer::ConnectionDrop drop;
    {
        QMutexLocker lock(&m_mutex);
        ++m_connections;
        m_maxOpen = qMax(m_maxOpen, ++m_open);
        // Copied under the lock and called after it, so the callback may itself use methods that
        // take m_mutex.
        drop = m_connectionDrop;
    }
    if (drop && drop(connection->id)) {
        // No signals are connected yet, so closed() is called by hand. It lowers m_open again, but
        // the connection stays in m_connections and m_maxOpen.
        closed(connection);
        socket->disconnectFromHost();
        return;
    }

    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(m_identity.certificate);
    configuration.setPrivateKey(m_identity.key);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    socket->setSslConfiguration(configuration);

    // Every handler looks its connection up again: a socket may still signal
    // after its connection ended (deleteLater).
    QObject::connect(socket, &QSslSocket::readyRead, this, [this, socket] { readRequests(socket); });
    QObject::connect(socket, &QSslSocket::encryptedBytesWritten, this, [this, socket] {
        Connection* connection = m_live.value(socket);
        // A reset throws away unsent data, so both the plain and the encrypted buffer must be
        // empty first.
        if (connection && connection->resetWhenWritten >= 0 && socket->encryptedBytesToWrite() == 0
            && socket->bytesToWrite() == 0) {
            // Comes before the reset: when the abort signals a disconnect, the handler no longer
            // finds the connection.
            closed(connection);
            resetOnClose(socket);
        }
    });
    QObject::connect(socket, &QSslSocket::disconnected, this, [this, socket] {
        if (Connection* connection = m_live.value(socket))
            closed(connection);
    });
    // A failed handshake (the untrusted certificate) ends here too.
    QObject::connect(socket, &QSslSocket::errorOccurred, this,
                     [this, socket](QAbstractSocket::SocketError) {
                         Connection* connection = m_live.value(socket);
                         if (connection && socket->state() == QAbstractSocket::UnconnectedState)
                             closed(connection);
                     });
    // Started last, with the handlers in place for whatever the handshake signals.
    socket->startServerEncryption();
}

void HttpsTestServerWorker::closed(Connection* connection)
{
    if (!m_live.remove(connection->socket))
        return;
    {
        // A request still being answered will not reach endRequest() any more, so it is taken off
        // m_inFlight here.
        QMutexLocker lock(&m_mutex);
        --m_open;
        if (connection->counted)
            --m_inFlight;
    }
    // This may run inside one of the socket's own signals, so the socket is deleted later.
    connection->socket->deleteLater();
    delete connection;
}

void HttpsTestServerWorker::shutdown()
{
    close();
    // Works on a copy of the list, because closed() removes entries from m_live during the loop.
    const QList<Connection*> connections = m_live.values();
    for (Connection* connection : connections) {
        // Fetched first, since closed() deletes the connection.
        QSslSocket* socket = connection->socket;
        closed(connection);
        socket->abort();
    }
}

void HttpsTestServerWorker::readRequests(QSslSocket* socket)
{
    Connection* connection = m_live.value(socket);
    if (!connection)
        return;
    connection->buffer += connection->socket->readAll();
    // Takes buffered requests one by one as long as their answers finish at once. Otherwise the
    // rest stays in the buffer until endRequest() schedules another read.
    while (!connection->answering) {
        bool malformed = false;
        const std::optional<HttpsTestServer::Request> request = takeRequest(connection, &malformed);
        if (malformed) {
            connection->socket->abort();
            return;
        }
        // An incomplete request stays in the buffer until more bytes arrive.
        if (!request)
            return;
        connection->answering = true;
        connection->counted = true;
        {
            QMutexLocker lock(&m_mutex);
            m_requests.append(*request);
            // Counted before the answer is chosen, so a delayed answer is in flight for the whole
            // delay.
            m_maxInFlight = qMax(m_maxInFlight, ++m_inFlight);
        }
        const HttpsTestServer::Answer answer = answerFor(*request);
        if (answer.delayMs > 0) {
            // With the socket as context, the delayed answer is dropped if the socket is deleted
            // first.
            QTimer::singleShot(answer.delayMs, socket,
                               [this, socket, request, answer] { send(socket, *request, answer); });
            return;
        }
        send(socket, *request, answer);
        // send() may have ended the connection and freed the object that the loop condition reads.
        if (!m_live.contains(socket))
            return;
    }
}

std::optional<HttpsTestServer::Request> HttpsTestServerWorker::takeRequest(Connection* connection, bool* malformed)
{
    QByteArray& buffer = connection->buffer;
    const int headEnd = buffer.indexOf("\r\n\r\n");
    // Without the empty line that ends the head, more data is awaited until the buffer exceeds 1
    // MiB.
    if (headEnd < 0) {
        *malformed = buffer.size() > 1024 * 1024;
        return std::nullopt;
    }
    // Splitting at the line feed leaves a carriage return on each line, which trimmed() removes
    // below.
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    // Method, target and version are required: "GET /a?b=1 HTTP/1.1" gives the path "/a" and the
    // query "b=1".
    if (requestLine.size() != 3) {
        *malformed = true;
        return std::nullopt;
    }
    HttpsTestServer::Request request;
    request.method = requestLine[0];
    request.connection = connection->id;
    const QUrl target = QUrl::fromEncoded(requestLine[1]);
    request.path = target.path();
    request.query = target.query(QUrl::FullyEncoded);
    qint64 contentLength = 0;
    bool chunked = false;
    for (int i = 1; i < lines.size(); ++i) {
        // Lines without a colon, or with nothing before it, are skipped.
        const int colon = lines[i].indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = lines[i].left(colon).trimmed();
        const QByteArray value = lines[i].mid(colon + 1).trimmed();
        request.headers.append({name, value});
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
            contentLength = value.toLongLong();
        if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0 && value.toLower().contains("chunked"))
            chunked = true;
    }
    // Chunked encoding takes precedence over a Content-Length.
    if (chunked) {
        std::optional<QByteArray> body = takeChunkedBody(buffer, headEnd + 4, malformed);
        if (!body)
            return std::nullopt;
        request.body = *body;
        return request;
    }
    // The 4 is the empty line's "\r\n\r\n": a head of 100 bytes and a body of 20 make 124. Until
    // that many have arrived nothing is removed, and the next call parses the head again.
    const qint64 total = headEnd + 4 + contentLength;
    if (buffer.size() < total)
        return std::nullopt;
    request.body = buffer.mid(headEnd + 4, int(contentLength));
    // Removes just this request; bytes of a following one stay.
    buffer.remove(0, int(total));
    return request;
}

std::optional<QByteArray> HttpsTestServerWorker::takeChunkedBody(QByteArray& buffer, int start, bool* malformed)
{
    // The buffer is left alone until the final chunk has arrived, so an incomplete body is read
    // again from its start next time. For "5\r\nhello\r\n0\r\n\r\n" the position goes from 0 to 3
    // and 10, then 13, and 15 bytes are removed.
    QByteArray body;
    int position = start;
    for (;;) {
        const int lineEnd = buffer.indexOf("\r\n", position);
        if (lineEnd < 0)
            return std::nullopt;
        bool ok = false;
        // The size is hexadecimal and anything after a semicolon is ignored: "1a;x" means 26
        // bytes.
        const int size = buffer.mid(position, lineEnd - position).split(';').first().trimmed().toInt(&ok, 16);
        if (!ok || size < 0) {
            *malformed = true;
            return std::nullopt;
        }
        position = lineEnd + 2;
        if (size == 0) {
            // No trailers are sent by the clients under test: the empty line follows.
            if (buffer.size() < position + 2)
                return std::nullopt;
            buffer.remove(0, position + 2);
            return body;
        }
        // Each chunk's data is followed by a line end of 2 bytes, which must have arrived too.
        if (buffer.size() < position + size + 2)
            return std::nullopt;
        body += buffer.mid(position, size);
        position += size + 2;
    }
}

HttpsTestServer::Answer HttpsTestServerWorker::answerFor(const HttpsTestServer::Request& request)
{
    HttpsTestServer::Fallback fallback;
    {
        QMutexLocker lock(&m_mutex);
        // Counts from 0 and also for paths without a script.
        const int hit = m_hits[request.path]++;
        const auto script = m_scripts.constFind(request.path);
        // With two answers, hits 0, 1 and 2 get the first, the second and the second again. An
        // empty script counts as none, and the search goes on to the folders.
        if (script != m_scripts.constEnd() && !script->isEmpty())
            return script->at(qMin(hit, script->size() - 1));
        // Copied so that it is called without the lock and may use the server's locking methods.
        fallback = m_fallback;
    }
    if (std::optional<HttpsTestServer::Answer> fromFolder = answerFromFolders(request.path))
        return *fromFolder;
    if (fallback)
        if (std::optional<HttpsTestServer::Answer> answer = fallback(request))
            return *answer;
    return HttpsTestServer::status(404, "not found");
}

std::optional<HttpsTestServer::Answer> HttpsTestServerWorker::answerFromFolders(const QString& path) const
{
    QList<QPair<QString, QString>> folders;
    {
        QMutexLocker lock(&m_mutex);
        // A copy, so that files are read without holding up the test thread.
        folders = m_folders;
    }
    for (const auto& [prefix, folder] : folders) {
        if (!path.startsWith(prefix))
            continue;
        // Resolves dot segments before the check: "a/../../b" becomes "../b" and is refused, while
        // "/bundles/x" under the prefix "/" becomes "bundles/x".
        const QString relative = QDir::cleanPath(path.mid(prefix.size()));
        // A prefix needs its closing slash: "/files" leaves "/a" of "/files/a", which is absolute
        // and passed over.
        if (relative.startsWith(QLatin1String("..")) || QDir::isAbsolutePath(relative))
            continue;
        QFile file(QDir(folder).filePath(relative));
        // If the file cannot be opened, the next folder with a matching prefix is tried, so the
        // first one added wins.
        if (file.open(QIODevice::ReadOnly)) {
            HttpsTestServer::Answer answer = HttpsTestServer::ok(file.readAll());
            QMutexLocker lock(&m_mutex);
            answer.onLine = m_folderBytesPerSecond > 0;
            answer.delayMs = m_folderDelayMs;
            return answer;
        }
    }
    return std::nullopt;
}

void HttpsTestServerWorker::send(QSslSocket* socket, const HttpsTestServer::Request& request,
                                 const HttpsTestServer::Answer& answer)
{
    Connection* connection = m_live.value(socket);
    if (!connection)
        return;
    QByteArray body = answer.body;
    // Changes the first byte but not the length, so the damage shows only in the content.
    if (answer.wrongBytes && !body.isEmpty())
        body[0] = char(body[0] ^ 0x5a);
    QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + reasonPhrase(answer.status) + "\r\n";
    // Without a length, the end of the connection is what marks the end of the body.
    const bool closeAfter = answer.closeAfter || answer.noContentLength;
    if (!answer.noContentLength)
        head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    for (const auto& header : answer.headers)
        head += header.first + ": " + header.second + "\r\n";
    if (closeAfter)
        head += "Connection: close\r\n";
    head += "\r\n";
    // Cleared only after the length was written, so the answer to HEAD announces the size of the
    // full body.
    if (request.method == "HEAD")
        body.clear();

    // From here the first matching case decides and the later ones are ignored; a dropped
    // connection gets not even a head.
    if (answer.dropConnection) {
        socket->disconnectFromHost();
        return;
    }
    if (answer.resetAfter >= 0) {
        // The limit counts body bytes only: with 0 the client still gets the whole head.
        socket->write(head + body.left(int(answer.resetAfter)));
        // Arms the encryptedBytesWritten handler, which resets once everything is out. The request
        // is not ended here; closed() takes it off m_inFlight.
        connection->resetWhenWritten = 0;
        return;
    }
    // As answering stays true, no later request on this connection is read either.
    if (answer.stallAfter >= 0) {
        // The request stays in flight until the client gives up.
        socket->write(head + body.left(int(answer.stallAfter)));
        return;
    }
    if (answer.truncateAfter >= 0) {
        // The announced length never arrives: the connection ends first.
        socket->write(head + body.left(int(answer.truncateAfter)));
        // Pending data is still sent before the connection closes, unlike with abort().
        socket->disconnectFromHost();
        return;
    }
    if (answer.onLine && !body.isEmpty()) {
        socket->write(head);
        sendOnLine(socket, body, closeAfter);
        return;
    }
    if (answer.bytesPerSecond > 0 && !body.isEmpty()) {
        socket->write(head);
        // Aims at ten pieces a second: 50000 bytes per second give 5000 bytes every 100 ms. Very
        // low rates send single bytes further apart: 5 per second give 1 byte every 200 ms.
        const int chunk = qMax(1, answer.bytesPerSecond / 10);
        sendPaced(socket, body, chunk, qMax(1, chunk * 1000 / answer.bytesPerSecond), closeAfter);
        return;
    }
    // A pause at or beyond the end of the body has no effect. Otherwise the rest follows in one
    // piece after pauseMs.
    if (answer.pauseAfter >= 0 && answer.pauseAfter < body.size()) {
        socket->write(head + body.left(int(answer.pauseAfter)));
        const QByteArray rest = body.mid(int(answer.pauseAfter));
        sendPaced(socket, rest, rest.size(), answer.pauseMs, closeAfter);
        return;
    }
    if (!answer.extraAnswer.isEmpty() && answer.extraAnswerDelayMs <= 0) {
        // One write for both, so the extra bytes follow the answer directly.
        socket->write(head + body + answer.extraAnswer);
        noteExtraAnswer();
    } else {
        socket->write(head + body);
    }
    if (!answer.extraAnswer.isEmpty() && answer.extraAnswerDelayMs > 0) {
        // Fires after the request has ended, when the connection may be gone or already busy with
        // another request.
        QTimer::singleShot(answer.extraAnswerDelayMs, socket, [this, socket, extra = answer.extraAnswer] {
            if (!m_live.contains(socket))
                return;
            socket->write(extra);
            noteExtraAnswer();
        });
    }
    // Must precede the disconnect, which can lead to closed() and free the connection.
    endRequest(connection);
    if (closeAfter)
        socket->disconnectFromHost();
}

void HttpsTestServerWorker::noteExtraAnswer()
{
    QMutexLocker lock(&m_mutex);
    ++m_extraAnswersSent;
}

void HttpsTestServerWorker::sendPaced(QSslSocket* socket, QByteArray rest, int chunk, int intervalMs, bool closeAfter)
{
    // The socket is the timer's context: a connection that ends meanwhile
    // takes the rest of the answer with it.
    QTimer::singleShot(intervalMs, socket, [this, socket, rest, chunk, intervalMs, closeAfter]() mutable {
        Connection* connection = m_live.value(socket);
        if (!connection)
            return;
        // Even the first piece waits one interval. A rest of 12000 bytes in pieces of 5000 goes
        // out as 5000, 5000 and 2000, and the last piece ends the request.
        socket->write(rest.left(chunk));
        rest.remove(0, chunk);
        if (!rest.isEmpty()) {
            sendPaced(socket, rest, chunk, intervalMs, closeAfter);
            return;
        }
        endRequest(connection);
        if (closeAfter)
            socket->disconnectFromHost();
    });
}

void HttpsTestServerWorker::sendOnLine(QSslSocket* socket, const QByteArray& body, bool closeAfter)
{
    // Created on first use and then kept; the clock runs on, and m_lineSentAt marks the last
    // settled time.
    if (!m_lineTimer) {
        m_lineTimer = new QTimer(this);
        m_lineTimer->setInterval(10);
        connect(m_lineTimer, &QTimer::timeout, this, [this] { lineTick(); });
        m_lineClock.start();
    }
    // An idle line starts afresh, so the time without bodies does not build up credit for a burst.
    if (m_line.isEmpty()) {
        m_lineSentAt = m_lineClock.elapsed();
        m_lineCredit = 0.0;
        m_lineTimer->start();
    }
    m_line.append({socket, body, closeAfter});
}

void HttpsTestServerWorker::lineTick()
{
    int rate = 0;
    {
        QMutexLocker lock(&m_mutex);
        // Read on each tick, so a changed rate also applies to bodies already on the line.
        rate = m_folderBytesPerSecond;
    }
    const qint64 now = m_lineClock.elapsed();
    // Credit follows the measured time, not the nominal interval, so a late tick is made up for:
    // 1000000 bytes per second over 12 ms add 12000 bytes.
    m_lineCredit += double(rate) * double(now - m_lineSentAt) / 1000.0;
    m_lineSentAt = now;
    // Shared evenly; what one body does not need goes to the others.
    while (!m_line.isEmpty() && m_lineCredit >= 1.0) {
        // A credit of 12000 and three bodies give 4000 each. If one needs only 1000, the 3000 left
        // over are split in the next pass, 1500 for each of the other two.
        const qint64 share = qMax<qint64>(1, qint64(m_lineCredit) / m_line.size());
        // The index moves on only when a body stays; a removal brings the next body to the same
        // position.
        for (int i = 0; i < m_line.size() && m_lineCredit >= 1.0;) {
            LineSend& send = m_line[i];
            Connection* connection = m_live.value(send.socket);
            if (!connection) {
                // The connection ended meanwhile: its body leaves the line without using credit.
                m_line.removeAt(i);
                continue;
            }
            const int part = int(qMin<qint64>(share, send.rest.size()));
            send.socket->write(send.rest.left(part));
            send.rest.remove(0, part);
            m_lineCredit -= part;
            if (!send.rest.isEmpty()) {
                ++i;
                continue;
            }
            // Taken out by value, because removing the entry invalidates the reference send.
            const LineSend done = m_line.takeAt(i);
            endRequest(connection);
            if (done.closeAfter)
                done.socket->disconnectFromHost();
        }
        // Ends the passes once the credit is under two bytes per body. With 2.5 and four bodies,
        // two get a byte and 0.5 is kept for the next tick.
        if (share <= 1)
            break;
    }
    if (m_line.isEmpty())
        m_lineTimer->stop();
}

void HttpsTestServerWorker::endRequest(Connection* connection)
{
    // Needs a live connection whose request is counted, as m_inFlight is lowered without a check.
    // Clearing counted keeps closed() from lowering it again.
    connection->answering = false;
    connection->counted = false;
    {
        QMutexLocker lock(&m_mutex);
        --m_inFlight;
    }
    // The next request may already be in the buffer, with no readyRead to come for it. The read
    // goes through the event loop, because this method can itself be running inside
    // readRequests().
    if (!connection->buffer.isEmpty()) {
        QSslSocket* socket = connection->socket;
        QTimer::singleShot(0, socket, [this, socket] { readRequests(socket); });
    }
}

HttpsTestServer::HttpsTestServer(Certificate certificate, quint16 port) : m_thread(std::make_unique<QThread>())
{
    const TestCertificates::Pair identity = [certificate] {
        switch (certificate) {
        case Certificate::Trusted: return TestCertificates::trustedServer();
        case Certificate::WrongHost: return TestCertificates::wrongHostServer();
        case Certificate::Untrusted: return TestCertificates::untrustedServer();
        case Certificate::Expired: return TestCertificates::expiredServer();
        case Certificate::OtherSelfSigned: return TestCertificates::otherSelfSignedServer();
        case Certificate::SelfSigned: break;
        }
        return TestCertificates::selfSignedServer();
    }();
    // Has no parent, since an object with a parent cannot be moved to another thread.
    m_worker = new HttpsTestServerWorker(identity);
    m_worker->moveToThread(m_thread.get());
    // Must run before the blocking call below, which waits for the thread's event loop.
    m_thread->start();
    // Listening happens on the server thread, where the sockets will live. The call blocks, so
    // m_port is settled before the constructor goes on.
    QMetaObject::invokeMethod(
        m_worker,
        [this, port] {
            if (m_worker->listen(QHostAddress::LocalHost, port))
                m_port = m_worker->serverPort();
        },
        Qt::BlockingQueuedConnection);
    // Port 0 as an argument lets the system choose one; m_port is assigned only after listening
    // succeeded.
    if (m_port == 0)
        qFatal("HttpsTestServer: cannot listen on 127.0.0.1:%d", int(port));
}

HttpsTestServer::~HttpsTestServer()
{
    // Sockets are closed on the thread they live on. Blocking makes sure that the worker's
    // deletion is queued before quit(), and the thread carries it out before it finishes.
    QMetaObject::invokeMethod(
        m_worker,
        [worker = m_worker] {
            worker->shutdown();
            worker->deleteLater();
        },
        Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
}

QUrl HttpsTestServer::baseUrl() const
{
    return QUrl(QStringLiteral("https://127.0.0.1:%1/").arg(m_port));
}

QUrl HttpsTestServer::url(const QString& pathAndQuery) const
{
    // baseUrl() ends in a slash, so "/a" and "a" give the same address.
    QString relative = pathAndQuery;
    if (relative.startsWith(QLatin1Char('/')))
        relative.remove(0, 1);
    return QUrl(baseUrl().toString() + relative);
}

void HttpsTestServer::script(const QString& path, const QList<Answer>& answers)
{
    QMutexLocker lock(&m_worker->m_mutex);
    m_worker->m_scripts.insert(path, answers);
    // Starts the new script at its first answer, even if the path was requested before.
    m_worker->m_hits.remove(path);
}

void HttpsTestServer::failThenServe(const QString& path, int failures, const Answer& failure, const Answer& success)
{
    // Two failures give failure, failure, success: the third request and those after it succeed.
    // With 0 failures the first one does.
    QList<Answer> answers;
    for (int i = 0; i < failures; ++i)
        answers.append(failure);
    answers.append(success);
    script(path, answers);
}

void HttpsTestServer::serveFolder(const QString& urlPrefix, const QString& folder)
{
    QMutexLocker lock(&m_worker->m_mutex);
    m_worker->m_folders.append({urlPrefix, folder});
}

void HttpsTestServer::paceFolders(int bytesPerSecond, int delayMs)
{
    QMutexLocker lock(&m_worker->m_mutex);
    // The rate is shared by the folder bodies in flight, not granted to each; 0 sends new ones
    // unpaced.
    m_worker->m_folderBytesPerSecond = bytesPerSecond;
    m_worker->m_folderDelayMs = delayMs;
}

void HttpsTestServer::setFallback(Fallback fallback)
{
    QMutexLocker lock(&m_worker->m_mutex);
    m_worker->m_fallback = std::move(fallback);
}

void HttpsTestServer::setConnectionDrop(ConnectionDrop drop)
{
    QMutexLocker lock(&m_worker->m_mutex);
    m_worker->m_connectionDrop = std::move(drop);
}

QList<HttpsTestServer::Request> HttpsTestServer::requests() const
{
    QMutexLocker lock(&m_worker->m_mutex);
    return m_worker->m_requests;
}

int HttpsTestServer::requestCount() const
{
    QMutexLocker lock(&m_worker->m_mutex);
    return m_worker->m_requests.size();
}

int HttpsTestServer::requestCount(const QString& path) const
{
    QMutexLocker lock(&m_worker->m_mutex);
    // Compares the path alone, so requests that differ only in their query count together.
    return int(std::count_if(m_worker->m_requests.cbegin(), m_worker->m_requests.cend(),
                             [&path](const Request& request) { return request.path == path; }));
}

int HttpsTestServer::connectionCount() const
{
    QMutexLocker lock(&m_worker->m_mutex);
    return m_worker->m_connections;
}

int HttpsTestServer::openConnections() const
{
    QMutexLocker lock(&m_worker->m_mutex);
    return m_worker->m_open;
}

int HttpsTestServer::maxConcurrentConnections() const
{
    QMutexLocker lock(&m_worker->m_mutex);
    return m_worker->m_maxOpen;
}

int HttpsTestServer::requestsInFlight() const
{
    QMutexLocker lock(&m_worker->m_mutex);
    return m_worker->m_inFlight;
}

int HttpsTestServer::maxRequestsInFlight() const
{
    QMutexLocker lock(&m_worker->m_mutex);
    return m_worker->m_maxInFlight;
}

void HttpsTestServer::resetCounters()
{
    QMutexLocker lock(&m_worker->m_mutex);
    m_worker->m_requests.clear();
    // Also sends each script back to its first answer.
    m_worker->m_hits.clear();
    m_worker->m_connections = 0;
    // Open connections and running requests will still be counted down later, so their current
    // numbers stay and the maxima restart from them. The count of extra answers is kept.
    m_worker->m_maxOpen = m_worker->m_open;
    m_worker->m_maxInFlight = m_worker->m_inFlight;
}

int HttpsTestServer::extraAnswersSent() const
{
    QMutexLocker lock(&m_worker->m_mutex);
    return m_worker->m_extraAnswersSent;
}

bool HttpsTestServer::waitForRequests(int count, int guardMs) const
{
    // Runs the event loop while waiting, so a client on the test thread can go on sending.
    return QTest::qWaitFor([this, count] { return requestCount() >= count; }, guardMs);
}

quint16 HttpsTestServer::unusedPort()
{
    QTcpServer probe;
    // Port 0 makes the system pick a free one. It is given up again below, so a caller should use
    // it soon.
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}
