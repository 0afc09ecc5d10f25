#pragma once

#include <QFuture>
#include <QStringList>

#include <functional>

// Files are put in place by rename, and ext4 or xfs order only the names,
// not the data, by default: after a power cut a record that says a build is
// installed could stand over files whose bytes never reached the disk. What
// records a build (the last downloaded build, the stored cache folder) first
// syncs the file systems that hold what it names.
class DiskSync
{
public:
    using Syncer = std::function<bool(const QStringList& folders)>;

    DiskSync() = delete;

    // One syncfs per file system the folders are on (a folder that does not
    // exist counts by its nearest existing parent); false when one failed.
    static bool syncFileSystemsOf(const QStringList& folders);
    // The same on the global thread pool: a sync writes every dirty page of
    // the file system, other programs' too, and may take seconds. The job
    // holds only its own copy of the folders, so whoever started it may go
    // before it ends.
    static QFuture<bool> syncFileSystemsOnPool(const QStringList& folders);

    // Tests put a recorder in place of the system call; an empty function
    // restores it.
    static void setSyncer(Syncer syncer);
};
