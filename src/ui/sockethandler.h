#pragma once

#include "foldedlog.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <QString>

class LoopbackListener;
class QTcpSocket;
class QWebSocket;
class QWebSocketCorsAuthenticator;
class QWebSocketServer;

// A WebSocket server on the loopback address through which programs on this
// machine pass text messages to the launcher page. It only receives: nothing
// is ever sent to a client.
//
// Browsers send an Origin with every handshake, so a web page the user
// merely visits could otherwise reach the launcher page through it. Only
// handshakes without an Origin (local programs) and those from the launcher
// site's own origin are taken. Messages are bounded in size.
//
// Any local program may connect, and every connection costs the launcher a
// file descriptor: the relay holds a few dozen at most (further ones wait in
// the system's queue until one ends), ends a handshake that does not come
// and a connection that falls silent, and after a failed accept (no
// descriptor left) tries again a moment later instead of going deaf.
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
        // Connections held at once, handshaking ones included.
        int maxConnections;
        // A client that sends no message for this long is disconnected.
        int idleMs;
        // A connection that has not become a WebSocket by then is ended.
        int handshakeMs;
        // The wait before accepting again after an accept failed.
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
    // WebSocket clients connected now.
    int clientCount() const { return m_clients.size(); }
    // Every connection held now, those still in their handshake included.
    int connectionCount() const;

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
    // Whether connections are taken from the system's queue:
    //   Accepting -> Full when the cap is reached
    //             -> Resting when an accept fails (no descriptor left)
    //   Full      -> Accepting when a connection ends
    //   Resting   -> Accepting, or Full when the cap is reached, once the
    //                retry comes due; a connection ending changes nothing
    // Only while Accepting does the relay hear of waiting connections; they
    // wait in the system's queue meanwhile, costing the launcher nothing.
    enum class Intake { Accepting, Full, Resting };

    void takeConnections();
    void onConnectionEnded();
    // Ends a connection that left, or that did not become a client in time.
    void endHandshake(QTcpSocket* socket);
    void onAcceptFailed(int error);
    void resumeAfterAcceptError();
    void setIntake(Intake intake);
    void onOriginAuthenticationRequired(QWebSocketCorsAuthenticator* authenticator);
    void onClientTextMessage(QWebSocket* client, const QString& message);
    void adoptConnection(QWebSocket* client);

    Limits m_limits;
    LoopbackListener* m_listener = nullptr;
    QWebSocketServer* m_server = nullptr;
    QList<QWebSocket*> m_clients;
    // Connections taken whose handshake has not come yet.
    QList<QPointer<QTcpSocket>> m_handshaking;
    Intake m_intake = Intake::Accepting;
    bool m_closing = false;
    FoldedLog m_intakeLog;
};
