#pragma once

#include "processhandle.h"

#include <QObject>
#include <QString>

// One running game client, known by its process id. The client is pinned by
// a process descriptor taken when the object is made, so a signal can never
// reach another program that later gets the same pid. Its exit is watched
// from construction on and announced through finished.
class AttachedProcess : public QObject
{
    Q_OBJECT

public:
    AttachedProcess(qint64 pid, const QString& serverName, const QString& username, int userId);
    ~AttachedProcess() override;

    qint64 getPid() const { return m_pid; }
    QString getServerName() const { return m_serverName; }
    QString getUsername() const { return m_username; }
    int getUserId() const { return m_userId; }
    // A client tracked by pid always ends normally as far as its status goes;
    // a crash shows in its exit code.
    int exitStatus() const { return 0; }

    // Asks the client to end with SIGTERM. Does nothing when the client is
    // already gone.
    void close();

signals:
    void finished(AttachedProcess* process, int exitCode);

public slots:
    void onFinished(int exitCode);

private:
    void onProcessExited(qlonglong pid, int exitCode);

    QString m_serverName;
    QString m_username;
    int m_userId = 0;
    qint64 m_pid = 0;
    ProcessHandle m_handle;
};
