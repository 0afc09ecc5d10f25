/*
 * Builds the local launcher site: it starts the HTTPS server, points product.ini at its address
 * and scripts the documents a launcher asks for first. The order matters, since the port in every
 * address is known only once the server exists. The serve methods all end in a script on the
 * server for one path, so tests can call them again later with other content.
 */
#include "launchertestsite.h"

#include "recordingpage.h"
#include "testcertificates.h"

#include <QMap>
#include <QVariant>

LauncherTestSite::LauncherTestSite(const QString& version, HttpsTestServer::Certificate certificate)
    : m_version(version)
    , m_server(std::make_unique<HttpsTestServer>(certificate))
{
    const QString base = m_server->baseUrl().toString();
    // Declared after m_server in the class, so it is destroyed first: product.ini is back to its
    // former state before the server goes. The base ends in a slash, so page names are appended
    // directly.
    m_productIni = std::make_unique<ProductIniOverride>(QMap<QString, QVariant>{
        {QStringLiteral("LauncherSiteBase"), base},
        {QStringLiteral("LauncherHosts"), QStringList{QStringLiteral("127.0.0.1")}},
        {QStringLiteral("SupportSite"), base + QStringLiteral("support/")},
        {QStringLiteral("DownloadPage"), base + QStringLiteral("download/")},
        {QStringLiteral("WebFontStyleSheet"), base + QStringLiteral("fonts.css")},
        {QStringLiteral("FirstRunEndpoint"), base + QStringLiteral("ca/")},
    });
    TestCertificates::trustTestCa();

    // One arg() call replaces every %1, so version "v1" gives {"release": "v1", "beta": "v1",
    // "dev": "v1"}.
    serveVersionDocument(QStringLiteral(R"({"release": "%1", "beta": "%1", "dev": "%1"})").arg(version).toUtf8());
    serveRecordingPage(version);
    m_server->serve(QStringLiteral("/options.json"), HttpsTestServer::ok("{}"));
    m_server->serve(QStringLiteral("/fonts.css"),
                    HttpsTestServer::ok("body { letter-spacing: 0; }").withHeader("Content-Type", "text/css"));
}

LauncherTestSite::~LauncherTestSite() = default;

QUrl LauncherTestSite::pageUrl() const
{
    return m_server->url(QStringLiteral("/%1/").arg(m_version));
}

void LauncherTestSite::serveVersionDocument(const QByteArray& body)
{
    m_server->serve(QStringLiteral("/version.json"),
                    HttpsTestServer::ok(body).withHeader("Content-Type", "application/json"));
}

void LauncherTestSite::serveRecordingPage(const QString& version, bool reportsReady)
{
    // Version "v2" is served at "/v2/"; pageUrl() keeps naming the version given to the
    // constructor.
    m_server->serve(QStringLiteral("/%1/").arg(version), html(RecordingPage::html(reportsReady)));
}

HttpsTestServer::Answer LauncherTestSite::html(const QByteArray& body)
{
    return HttpsTestServer::ok(body)
        .withHeader("Content-Type", "text/html; charset=utf-8")
        .withHeader("Cache-Control", "no-store");
}
