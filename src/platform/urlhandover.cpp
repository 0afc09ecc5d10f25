/*
 * Passes a login link from a second process to the launcher that already runs, over a Unix socket.
 * The sending side works with plain blocking system calls, the receiving side with a QLocalServer
 * driven by the event loop. Both take the path from socketPath() and test the link with
 * isAcceptableUrl(). In the receiver, m_buffers holds an entry for each accepted connection still
 * waiting for its line; whichever of line, timeout, error or disconnect removes that entry first
 * settles the connection, and later events for it find nothing to do.
 */
#include "urlhandover.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTimer>
#include <QtDebug>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const QByteArray scheme = QByteArrayLiteral("zeduredur://");

bool peerIsThisUser(int fd)
{
    // The kernel supplies these credentials, so the peer cannot state a uid of its own choosing.
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // A failed or short answer counts as another user; otherwise the zeroed struct would compare
    // as uid 0.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials)
        return false;
    return credentials.uid == geteuid();
}

// A blocking connection to the socket whose waits end after timeoutMs; -1
// when nobody of this user listens there.
int connectToSocket(const QString& socketPath, int timeoutMs)
{
    const QByteArray path = QFile::encodeName(socketPath);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for the terminating zero that address{} already put there: with the
    // 108 bytes of Linux, 107 is the longest that passes.
    if (path.isEmpty() || path.size() >= int(sizeof address.sun_path))
        return -1;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));

    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Bounds connect() too, when the listener's backlog is full.
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    // The limit holds for each blocking call, not for their sum; 1500 ms becomes 1 s and 500000
    // µs.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || !peerIsThisUser(fd)) {
        close(fd);
        return -1;
    }
    return fd;
}

// A stream socket may take only part of the bytes, so the loop continues from what was sent.
// MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end the
// process.
bool sendAll(int fd, const QByteArray& bytes)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t written = send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        sent += written;
    }
    return true;
}

} // namespace

QByteArray UrlHandOver::urlFromArguments(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (argv[i] && std::strncmp(argv[i], scheme.constData(), size_t(scheme.size())) == 0)
            return QByteArray(argv[i]);
    }
    return QByteArray();
}

bool UrlHandOver::isAcceptableUrl(const QByteArray& message)
{
    if (message.size() > maxUrlBytes || !message.startsWith(scheme))
        return false;
    // Bytes above 0x7f fail whether char is signed (negative, below 0x21) or unsigned (above
    // 0x7e).
    for (const char c : message) {
        if (c < 0x21 || c > 0x7e)
            return false;
    }
    return true;
}

QString UrlHandOver::socketPath()
{
    const QString runtimeFolder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtimeFolder.isEmpty())
        return QString();
    const QByteArray settingsFolder =
        QFile::encodeName(QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation));
    // Hashing keeps the part after the runtime folder at 36 characters however long the settings
    // path is, which matters for the limit in connectToSocket().
    const QByteArray tag = QCryptographicHash::hash(settingsFolder, QCryptographicHash::Sha1).toHex().left(12);
    return runtimeFolder + QStringLiteral("/LauncherProtocolServer-") + QString::fromLatin1(tag);
}

bool UrlHandOver::sendToRunningLauncher(const QByteArray& url, int timeoutMs)
{
    if (!isAcceptableUrl(url))
        return false;
    const int fd = connectToSocket(socketPath(), timeoutMs);
    if (fd < 0)
        return false;
    // The receiver acts only once it sees the line break, which an acceptable link cannot contain
    // itself.
    const bool sent = sendAll(fd, url + '\n');
    close(fd);
    return sent;
}

UrlHandOver::UrlHandOver(QObject* parent)
    : QObject(parent)
    , m_server(new QLocalServer(this))
{
    // The access option takes effect when the socket is created, so it has to be set before
    // listen().
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    m_server->setMaxPendingConnections(8);
    connect(m_server, &QLocalServer::newConnection, this, &UrlHandOver::onNewConnection);
}

UrlHandOver::~UrlHandOver() = default;

UrlHandOver::ListenResult UrlHandOver::listen()
{
    const QString path = socketPath();
    if (path.isEmpty())
        return ListenResult::Failed;
    // Asked first: the socket is made aside and renamed into place, which
    // would silently take it from a launcher that serves it.
    const int fd = connectToSocket(path, 1000);
    // The other launcher sees this probe as a connection that closes without a line and just
    // forgets it.
    if (fd >= 0) {
        close(fd);
        return ListenResult::ServedByAnotherLauncher;
    }
    if (m_server->listen(path))
        return ListenResult::Listening;
    if (m_server->serverError() == QAbstractSocket::AddressInUseError) {
        // Left behind by a launcher that did not end in order.
        QLocalServer::removeServer(path);
        if (m_server->listen(path))
            return ListenResult::Listening;
    }
    return ListenResult::Failed;
}

int UrlHandOver::error() const
{
    return int(m_server->serverError());
}

QString UrlHandOver::errorString() const
{
    return m_server->errorString();
}

bool UrlHandOver::isListening() const
{
    return m_server->isListening();
}

void UrlHandOver::onNewConnection()
{
    // One signal may stand for several waiting connections, so the queue is emptied each time.
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        if (!peerIsThisUser(int(socket->socketDescriptor()))) {
            qWarning() << "Refused a login link connection from a process of another user";
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // The entry must exist before data is handled, since onReadyRead() ignores sockets without
        // one.
        m_buffers.insert(socket, QByteArray());
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            socket->deleteLater();
        });
        // With the socket as context object, the timer ends with it and the lambda never meets a
        // deleted pointer.
        QTimer::singleShot(m_connectionTimeoutMs, socket, [this, socket] { drop(socket, "it was not sent in time"); });
    }
}

void UrlHandOver::onReadyRead(QLocalSocket* socket)
{
    auto buffer = m_buffers.find(socket);
    if (buffer == m_buffers.end())
        return;
    buffer->append(socket->readAll());
    const int end = buffer->indexOf('\n');
    if (end < 0) {
        if (buffer->size() > maxUrlBytes)
            drop(socket, "it is too long");
        return;
    }
    const QByteArray url = buffer->left(end);
    // Nothing may follow the line break: "a\nb" has its break at 1 but size 3, not 2, and is
    // dropped.
    if (buffer->size() != end + 1 || !isAcceptableUrl(url)) {
        drop(socket, "it is not one login link");
        return;
    }
    // Erased before disconnecting, because the disconnected handler changes m_buffers too and may
    // run within that call; url is already a copy.
    m_buffers.erase(buffer);
    socket->disconnectFromServer();
    emit urlReceived(url);
}

void UrlHandOver::drop(QLocalSocket* socket, const char* reason)
{
    if (!m_buffers.remove(socket))
        return;
    // The content is never logged: a login link carries a login code.
    qWarning().noquote() << "Dropped a message on the login link socket:" << reason;
    socket->abort();
    socket->deleteLater();
}
