#include <cstdio>
#include "sockethandler.h"

#include "launcheraddress.h"
#include "loopbacklistener.h"
#include "weblog.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>
#include <QWebSocketServer>
#include <QtDebug>

#include <cstring>

const QString SocketHandler::serverName = QStringLiteral("Vyr Command Handler");

SocketHandler::Limits SocketHandler::defaultLimits()
{
    return {32, 60000, 10000, 1000};
}

SocketHandler::SocketHandler(QObject* parent) : SocketHandler(parent, defaultLimits()) {}

SocketHandler::SocketHandler(QObject* parent, Limits limits)
    : QObject(parent)
    , m_limits(limits)
    , m_listener(new LoopbackListener(this))
    , m_server(new QWebSocketServer(serverName, QWebSocketServer::NonSecureMode, this))
{
    // The relay takes connections itself and hands them to the WebSocket
    // server, so it knows every descriptor they cost.
    connect(m_listener, &LoopbackListener::connectionsWaiting, this, &SocketHandler::takeConnections);
    // The authenticator is read back as soon as the signal returns, so the
    // connection must be direct.
    connect(m_server, &QWebSocketServer::originAuthenticationRequired, this,
            &SocketHandler::onOriginAuthenticationRequired, Qt::DirectConnection);
    connect(m_server, &QWebSocketServer::newConnection, this, &SocketHandler::onConnected);
}

SocketHandler::~SocketHandler()
{
    m_closing = true;
    const bool wasListening = m_listener->port() != 0;
    m_listener->close();
    const QList<QWebSocket*> clients = m_clients;
    m_clients.clear();
    for (QWebSocket* client : clients) {
        disconnect(client, nullptr, this, nullptr);
        delete client;
    }
    if (wasListening)
        emit closed();
}

bool SocketHandler::startListening(quint16 port)
{
    if (!m_listener->listen(port)) {
        qWarning() << "SocketHandler failed to listen on port" << port << m_listener->errorString();
        return false;
    }
    qDebug() << "SocketHandler listening on port" << port;
    return true;
}

quint16 SocketHandler::serverPort() const
{
    return m_listener->port();
}

bool SocketHandler::acceptsOrigin(const QString& origin)
{
    // Any Origin comes from a browser: only the launcher's own pages may.
    return origin.isEmpty() || LauncherAddress::isLauncherOrigin(origin);
}

void SocketHandler::onOriginAuthenticationRequired(QWebSocketCorsAuthenticator* authenticator)
{
    const bool allowed = acceptsOrigin(authenticator->origin());
    if (!allowed)
        qCWarning(lcWeb) << "SocketHandler refused a connection from the web origin" << authenticator->origin().left(200);
    authenticator->setAllowed(allowed);
}

// --- taking connections ----------------------------------------------------------

