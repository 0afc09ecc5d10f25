/*
 * Runs a real nginx as a child process on a loopback port, with its configuration, logs and
 * temporary files in a folder of the object's own. The constructor writes the configuration and
 * starts nginx, trying again with another port when it does not stay up. Afterwards the access log
 * is the only way back from nginx to the test: its lines are parsed into the requests served.
 */
#include "nginxtestserver.h"

#include "loopbackservice.h"

#include "testcertificates.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

constexpr int startAttempts = 3;

// Fills in the configuration text. The fields of log_format must keep the order in which
// parseLine() splits them, with the address last.
QString configuration(const QString& state, const QString& folder, int port, bool http2,
                      const TestCertificates::Pair& identity)
{
    // Only the user line goes through arg(); the other values replace @NAME@ marks below.
    QString text = QStringLiteral(R"(%1
worker_processes 1;
pid @STATE@/nginx.pid;
error_log @STATE@/error.log warn;
events { worker_connections 256; }
http {
    client_body_temp_path @STATE@/temp/body;
    proxy_temp_path @STATE@/temp/proxy;
    fastcgi_temp_path @STATE@/temp/fastcgi;
    uwsgi_temp_path @STATE@/temp/uwsgi;
    scgi_temp_path @STATE@/temp/scgi;
    default_type application/octet-stream;
    sendfile on;
    keepalive_timeout 65;
    log_format protocols '$server_protocol $status $connection $msec $request_time $uri';
    access_log @STATE@/access.log protocols;
    server {
        listen 127.0.0.1:@PORT@ ssl@HTTP2@;
        ssl_certificate @CERTIFICATE@;
        ssl_certificate_key @KEY@;
        root @ROOT@;
        location /slow/ { limit_rate 1m; }
    }
}
)")
                       // As root nginx would hand its workers to a user who
                       // cannot read the test's folders.
                       .arg(geteuid() == 0 ? QStringLiteral("user root root;") : QString());
    text.replace(QStringLiteral("@STATE@"), state);
    text.replace(QStringLiteral("@PORT@"), QString::number(port));
    text.replace(QStringLiteral("@HTTP2@"), http2 ? QStringLiteral(" http2") : QString());
    text.replace(QStringLiteral("@CERTIFICATE@"), identity.certificatePath);
    text.replace(QStringLiteral("@KEY@"), identity.keyPath);
    // Absolute, because nginx would resolve a relative root against its prefix, the state folder.
    text.replace(QStringLiteral("@ROOT@"), QDir(folder).absolutePath());
    return text;
}

} // namespace

NginxTestServer::NginxTestServer(const QString& folder, Protocol protocol, const TestCertificates::Pair& identity)
{
    const QString error = start(folder, protocol, identity);
    if (!error.isEmpty()) {
        // Records the reason first, since the abort below ends the whole test program.
        ADD_FAILURE() << "NginxTestServer: " << error.toStdString();
        std::abort(); // a test without its server tests nothing
    }
}

NginxTestServer::~NginxTestServer()
{
    if (!m_nginx)
        return;
    m_nginx->terminate(); // nginx's fast shut-down; its worker goes with it
    // Up to 10 s for an orderly end, then the kill; the state folder is removed only after this
    // body has run.
    if (!m_nginx->waitForFinished(10000)) {
        m_nginx->kill();
        m_nginx->waitForFinished(5000);
    }
}

