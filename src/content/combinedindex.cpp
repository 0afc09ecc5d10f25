/*
 * Gathers the indexes that one user of the shared cache still needs into a fresh Index and counts
 * those that could not be had. A name that parses as a launcher version leads to that build's
 * index, any other name to a server's binary, prefetch and resource indexes, merged in that order.
 * The binary or launcher index is asked for repeatedly with pauses between, while the other two
 * get one look per source. Finished shares are folded together by combineIndices. The installed
 * pause is the one piece of state kept here, guarded by a mutex.
 */
#include "combinedindex.h"

#include "cacheusers.h"

#include <QMutex>
#include <QThread>
#include <QtDebug>

namespace {

// Attempts 0 to 4 ask for the index in memory, 5 to 10 for the one on disk.
constexpr int attempts = 11;
constexpr int attemptsFromMemory = 5;
// Eleven attempts have ten pauses between them, 10 x 300 = 3000 ms in all; the first look at the
// copy on disk comes after five of them, at about 1500 ms.
constexpr int pauseMs = 300;

QMutex pauseMutex;
CombinedIndexPause installedPause;

void pauseBetweenAttempts()
{
    CombinedIndexPause pause;
    {
        // Copied under the lock but called after its release, so pool threads can wait side by
        // side and a pause function may itself call setCombinedIndexPause without a deadlock.
        QMutexLocker lock(&pauseMutex);
        pause = installedPause;
    }
    if (pause)
        pause(pauseMs);
    else
        QThread::msleep(pauseMs);
}

// Runs get for attempts 0..10, pausing after every failed one but the last;
// the attempt that succeeded is written to foundAt.
template <typename Get>
IndexPtr retry(Get get, int* foundAt)
{
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (IndexPtr index = get(attempt)) {
            *foundAt = attempt;
            return index;
        }
        if (attempt + 1 < attempts)
            pauseBetweenAttempts();
    }
    // foundAt is left untouched here, so it means something only after a non-null result.
    return {};
}

QString origin(bool fromMemory)
{
    return fromMemory ? QStringLiteral("memory") : QStringLiteral("disk");
}

// Merges one of the server's optional indexes (prefetch or resource) into the
// share: the pipeline's own first, else the one of the ready build.
void mergeOptional(CombinedIndex& share, const QString& name, const QString& kind, const CacheUsers& users,
                   CacheUsers::IndexKind indexKind)
{
    IndexPtr index = users.serverIndex(name, indexKind, CacheUsers::IndexCopy::Pipeline);
    // Noted before the fallback below can fill index, since a non-null index no longer tells its
    // source after that.
    const bool fromMemory = bool(index);
    if (!index)
        index = users.serverIndex(name, indexKind, CacheUsers::IndexCopy::ReadyBuild);
    if (!index) {
        qWarning().noquote() << QStringLiteral("Combining Indexes - Couldn't get %1 index for").arg(kind) << name;
        ++share.errorCount;
        return;
    }
    qDebug().noquote() << QStringLiteral("Combining Indexes - Using %1 %2 index from %3, %4 entries")
                              .arg(name, kind, origin(fromMemory))
                              .arg(index->entries.size());
    const int conflicts = share.index->combine(index);
    qDebug().noquote() << QStringLiteral("Combining Indexes - Merged %1 index. %2 conflicts, %3 entries total")
                              .arg(kind)
                              .arg(conflicts)
                              .arg(share.index->entries.size());
}

} // namespace

void setCombinedIndexPause(CombinedIndexPause pause)
{
    QMutexLocker lock(&pauseMutex);
    installedPause = std::move(pause);
}

CombinedIndex getCombinedIndexForServerOrUpdate(QString name)
{
    const LauncherVersion version(name, UNKNOWN_UNSPECIFIED);
    if (version.isValidLauncherVersionNumber())
        return getCombinedIndexForPendingUpdate(version);
    return getCombinedIndexForServer(name);
}

CombinedIndex getCombinedIndexForPendingUpdate(LauncherVersion version)
{
    CombinedIndex share{0, IndexPtr::create()};
    // An invalid version yields an empty share with no error, so it does not count as a missing
    // index.
    if (!version.isValidLauncherVersionNumber())
        return share;

    int foundAt = -1;
    // The attempt number is ignored: each attempt asks the same source, and the retries only give
    // the index time to appear.
    const IndexPtr index =
        retry([&version](int) { return CacheUsers::installed().launcherBuildIndex(version); }, &foundAt);
    if (!index) {
        qWarning().noquote() << "Combining Indexes - Couldn't get binary index for" << version.getVersion();
        share.errorCount = 1;
        return share;
    }
    qDebug().noquote() << QStringLiteral("Combining Indexes - Pending update version %1 binary index from disk, "
                                         "%2 entries")
                              .arg(version.getVersion())
                              .arg(index->entries.size());
    share.index->combine(index);
    return share;
}

CombinedIndex getCombinedIndexForServer(QString name)
{
    CombinedIndex share{0, IndexPtr::create()};
    const CacheUsers& users = CacheUsers::installed();
    if (!users.hasServer(name)) {
        // Callers pass keys of the server list only; a key without a
        // pipeline has none of its three indexes.
        qWarning().noquote() << "Combining Indexes - No server named" << name;
        share.errorCount = 3;
        return share;
    }

    int foundAt = -1;
    const IndexPtr binary = retry(
        [&users, &name](int attempt) {
            return users.serverIndex(name, CacheUsers::IndexKind::Binary,
                                     attempt < attemptsFromMemory ? CacheUsers::IndexCopy::Pipeline
                                                                  : CacheUsers::IndexCopy::ReadyBuild);
        },
        &foundAt);
    if (binary) {
        qDebug().noquote() << QStringLiteral("Combining Indexes - Using %1 binary index from %2, %3 entries")
                                  .arg(name, origin(foundAt < attemptsFromMemory))
                                  .arg(binary->entries.size());
        share.index->combine(binary);
    } else {
        qWarning().noquote() << "Combining Indexes - Couldn't get binary index for" << name;
        // No return here: the other two indexes are still merged and counted. A server lacking its
        // binary and prefetch indexes ends with 1 + 1 = 2 errors.
        share.errorCount = 1;
    }

    mergeOptional(share, name, QStringLiteral("prefetch"), users, CacheUsers::IndexKind::Prefetch);
    mergeOptional(share, name, QStringLiteral("resource"), users, CacheUsers::IndexKind::Resource);
    return share;
}

void combineIndices(CombinedIndex& into, CombinedIndex from)
{
    into.errorCount += from.errorCount;
    // A default-constructed CombinedIndex has a null index, so the first share folded in creates
    // it.
    if (!into.index)
        into.index = IndexPtr::create();
    if (from.index)
        into.index->combine(from.index);
}
