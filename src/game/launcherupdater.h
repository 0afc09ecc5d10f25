#pragma once

#include "index.h"
#include "launcherupdateerrors.h"
#include "launcherversion.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>

class DownloadFromIndexTask;
class Scheduler;
class Task;

// The launcher's own update. A build named by its version is downloaded into
// the shared cache (its launcher index first, then every file the index
// lists); a completed build waits as the pending build, recorded in the status
// file, until it is installed: the updater executable it contains is copied
// out of the cache, checked against its checksum and started detached, and the
// launcher ends so the updater can replace it.
//
// At most one build downloads at a time and one waits in a single queue slot;
// a required request displaces an optional download of the same build, and
// an optional request never displaces a required download. A completed
// required build blocks the scheduler: the launcher must be updated first. A
// version text names files and addresses, so only a plain build number is
// ever downloaded, verified or installed.
//
// Main thread only. The launcher uses instance(); tests make their own with
// hooks in place of the process-wide parts.
class LauncherUpdater : public QObject
{
    Q_OBJECT

public:
    // What updateStatusFile is told; only a downloaded or a verified build
    // is recorded.
    enum UpdateStatus : int {
        STATUS_INDEX_DOWNLOADED = 4,
        STATUS_DOWNLOADED = 5,
        STATUS_VERIFIED = 6,
    };

    struct Hooks {
        // Left empty, each is the real one: Scheduler::instance(), the
        // launcher's own build number, its command-line arguments after the
        // program path, and QCoreApplication::exit.
        Scheduler* scheduler = nullptr;
        std::function<QString()> runningVersion;
        std::function<QStringList()> launcherArguments;
        std::function<void(int exitCode)> exitApplication;
    };

    static LauncherUpdater* instance();

    LauncherUpdater();
    explicit LauncherUpdater(Hooks hooks, QObject* parent = nullptr);

    // How the launcher ends once the updater runs; start-up may route it
    // through its own orderly exit.
    void setExitHook(std::function<void(int exitCode)> exitApplication);

    // Reads the status file again: the pending build is the one it names
    // when that is a build number, else none.
    void checkForPendingUpdates();

    void download(const LauncherVersion& version);
    void cancelDownload(const LauncherVersion& version);
    // True when an offered build needs no download now.
    bool skipUpdate(const LauncherVersion& version) const;

    bool isDownloading() const;
    LauncherVersion getDownloadingVersion() const { return m_downloadingVersion; }
    LauncherVersion getPendingVersion() const { return m_pendingVersion; }
    bool needsElevation() const { return false; }

    // The parsed launcher index of a build from the shared cache; null when
    // its file is missing, unreadable or refused. Reads only the file, so
    // pool threads may call it.
    static IndexPtr getIndex(const LauncherVersion& version);

    // Whether every file of the build's launcher index lies in the shared
    // cache (by name; checksums are not read). A build that passes becomes
    // the pending build.
    bool verifyBinaryIndex(const LauncherVersion& version);

    // Forgets the pending build and deletes the status file.
    void removeStatusFile();

    // Verifies the build and hands over to its updater; true when the updater
    // was started (the launcher is then asked to exit with code 1). Once an
    // updater was started, every further install is refused.
    bool install(const LauncherVersion& version, bool restart);
    bool startInstall(const LauncherVersion& version, bool restart);
    // Installs the pending build; start-up calls it with restart true, the
    // shut-down with false (the updater then does not start the launcher again).
    bool installPendingUpdate(bool restart);
    // An updater was started: the launcher is on its way out.
    bool hasHandedOver() const { return m_handedOver; }
    bool shouldInstallPendingUpdate();

    // The last update attempt did not take effect (found at start-up).
    void setUpdaterFailed(const LauncherVersion& version);
    // Tells the page, through updateFailed, about such a failed attempt.
    void emitUpdateFailed(const LauncherVersion& version);

    static QString statusFilePath();

    // True when the version text is a build number and nothing else, so it
    // can safely name a file or an address.
    static bool namesABuild(const LauncherVersion& version);

signals:
    void downloadStarted(LauncherVersion version, bool needsElevation);
    // percentage: a fraction from 0 to 1
    void progressUpdate(LauncherVersion version, bool needsElevation, float percentage, QString message);
    void messageUpdate(LauncherVersion version, bool needsElevation, QString message);
    void downloadCancelled(LauncherVersion version, bool needsElevation);
    void downloadFailed(LauncherVersion version, bool needsElevation, int errorCode);
    void downloadFinished(LauncherVersion version, bool needsElevation);
    void updateFailed(LauncherVersion version, bool needsElevation, LauncherUpdateErrors errorCode);
    void startingInstall(LauncherVersion version);

public slots:
    void onDownloadBinaryIndexFinished(LauncherVersion version, Task* task);
    void onDownloadProgressUpdate(LauncherVersion version, float percentage, QString message);
    void onDownloadFinished(LauncherVersion version, Task* task);

private:
    QString runningVersion() const;
    Scheduler* scheduler() const;
    void schedule(Task* task, const LauncherVersion& version);

    void downloadBinaryIndex(const LauncherVersion& version);
    bool saveBinaryIndex(const LauncherVersion& version, const QByteArray& bytes);
    void downloadFromIndex(const LauncherVersion& version, const IndexPtr& index);
    void failDownload(const LauncherVersion& version, int errorCode, float downloadSpeed);
    void startProcessingNextInQueue(const LauncherVersion& version);
    void downloadNextInQueue();

    static QString getStatusFileContents();
    void updateStatusFile(const LauncherVersion& version, UpdateStatus status);
    bool verifyFromIndex(const LauncherVersion& version, const IndexPtr& index);

    QStringList updaterArguments(const LauncherVersion& version, bool restart) const;
    bool startUpdater(const QString& program, const QStringList& arguments) const;
    bool refuseInstall(const LauncherVersion& version, const char* function);
    bool refuseAfterHandOver(const LauncherVersion& version) const;
    void failInstall(const LauncherVersion& version, LauncherUpdateErrors error);

    Hooks m_hooks;

    QPointer<DownloadFromIndexTask> m_downloadTask;
    float m_downloadSpeed = -1;
    LauncherVersion m_downloadingVersion;
    LauncherVersion m_cancelledVersion;
    LauncherVersion m_queuedVersion;
    LauncherVersion m_pendingVersion;
    LauncherVersion m_downloadedVersion;
    bool m_handedOver = false;
};
