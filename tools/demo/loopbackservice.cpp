/*
 * Finds a server's program, picks it a port and tests by connecting whether it listens; no state
 * is shared, so the caller passes the port along.
 */
#include "loopbackservice.h"

#include <QHostAddress>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>

namespace LoopbackService {

QString findProgram(const QString& name)
{
    QString path = QStandardPaths::findExecutable(name);
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    return path;
}

int freePort()
{
    QTcpServer probe;
    // The probe stops listening on return, which frees the port again.
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

bool answers(int port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    return socket.waitForConnected(500);
}

} // namespace LoopbackService
