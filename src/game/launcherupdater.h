#pragma once

#include "index.h"
#include "launcherupdateerrors.h"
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

signals:
    void downloadStarted(LauncherVersion version, bool needsElevation);
    void progressUpdate(LauncherVersion version, bool needsElevation, float percentage, QString message);
    void messageUpdate(LauncherVersion version, bool needsElevation, QString message);
    void downloadCancelled(LauncherVersion version, bool needsElevation);
    void downloadFailed(LauncherVersion version, bool needsElevation, int errorCode);
    void downloadFinished(LauncherVersion version, bool needsElevation);
    void updateFailed(LauncherVersion version, bool needsElevation, LauncherUpdateErrors errorCode);
    void startingInstall(LauncherVersion version);

private:
    explicit LauncherUpdater(QObject* parent = nullptr);

    static QString getStatusFileContents();

    LauncherVersion m_pendingVersion;
};
