#pragma once

#include "task.h"

#include <QString>

// Moves a user's data from the legacy layout (a Wine environment) to the
// native one, once, without downloading anything again: for the main server
// the whole legacy resource-files folder is renamed into the shared cache
// (and a verify-and-purge is asked for), and for every server the client
// settings profiles are copied. The target folders existing is what marks
// the work as done, so later runs find nothing to do.
//
// Works synchronously in go() and always succeeds: a failure only costs the
// user a download or a profile, never the update that queued the task.
class HuxMigration : public Task
{
    Q_OBJECT

public:
    explicit HuxMigration(const QString& serverName, QObject* parent = nullptr);

    void go() override;
    void cancel() override {}
    void pause() override {}
    void resume() override {}

private:
    void moveResourceFiles();
    void copyClientSettings();
    static void copyProfileFolder(const QString& source, const QString& target);

    QString m_serverName;
};
