#pragma once

#include "cacheusers.h"

// The launcher's own users of the shared cache: the servers of the server
// list, the game clients they run and the launcher build waiting to be
// installed.
class LauncherCacheUsers : public CacheUsers
{
public:
    QStringList serverKeys() const override;
    bool hasServer(const QString& key) const override;
    IndexPtr serverIndex(const QString& key, IndexKind kind, IndexCopy copy) const override;
    bool clientsRunOf(const QString& key) const override;
    bool anyClientRuns() const override;
    bool anyUpdateUnderWay() const override;
    LauncherVersion pendingLauncherBuild() const override;
    IndexPtr launcherBuildIndex(const LauncherVersion& version) const override;
    void forgetLastDownload(const QString& key) override;
    void resetServer(const QString& key) override;
    void announceServerListChange() override;
};
