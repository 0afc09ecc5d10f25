/*
 * Feeds log records to a viewer through a socket, with m_state deciding whether log() discards,
 * buffers or writes them. connectToHost() enters Connecting, onConnected() sends what has gathered
 * and enters Connected, and a lost or failed connection normally ends in dropBuffer(). Records are
 * written on the object's own thread, to which log() posts calls made elsewhere. Separately, one
 * instance at a time can serve as Qt's message handler, tracked by two file-level variables.
 */
#include "qscrivetlogger.h"

#include "paths.h"
#include "scrivetrecord.h"

#include <QAtomicPointer>
#include <QCoreApplication>
#include <QHostInfo>
#include <QMutexLocker>
#include <QTcpSocket>
#include <QThread>

namespace {

// The toolkit's own default for its blocking socket waits.
constexpr int kFlushWaitMs = 30000;

// The instance that messageHandler() logs to, or null. It is atomic because Qt calls the handler
// on whichever thread logs.
QAtomicPointer<QScrivetLogger> s_handlerLogger;
QtMessageHandler s_previousHandler = nullptr;

} // namespace

QScrivetLogger::QScrivetLogger(QObject* parent)
    : QObject(parent)
    , m_socket(new QTcpSocket(this))
{
    connect(m_socket, &QTcpSocket::connected, this, &QScrivetLogger::onConnected);
    connect(m_socket, &QTcpSocket::disconnected, this, &QScrivetLogger::onDisconnected);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &QScrivetLogger::onError);
}

QScrivetLogger::~QScrivetLogger()
{
    uninstallMessageHandler();
    // Signals are cut before abort(), which can emit disconnected() and would otherwise call back
    // into an object being destroyed.
    m_socket->disconnect(this);
    m_socket->abort();
}

void QScrivetLogger::connectToHost()
{
    connectToHost(QCoreApplication::applicationPid(), QHostInfo::localHostName(), Paths::getLauncherExecutableFile());
}

void QScrivetLogger::connectToHost(long long pid, const QString& machineName, const QString& executablePath)
{
    connectToHost(QStringLiteral("127.0.0.1"), pid, machineName, executablePath);
}