// Returns an empty string on success, else the reason. A missing program, an unwritable
// configuration or a process that cannot be started ends it at once; only an nginx that started
// and then ended leads to another attempt.
QString NginxTestServer::start(const QString& folder, Protocol protocol, const TestCertificates::Pair& identity)
{
    const QString program = LoopbackService::findProgram(QStringLiteral("nginx"));
    if (program.isEmpty())
        return QStringLiteral("nginx is not installed (bash scripts/install-deps.sh installs it)");
    const QString state = m_state.path();
    // nginx creates the last folder of each temp path itself, but not their common parent.
    QDir().mkpath(state + QStringLiteral("/temp"));
    QString lastError;
    // The port is free when picked but may be taken before nginx binds it.
    for (int attempt = 0; attempt < startAttempts; ++attempt) {
        // Each attempt picks a new port, so the configuration is written anew as well.
        m_port = LoopbackService::freePort();
        QFile config(state + QStringLiteral("/nginx.conf"));
        if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return QStringLiteral("cannot write ") + config.fileName();
        config.write(configuration(state, folder, m_port, protocol == Protocol::Http2, identity).toUtf8());
        config.close();
        m_nginx = std::make_unique<QProcess>();
        // Merged, so that the error text read below includes what nginx wrote to stderr.
        m_nginx->setProcessChannelMode(QProcess::MergedChannels);
        // "daemon off;" keeps nginx in the foreground, so m_nginx is the master process itself and
        // terminate() reaches it. With -p and -e nginx stays out of its installed folders even
        // before it has read the configuration.
        m_nginx->start(program, {QStringLiteral("-p"), state + QLatin1Char('/'), QStringLiteral("-e"),
                                 state + QStringLiteral("/error.log"), QStringLiteral("-c"), config.fileName(),
                                 QStringLiteral("-g"), QStringLiteral("daemon off;")});
        if (!m_nginx->waitForStarted(10000))
            return QStringLiteral("nginx did not start: ") + m_nginx->errorString();
        // Allows up to 15 s for the port to answer, asking every 20 ms.
        const QDeadlineTimer deadline(15000);
        while (!deadline.hasExpired() && m_nginx->state() == QProcess::Running && !LoopbackService::answers(m_port))
            QThread::msleep(20);
        if (m_nginx->state() == QProcess::Running)
            return QString();
        m_nginx->waitForFinished(1000);
        lastError = QString::fromLocal8Bit(m_nginx->readAll()).trimmed();
        m_nginx.reset();
    }
    return QStringLiteral("nginx did not come up: ") + lastError;
}

QUrl NginxTestServer::baseUrl() const
{
    return QUrl(QStringLiteral("https://127.0.0.1:%1/").arg(m_port));
}

// One entry per request in log order, repeats included; waits for a first line as requestsSeen()
// does.
QStringList NginxTestServer::protocolsSeen() const
{
    QStringList protocols;
    for (const Served& served : requestsSeen())
        protocols.append(served.protocol);
    return protocols;
}

QList<NginxTestServer::Served> NginxTestServer::requestsSeen() const
{
    // nginx writes a request's line once its worker sees the answer's last
    // write done, which on a busy machine can come after the client has read
    // the whole body: give the worker a moment before taking an empty log.
    const QDeadlineTimer deadline(5000);
    // Can live outside the loop without collecting a request twice: the log is read again only
    // while nothing was found.
    QList<Served> seen;
    do {
        QFile log(m_state.path() + QStringLiteral("/access.log"));
        if (log.open(QIODevice::ReadOnly)) {
            // The text after the final newline is an empty line, which parseLine() turns down.
            for (const QByteArray& line : log.readAll().split('\n'))
                if (const std::optional<Served> served = parseLine(line))
                    seen.append(*served);
        }
        if (!seen.isEmpty())
            break;
        // Without any request the loop runs out its 5 s and the result is empty.
        QThread::msleep(20);
    } while (!deadline.hasExpired());
    return seen;
}

// "HTTP/2.0 200 3 1000.500 0.250 /a b.txt" gives connection 3, endMs 1000500, startMs 1000250 and
// uri "/a b.txt".
std::optional<NginxTestServer::Served> NginxTestServer::parseLine(const QByteArray& line)
{
    // "$server_protocol $status $connection $msec $request_time $uri": the
    // address last, since it may hold spaces.
    const QList<QByteArray> fields = line.split(' ');
    if (fields.size() < 6)
        return std::nullopt;
    Served served;
    served.protocol = QString::fromLatin1(fields[0]);
    served.status = fields[1].toInt();
    served.connection = fields[2].toLongLong();
    // nginx logs both times in seconds with three decimals, and the first is when the line was
    // written. The start is therefore the end less the duration; rounding keeps a binary fraction
    // from costing a millisecond.
    const qint64 endMs = qRound64(fields[3].toDouble() * 1000);
    served.startMs = endMs - qRound64(fields[4].toDouble() * 1000);
    served.endMs = endMs;
    // Puts back the spaces at which the address was split.
    served.uri = QString::fromUtf8(fields.mid(5).join(' '));
    return served;
}
