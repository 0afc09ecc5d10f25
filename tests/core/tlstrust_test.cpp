/*
 * Checks which certificate chains are accepted because of the CA certificates listed under
 * ExtraCaCertificates, first with a table of chains and hosts against one configured CA, then with
 * none configured.
 */
#include "productinioverride.h"
#include "testcertificates.h"
#include "tlstrust.h"

#include <gtest/gtest.h>

TEST(TlsTrustTest, OnlyChainsToAnExtraCaThatNameTheHostAreTrusted)
{
    const QSslCertificate trusted = TestCertificates::trustedServer().certificate;
    const QSslCertificate wrongHost = TestCertificates::wrongHostServer().certificate;
    const QSslCertificate untrusted = TestCertificates::untrustedServer().certificate;
    const QSslCertificate ca = TestCertificates::caCertificate();

    ProductIniOverride product({{"ExtraCaCertificates", QStringList{TestCertificates::caCertificatePath()}}});
    // Issuer and host must both fit: wrongHost comes from the configured CA but fails on the host.
    // LOCALHOST passes because case is ignored, and the CA's own certificate is refused as a
    // server although it is the listed one.
    const struct {
        const char* what;
        QList<QSslCertificate> chain;
        const char* host;
        bool trustedAnswer;
    } cases[] = {
        {"signed by the extra CA, for its address", {trusted}, "127.0.0.1", true},
        {"signed by the extra CA, for its name", {trusted}, "LOCALHOST", true},
        {"with the CA sent along", {trusted, ca}, "localhost", true},
        {"another host", {trusted}, "127.0.0.2", false},
        {"another name", {trusted}, "example.invalid", false},
        {"signed by the extra CA for another host", {wrongHost}, "127.0.0.1", false},
        {"signed by a CA nobody trusts", {untrusted}, "127.0.0.1", false},
        {"the CA itself as a server", {ca}, "127.0.0.1", false},
        {"no chain", {}, "127.0.0.1", false},
        {"no host", {trusted}, "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TlsTrust::isIssuedByExtraCertificate(c.chain, c.host), c.trustedAnswer) << c.what;

    // Takes over while product is still alive, so the first row's chain and host, accepted above,
    // are now refused.
    ProductIniOverride none({});
    EXPECT_FALSE(TlsTrust::isIssuedByExtraCertificate({trusted}, "127.0.0.1")) << "no extra CA configured";
}
