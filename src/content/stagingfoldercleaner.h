#pragma once

#include "index.h"
#include "task.h"

#include <QFutureWatcher>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

// Deletes every file of a server's staging folder that its index does not
// name, so files of earlier builds do not linger in the installed client.
// Hidden files and folders are left alone, links are not followed and
// folders are never deleted. While a game client of the server runs, or when
// the index is null or empty, it deletes nothing.
//
// The walk and the deletions run on the global thread pool: a client of a
// hundred thousand files takes the better part of a second to walk. Ends
// with 0, or with 1 when cancel() stopped it at its next file.
class StagingFolderCleaner : public Task
{
    Q_OBJECT

public:
    StagingFolderCleaner(IndexPtr index, QString serverKey, QObject* parent = nullptr);
    // A walk still running stops at its next file; it holds nothing of this
    // object.
    ~StagingFolderCleaner() override;

    void go() override;
    void cancel() override;
    void pause() override {}
    void resume() override {}

    // Called on the pool thread before each file is deleted; tests hold the
    // walk there. An empty function removes it.
    using DeleteObserver = std::function<void(const QString& file)>;
    static void setDeleteObserver(DeleteObserver observer);

private:
    void onCleaned();

    IndexPtr m_index;
    QString m_serverKey;
    QString m_folder;
    std::shared_ptr<std::atomic<bool>> m_stop = std::make_shared<std::atomic<bool>>(false);
    QFutureWatcher<void> m_watcher;
};
