#include "sockethandler.h"

#include "launcheraddress.h"
#include "weblog.h"

#include <QHostAddress>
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

SocketHandler::SocketHandler(QObject* parent, Limits)
    : QObject(parent)
    , m_server(new QWebSocketServer(serverName, QWebSocketServer::NonSecureMode, this))
{
    // The authenticator is read back as soon as the signal returns, so the
    // connection must be direct.
    connect(m_server, &QWebSocketServer::originAuthenticationRequired, this,
            &SocketHandler::onOriginAuthenticationRequired, Qt::DirectConnection);
}

SocketHandler::~SocketHandler()
{
    m_server->close();
    const QList<QWebSocket*> clients = m_clients;
    m_clients.clear();
    for (QWebSocket* client : clients) {
        disconnect(client, nullptr, this, nullptr);
        delete client;
    }
}

bool SocketHandler::startListening(quint16 port)
{
    if (!m_server->listen(QHostAddress::LocalHost, port)) {
        qWarning() << "SocketHandler failed to listen on port" << port << m_server->errorString();
        return false;
    }
    qDebug() << "SocketHandler listening on port" << port;
    connect(m_server, &QWebSocketServer::newConnection, this, &SocketHandler::onConnected, Qt::UniqueConnection);
    connect(m_server, &QWebSocketServer::closed, this, &SocketHandler::closed, Qt::UniqueConnection);
    return true;
}

quint16 SocketHandler::serverPort() const
{
    return m_server->serverPort();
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

void SocketHandler::onConnected()
{
    QWebSocket* client = m_server->nextPendingConnection();
    if (!client)
        return;
    client->setMaxAllowedIncomingMessageSize(maxMessageBytes);
    client->setMaxAllowedIncomingFrameSize(maxMessageBytes);
    connect(client, &QWebSocket::textMessageReceived, this,
            [this, client](const QString& message) { onClientTextMessage(client, message); });
    connect(client, &QWebSocket::disconnected, this, &SocketHandler::onDisconnected);
    m_clients.append(client);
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
