/*
 * Runs the demo's local web service: nginx on a loopback port over HTTPS, with an event gateway
 * beside it. start() prepares content, certificates and documents, then starts the gateway and
 * last nginx, whose port is picked only at that point; addresses built from the port are therefore
 * valid only after a successful start. Documents that change during a run lie under the state
 * folder's "served" and are replaced atomically, while faults, slowness and missing bundles are
 * switched by marker files. Functions that can fail return an error text, empty on success.
 */
#include "demoservice.h"
#include "loopbackservice.h"

#include "samplebuild.h"
#include "sampleclientbuild.h"
#include "launchersamplebuild.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>
#include <QThread>

#include <unistd.h>

namespace {

// Each attempt picks a new port and writes a new configuration for it.
const int startAttempts = 3;

// An unreadable resource and an empty one both give an empty string, which writeNginxConfig()
// reports as a missing template.
QString readResource(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString writeAtomically(const QString& path, const QByteArray& bytes)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return QStringLiteral("cannot create the folder of ") + path;
    // nginx may be reading the old document while this one is written.
    QSaveFile file(path);
    // The bytes go to a temporary file that commit() renames over the old one, so a reader sees
    // either the whole old document or the whole new one, and a failed write leaves the old one in
    // place.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        return QStringLiteral("cannot write ") + path + QStringLiteral(": ") + file.errorString();
    return QString();
}

} // namespace

// Members are initialized in the order the class declares them, so m_contentRoot must be declared
// before m_content and m_state before m_certificates. cleanPath() drops a trailing slash, which
// lets the other functions append "/name" to these paths.
DemoService::DemoService(const QString& contentRoot, const QString& stateFolder)
    : m_contentRoot(QDir::cleanPath(contentRoot))
    , m_content(DemoContent::folder(m_contentRoot))
    , m_state(QDir::cleanPath(stateFolder))
    , m_certificates(m_state + QStringLiteral("/tls"))
{
    // The page and the nginx template live in this static library's
    // resources, which a program links in only when something names them.
    Q_INIT_RESOURCE(demo);
}

DemoService::~DemoService()
{
    // Destroying a running QProcess kills it outright, which would give the nginx master no chance
    // to end its workers; stop() asks it to terminate first.
    stop();
}

QString DemoService::runningLauncherVersion()
{
    return QStringLiteral(VYR_LAUNCHER_BUILD);
}

QString DemoService::baseUrl() const
{
    // Ends with a slash, so callers append relative paths such as "bin/" without one. The port is
    // the one startNginx() picked last.
    return QStringLiteral("https://127.0.0.1:%1/").arg(m_port);
}

QString DemoService::crashReportDsn() const
{
    // The key is not checked.
    return QStringLiteral("https://00000000000000000000000000000000@127.0.0.1:%1/1").arg(m_port);
}

QString DemoService::start()
{
    if (!QDir().mkpath(m_state + QStringLiteral("/switches")))
        return QStringLiteral("cannot create ") + m_state;
    QString error = DemoContent::ensure(m_contentRoot);
    // From here on each stage runs only while no error is set, so the first failure is the one
    // returned.
    if (error.isEmpty())
        error = m_certificates.ensure();
    if (error.isEmpty())
        error = writeSite();
    if (error.isEmpty())
        error = publishClient(DemoContent::Build::A);
    if (error.isEmpty())
        error = publishLauncherVersion(runningLauncherVersion());
    if (error.isEmpty())
        error = publishPageConfig(QJsonObject());
    // writeProductIni() needs the gateway's port as well as nginx's, so it has to be called after
    // start().
    if (error.isEmpty())
        error = m_gateway.start(m_certificates.serverCertificatePath(), m_certificates.serverKeyPath());
    // Switch files stay in the state folder after a run, so each start puts them back: no faults,
    // bundles served, full speed.
    setFaults(false);
    setBundlesServed(true);
    setSlow(false);
    // What a run downloaded is read from the log, so each run starts a new one.
    QFile::remove(accessLogPath());
    if (error.isEmpty())
        error = startNginx();
    // The gateway may be running already when nginx fails, so a failed start ends whatever did
    // come up.
    if (!error.isEmpty())
        stop();
    return error;
}

// May be called at any time, also twice or after a failed start: without a process only the
// gateway is stopped. nginx gets ten seconds to end before it is killed.
void DemoService::stop()
{
    if (m_nginx) {
        // SIGTERM is nginx's fast shut-down; its workers go with the master.
        m_nginx->terminate();
        if (!m_nginx->waitForFinished(10000)) {
            m_nginx->kill();
            m_nginx->waitForFinished(5000);
        }
        m_nginx.reset();
    }
    m_gateway.stop();
}

