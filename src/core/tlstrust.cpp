#include "tlstrust.h"

#include "productsettings.h"

#include <QMutex>

namespace {

QMutex systemCertificatesMutex;

QList<QSslCertificate> systemCertificates()
{
    // Reading the system's store takes a while; it does not change during a run.
    QMutexLocker lock(&systemCertificatesMutex);
    static const QList<QSslCertificate> certificates = QSslConfiguration::systemCaCertificates();
    return certificates;
}

} // namespace

QSslConfiguration TlsTrust::configuration()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    const QList<QSslCertificate> extra = ProductSettings::instance().extraCaCertificates();
    if (extra.isEmpty())
        return configuration;
    // Setting any CA list turns off Qt's loading of the system's roots on
    // demand, so the system's are added explicitly.
    QList<QSslCertificate> certificates = configuration.caCertificates();
    if (certificates.isEmpty())
        certificates = systemCertificates();
    for (const QSslCertificate& certificate : extra)
        if (!certificates.contains(certificate))
            certificates.append(certificate);
    configuration.setCaCertificates(certificates);
    return configuration;
}
