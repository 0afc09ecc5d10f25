/*
 * Connects the settings, paths, diagnostics, cache and exception-logging code to the launcher's
 * server list, downloader and crash reporting. install() only registers callbacks and one static
 * object; the callbacks look up Servers::instance() each time they run, so they answer from the
 * server list as it is then, and registering them does not touch it.
 */
#include "layerwiring.h"

#include "diagnostics.h"
#include "downloader.h"
#include "exceptionlogger.h"
#include "launchercacheusers.h"
#include "paths.h"
#include "sentryhelper.h"
#include "servermanager.h"
#include "servers.h"
#include "settings.h"

namespace LayerWiring {

namespace {

// Starts the download and returns; done gets the result later through the finished signal, on
// failure too, with failed and error set. If context is destroyed first, Qt drops the connection
// and done is not called.
void fetchDocument(const QUrl& url, const QString& name, QObject* context,
                   std::function<void(const Settings::FetchedDocument&)> done)
{
    auto* downloader = new Downloader(url);
    QObject::connect(downloader, &Task::finished, context, [done](Task* task) {
        // Deferred, because the task is still emitting its signal and is read below.
        task->deleteLater();
        Settings::FetchedDocument document;
        document.failed = task->isError();
        document.error = task->getErrorString();
        if (const auto* finished = qobject_cast<Downloader*>(task))
            document.contents = finished->getContents();
        done(document);
    });
    downloader->setProperty("name", name);
    downloader->go();
}

Settings::ServerListHooks serverListHooks()
{
    Settings::ServerListHooks hooks;
    // An unknown key gives nullopt, which keeps "no such server" apart from a server whose figures
    // are zero.
    hooks.downloadFigures = [](const QString& key) -> std::optional<Settings::DownloadFigures> {
        const ServerManager* server = Servers::instance()->getServer(key);
        if (!server)
            return std::nullopt;
        return Settings::DownloadFigures{server->getDownloadSpeed(), server->getDownloadedBytes(),
                                         server->getBuild()};
    };
    hooks.testServers = [] { return Servers::instance()->getTestServers(); };
    hooks.enableTestServers = [](const QStringList& keys) { Servers::instance()->setEnabledTestServers(keys); };
    hooks.resetLastKnownBuilds = [] {
        for (const QString& key : Servers::instance()->getServerList())
            if (ServerManager* server = Servers::instance()->getServer(key))
                server->resetLastDownloaded();
    };
    return hooks;
}

QStringList patchInfoUrls()
{
    QStringList addresses;
    for (const QString& key : Servers::instance()->getServerList())
        if (const ServerManager* server = Servers::instance()->getServer(key))
            addresses.append(server->getPatchInfo());
    return addresses;
}

} // namespace

void install()
{
    // Static, so the address handed over stays valid after install() returns.
    static LauncherCacheUsers cacheUsers;
    CacheUsers::install(&cacheUsers);
    Diagnostics::setPatchInfoSource(&patchInfoUrls);
    Paths::setServerAddressResolver([](const QString& key) -> std::optional<QString> {
        const ServerManager* server = Servers::instance()->getServer(key);
        return server ? std::optional<QString>(server->getServer()) : std::nullopt;
    });
    Settings::setServerListHooks(serverListHooks());
    Settings::setDocumentFetch(&fetchDocument);
    ExceptionLogger::setReportSender(&sendException);
}

} // namespace LayerWiring
