/*
 * Keeps the process-wide pointer behind CacheUsers::installed(). It starts at a default object
 * whose answers are all empty or false, so callers get a usable reference and need no null check.
 */
#include "cacheusers.h"

#include <atomic>

namespace {

class NoCacheUsers : public CacheUsers
{
public:
    QStringList serverKeys() const override { return {}; }
    bool hasServer(const QString&) const override { return false; }
    IndexPtr serverIndex(const QString&, IndexKind, IndexCopy) const override { return {}; }
    bool clientsRunOf(const QString&) const override { return false; }
    bool anyClientRuns() const override { return false; }
    bool anyUpdateUnderWay() const override { return false; }
    LauncherVersion pendingLauncherBuild() const override { return {}; }
    IndexPtr launcherBuildIndex(const LauncherVersion&) const override { return {}; }
    void forgetLastDownload(const QString&) override {}
    void resetServer(const QString&) override {}
    void announceServerListChange() override {}
};

NoCacheUsers noCacheUsers;
std::atomic<CacheUsers*> installedUsers{&noCacheUsers};

} // namespace

CacheUsers& CacheUsers::installed()
{
    // Only the load is atomic: a caller that keeps the reference goes on using the old object
    // after install() swaps the pointer.
    return *installedUsers.load();
}

void CacheUsers::install(CacheUsers* users)
{
    installedUsers.store(users ? users : &noCacheUsers);
}
