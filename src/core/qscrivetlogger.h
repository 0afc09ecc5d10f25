#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QRecursiveMutex>
#include <QString>
#include <QVector>

class QTcpSocket;

// Streams log messages to the log viewer tool over a local TCP connection.
// Messages are dropped while disconnected, buffered while connecting and sent
// after the connection record once connected.
class QScrivetLogger : public QObject
{
    Q_OBJECT

public:
    enum LogSeverity { Info = 0, Notice = 1, Warn = 2, Error = 3 };

    static constexpr quint16 kDefaultPort = 3273;

    explicit QScrivetLogger(QObject* parent = nullptr);
    ~QScrivetLogger() override;

    // The viewer's port is fixed by the tool; tests point the client at a
    // listener of their own.
    void setPort(quint16 port) { m_port = port; }
    quint16 port() const { return m_port; }

    // Connects to 127.0.0.1 with this process's identity. Asynchronous; an
    // attempt still in progress is left to finish rather than restarted.
    void connectToHost();
    void connectToHost(long long pid, const QString& machineName, const QString& executablePath);
    void connectToHost(const QString& host, long long pid, const QString& machineName,
                       const QString& executablePath);

    bool isConnected() const;
    // Waits on the socket alone (no event loop runs) for the attempt in
    // progress; true when connected.
    bool waitForConnected(int msecs);

    // While held, a failed attempt keeps the client connecting and keeps the
    // buffered records, so lines logged between retries are not lost. On
    // release without a connection in sight the buffer goes.
    void setHoldBufferOnFailure(bool hold);

    void log(LogSeverity severity, const QDateTime& time, const QString& module, const QString& channel,
             const QString& text);
    void log(LogSeverity severity, const QString& module, const QString& channel, const QString& text);

    void info(const QString& text) { log(Info, m_defaultModule, m_defaultChannel, text); }
    void notice(const QString& text) { log(Notice, m_defaultModule, m_defaultChannel, text); }
    void warn(const QString& text) { log(Warn, m_defaultModule, m_defaultChannel, text); }
    void error(const QString& text) { log(Error, m_defaultModule, m_defaultChannel, text); }
    void setDefaultModule(const QString& module) { m_defaultModule = module; }
    QString defaultModule() const { return m_defaultModule; }
    void setDefaultChannel(const QString& channel) { m_defaultChannel = channel; }
    QString defaultChannel() const { return m_defaultChannel; }

    // Waits for a pending connection, then for the written records to leave.
    void flush();
    void disconnnect();

    // An alternative process-wide message handler that logs straight to one
    // client; the launcher itself routes messages through its own handler.
    void installMessageHandler();
    void uninstallMessageHandler();
    static QScrivetLogger* handlerLogger();
    static QtMessageHandler previousHandler();
    static void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& msg);

signals:
    void connected();
    void disconnected();

private slots:
    void onConnected();
    void onDisconnected();
    void onError(QAbstractSocket::SocketError socketError);

private:
    enum State { Disconnected = 0, Connecting = 1, Connected = 2 };

    void dropBuffer();

    QTcpSocket* m_socket;
    quint16 m_port = kDefaultPort;
    qint64 m_pid = 0;
    QString m_machineName;
    QString m_executablePath;
    QString m_defaultModule;
    QString m_defaultChannel;
    QVector<QByteArray> m_buffer;
    // Recursive: the socket may log while the client holds the lock, and
    // that message comes back into log() on the same thread.
    mutable QRecursiveMutex m_mutex;
    int m_state = Disconnected;
    bool m_holdBufferOnFailure = false;
};