QString DemoService::writeSite() const
{
    const QString site = m_state + QStringLiteral("/site");
    // Clearing the folder first keeps a page file that has left the resources from being served
    // from an earlier run.
    QDir(site).removeRecursively();
    // The iterator does not descend into subfolders, so only the files directly in the resource
    // folder are copied, each under its plain name.
    QDirIterator files(QStringLiteral(":/demo/site"), QDir::Files);
    while (files.hasNext()) {
        const QString resource = files.next();
        QFile file(resource);
        if (!file.open(QIODevice::ReadOnly))
            return QStringLiteral("cannot read ") + resource;
        const QString error = SampleBuild::writeFile(site + QLatin1Char('/') + files.fileName(), file.readAll());
        if (!error.isEmpty())
            return error;
    }
    // These two go under "served", apart from the static page files, so the clearing above does
    // not touch them.
    QString error = writeAtomically(served(QStringLiteral("site/version.json")),
                                    R"({"release":"demo","beta":"demo","dev":"demo"})");
    if (error.isEmpty())
        error = writeAtomically(served(QStringLiteral("site/options.json")), "{}");
    return error;
}

// Fills the template's placeholders. The port must be picked and the certificates must exist
// before this is called, as both go into the text.
QString DemoService::writeNginxConfig() const
{
    QString config = readResource(QStringLiteral(":/demo/nginx.conf.in"));
    if (config.isEmpty())
        return QStringLiteral("the nginx configuration template is missing");
    // As root nginx would hand its workers to an unprivileged user, who
    // could not read the demo's folders; as anyone else it ignores "user".
    config.replace(QStringLiteral("@USER@"), geteuid() == 0 ? QStringLiteral("user root root;") : QString());
    config.replace(QStringLiteral("@STATE@"), m_state);
    config.replace(QStringLiteral("@CONTENT@"), m_content);
    config.replace(QStringLiteral("@CERTIFICATE@"), m_certificates.serverCertificatePath());
    config.replace(QStringLiteral("@KEY@"), m_certificates.serverKeyPath());
    config.replace(QStringLiteral("@PORT@"), QString::number(m_port));
    if (!QDir().mkpath(m_state + QStringLiteral("/nginx-temp")))
        return QStringLiteral("cannot create the nginx folders in ") + m_state;
    return writeAtomically(m_state + QStringLiteral("/nginx.conf"), config.toUtf8());
}

QString DemoService::startNginx()
{
    const QString program = LoopbackService::findProgram(QStringLiteral("nginx"));
    if (program.isEmpty())
        return QStringLiteral("nginx is not installed (bash scripts/install-deps.sh installs it)");
    QString lastError;
    // The port is free when picked but may be taken before nginx binds it.
    for (int attempt = 0; attempt < startAttempts; ++attempt) {
        m_port = LoopbackService::freePort();
        if (m_port == 0)
            return QStringLiteral("no free port on 127.0.0.1");
        // The port is part of the configuration, so the file is written anew at each attempt.
        QString error = writeNginxConfig();
        if (!error.isEmpty())
            return error;
        m_nginx = std::make_unique<QProcess>();
        // Error output is merged into standard output, so the readAll() below also picks up what
        // nginx says on standard error.
        m_nginx->setProcessChannelMode(QProcess::MergedChannels);
        // "daemon off" keeps the nginx master as the direct child; otherwise it would fork into
        // the background and m_nginx would no longer stand for it. The -e option names the error
        // log for messages that come before the configuration is read.
        m_nginx->start(program, {QStringLiteral("-p"), m_state + QLatin1Char('/'), QStringLiteral("-e"),
                                 m_state + QStringLiteral("/nginx-error.log"), QStringLiteral("-c"),
                                 m_state + QStringLiteral("/nginx.conf"), QStringLiteral("-g"),
                                 QStringLiteral("daemon off;")});
        // A program that cannot be launched would fail on another port too, so this returns
        // without a further attempt.
        if (!m_nginx->waitForStarted(10000))
            return QStringLiteral("nginx did not start: ") + m_nginx->errorString();
        const QDeadlineTimer deadline(15000);
        while (!deadline.hasExpired() && m_nginx->state() == QProcess::Running && !LoopbackService::answers(m_port))
            QThread::msleep(50);
        // The wait can also end at its deadline, so both conditions are asked again before success
        // is reported.
        if (m_nginx->state() == QProcess::Running && LoopbackService::answers(m_port))
            return QString();
        // Gives an nginx that is ending a second to finish, so its last output is there to read;
        // one that still runs is killed after that.
        m_nginx->waitForFinished(1000);
        lastError = QString::fromLocal8Bit(m_nginx->readAll()).trimmed();
        m_nginx->kill();
        m_nginx->waitForFinished(5000);
        m_nginx.reset();
    }
    // Both values go in with one call, so a percent sign in nginx's output is not taken for a
    // placeholder.
    return QStringLiteral("nginx did not come up on 127.0.0.1 (see %1/nginx-error.log): %2")
        .arg(m_state, lastError);
}

