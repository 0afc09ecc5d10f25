#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QStringList>

// The product's deployment values: service hosts, telemetry and crash-report
// endpoints, the maker's domains. Compiled defaults come from the build; a
// "product.ini" in the launcher's configuration folder overrides any of them,
// which is how tests and the local demo point the launcher at 127.0.0.1.
//
// Keys of product.ini (section-less): BinariesBase, ProtectedBinariesBase,
// ResourcesBase, LauncherSiteBase, EventGatewayLiveHost, EventGatewayDevHost, EventTypeUrlPrefix,
// CrashReportDsn, CrashReportDevDsn, AnalyticsEndpoint, AnalyticsPropertyId,
// GameServerDomain, LauncherHosts, LauncherDomains, BrontaraServer,
// PellowServer, MakerInternalDomain, PartnerInternalDomain, CredentialsIv (32 hex digits), ExtraCaCertificates (list of
// PEM files, relative paths are taken from the file's folder), SupportSite, DownloadPage, TestLauncherSiteHost,
// WebFontStyleSheet, FirstRunEndpoint, FirstRunUrlKey.
class ProductSettings
{
public:
    static const ProductSettings& instance();
    // Reads the defaults and product.ini again; for tests that write a new file.
    static void reload();
    static QString productIniPath();

    QString binariesBase() const { return m_binariesBase; }
    QString protectedBinariesBase() const { return m_protectedBinariesBase; }
    QString resourcesBase() const { return m_resourcesBase; }
    QString launcherSiteBase() const { return m_launcherSiteBase; }
    QString eventGatewayLiveHost() const { return m_eventGatewayLiveHost; }
    QString eventGatewayDevHost() const { return m_eventGatewayDevHost; }
    // Host part of the type URLs with which telemetry events are packed.
    QString eventTypeUrlPrefix() const { return m_eventTypeUrlPrefix; }
    QString crashReportDsn() const { return m_crashReportDsn; }
    QString crashReportDevDsn() const { return m_crashReportDevDsn; }
    QString analyticsEndpoint() const { return m_analyticsEndpoint; }
    QString analyticsPropertyId() const { return m_analyticsPropertyId; }
    QString gameServerDomain() const { return m_gameServerDomain; }
    QStringList launcherHosts() const { return m_launcherHosts; }
    QStringList launcherDomains() const { return m_launcherDomains; }
    QString brontaraServer() const { return m_brontaraServer; }
    QString pellowServer() const { return m_pellowServer; }
    // Developer machines are recognised by these network domains.
    QString makerInternalDomain() const { return m_makerInternalDomain; }
    QString partnerInternalDomain() const { return m_partnerInternalDomain; }
    QByteArray credentialsIv() const { return m_credentialsIv; }
    QList<QSslCertificate> extraCaCertificates() const { return m_extraCaCertificates; }
    QString supportSite() const { return m_supportSite; }
    // The page that lists the supported systems and the requirements.
    QString downloadPage() const { return m_downloadPage; }
    // The test launcher web site, whose local storage is cleared once.
    QString testLauncherSiteHost() const { return m_testLauncherSiteHost; }
    QString webFontStyleSheet() const { return m_webFontStyleSheet; }
    QString firstRunEndpoint() const { return m_firstRunEndpoint; }
    QString firstRunUrlKey() const { return m_firstRunUrlKey; }

private:
    ProductSettings();
    void load();

    QString m_binariesBase;
    QString m_protectedBinariesBase;
    QString m_resourcesBase;
    QString m_launcherSiteBase;
    QString m_eventGatewayLiveHost;
    QString m_eventGatewayDevHost;
    QString m_eventTypeUrlPrefix;
    QString m_crashReportDsn;
    QString m_crashReportDevDsn;
    QString m_analyticsEndpoint;
    QString m_analyticsPropertyId;
    QString m_gameServerDomain;
    QStringList m_launcherHosts;
    QStringList m_launcherDomains;
    QString m_brontaraServer;
    QString m_pellowServer;
    QString m_makerInternalDomain;
    QString m_partnerInternalDomain;
    QByteArray m_credentialsIv;
    QList<QSslCertificate> m_extraCaCertificates;
    QString m_supportSite;
    QString m_downloadPage;
    QString m_testLauncherSiteHost;
    QString m_webFontStyleSheet;
    QString m_firstRunEndpoint;
    QString m_firstRunUrlKey;
};
