#pragma once

#include "combinedindex.h"
#include "index.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QFuture>
#include <QFutureWatcher>
#include <QHash>
#include <QSet>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QSharedDataPointer>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <optional>

// The answer to a request to move the shared cache folder.
enum SharedCacheFolderMoveResult : int {
    Success = 0,          // checks passed, the files are being placed; the folder is stored once all are
    Cancelled = 1,        // no folder was chosen
    SameLocation = 2,     // the chosen folder is the current one
    PermissionDenied = 3, // the new folder or its resource-files folder could not be made
    Busy = 4,             // an index build, verify, purge or move, or a download, unpack or copy task, runs
    GameClientsRunning = 5,
};

// Keeps the shared cache honest against the union of every server's indexes
// and the index of a launcher build waiting to be installed: verifies the MD5
// of every cached file that union names, removing each that differs, and
// purges the resource-files folder of every file no index names. Also carries
// the move of the whole shared cache to another folder.
//
// One instance serves one opening of the verify dialog or of the page's
// shared-cache section. It lives on the main thread; hashing, scanning,
// deleting and moving run on the global thread pool.
class ClientIntegrity : public QObject
{
    Q_OBJECT

public:
    // Why verify() or purge() did or did not start a run.
    enum class RunStart {
        Started,
        IndexNotReady,      // no build finished with every index read
        AlreadyRunning,     // a verify, purge or move of this instance runs
        ContentTasksRunning, // a download, unpack or copy task runs
        Ended,
    };

    // What the run and move checks ask of the rest of the launcher.
    struct Activity {
        std::function<bool()> contentTasksRunning;
        std::function<bool()> gameClientsRunning;
    };
    // Members left empty take the launcher's own.
    static void setActivity(const Activity& activity);
    // A download, unpack or copy runs: verify() and purge() would refuse.
    static bool contentTasksRunning();
    // A verify, purge or move of any instance runs: nothing may read or
    // write the cache's files meanwhile. Any thread.
    static bool passRuns();

    // What a maintenance pass of any instance did: it started, was refused
    // (reason: the RunStart, or the SharedCacheFolderMoveResult, as a
    // number) or ended, by finishing, failing or being cut short by end().
    // A verification ends with the purge that follows it. Tests watch when
    // passes run through it; an empty function removes it. Main thread.
    enum class Pass { Verify, Purge, Move };
    enum class PassStep { Started, Refused, Ended };
    using PassObserver = std::function<void(Pass pass, PassStep step, int reason)>;
    static void setPassObserver(PassObserver observer);

    explicit ClientIntegrity(QObject* parent = nullptr);
    ~ClientIntegrity() override;

    void buildIndex();
    RunStart verify();
    RunStart purge();
    SharedCacheFolderMoveResult moveSharedCacheFolder(const QString& currentFolder, QString newFolder);
    // Cancels and waits for all work, then makes every server forget its
    // build. No phase starts after it.
    void end();

    static void deleteHuxTestFolder();
    static void deleteWineParentFolder();
    static void renameClientSettingsFolder(const QString& oldName, const QString& newName);

signals:
    void corruptFile();
    void buildIndexFinished(int combinedIndexSize, int errorCount, bool cancelled);
    void purgeFinished();
    void progressRangeChanged(int minimum, int maximum);
    void buildIndexProgressValueChanged(int value);
    void verifyProgressValueChanged(int processedEntries, int corruptedFiles);
    void purgeProgressValueChanged(int processedFiles, int deletedFiles);
    void moveProgressValueChanged(int processedFiles);
    // The end of a move that started with Success: stored when the new
    // folder is now the shared cache folder, else the old one stays in use.
    void moveFinished(bool stored);
    void purgeFileScanStarted();
    void purgeObsoleteFoldersStarted();
    // The purge stopped before deleting anything because a download, unpack
    // or copy started while it scanned; purgeFinished follows.
    void purgeStopped();

private slots:
    void onCorruptFile();
    void onBuildIndexFinished();
    void onVerifyFinished();
    void onFolderPurgeFinished();
    void onPurgeScanFinished();
    void onPurgeFinished();
    void onMoveFinished(QString sourceFolder);

private:
    enum class BuildState { NotBuilt, Building, Complete, Incomplete, Cancelled };

    struct VerifyForwarder {
        ClientIntegrity* integrity;
        void operator()(const QSharedDataPointer<IndexEntry>& entry) const { integrity->verifyFile(entry); }
    };
    struct PurgeCheckForwarder {
        ClientIntegrity* integrity;
        void operator()(const QString& path) const { integrity->purgeCheckFile(path); }
    };

    static Activity activity();
    static void observePass(Pass pass, PassStep step, int reason = 0);
    void beginObservedPass(Pass pass);
    void endObservedPass();
    RunStart checkRunStart() const;
    void resetBuildInfo();
    bool verifyFile(const QSharedDataPointer<IndexEntry>& entry);
    void purgeCheckFile(const QString& path);
    void startPurge();
    // `whole`: the purge ran to its end, not stopped before deleting.
    void finishPurge(bool whole);
    void moveSharedCacheFiles(const QString& source, const QString& destination, const QString& storedFolder);
    bool placeFile(const QFileInfo& file) const;
    void onMovePlaced(const QString& storedFolder, bool cancelled);
    void onMoveSynced(const QString& storedFolder, bool synced);
    // The old folder stays the shared cache.
    void endFailedMove(bool cancelled);
    // The new folder becomes the shared cache; the old copies go.
    void storeMovedFolder(const QString& storedFolder);
    void stopWork();
    template <typename T>
    QFutureWatcher<T>* newWatcher();
    int purgedFileCount();

    int m_corruptFileCount = 0;
    bool m_running = false;
    bool m_moving = false;
    bool m_ended = false;
    // The pass the observer was told of, until it is told of its end.
    std::optional<Pass> m_observedPass;
    BuildState m_buildState = BuildState::NotBuilt;
    QMutex m_purgedFilesMutex;
    QStringList m_serverNames;
    IndexPtr m_combinedIndex;
    QFuture<CombinedIndex> m_buildIndexResults;
    // The cached names of the union, each held once by the index texts.
    QSet<IndexText> m_combinedNames;
    QList<QSharedDataPointer<IndexEntry>> m_verifyEntries;
    // Read by the verification's pool threads; set before it starts.
    QString m_resFilesFolder;
    QString m_canonicalResFiles;
    QElapsedTimer m_purgeTimer;
    QFuture<void> m_purgeResults;
    QList<QFileInfo> m_scannedFiles;
    QStringList m_purgeFiles;
    QStringList m_purgedFiles;
    QString m_purgePrefix;
    QElapsedTimer m_scanTimer;
    QElapsedTimer m_verifyTimer;
    QFuture<void> m_verifyResults;
    QFuture<void> m_moveResults;
    QString m_moveSource;
    QString m_moveDestination;
    std::atomic<int> m_moveFailures{0};
};
