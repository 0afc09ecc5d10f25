#pragma once

#include "index.h"
#include "indexentry.h"
#include "task.h"

#include <QFutureWatcher>
#include <QList>
#include <QSharedDataPointer>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>

// One file to install: from the shared cache into the staging folder.
struct CopyItem {
    QString cachedName;
    QString sourcePath;
    QString destinationPath;
    QString md5;
    int mode = 0;
};

// Makes a server's staging folder match an index: every "app:" entry is
// copied from the shared cache unless the installed file already has the
// right MD5, every "sym:" entry becomes a symbolic link. While a game client
// of the server runs nothing is written; the files are only verified.
//
// As a task everything but the links is done on the global thread pool: the
// items are built there, then handled in parallel, so a build of any size
// costs the calling thread nothing that grows with it. copyFiles() handles
// the items one after another on the calling thread.
// Error codes: 0 success, 1 the run was stopped before every item was
// handled, 3 a link could not be made, 4 a client runs and an item failed,
// 5 a source is missing from the cache (or does not match its MD5, and was
// removed so the next update fetches it again), 6 a copy failed, 7 an
// installed file does not verify.
//
// A task run that ends with 0 records what it found of every file (its
// entry and its stamp) beside the client; a run told to trust that record
// takes a file whose entry and stamp are unchanged as checked, without
// reading it.
class Copier : public Task
{
    Q_OBJECT

public:
    Copier(IndexPtr index, QString serverName, const QUuid& updateId, QObject* parent = nullptr);
    ~Copier() override;

    void go() override;
    // Stops the task run at its next item; the items in hand end first. Each
    // file is put in place whole or not at all, and a stopped run records
    // nothing as checked, so the next run finds what is left to do. A copier
    // cancelled before its turn ends stopped when it is started.
    void cancel() override;
    void pause() override {}
    void resume() override {}

    int copyFiles();

    // Task runs and copyFiles() calls that have not ended. A run goes on on
    // the pool after its copier has gone (stopping at its next item), so the
    // shared cache is in use as long as any run lives, whatever the copier
    // objects.
    static int runningRuns();

    // Always empty: failures are reported through the error code.
    QList<CopyItem> getFailedFiles() const { return m_failedFiles; }

    // For the check before a client start; set before go(). The installation
    // of an update always reads every file. The record never spares the
    // entry named `alwaysRead` (the binary about to be started): a record
    // can be written again by whoever changed the file, so only the bytes
    // vouch for code that runs.
    void setTrustInstallRecord(bool trust, const QString& alwaysRead = QString())
    {
        m_trustInstallRecord = trust;
        m_alwaysRead = alwaysRead;
    }
    // How many files the last task run took as checked from the record.
    int filesTakenFromRecord() const { return m_filesTakenFromRecord; }

    // Called on the pool thread before each item of a task run; tests hold a
    // run there. An empty function removes it.
    using ItemObserver = std::function<void(const CopyItem&)>;
    static void setItemObserver(ItemObserver observer);

    struct Run;

signals:
    void progressUpdate(float percentage, QString msg);

private slots:
    void onPlanned();
    void onMapFinished();
    void onProgressRangeChanged(int minimum, int maximum);
    void onProgressValueChanged(int value);

private:
    std::shared_ptr<Run> newRun(bool onlyVerify) const;
    bool clientsRunning() const;
    int createSymlinks(const std::shared_ptr<Run>& run);
    int verifySymlinks(const std::shared_ptr<Run>& run) const;
    int finishLinks(const std::shared_ptr<Run>& run, bool onlyVerify);

    QString m_serverName;
    QString m_stagingFolder;
    IndexPtr m_index;
    QList<CopyItem> m_failedFiles;
    int m_progressMinimum = 0;
    int m_progressMaximum = 1;
    std::shared_ptr<Run> m_run;
    QFutureWatcher<int> m_planWatcher;
    QFutureWatcher<void> m_watcher;
    bool m_clientsRunning = false;
    bool m_cancelled = false;
    bool m_trustInstallRecord = false;
    QString m_alwaysRead;
    int m_filesTakenFromRecord = 0;
    QUuid m_updateId;
};
