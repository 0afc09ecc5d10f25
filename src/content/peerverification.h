#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslError>
#include <QString>

#include <memory>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_store_st X509_STORE;

// The check of a server's certificate chain for one transfer, made inside
// the TLS handshake of every new connection the transfer opens. It finds the
// same errors, of the same kinds, as the launcher's other TLS connections
// report (Qt's), so the certificate policy sees one set of error kinds
// whichever way a file was fetched.
//
// A chain passes when it has no error, or when every error it has is one of
// the allowed errors: those the user or the settings let pass for this
// address. Any other error fails the handshake, before a byte of the request
// is sent; the errors found are then kept for the policy's decision.
class PeerVerification
{
public:
    PeerVerification(const QString& host, const QList<QSslError>& allowed);

    // Puts the check into a connection's TLS context, which keeps it alive as
    // long as the context lives. roots (may be null: the system's) become the
    // context's trust store.
    static void install(const std::shared_ptr<PeerVerification>& verification, SSL_CTX* context,
                        X509_STORE* roots);

    const QString& host() const { return m_host; }
    // The errors of the last chain this check refused; empty when none was.
    QList<QSslError> refusedErrors() const { return m_refused; }
    bool allowsHostMismatch() const;

    // The error kind of an OpenSSL verification result.
    static QSslError::SslError kindOf(int verifyResult);
    // The chain's errors, as the policy sees them; hostNameMismatch is added
    // after those of the chain itself, as Qt reports it.
    static QList<QSslError> errorsOf(const QList<QPair<int, QSslCertificate>>& chainErrors, bool hostNameMismatch,
                                     const QSslCertificate& leaf);

    // The whole decision for one chain's errors.
    bool accepts(const QList<QSslError>& errors);

private:
    QString m_host;
    QList<QSslError> m_allowed;
    QList<QSslError> m_refused;
};
