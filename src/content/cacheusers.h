#pragma once

#include "index.h"
#include "launcherversion.h"

#include <QString>
#include <QStringList>

// Everything besides content delivery that relies on the files of the shared
// cache: the listed servers with their indexes and running clients, and a
// launcher build waiting to be installed. Verification, purges, copies and
// staging clean-ups ask it before they delete or overwrite a file. Start-up
// installs the launcher's; until then no server, client or build is known.
// Every function may be called from pool threads.
class CacheUsers
{
public:
    enum class IndexKind { Binary, Prefetch, Resource };
    // The index the server's update pipeline holds, or the one of the build
    // it is ready with, as written to disk.
    enum class IndexCopy { Pipeline, ReadyBuild };

    virtual ~CacheUsers() = default;

    // The installed users, or ones that know nothing. A null pointer restores
    // those; the users are not owned and must outlive every caller.
    static CacheUsers& installed();
    static void install(CacheUsers* users);

    // The keys of the servers in use, in their order.
    virtual QStringList serverKeys() const = 0;
    virtual bool hasServer(const QString& key) const = 0;
    // Null when the server or that index is missing.
    virtual IndexPtr serverIndex(const QString& key, IndexKind kind, IndexCopy copy) const = 0;
    virtual bool clientsRunOf(const QString& key) const = 0;
    virtual bool anyClientRuns() const = 0;
    // A server's update runs, also between its tasks: its next download or
    // copy may start at any moment.
    virtual bool anyUpdateUnderWay() const = 0;

    // Empty when no launcher build waits.
    virtual LauncherVersion pendingLauncherBuild() const = 0;
    virtual IndexPtr launcherBuildIndex(const LauncherVersion& version) const = 0;

    // After a verification the server downloads its build anew; after the
    // cache closed, its pipeline starts over. Main thread.
    virtual void forgetLastDownload(const QString& key) = 0;
    virtual void resetServer(const QString& key) = 0;
    // Whoever shows the servers reads them anew. Main thread.
    virtual void announceServerListChange() = 0;
};
