/*
 * Opens one encrypted connection per distinct host and records the first outcome of each. The
 * socket slots turn success, socket errors and certificate errors into a text and pass it to
 * answer, which drops the socket, stores the text and ends the check once no host is left without
 * one. A single timer covers the whole check and fills in the hosts still silent. Both ways end in
 * finish, where m_finished makes sure that the end is announced once per check. An empty text in
 * m_results means that the host has not answered yet.
 */
#include "connectionchecker.h"

#include "config.h"
#include "tlstrust.h"

#include <QPair>
#include <QSslSocket>
#include <QUrl>
#include <QVariant>
#include <QtDebug>

namespace {

// Holds the host entry exactly as the caller gave it, port included, because that is the key into
// m_results; the name the socket connects to can differ from it.
const char hostProperty[] = "host";
const QString ok = QStringLiteral("ok");
const QString certErrorIgnored = QStringLiteral("certErrorIgnored");

QString hostOf(QObject* socket)
{
    return socket ? socket->property(hostProperty).toString() : QString();
}

// "name", "name:port" or "[v6-address]:port"; an entry without a port of
// its own is checked at `fallbackPort`.
QPair<QString, quint16> hostAndPort(const QString& entry, quint16 fallbackPort)
{
    // The leading slashes make QUrl read the entry as host and port: "name:8443" gives name and
    // 8443, "[::1]:8443" gives ::1 and 8443. A plain "name" has port -1 and takes the fallback.
    const QUrl url(QStringLiteral("//") + entry);
    const int port = url.port();
    if (!url.isValid() || url.host().isEmpty() || port <= 0)
        return {entry, fallbackPort};
    return {url.host(QUrl::FullyDecoded), quint16(port)};
}

} // namespace

ConnectionChecker::ConnectionChecker(QObject* parent) : QObject(parent)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &ConnectionChecker::onTimeout);
}

void ConnectionChecker::startSecureConnectionCheck(QStringList hosts)
{
    // Sockets of a check still going are dropped without reporting, so their late signals cannot
    // write into the new results.
    closeSockets();
    m_results.clear();
    m_finished = false;
    // Results are keyed by host, so a duplicate would open a second socket for the same answer.
    hosts.removeDuplicates();
    if (hosts.isEmpty()) {
        // Nothing to wait for; the caller still hears the end, after it
        // has returned from here.
        QTimer::singleShot(0, this, &ConnectionChecker::finish);
        return;
    }

    const QSslConfiguration tls = TlsTrust::configuration();
    for (const QString& host : qAsConst(hosts)) {
        m_results.insert(host, QString());
        auto* socket = new QSslSocket(this);
        socket->setProperty(hostProperty, host);
        socket->setSslConfiguration(tls);
        connect(socket, &QSslSocket::encrypted, this, &ConnectionChecker::onEncrypted);
        connect(socket, &QAbstractSocket::errorOccurred, this, &ConnectionChecker::onError);
        connect(socket, qOverload<const QList<QSslError>&>(&QSslSocket::sslErrors), this,
                &ConnectionChecker::onSslErrors);
        m_sockets.append(socket);
        qDebug() << "Checking connection to" << host;
        const auto [name, port] = hostAndPort(host, m_port);
        socket->connectToHostEncrypted(name, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    }
    // Starting a running timer restarts it, so each check with hosts gets its full time.
    m_timer.start(m_timeoutMs);
}

void ConnectionChecker::onEncrypted()
{
    auto* socket = qobject_cast<QSslSocket*>(sender());
    qDebug() << hostOf(socket) << "connected";
    answer(socket, ok, false);
}

void ConnectionChecker::onError(QAbstractSocket::SocketError socketError)
{
    auto* socket = qobject_cast<QSslSocket*>(sender());
    if (!socket)
        return;
    qDebug() << hostOf(socket) << "connection error:" << socketError << socket->errorString();
    // Only handshake failures that did not come through onSslErrors first arrive here, since
    // answer disconnects the socket; the setting is therefore consulted in both slots. Other
    // errors, such as a refused connection, count as failures whatever it says.
    if (socketError == QAbstractSocket::SslHandshakeFailedError && Config::instance()->getIgnoreCertErrors())
        answer(socket, certErrorIgnored, false);
    else
        answer(socket, socket->errorString(), true);
}

void ConnectionChecker::onSslErrors(QList<QSslError> errors)
{
    auto* socket = qobject_cast<QSslSocket*>(sender());
    const QString host = hostOf(socket);
    if (errors.isEmpty()) {
        qWarning() << host << "Unspecified SSL error";
        answer(socket, QStringLiteral("Unknown error"), true);
        return;
    }
    const QString text = errors.first().errorString();
    qDebug() << host << "SSL error:" << text;
    // Ignoring the error changes only the recorded answer: the connection is not resumed, answer
    // aborts it either way.
    if (Config::instance()->getIgnoreCertErrors())
        answer(socket, certErrorIgnored, false);
    else
        answer(socket, text, true);
}

void ConnectionChecker::answer(QSslSocket* socket, const QString& text, bool failed)
{
    if (!socket || m_finished)
        return;
    const QString host = hostOf(socket);
    // The first answer of a host is its answer: a certificate error is
    // followed by a handshake failure of the same connection, which would
    // report the host twice.
    socket->disconnect(this);
    socket->abort();
    // Deleted later because this runs inside a signal of that very socket.
    socket->deleteLater();
    m_sockets.removeOne(socket);
    if (!m_results.value(host).isEmpty())
        return;
    // Stored before the signal, so a receiver that calls results() already sees it. The text must
    // not be empty, or the host would still count as unanswered.
    m_results.insert(host, text);
    if (failed)
        emit connectionFailed(host, text);
    checkForEnd();
}

void ConnectionChecker::checkForEnd()
{
    for (const QString& answer : qAsConst(m_results))
        if (answer.isEmpty())
            return;
    finish();
}

void ConnectionChecker::onTimeout()
{
    // Dividing by 1000.0 keeps fractions: 1500 ms reads as 1.5 seconds, 30000 ms as 30.
    const QString text = tr("No answer within %1 seconds").arg(m_timeoutMs / 1000.0);
    for (auto it = m_results.begin(); it != m_results.end(); ++it) {
        if (!it.value().isEmpty())
            continue;
        qWarning() << it.key() << "connection error:" << text;
        it.value() = text;
        emit connectionFailed(it.key(), text);
    }
    finish();
}

void ConnectionChecker::finish()
{
    if (m_finished)
        return;
    // Set first and announced last: answers arriving from here on are ignored, and a receiver of
    // finished can start a new check without this one closing its sockets.
    m_finished = true;
    m_timer.stop();
    closeSockets();
    emit finished();
}

void ConnectionChecker::closeSockets()
{
    for (QSslSocket* socket : qAsConst(m_sockets)) {
        // Disconnected before the abort, so that aborting cannot call back into the slots while
        // the list is being walked.
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    m_sockets.clear();
}
