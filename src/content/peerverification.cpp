#include "peerverification.h"

#include <QHostAddress>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <mutex>

namespace {

// Where a TLS context keeps its check: a heap copy of the shared pointer,
// freed with the context. A context outlives the transfer that opened its
// connection (later transfers reuse it), so the check must not be borrowed.
int contextIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(
        0, nullptr, nullptr, nullptr, [](void*, void* held, CRYPTO_EX_DATA*, int, long, void*) {
            delete static_cast<std::shared_ptr<PeerVerification>*>(held);
        });
    return index;
}

// Where the chain's errors are gathered while OpenSSL walks it.
int chainErrorsIndex()
{
    static const int index = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

using ChainErrors = QList<QPair<int, QSslCertificate>>;

QSslCertificate toCertificate(X509* certificate)
{
    if (!certificate)
        return QSslCertificate();
    const int size = i2d_X509(certificate, nullptr);
    if (size <= 0)
        return QSslCertificate();
    QByteArray der(size, Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(certificate, &out);
    return QSslCertificate(der, QSsl::Der);
}

// Every error of every certificate is noted and passed over, so the whole
// set is known when the chain is judged.
int noteError(int ok, X509_STORE_CTX* store)
{
    if (ok)
        return 1;
    auto* errors = static_cast<ChainErrors*>(X509_STORE_CTX_get_ex_data(store, chainErrorsIndex()));
    if (!errors)
        return 1;
    const int error = X509_STORE_CTX_get_error(store);
    const QSslCertificate certificate = toCertificate(X509_STORE_CTX_get_current_cert(store));
    errors->append({error, certificate});
    // A server certificate alone whose issuer is nowhere: the launcher's
    // other connections also report that its signature cannot be checked,
    // and the policy keeps answers for the whole set of errors.
    if (error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY && X509_STORE_CTX_get_error_depth(store) == 0)
        errors->append({X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, certificate});
    return 1;
}

bool matchesHost(X509* leaf, const QString& host)
{
    if (!leaf)
        return false;
    const QByteArray name = host.toUtf8();
    if (!QHostAddress(host).isNull())
        return X509_check_ip_asc(leaf, name.constData(), 0) == 1;
    return X509_check_host(leaf, name.constData(), size_t(name.size()), 0, nullptr) == 1;
}

int verifyChain(X509_STORE_CTX* store, void*)
{
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* held = ssl ? static_cast<std::shared_ptr<PeerVerification>*>(
                           SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), contextIndex()))
                     : nullptr;
    if (!held || !*held) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0; // a context without its check trusts nothing
    }
    PeerVerification& verification = **held;

    ChainErrors chainErrors;
    X509_STORE_CTX_set_ex_data(store, chainErrorsIndex(), &chainErrors);
    X509_STORE_CTX_set_verify_cb(store, noteError);
    const int verified = X509_verify_cert(store);
    X509_STORE_CTX_set_ex_data(store, chainErrorsIndex(), nullptr);
    // A verification that failed without naming an error (out of memory, a
    // broken chain) is a failure all the same.
    if (verified <= 0 && chainErrors.isEmpty())
        chainErrors.append({X509_V_ERR_UNSPECIFIED, QSslCertificate()});

    X509* leaf = X509_STORE_CTX_get0_cert(store);
    const QList<QSslError> errors = PeerVerification::errorsOf(
        chainErrors, !matchesHost(leaf, verification.host()), toCertificate(leaf));
    if (verification.accepts(errors)) {
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    }
    X509_STORE_CTX_set_error(store, chainErrors.isEmpty() ? X509_V_ERR_HOSTNAME_MISMATCH : chainErrors.first().first);
    return 0;
}

} // namespace

PeerVerification::PeerVerification(const QString& host, const QList<QSslError>& allowed)
    : m_host(host), m_allowed(allowed)
{
}

void PeerVerification::install(const std::shared_ptr<PeerVerification>& verification, SSL_CTX* context,
                               X509_STORE* roots)
{
    if (roots)
        SSL_CTX_set1_cert_store(context, roots);
    // The check is found through the context: a renegotiation after the
    // transfer that opened the connection has ended still finds it alive.
    SSL_CTX_set_ex_data(context, contextIndex(), new std::shared_ptr<PeerVerification>(verification));
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(context, verifyChain, nullptr);
}

bool PeerVerification::allowsHostMismatch() const
{
    for (const QSslError& error : m_allowed)
        if (error.error() == QSslError::HostNameMismatch)
            return true;
    return false;
}

bool PeerVerification::accepts(const QList<QSslError>& errors)
{
    for (const QSslError& error : errors) {
        // The same kind for the same certificate: a new certificate on the
        // host is a new question.
        if (!m_allowed.contains(error)) {
            m_refused = errors;
            return false;
        }
    }
    return true;
}

QList<QSslError> PeerVerification::errorsOf(const QList<QPair<int, QSslCertificate>>& chainErrors,
                                            bool hostNameMismatch, const QSslCertificate& leaf)
{
    QList<QSslError> errors;
    for (const auto& [result, certificate] : chainErrors) {
        const QSslError error(kindOf(result), certificate);
        if (!errors.contains(error))
            errors.append(error);
    }
    if (hostNameMismatch)
        errors.append(QSslError(QSslError::HostNameMismatch, leaf));
    return errors;
}

QSslError::SslError PeerVerification::kindOf(int verifyResult)
{
    switch (verifyResult) {
    case X509_V_OK: return QSslError::NoError;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT: return QSslError::UnableToGetIssuerCertificate;
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE: return QSslError::UnableToDecryptCertificateSignature;
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY: return QSslError::UnableToDecodeIssuerPublicKey;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE: return QSslError::CertificateSignatureFailed;
    case X509_V_ERR_CERT_NOT_YET_VALID: return QSslError::CertificateNotYetValid;
    case X509_V_ERR_CERT_HAS_EXPIRED: return QSslError::CertificateExpired;
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD: return QSslError::InvalidNotBeforeField;
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD: return QSslError::InvalidNotAfterField;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT: return QSslError::SelfSignedCertificate;
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: return QSslError::SelfSignedCertificateInChain;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY: return QSslError::UnableToGetLocalIssuerCertificate;
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return QSslError::UnableToVerifyFirstCertificate;
    case X509_V_ERR_CERT_REVOKED: return QSslError::CertificateRevoked;
    case X509_V_ERR_INVALID_CA: return QSslError::InvalidCaCertificate;
    case X509_V_ERR_PATH_LENGTH_EXCEEDED: return QSslError::PathLengthExceeded;
    case X509_V_ERR_INVALID_PURPOSE: return QSslError::InvalidPurpose;
    case X509_V_ERR_CERT_UNTRUSTED: return QSslError::CertificateUntrusted;
    case X509_V_ERR_CERT_REJECTED: return QSslError::CertificateRejected;
    case X509_V_ERR_SUBJECT_ISSUER_MISMATCH: return QSslError::SubjectIssuerMismatch;
    case X509_V_ERR_AKID_SKID_MISMATCH: return QSslError::AuthorityIssuerSerialNumberMismatch;
    case X509_V_ERR_AKID_ISSUER_SERIAL_MISMATCH: return QSslError::AuthorityIssuerSerialNumberMismatch;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return QSslError::HostNameMismatch;
    default: return QSslError::UnspecifiedError;
    }
}
