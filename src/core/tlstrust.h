#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>

// The TLS configuration of the launcher's own requests: Qt's default, plus
// the extra CA certificates the product settings name (product.ini), on top
// of the system's. Without extra certificates it is Qt's default unchanged.
namespace TlsTrust {

QSslConfiguration configuration();

// The system's CA certificates, read once a run.
QList<QSslCertificate> systemCaCertificates();

// The extra CA certificates of the product settings alone.
QList<QSslCertificate> extraCaCertificates();

// True when the chain (the server's certificate first) verifies up to one of
// the extra CA certificates of the product settings and is valid for the host
// (a name or an IP address). The embedded browser keeps a trust store of its
// own, which never learns of those CAs; this lets it trust the same ones.
bool isIssuedByExtraCertificate(const QList<QSslCertificate>& chain, const QString& host);

} // namespace TlsTrust