void QScrivetLogger::connectToHost(const QString& host, long long pid, const QString& machineName,
                                   const QString& executablePath)
{
    QMutexLocker lock(&m_mutex);
    // Stored even when an attempt is already running: onConnected() reads the identity only once
    // the connection stands, so the latest one is sent.
    m_pid = pid;
    m_machineName = machineName;
    m_executablePath = executablePath;
    // Connecting a socket that is still connecting would abort the attempt
    // in flight, so a slow viewer could never be reached.
    if (m_socket->state() != QAbstractSocket::UnconnectedState)
        return;
    // Set before the socket starts, so that an error raised by the attempt finds Connecting and
    // the hold rule in onError() applies.
    m_state = Connecting;
    m_socket->connectToHost(host, m_port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}

bool QScrivetLogger::isConnected() const
{
    return m_socket->state() == QAbstractSocket::ConnectedState;
}

bool QScrivetLogger::waitForConnected(int msecs)
{
    if (isConnected())
        return true;
    if (m_socket->state() == QAbstractSocket::UnconnectedState)
        return false;
    return m_socket->waitForConnected(msecs);
}

void QScrivetLogger::setHoldBufferOnFailure(bool hold)
{
    QMutexLocker lock(&m_mutex);
    m_holdBufferOnFailure = hold;
    // Connecting with an idle socket is what a held failure leaves behind. If an attempt is still
    // running, the buffer stays for onConnected() or onError() to deal with.
    if (!hold && m_state == Connecting && m_socket->state() == QAbstractSocket::UnconnectedState)
        dropBuffer();
}

void QScrivetLogger::log(LogSeverity severity, const QDateTime& time, const QString& module, const QString& channel,
                         const QString& text)
{
    // The socket belongs to the client's thread.
    if (QThread::currentThread() != thread()) {
        // The lambda captures copies, so text and time outlive the caller. The record is handled
        // only when the object's thread runs its event loop, but keeps its original time.
        QMetaObject::invokeMethod(
            this, [=] { log(severity, time, module, channel, text); }, Qt::QueuedConnection);
        return;
    }

    QMutexLocker lock(&m_mutex);
    if (m_state == Disconnected)
        return;
    for (const QByteArray& record : ScrivetRecord::log(severity, time, module, channel, text)) {
        if (m_state == Connected)
            m_socket->write(record);
        else
            m_buffer.append(record);
    }
}

void QScrivetLogger::log(LogSeverity severity, const QString& module, const QString& channel, const QString& text)
{
    log(severity, QDateTime::currentDateTimeUtc(), module, channel, text);
}

void QScrivetLogger::flush()
{
    QMutexLocker lock(&m_mutex);
    // A successful wait emits connected(), so onConnected() runs inside this call and takes the
    // mutex again. The buffered records are thus already written to the socket when the loop below
    // counts bytes.
    if (m_socket->state() != QAbstractSocket::UnconnectedState && !isConnected())
        m_socket->waitForConnected(kFlushWaitMs);
    // One wait may send only part of the data, hence the loop. A timeout or an error ends it with
    // the rest unsent.
    while (isConnected() && m_socket->bytesToWrite() > 0) {
        if (!m_socket->waitForBytesWritten(kFlushWaitMs))
            break;
    }
}

void QScrivetLogger::disconnnect()
{
    QMutexLocker lock(&m_mutex);
    m_socket->disconnectFromHost();
    // A socket that never connected closes without a disconnected signal.
    if (m_socket->state() == QAbstractSocket::UnconnectedState && m_state == Connecting)
        dropBuffer();
}

void QScrivetLogger::onConnected()
{
    QMutexLocker lock(&m_mutex);
    m_socket->write(ScrivetRecord::connection(m_pid, m_machineName, m_executablePath));
    for (const QByteArray& record : qAsConst(m_buffer))
        m_socket->write(record);
    m_buffer.clear();
    m_state = Connected;
    emit connected();
}

void QScrivetLogger::onDisconnected()
{
    QMutexLocker lock(&m_mutex);
    dropBuffer();
    emit disconnected();
}

void QScrivetLogger::onError(QAbstractSocket::SocketError)
{
    QMutexLocker lock(&m_mutex);
    // Staying in Connecting lets log() go on buffering until the next connectToHost(). An error on
    // an established connection clears the buffer even while held.
    if (m_holdBufferOnFailure && m_state == Connecting)
        return;
    dropBuffer();
}

// Callers hold m_mutex.
void QScrivetLogger::dropBuffer()
{
    m_state = Disconnected;
    m_buffer.clear();
}

void QScrivetLogger::installMessageHandler()
{
    // Removing the current instance first puts the earlier handler back, so s_previousHandler does
    // not become messageHandler() itself.
    if (QScrivetLogger* current = s_handlerLogger.loadAcquire())
        current->uninstallMessageHandler();
    // Stored before the handler is installed, so the first message already finds its logger.
    s_handlerLogger.storeRelease(this);
    s_previousHandler = qInstallMessageHandler(messageHandler);
}

void QScrivetLogger::uninstallMessageHandler()
{
    // Makes the call harmless for an instance that is not installed, which the destructor relies
    // on.
    if (s_handlerLogger.loadAcquire() != this)
        return;
    qInstallMessageHandler(s_previousHandler);
    s_previousHandler = nullptr;
    s_handlerLogger.storeRelease(nullptr);
}

QScrivetLogger* QScrivetLogger::handlerLogger()
{
    return s_handlerLogger.loadAcquire();
}

QtMessageHandler QScrivetLogger::previousHandler()
{
    return s_previousHandler;
}

void QScrivetLogger::messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& msg)
{
    QScrivetLogger* logger = s_handlerLogger.loadAcquire();
    if (!logger)
        return;
    LogSeverity severity = Error;
    if (type == QtDebugMsg)
        severity = Info;
    else if (type == QtWarningMsg)
        severity = Warn;
    // context.file is null in builds without message context; the module is then empty.
    logger->log(severity, QDateTime::currentDateTimeUtc(), QString::fromUtf8(context.file),
                QString::fromUtf8(context.category), msg);
}
