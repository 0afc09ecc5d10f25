/*
 * Answers the shared cache's questions about who still needs its files by asking the launcher's
 * singletons at the time of each call. It keeps no state of its own, so an answer holds only for
 * the moment it was given. Servers are looked up by key each time, and an unknown key yields a
 * null index, false or no action.
 */
#include "launchercacheusers.h"

#include "clientprocesses.h"
#include "launcherupdater.h"
#include "servermanager.h"
#include "servers.h"

QStringList LauncherCacheUsers::serverKeys() const
{
    return Servers::instance()->getServerList();
}

bool LauncherCacheUsers::hasServer(const QString& key) const
{
    return Servers::instance()->getServer(key) != nullptr;
}

IndexPtr LauncherCacheUsers::serverIndex(const QString& key, IndexKind kind, IndexCopy copy) const
{
    const ServerManager* server = Servers::instance()->getServer(key);
    if (!server)
        return {};
    // Pipeline selects the plain getters and any other value the current ones; for the resource
    // index that second copy is read from disk.
    const bool pipeline = copy == IndexCopy::Pipeline;
    switch (kind) {
    case IndexKind::Binary:
        return pipeline ? server->getIndex() : server->getCurrentIndex();
    case IndexKind::Prefetch:
        return pipeline ? server->getPrefetchIndex() : server->getCurrentPrefetchIndex();
    case IndexKind::Resource:
        return pipeline ? server->getResourceIndex() : server->readResourceIndexFromDisk();
    }
    // Reached only by a kind outside the three cases above.
    return {};
}

bool LauncherCacheUsers::clientsRunOf(const QString& key) const
{
    const ServerManager* server = Servers::instance()->getServer(key);
    return server && server->isRunningProcesses();
}

bool LauncherCacheUsers::anyClientRuns() const
{
    return ClientProcesses::instance()->count() > 0;
}

bool LauncherCacheUsers::anyUpdateUnderWay() const
{
    return ServerManager::busyServers() > 0;
}

LauncherVersion LauncherCacheUsers::pendingLauncherBuild() const
{
    return LauncherUpdater::instance()->getPendingVersion();
}

IndexPtr LauncherCacheUsers::launcherBuildIndex(const LauncherVersion& version) const
{
    return LauncherUpdater::getIndex(version);
}

void LauncherCacheUsers::forgetLastDownload(const QString& key)
{
    if (ServerManager* server = Servers::instance()->getServer(key))
        server->resetLastDownloaded();
}

void LauncherCacheUsers::resetServer(const QString& key)
{
    if (ServerManager* server = Servers::instance()->getServer(key))
        server->reset();
}

void LauncherCacheUsers::announceServerListChange()
{
    emit Servers::instance()->serverListChanged();
}
