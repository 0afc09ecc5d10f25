#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// The fake game client of the sample-build library, written to a folder of
// its own, and the folder where every copy of it started while this object
// lives records its arguments and how it ended (the clients find the folder
// in the environment they inherit).
class FakeClient
{
public:
    FakeClient();
    ~FakeClient();

    FakeClient(const FakeClient&) = delete;
    FakeClient& operator=(const FakeClient&) = delete;

    QString program() const;
    QString recordsFolder() const { return m_records.path(); }

    // Starts the program as a child of this process, the way the launcher
    // starts the client; returns the pid, or 0 when it could not start.
    qint64 start(const QStringList& arguments) const;
    // Starts the program as the orphan of a shell that has already ended, so
    // that this process is not its parent, the way a client started by an
    // earlier run of the launcher is found. Plain arguments only (no quotes).
    qint64 startOrphan(const QStringList& arguments) const;

    // What the client with that pid recorded: its arguments (program path
    // first) and its steps ("started", "SIGTERM", "exit N", "signal N").
    // Empty until written.
    QStringList arguments(qint64 pid) const;
    QStringList events(qint64 pid) const;
    // Waits (at most a minute) until the client recorded its arguments.
    QStringList waitForArguments(qint64 pid) const;

private:
    QTemporaryDir m_folder;
    QTemporaryDir m_records;
};
