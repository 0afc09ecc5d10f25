#pragma once

#include "index.h"
#include "task.h"

#include <QString>

// Deletes every file of a server's staging folder that its index does not
// name, so files of earlier builds do not linger in the installed client.
// Hidden files and folders are left alone, links are not followed and
// folders are never deleted. While a game client of the server runs, or when
// the index is null or empty, it deletes nothing. Works synchronously in
// go(); always succeeds.
class StagingFolderCleaner : public Task
{
    Q_OBJECT

public:
    StagingFolderCleaner(IndexPtr index, QString serverKey, QObject* parent = nullptr);

    void go() override;
    void cancel() override {}
    void pause() override {}
    void resume() override {}

private:
    QStringList filesToDelete() const;

    IndexPtr m_index;
    QString m_serverKey;
    QString m_folder;
};