void SocketHandler::takeConnections()
{
    if (m_intake == Intake::Resting)
        return;
    while (connectionCount() < m_limits.maxConnections) {
        const LoopbackListener::Accepted accepted = m_listener->accept();
        if (LoopbackListener::isNothingQueued(accepted.error))
            break;
        if (LoopbackListener::isConnectionLost(accepted.error))
            continue;
        if (accepted.descriptor < 0) {
            onAcceptFailed(accepted.error);
            return;
        }
        m_intakeLog.reset();
        auto* socket = new QTcpSocket(this);
        socket->setSocketDescriptor(accepted.descriptor);
        // Gone when its handshake fails or does not come in time.
        connect(socket, &QObject::destroyed, this, &SocketHandler::onConnectionEnded, Qt::QueuedConnection);
        m_handshaking.append(socket);
        // The WebSocket server ends no handshake that does not come on a
        // connection handed to it: the relay does.
        QTimer::singleShot(m_limits.handshakeMs, socket, [this, socket] { endHandshake(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { endHandshake(socket); });
        m_server->handleConnection(socket);
    }
    if (connectionCount() < m_limits.maxConnections) {
        setIntake(Intake::Accepting);
        return;
    }
    if (m_intake != Intake::Full)
        qCWarning(lcWeb) << "The relay holds" << connectionCount() << "connections; further ones wait until one ends";
    setIntake(Intake::Full);
}

void SocketHandler::setIntake(Intake intake)
{
    m_intake = intake;
    m_listener->setWatching(intake == Intake::Accepting);
}

int SocketHandler::connectionCount() const
{
    int handshaking = 0;
    for (const QPointer<QTcpSocket>& socket : m_handshaking)
        handshaking += socket ? 1 : 0;
    return handshaking + m_clients.size();
}

void SocketHandler::onConnectionEnded()
{
    m_handshaking.removeAll(QPointer<QTcpSocket>());
    if (m_closing || m_intake != Intake::Full || connectionCount() >= m_limits.maxConnections)
        return;
    setIntake(Intake::Accepting);
    takeConnections();
}

void SocketHandler::endHandshake(QTcpSocket* socket)
{
    // A connection that became a client belongs to it.
    if (!m_handshaking.contains(socket))
        return;
    qCDebug(lcWeb) << "SocketHandler ends a connection that did not become a client";
    m_handshaking.removeAll(socket);
    socket->abort();
    socket->deleteLater();
    onConnectionEnded();
}

void SocketHandler::onAcceptFailed(int error)
{
    // Without a retry the relay would take nothing for the rest of the run;
    // a retry that fails the same way is logged only now and then.
    const QString line = m_intakeLog.fold(QStringLiteral("accept"),
                                          QStringLiteral("The relay could not take a connection (%1); it tries again")
                                              .arg(QString::fromLocal8Bit(std::strerror(error))));
    if (!line.isEmpty())
        qCWarning(lcWeb).noquote() << line;
    setIntake(Intake::Resting);
    QTimer::singleShot(m_limits.acceptRetryMs, this, &SocketHandler::resumeAfterAcceptError);
}

void SocketHandler::resumeAfterAcceptError()
{
    if (m_intake != Intake::Resting)
        return;
    setIntake(Intake::Accepting);
    takeConnections();
}

// --- WebSocket clients -----------------------------------------------------------

void SocketHandler::onConnected()
{
    while (QWebSocket* client = m_server->nextPendingConnection()) {
        adoptConnection(client);
        client->setMaxAllowedIncomingMessageSize(maxMessageBytes);
        client->setMaxAllowedIncomingFrameSize(maxMessageBytes);
        // A client that falls silent is let go; each message buys it time.
        auto* silence = new QTimer(client);
        silence->setSingleShot(true);
        silence->setInterval(m_limits.idleMs);
        connect(silence, &QTimer::timeout, client, [client] {
            qCDebug(lcWeb) << "SocketHandler closes a silent connection" << client;
            client->abort();
        });
        silence->start();
        connect(client, &QWebSocket::textMessageReceived, this, [this, client, silence](const QString& message) {
            silence->start();
            onClientTextMessage(client, message);
        });
        connect(client, &QWebSocket::binaryMessageReceived, silence, qOverload<>(&QTimer::start));
        connect(client, &QWebSocket::disconnected, this, &SocketHandler::onDisconnected);
        m_clients.append(client);
    }
}

void SocketHandler::adoptConnection(QWebSocket* client)
{
    // The client owns the connection its handshake came on from now on, and
    // counts for it until it disconnects.
    m_handshaking.removeAll(QPointer<QTcpSocket>());
    for (int i = 0; i < m_handshaking.size(); ++i) {
        const QTcpSocket* socket = m_handshaking.at(i);
        if (socket->peerPort() == client->peerPort() && socket->peerAddress() == client->peerAddress()) {
            m_handshaking.removeAt(i);
            return;
        }
    }
}

void SocketHandler::onClientTextMessage(QWebSocket* client, const QString& message)
{
    // The socket's own limit applies from the moment the connection is taken;
    // bytes that arrived with the handshake are measured here.
    if (quint64(message.toUtf8().size()) > maxMessageBytes) {
        qCWarning(lcWeb) << "SocketHandler dropped a message of" << message.size() << "characters from" << client;
        return;
    }
    emit textMessageReceived(message);
}

void SocketHandler::onDisconnected()
{
    auto* client = qobject_cast<QWebSocket*>(sender());
    qDebug() << "socketDisconnected:" << client;
    if (!client)
        return;
    m_clients.removeAll(client);
    client->deleteLater();
    onConnectionEnded();
}
