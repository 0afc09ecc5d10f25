#include "sockethandler.h"

#include "launcheraddress.h"
#include "weblog.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>
#include <QWebSocketServer>
#include <QtDebug>

const QString SocketHandler::serverName = QStringLiteral("Vyr Command Handler");

SocketHandler::Limits SocketHandler::defaultLimits()
{
    return {32, 60000, 10000, 1000};
}

SocketHandler::SocketHandler(QObject* parent) : SocketHandler(parent, defaultLimits()) {}

SocketHandler::SocketHandler(QObject* parent, Limits limits)
    : QObject(parent)
    , m_limits(limits)
    , m_listener(new QTcpServer(this))
    , m_server(new QWebSocketServer(serverName, QWebSocketServer::NonSecureMode, this))
{
    // The relay takes connections itself and hands them to the WebSocket
    // server, so it knows every descriptor they cost. At most one accepted
    // connection waits beyond the cap.
    m_listener->setMaxPendingConnections(1);
    m_server->setHandshakeTimeout(m_limits.handshakeMs);
    connect(m_listener, &QTcpServer::newConnection, this, &SocketHandler::takeConnections);
    connect(m_listener, &QTcpServer::acceptError, this, &SocketHandler::onAcceptError);
    // The authenticator is read back as soon as the signal returns, so the
    // connection must be direct.
    connect(m_server, &QWebSocketServer::originAuthenticationRequired, this,
            &SocketHandler::onOriginAuthenticationRequired, Qt::DirectConnection);
    connect(m_server, &QWebSocketServer::newConnection, this, &SocketHandler::onConnected);
}

SocketHandler::~SocketHandler()
{
    m_closing = true;
    const bool wasListening = m_listener->isListening();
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
    if (!m_listener->listen(QHostAddress::LocalHost, port)) {
        qWarning() << "SocketHandler failed to listen on port" << port << m_listener->errorString();
        return false;
    }
    qDebug() << "SocketHandler listening on port" << port;
    return true;
}

quint16 SocketHandler::serverPort() const
{
    return m_listener->serverPort();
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
    while (m_connections < m_limits.maxConnections && m_listener->hasPendingConnections()) {
        QTcpSocket* socket = m_listener->nextPendingConnection();
        ++m_connections;
        m_intakeLog.reset();
        connect(socket, &QObject::destroyed, this, &SocketHandler::onConnectionEnded);
        // Ends the connection itself should the handshake never come.
        m_server->handleConnection(socket);
    }
    if (m_connections < m_limits.maxConnections) {
        m_intake = Intake::Accepting;
        return;
    }
    if (m_intake != Intake::Full)
        qCWarning(lcWeb) << "The relay holds" << m_connections << "connections; further ones wait until one ends";
    m_intake = Intake::Full;
    m_listener->pauseAccepting();
}

void SocketHandler::onConnectionEnded()
{
    --m_connections;
    if (m_closing || m_intake != Intake::Full)
        return;
    m_intake = Intake::Accepting;
    m_listener->resumeAccepting();
    takeConnections();
}

void SocketHandler::onAcceptError(QAbstractSocket::SocketError error)
{
    // The listener has stopped accepting by itself; without a retry the
    // relay would take nothing for the rest of the run. A retry that fails
    // the same way is logged only now and then.
    const QString line = m_intakeLog.fold(QStringLiteral("accept"),
                                          QStringLiteral("The relay could not take a connection (%1: %2); it tries again")
                                              .arg(int(error))
                                              .arg(m_listener->errorString()));
    if (!line.isEmpty())
        qCWarning(lcWeb).noquote() << line;
    if (m_intake == Intake::Resting)
        return;
    m_intake = Intake::Resting;
    QTimer::singleShot(m_limits.acceptRetryMs, this, &SocketHandler::resumeAfterAcceptError);
}

void SocketHandler::resumeAfterAcceptError()
{
    if (m_intake != Intake::Resting)
        return;
    m_intake = Intake::Accepting;
    m_listener->resumeAccepting();
    takeConnections();
}

// --- WebSocket clients -----------------------------------------------------------

void SocketHandler::onConnected()
{
    while (QWebSocket* client = m_server->nextPendingConnection()) {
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
}
