#pragma once

#include "testcertificates.h"

#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>
#include <optional>

// nginx on 127.0.0.1 serving a folder over HTTPS with the trusted test
// certificate, offering HTTP/2 (ALPN) or HTTP/1.1 only: the server the
// launcher's content hosts are, which the scripted test server is not (it
// speaks HTTP/1.1 only). Its access log records the protocol, connection and
// times of every request. The test fails at once when nginx cannot start. Files under
// "slow/" are sent at about 1 MB/s, so a transfer of one stays in flight
// while others start.
class NginxTestServer
{
public:
    enum class Protocol { Http1, Http2 };

    NginxTestServer(const QString& folder, Protocol protocol,
                    const TestCertificates::Pair& identity = TestCertificates::trustedServer());
    ~NginxTestServer();
    NginxTestServer(const NginxTestServer&) = delete;
    NginxTestServer& operator=(const NginxTestServer&) = delete;

    QUrl baseUrl() const; // "https://127.0.0.1:<port>/"
    // A request as nginx logged it, times in milliseconds of the epoch from
    // the moment its request was read to its answer's last write.
    struct Served {
        QString protocol; // "HTTP/2.0" or "HTTP/1.1"
        int status = 0;
        qint64 connection = 0; // nginx's serial number of the connection
        qint64 startMs = 0;
        qint64 endMs = 0;
        QString uri;
    };
    // Every request so far; waits up to 5 s for the first line, for callers
    // that made requests.
    QList<Served> requestsSeen() const;
    // The protocol of every request so far.
    QStringList protocolsSeen() const;

private:
    static std::optional<Served> parseLine(const QByteArray& line);
    QString start(const QString& folder, Protocol protocol, const TestCertificates::Pair& identity);

    QTemporaryDir m_state;
    std::unique_ptr<QProcess> m_nginx;
    int m_port = 0;
};
