#pragma once

#include <QJsonArray>
#include <QString>
#include <QTemporaryDir>

// The server list of this test process holds the built-in servers ("kal"
// among them), whichever test built it first.
void ensureBuiltInServers();

// A per-user data folder of its own, so the running-process list of one test
// never meets another's; the usual folder comes back afterwards.
class DataFolder
{
public:
    DataFolder();
    ~DataFolder();

    QString path() const { return m_folder.path(); }
    // "processes" of the running-process list; empty when it is missing.
    QJsonArray processList() const;
    // Waits (at most a minute) until the list holds exactly `count` clients.
    bool waitForProcessCount(int count) const;

private:
    QTemporaryDir m_folder;
};
