#pragma once

#include "httpstestserver.h"
#include "productinioverride.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <memory>

// A local launcher web site on 127.0.0.1 over HTTPS, made the launcher's site
// for the object's life through product.ini: its base address, a launcher
// host, the test CA and the addresses of the pages the launcher links to.
// It serves the web interface's version document ("version.json", every
// channel naming `version`), the recording page under "<version>/", an
// options document and a style sheet. Tests script further paths on server().
class LauncherTestSite
{
public:
    explicit LauncherTestSite(const QString& version = QStringLiteral("v1"),
                              HttpsTestServer::Certificate certificate = HttpsTestServer::Certificate::Trusted);
    ~LauncherTestSite();

    LauncherTestSite(const LauncherTestSite&) = delete;
    LauncherTestSite& operator=(const LauncherTestSite&) = delete;

    HttpsTestServer& server() { return *m_server; }
    QString version() const { return m_version; }
    QUrl baseUrl() const { return m_server->baseUrl(); }
    // The launcher page of the site's version, as the launcher composes it
    // without query and fragment.
    QUrl pageUrl() const;

    void serveVersionDocument(const QByteArray& body);
    // The recording page under "<version>/"; without reportsReady it never
    // sends "javascriptReady" by itself.
    void serveRecordingPage(const QString& version, bool reportsReady = true);

    static HttpsTestServer::Answer html(const QByteArray& body);

private:
    QString m_version;
    std::unique_ptr<HttpsTestServer> m_server;
    std::unique_ptr<ProductIniOverride> m_productIni;
};
