#pragma once

#include "accesslog.h"
#include "democertificates.h"
#include "democontent.h"
#include "demogateway.h"

#include <QJsonObject>
#include <QProcess>
#include <QString>

#include <memory>

// The local service the demo launcher talks to: nginx on 127.0.0.1 (a free
// port, HTTPS with the demo's own CA) serving the demo content, the
// launcher web site (version document, options, the demo page) and the token
// gateway's answers, plus a telemetry gateway stand-in; and the product.ini
// that points a launcher at all of it. nginx runs as the calling user with
// its pid file, logs and temporary folders in the state folder.
//
// What is live is chosen per run: the served client build, the launcher
// version document, the demo page's configuration, and three switches
// (faults on content requests, bundles served or not, content sent slowly).
class DemoService
{
public:
    // contentRoot: where DemoContent keeps the builds (made once there);
    // state: this service's own folder (certificates, nginx files, logs).
    DemoService(const QString& contentRoot, const QString& stateFolder);
    ~DemoService();
    DemoService(const DemoService&) = delete;
    DemoService& operator=(const DemoService&) = delete;

    // Content, certificates, the site and its defaults (build A public, the
    // running launcher's version, a page that presses nothing), nginx and
    // the gateway. Empty result on success, else what failed.
    QString start();
    // Stops nginx and the gateway; safe to call twice.
    void stop();

    int port() const { return m_port; }
    QString baseUrl() const;
    // The crash-report address product.ini names: this service's stand-in,
    // which takes every report.
    QString crashReportDsn() const;
    QString stateFolder() const { return m_state; }
    QString caCertificatePath() const { return m_certificates.caCertificatePath(); }
    const DemoGateway& gateway() const { return m_gateway; }

    // The main server's patch information names this build; a protected
    // build's index is served only by the token gateway.
    QString publishClient(DemoContent::Build build, bool isProtected = false);
    // The launcher version document of every channel.
    QString publishLauncherVersion(const QString& version, const QString& minimum = QString());
    // What the demo page reads before it starts (tools/demo/site/demo.js).
    QString publishPageConfig(const QJsonObject& config);
    void setFaults(bool on);
    void setBundlesServed(bool on);
    void setSlow(bool on);

    // Writes product.ini for a launcher whose XDG configuration folder is
    // configHome; every service address points here and the demo CA is
    // trusted. Empty result on success, else what failed.
    QString writeProductIni(const QString& configHome) const;

    QString accessLogPath() const;
    QList<AccessLog::Request> requests() const { return AccessLog::read(accessLogPath()); }

    // The version of the launcher as built, the one nothing updates from.
    static QString runningLauncherVersion();

private:
    QString writeSite() const;
    QString writeNginxConfig() const;
    QString startNginx();
    QString served(const QString& relativePath) const;
    QString switchPath(const QString& name) const;
    void setSwitch(const QString& name, bool on);

    QString m_contentRoot;
    QString m_content;
    QString m_state;
    DemoCertificates m_certificates;
    DemoGateway m_gateway;
    std::unique_ptr<QProcess> m_nginx;
    int m_port = 0;
};
