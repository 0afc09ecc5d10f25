#pragma once

#include <QList>
#include <QObject>
#include <QString>

class QWebSocket;
class QWebSocketCorsAuthenticator;
class QWebSocketServer;

// A WebSocket server on the loopback address through which programs on this
// machine pass text messages to the launcher page. It only receives: nothing
// is ever sent to a client.
//
// Browsers send an Origin with every handshake, so a web page the user
// merely visits could otherwise reach the launcher page through it. Only
// handshakes without an Origin (local programs) and those from the
// launcher's own https pages are taken. Messages are bounded in size.
//
// Main thread only.
class SocketHandler : public QObject
{
    Q_OBJECT

public:
    static const QString serverName;
    // The largest text message passed on, in bytes as it travels (UTF-8).
    static constexpr quint64 maxMessageBytes = 64 * 1024;

    struct Limits {
        int maxConnections;
        int idleMs;
        int handshakeMs;
        int acceptRetryMs;
    };
    static Limits defaultLimits();

    explicit SocketHandler(QObject* parent = nullptr);
    SocketHandler(QObject* parent, Limits limits);
    // Closes the server and ends every client connection at once.
    ~SocketHandler() override;

    // Listens on 127.0.0.1 only; true when listening.
    bool startListening(quint16 port);
    // The port listened on (the system's choice when 0 was asked for).
    quint16 serverPort() const;
    int clientCount() const { return m_clients.size(); }
    int connectionCount() const { return m_clients.size(); }

    // Whether a handshake with this Origin header (empty when none was sent)
    // may open a connection.
    static bool acceptsOrigin(const QString& origin);

signals:
    void closed();
    void textMessageReceived(QString message);

public slots:
    void onConnected();
    void onDisconnected();

private:
    void onOriginAuthenticationRequired(QWebSocketCorsAuthenticator* authenticator);
    void onClientTextMessage(QWebSocket* client, const QString& message);

    QWebSocketServer* m_server = nullptr;
    QList<QWebSocket*> m_clients;
};
