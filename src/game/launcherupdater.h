#pragma once

#include "index.h"
#include "launcherversion.h"

#include <QObject>
#include <QString>

// The launcher's own update. This much of it knows which downloaded build
// waits to be installed (recorded in the status file of the shared cache)
// and reads the launcher index of a build.
class LauncherUpdater : public QObject
{
    Q_OBJECT

public:
    static LauncherUpdater* instance();

    // Reads the status file again: the pending build is the one it names
    // when that is a build number, else none.
    void checkForPendingUpdates();

    LauncherVersion getPendingVersion() const { return m_pendingVersion; }

    // The parsed launcher index of a build from the shared cache; null when
    // its file is missing, unreadable or refused. Reads only the file, so
    // pool threads may call it.
    static IndexPtr getIndex(const LauncherVersion& version);

    static QString statusFilePath();

private:
    explicit LauncherUpdater(QObject* parent = nullptr);

    static QString getStatusFileContents();

    LauncherVersion m_pendingVersion;
};
