#pragma once

#include "index.h"
#include "indexentry.h"
#include "task.h"

#include <QFutureWatcher>
#include <QList>
#include <QSharedDataPointer>
#include <QString>
#include <QUuid>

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
// As a task the items are handled in parallel on the global thread pool;
// copyFiles() handles them one after another on the calling thread.
// Error codes: 0 success, 3 a link could not be made, 4 a client runs and an
// item failed, 5 a source is missing from the cache (or does not match its
// MD5, and was removed so the next update fetches it again), 6 a copy failed,
// 7 an installed file does not verify.
class Copier : public Task
{
    Q_OBJECT

public:
    Copier(IndexPtr index, QString serverName, const QUuid& updateId, QObject* parent = nullptr);
    ~Copier() override;

    void go() override;
    // A run cannot be stopped part-way: a half-installed client is worse than
    // waiting for the copies to end.
    void cancel() override {}
    void pause() override {}
    void resume() override {}

    int copyFiles();

    // Always empty: failures are reported through the error code.
    QList<CopyItem> getFailedFiles() const { return m_failedFiles; }

signals:
    void progressUpdate(float percentage, QString msg);

private slots:
    void onMapFinished();
    void onProgressRangeChanged(int minimum, int maximum);
    void onProgressValueChanged(int value);

private:
    // Fills the items and links from the index; false when the index holds
    // an entry whose paths could leave the staging folder, with the code that
    // refuses the run in *refusal.
    bool determineFilesToCopy(int* refusal);
    // The staging folder with every link resolved; empty when it is missing.
    QString canonicalStagingFolder() const;
    bool clientsRunning() const;
    int createSymlinks();
    int verifySymlinks() const;
    int finishLinks(bool onlyVerify);

    QList<QSharedDataPointer<IndexEntry>> m_symlinks;
    QString m_serverName;
    QString m_stagingFolder;
    IndexPtr m_index;
    QList<CopyItem> m_copyItems;
    QList<CopyItem> m_failedFiles;
    int m_progressMinimum = 0;
    int m_progressMaximum = 1;
    QFutureWatcher<int> m_watcher;
    bool m_clientsRunning = false;
    QUuid m_updateId;
};
