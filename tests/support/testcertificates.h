#pragma once

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

// TLS material for the local test servers, made by openssl the first time a
// test process asks for it (and shared with its child processes):
// - a test CA and a server certificate it signed for 127.0.0.1 / localhost;
// - a certificate the test CA signed for another host name only;
// - an untrusted server certificate for the same names, signed by a second CA
//   that nothing trusts;
// - a certificate the test CA signed for 127.0.0.1 that has expired;
// - two self-signed certificates for 127.0.0.1 (same names and errors,
//   different keys: one certificate swapped for another).
// Every getter aborts the test process when openssl is missing or fails:
// a test server without its certificate cannot test anything.
class TestCertificates
{
public:
    struct Pair {
        QString certificatePath;
        QString keyPath;
        QSslCertificate certificate;
        QSslKey key;
    };

    static QString caCertificatePath();
    static QSslCertificate caCertificate();
    static Pair trustedServer();
    static Pair wrongHostServer();
    static Pair untrustedServer();
    static Pair expiredServer();
    static Pair selfSignedServer();
    static Pair otherSelfSignedServer();

    // Makes the launcher trust the test CA in both ways it can learn of a CA:
    // product.ini's ExtraCaCertificates (reloaded at once) and the process's
    // default TLS configuration (for code that uses Qt's defaults). A later
    // ProductIniOverride replaces product.ini and so drops the first way;
    // call this again after making one when the code reads product.ini.
    static void trustTestCa();

    // Writes one product.ini value and reloads the product settings, so tests
    // can point service addresses at a local server.
    static void setProductSetting(const QString& key, const QVariant& value);

private:
    static QString folder();
};