// Holds the documents that the publish functions may replace while nginx runs.
QString DemoService::served(const QString& relativePath) const
{
    return m_state + QStringLiteral("/served/") + relativePath;
}

QString DemoService::publishClient(DemoContent::Build build, bool isProtected)
{
    // Only the main server's build is protected: the page's sign-in hands
    // the token to that server alone.
    for (const QString& key : DemoContent::listedServerKeys()) {
        const bool protectedBuild = isProtected && key == DemoContent::serverKey();
        // The documents are replaced one server at a time. If one fails, the servers before it
        // already have the new build and the rest keep the old one.
        const QString error =
            writeAtomically(served(QStringLiteral("bin/") + SampleClientBuild::patchInformationName(key)),
                            SampleClientBuild::patchInformation(DemoContent::buildNumber(build), protectedBuild));
        if (!error.isEmpty())
            return error;
    }
    return QString();
}

QString DemoService::publishLauncherVersion(const QString& version, const QString& minimum)
{
    // All three channels get the same version and minimum, so the result does not depend on the
    // channel a launcher follows.
    for (const QString& channel : {QStringLiteral("release"), QStringLiteral("beta"), QStringLiteral("dev")}) {
        const QString error = writeAtomically(
            served(QStringLiteral("bin/") + LauncherSampleBuild::versionDocumentName(channel)),
            LauncherSampleBuild::versionDocument(version, minimum));
        if (!error.isEmpty())
            return error;
    }
    return QString();
}

// The object replaces the whole document and is not merged with the earlier one; an empty object,
// as start() passes, clears the settings of the last run.
QString DemoService::publishPageConfig(const QJsonObject& config)
{
    return writeAtomically(served(QStringLiteral("site/demo.json")), QJsonDocument(config).toJson());
}

QString DemoService::switchPath(const QString& name) const
{
    return m_state + QStringLiteral("/switches/") + name;
}

void DemoService::setSwitch(const QString& name, bool on)
{
    // On is an empty file, off is no file. Removing a file that is not there changes nothing, so
    // setting the same state twice does no harm.
    if (on)
        SampleBuild::writeFile(switchPath(name), QByteArray());
    else
        QFile::remove(switchPath(name));
}

void DemoService::setFaults(bool on)
{
    setSwitch(QStringLiteral("faults"), on);
}

void DemoService::setSlow(bool on)
{
    setSwitch(QStringLiteral("slow"), on);
}

void DemoService::setBundlesServed(bool on)
{
    // The file's meaning is reversed: it exists while bundles are held back, so true removes
    // "no-bundles" and false creates it.
    setSwitch(QStringLiteral("no-bundles"), !on);
}

QString DemoService::accessLogPath() const
{
    // start() removes this file before nginx opens it. Removed later, it would leave nginx writing
    // to a file that no longer has a name.
    return m_state + QStringLiteral("/access.log");
}

QString DemoService::writeProductIni(const QString& configHome) const
{
    const QString base = baseUrl();
    // Host and port without a scheme, unlike the other addresses; the live and the dev entry both
    // get this one gateway.
    const QString gateway = QStringLiteral("127.0.0.1:%1").arg(m_gateway.port());
    // Both crash-report addresses name this service.
    const QString dsn = crashReportDsn();
    const QString site = base + QStringLiteral("site/");
    QString ini;
    // Values are written as they are, without escaping, so one that holds a comma has to bring its
    // own quotes.
    const auto add = [&ini](const char* key, const QString& value) {
        ini += QLatin1String(key) + QLatin1Char('=') + value + QLatin1Char('\n');
    };
    add("BinariesBase", base + QStringLiteral("bin/"));
    add("ResourcesBase", base + QStringLiteral("res/"));
    add("ProtectedBinariesBase", base + QStringLiteral("gateway/prod/"));
    add("LauncherSiteBase", site);
    add("EventGatewayLiveHost", gateway);
    add("EventGatewayDevHost", gateway);
    add("CrashReportDsn", dsn);
    add("CrashReportDevDsn", dsn);
    add("AnalyticsEndpoint", base + QStringLiteral("collect"));
    // Pages the launcher would open or ask for stay on this machine too.
    add("SupportSite", site + QStringLiteral("demo/support.html"));
    add("DownloadPage", site + QStringLiteral("demo/support.html"));
    add("WebFontStyleSheet", site + QStringLiteral("fonts.css"));
    add("FirstRunEndpoint", site + QStringLiteral("first-run/ca/"));
    // QSettings reads a comma as a list separator; a quoted value is one path.
    add("ExtraCaCertificates", QLatin1Char('"') + caCertificatePath() + QLatin1Char('"'));
    // The folders below configHome are created when they do not exist yet.
    return writeAtomically(configHome + QStringLiteral("/Zyk/Vyr/product.ini"), ini.toUtf8());
}
