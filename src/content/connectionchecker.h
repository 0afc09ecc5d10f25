#pragma once

#include <QAbstractSocket>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSslError>
#include <QString>
#include <QStringList>
#include <QTimer>

class QSslSocket;

// Checks that the launcher can reach its hosts: one TLS connection to each,
// all at once, and per host whether the encrypted connection came up. A host
// that fails is reported once through connectionFailed; finished follows once,
// when every host has answered or the overall time is up.
class ConnectionChecker : public QObject
{
    Q_OBJECT

public:
    static constexpr quint16 defaultPort = 443;
    static constexpr int defaultTimeoutMs = 30000;

    explicit ConnectionChecker(QObject* parent = nullptr);

    // The port for hosts that name none of their own ("name:port" does);
    // tests point it at local servers and shorten the overall time.
    void setPort(quint16 port) { m_port = port; }
    void setTimeout(int milliseconds) { m_timeoutMs = milliseconds; }

    void startSecureConnectionCheck(QStringList hosts);

    // Host to answer: "" none yet, "ok", "certErrorIgnored", or the error.
    QMap<QString, QString> results() const { return m_results; }

signals:
    void connectionFailed(QString host, QString msg);
    void finished();

private slots:
    void onEncrypted();
    void onError(QAbstractSocket::SocketError socketError);
    void onSslErrors(QList<QSslError> errors);

private:
    void answer(QSslSocket* socket, const QString& text, bool failed);
    void checkForEnd();
    void onTimeout();
    void finish();
    void closeSockets();

    QMap<QString, QString> m_results;
    QList<QSslSocket*> m_sockets;
    QTimer m_timer;
    quint16 m_port = defaultPort;
    int m_timeoutMs = defaultTimeoutMs;
    bool m_finished = false;
};
