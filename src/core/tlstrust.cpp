/*
 * Builds the TLS configuration for requests and checks separately, through OpenSSL, whether a
 * server chain leads to one of the extra CA certificates. Both paths ask the product settings for
 * those certificates on each call, while the system's list is kept after the first read. The check
 * builds its own store and context per call, so nothing carries over from one chain to the next.
 */
#include "tlstrust.h"

#include "productsettings.h"

#include <QHostAddress>
#include <QMutex>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

namespace {

QMutex systemCertificatesMutex;

} // namespace

QList<QSslCertificate> TlsTrust::systemCaCertificates()
{
    // Reading the system's store takes a while; it does not change during a run.
    QMutexLocker lock(&systemCertificatesMutex);
    static const QList<QSslCertificate> certificates = QSslConfiguration::systemCaCertificates();
    return certificates;
}

QList<QSslCertificate> TlsTrust::extraCaCertificates()
{
    return ProductSettings::instance().extraCaCertificates();
}

QSslConfiguration TlsTrust::configuration()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    const QList<QSslCertificate> extra = ProductSettings::instance().extraCaCertificates();
    if (extra.isEmpty())
        return configuration;
    // Setting any CA list turns off Qt's loading of the system's roots on
    // demand, so the system's are added explicitly.
    QList<QSslCertificate> certificates = configuration.caCertificates();
    // A default configuration that already carries a CA list keeps it; the system's list only
    // fills in for an empty one.
    if (certificates.isEmpty())
        certificates = systemCaCertificates();
    for (const QSslCertificate& certificate : extra)
        if (!certificates.contains(certificate))
            certificates.append(certificate);
    configuration.setCaCertificates(certificates);
    return configuration;
}

namespace {

struct X509Deleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct X509StoreDeleter {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct X509StoreContextDeleter {
    void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};
// Frees the certificates along with the stack, so whatever is pushed must belong to the stack
// alone.
struct X509StackDeleter {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};

std::unique_ptr<X509, X509Deleter> toX509(const QSslCertificate& certificate)
{
    const QByteArray der = certificate.toDer();
    const auto* data = reinterpret_cast<const unsigned char*>(der.constData());
    // d2i_X509 advances the pointer it is given, hence the separate variable. Bytes that don't
    // parse give a null result, which callers must check.
    return std::unique_ptr<X509, X509Deleter>(d2i_X509(nullptr, &data, der.size()));
}

} // namespace

bool TlsTrust::isIssuedByExtraCertificate(const QList<QSslCertificate>& chain, const QString& host)
{
    const QList<QSslCertificate> extra = ProductSettings::instance().extraCaCertificates();
    if (extra.isEmpty() || chain.isEmpty() || host.isEmpty())
        return false;

    // Locals are destroyed in reverse order, so the context goes before the store and the
    // intermediates it borrows.
    std::unique_ptr<X509_STORE, X509StoreDeleter> store(X509_STORE_new());
    std::unique_ptr<STACK_OF(X509), X509StackDeleter> intermediates(sk_X509_new_null());
    std::unique_ptr<X509_STORE_CTX, X509StoreContextDeleter> context(X509_STORE_CTX_new());
    const auto leaf = toX509(chain.first());
    if (!store || !intermediates || !context || !leaf)
        return false;
    // Only the extra certificates become trust anchors: a chain ending at an ordinary system root
    // fails here.
    for (const QSslCertificate& ca : extra) {
        if (const auto certificate = toX509(ca))
            X509_STORE_add_cert(store.get(), certificate.get()); // takes its own reference
    }
    for (int i = 1; i < chain.size(); ++i) {
        if (auto certificate = toX509(chain.at(i))) {
            // The push takes no reference of its own. Ownership is released only once it
            // succeeded; otherwise the certificate would leak or be freed twice.
            if (sk_X509_push(intermediates.get(), certificate.get()) > 0)
                certificate.release();
        }
    }
    if (X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), intermediates.get()) != 1)
        return false;

    X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context.get());
    X509_VERIFY_PARAM_set_purpose(parameters, X509_PURPOSE_SSL_SERVER);
    const QByteArray hostBytes = host.toUtf8();
    const bool hostSet = QHostAddress(host).isNull()
        ? X509_VERIFY_PARAM_set1_host(parameters, hostBytes.constData(), size_t(hostBytes.size())) == 1
        : X509_VERIFY_PARAM_set1_ip_asc(parameters, hostBytes.constData()) == 1;
    // If the host could not be set, verification would pass for any name, so that counts as
    // failure.
    return hostSet && X509_verify_cert(context.get()) == 1;
}
