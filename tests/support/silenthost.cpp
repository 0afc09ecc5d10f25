/*
 * Listens on a free port the system picks and holds each accepted socket without reading or
 * writing.
 */
#include "silenthost.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

SilentHost::SilentHost()
    : m_server(std::make_unique<QTcpServer>())
{
    m_server->listen(QHostAddress::LocalHost);
    QObject::connect(m_server.get(), &QTcpServer::newConnection, [this] {
        // One signal can stand for several waiting connections, so the queue is emptied each time.
        while (QTcpSocket* socket = m_server->nextPendingConnection()) {
            // Owned here, so the socket stays open whatever the client does.
            socket->setParent(nullptr);
            m_sockets.emplace_back(socket);
        }
    });
}

SilentHost::~SilentHost()
{
    m_server->close();
}

quint16 SilentHost::port() const
{
    return m_server->serverPort();
}

int SilentHost::connections() const
{
    return int(m_sockets.size());
}
