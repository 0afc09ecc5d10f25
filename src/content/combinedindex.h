#pragma once

#include "index.h"
#include "launcherversion.h"

#include <QString>

#include <functional>

// One share of the union of every index that a consumer of the shared cache
// still needs: a server's binary, prefetch and resource indexes, or the
// launcher index of a build waiting to be installed. errorCount counts the
// indexes that could not be obtained, so a caller can refuse to purge with an
// incomplete union. index is always a new Index of the share's own.
struct CombinedIndex {
    int errorCount = 0;
    IndexPtr index;
};

// The share of a server key, or of a launcher build when name is a build
// number. Runs on pool threads, one name per call; may wait about 3 s for a
// binary index that is not there yet.
CombinedIndex getCombinedIndexForServerOrUpdate(QString name);
CombinedIndex getCombinedIndexForPendingUpdate(LauncherVersion version);
CombinedIndex getCombinedIndexForServer(QString name);

// Adds the error count of from and the entries of from whose cachedName into
// does not hold yet.
void combineIndices(CombinedIndex& into, CombinedIndex from);

// How the share functions wait between attempts; by default the calling
// thread sleeps. Tests pass a function that returns at once.
using CombinedIndexPause = std::function<void(int milliseconds)>;
void setCombinedIndexPause(CombinedIndexPause pause);
