#pragma once

#include <QObject>
#include <QString>

#include <functional>

class LauncherUpdater;
class Scheduler;
class Task;

// The launcher version check: fetches the version document of the launcher
// channel, compares the official build with the running one, decides whether
// a newer build is a required or an optional update, hands it to the
// updater, and reports the result once per check. Developer options force or
// offer a given build, or the current build of a given channel.
//
// The refresh cycle runs one check per cycle and one when the user changes
// the channel. Main thread only.
class LauncherVersionCheck : public QObject
{
    Q_OBJECT

public:
    struct Hooks {
        // Left empty, each is the launcher's own: Scheduler::instance(),
        // LauncherUpdater::instance() and the running build number.
        Scheduler* scheduler = nullptr;
        LauncherUpdater* updater = nullptr;
        std::function<QString()> runningVersion;
    };

    explicit LauncherVersionCheck(QObject* parent = nullptr);
    explicit LauncherVersionCheck(Hooks hooks, QObject* parent = nullptr);

    void checkLauncherVersion(bool environmentChanged);
    void downloadVersionFile(const QString& channel, bool environmentChanged);
    void onVersionInfoDownloadFinished(Task* task, bool userProvidedVersion, bool environmentChanged);
    // Both results -1 when the document holds no valid build number.
    static void readVersionFromDownloadedVersionInfo(Task* task, int* version, int* minimumVersion);
    void updateToUserProvidedVersion(int version);
    void emitLauncherUpdateAttemptFailed(int version);
    void startSelfUpdate(int version, int minimumVersion, bool environmentChanged);

    // The last check could not read the official build (no answer, or a
    // document without a valid build number).
    bool lastCheckFailed() const { return m_lastCheckFailed; }

    QString runningVersion() const;
    // -1 when the running version text is not a number.
    int runningVersionNumber() const;

signals:
    // Once for every check that starts.
    void launcherVersionCheckFinished(bool updateFound, bool requiredUpdate);
    // The user-provided version was dropped: the window title changes.
    void userProvidedVersionCleared();

private:
    Scheduler* scheduler() const;
    LauncherUpdater* updater() const;
    void clearUserProvidedVersion();
    // Any answer settles the stored update attempt. The offered build being
    // the running one ends the check without an update (true); otherwise a
    // failed earlier attempt at it is announced first.
    bool endIfRunning(int version);

    Hooks m_hooks;
    bool m_lastCheckFailed = false;
};
