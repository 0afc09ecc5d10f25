/*
 * Opens a TLS connection, describes it as text and drops it. connectToHost() starts the work and
 * returns; the socket's signals then drive the rest. Certificate errors are noted and the
 * handshake goes on, ending in onEncrypted() or onError(). Both detach from the socket and emit
 * done(), after which getReport() holds the text that all the writers appended through one shared
 * stream.
 */
#include "sslconnector.h"

#include "tlstrust.h"

#include <QSslCertificate>
#include <QSslCipher>
#include <QSslSocket>

namespace {

// Fits the longest label: "OrganizationalUnitName:" has 23 characters, which leaves one space
// before its value. A longer label would not be cut but would push its value out of the column.
constexpr int labelWidth = 24;

} // namespace

// The stream writes into m_text, so m_text must stay declared before m_report.
SslConnector::SslConnector(QObject* parent) : QObject(parent), m_report(&m_text) {}

void SslConnector::connectToHost(const QString& host, int port)
{
    m_socket = new QSslSocket(this);
    // Configuration and connections must be in place before connectToHostEncrypted(), which begins
    // the attempt.
    m_socket->setSslConfiguration(TlsTrust::configuration());
    connect(m_socket, &QSslSocket::encrypted, this, &SslConnector::onEncrypted);
    connect(m_socket, &QAbstractSocket::errorOccurred, this, &SslConnector::onError);
    connect(m_socket, qOverload<const QList<QSslError>&>(&QSslSocket::sslErrors), this, &SslConnector::onSslErrors);
    // The ruler sets off each report, as a further call appends to the same text.
    m_report << QString(81, QLatin1Char('+')) << '\n'
             << "Opening encrypted connection to " << host << ':' << port << '\n'
             << '\n';
    m_report.flush();
    m_socket->connectToHostEncrypted(host, quint16(port));
}

void SslConnector::onSslErrors(QList<QSslError> errors)
{
    for (const QSslError& error : qAsConst(errors))
        m_report << "SSL error:" << error.errorString() << '\n';
    m_report.flush();
    // Has to be called before this slot returns; otherwise the socket drops the connection, and
    // onEncrypted() would never get a certificate to describe.
    m_socket->ignoreSslErrors();
}

void SslConnector::onEncrypted()
{
    m_report << "=== Peer Certificate ===" << '\n';
    // Certificate and cipher are read while the session is still up, before the abort below.
    writeCertificate(m_socket->peerCertificate());
    m_report << '\n';
    writeCipher(m_socket->sessionCipher());
    m_report.flush();
    // Detached before the abort, so that nothing the closing socket emits can reach onError() and
    // cause a second done().
    m_socket->disconnect(this);
    m_socket->abort();
    emit done();
}

// Also covers failures before any handshake. A refused connection, for instance, is written as
// "Error:0" with the socket's text, and the report then has no certificate part.
void SslConnector::onError(QAbstractSocket::SocketError socketError)
{
    m_report << "Error:" << int(socketError) << ' ' << m_socket->errorString() << '\n';
    m_report.flush();
    // The report is as complete as it gets; whoever waits must hear so.
    m_socket->disconnect(this);
    emit done();
}

void SslConnector::writeLine(const QString& label, const QString& value)
{
    m_report << (label + QLatin1Char(':')).leftJustified(labelWidth) << value << '\n';
}

// One field may occur several times in a certificate: units "Sales" and "Ops" become "Sales,Ops".
// A missing field leaves its label with an empty value.
void SslConnector::writeNames(const QSslCertificate& certificate, bool issuer)
{
    auto names = [&](QSslCertificate::SubjectInfo info) {
        return (issuer ? certificate.issuerInfo(info) : certificate.subjectInfo(info)).join(QLatin1Char(','));
    };
    writeLine(QStringLiteral("CommonName"), names(QSslCertificate::CommonName));
    writeLine(QStringLiteral("Organization"), names(QSslCertificate::Organization));
    writeLine(QStringLiteral("LocalityName"), names(QSslCertificate::LocalityName));
    writeLine(QStringLiteral("OrganizationalUnitName"), names(QSslCertificate::OrganizationalUnitName));
    writeLine(QStringLiteral("StateOrProvinceName"), names(QSslCertificate::StateOrProvinceName));
}

void SslConnector::writeCertificate(const QSslCertificate& certificate)
{
    m_report << QString::fromLatin1(certificate.toPem());
    m_report << "== Subject Info ==" << '\n';
    writeNames(certificate, false);
    const auto alternatives = certificate.subjectAlternativeNames();
    // Both headings appear as soon as there is an alternative name of some kind, so a certificate
    // with only DNS names shows the email heading with nothing below it.
    if (!alternatives.isEmpty()) {
        m_report << "Alternate Subject Names (DNS):" << '\n';
        for (const QString& name : alternatives.values(QSsl::DnsEntry))
            m_report << name << '\n';
        m_report << "Alternate Subject Names (Email):" << '\n';
        for (const QString& address : alternatives.values(QSsl::EmailEntry))
            m_report << address << '\n';
    }
    m_report << '\n' << "== Issuer Info ==" << '\n';
    writeNames(certificate, true);
    m_report << '\n' << "== Certificate ==" << '\n';
    writeLine(QStringLiteral("Effective Date"), certificate.effectiveDate().toString());
    writeLine(QStringLiteral("Expiry Date"), certificate.expiryDate().toString());
    // Tells whether the certificate is on the list built into Qt; no revocation service is asked.
    writeLine(QStringLiteral("Blacklisted"),
              certificate.isBlacklisted() ? QStringLiteral("Yes") : QStringLiteral("No"));
}

void SslConnector::writeCipher(const QSslCipher& cipher)
{
    m_report << '\n' << "== Cipher ==" << '\n';
    writeLine(QStringLiteral("Authentication"), cipher.authenticationMethod());
    writeLine(QStringLiteral("Encryption"), cipher.encryptionMethod());
    writeLine(QStringLiteral("Key Exchange"), cipher.keyExchangeMethod());
    writeLine(QStringLiteral("Cipher Name"), cipher.name());
    writeLine(QStringLiteral("Protocol"), cipher.protocolString());
    writeLine(QStringLiteral("Supported Bits"), QString::number(cipher.supportedBits()));
    writeLine(QStringLiteral("Used Bits"), QString::number(cipher.usedBits()));
}
