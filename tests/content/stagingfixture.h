#pragma once

#include "index.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QTemporaryDir>

class AttachedProcess;

// A shared cache folder of its own holding a generated client: files put in
// the resource-files folder under their cached names, and an index naming
// them for the staging folder of one server ("kal", from the built-in list).
class StagingFixture
{
public:
    StagingFixture();
    ~StagingFixture();

    // Fills the process's server list from the built-in one, so the server
    // has a pipeline that can be asked about running clients. Other tests of
    // the binary rely on that list being empty: only a test that runs in a
    // child process of its own (runChild) may call this.
    static void loadServers();
    // Runs one test of this binary in a child process and expects it to pass.
    static void runChild(const QString& testName);

    static const QString server;

    QString cacheFolder() const;
    QString resFilesFolder() const;
    QString stagingFolder() const;
    QString staged(const QString& relative) const { return stagingFolder() + QLatin1Char('/') + relative; }
    QString cached(const QString& cachedName) const { return resFilesFolder() + QLatin1Char('/') + cachedName; }

    // Puts `contents` into the cache and an entry "app:/<relative>" into the
    // index; returns the cached name.
    QString addFile(const QString& relative, const QByteArray& contents, int mode = 0644);
    // An entry whose cached file is not in the cache.
    QString addMissingFile(const QString& relative, const QByteArray& contents);
    void addLink(const QString& relative, const QString& targetRelative, int mode = 0777);
    void addEntry(const QString& name, const QString& cachedName, const QString& md5 = QString(), int mode = 0644);

    IndexPtr index() const { return m_index; }

    static QString md5Of(const QByteArray& contents);
    static QByteArray read(const QString& path);
    static void write(const QString& path, const QByteArray& contents);
    // The raw target of a link; empty when the path is no link.
    static QString linkTarget(const QString& path);
    // Every entry below the folder, links not followed, hidden ones too.
    static QStringList tree(const QString& folder);

private:
    QTemporaryDir m_cache;
    IndexPtr m_index;
    int m_counter = 0;
};

// What a write leaves behind: every entry of a folder with its inode,
// modification time and mode, links not followed. backdate() sets every
// modification time far into the past first, so that any write, creation or
// removal after it shows even within one clock tick.
class TreeSnapshot
{
public:
    static void backdate(const QString& folder);
    static TreeSnapshot of(const QString& folder);

    bool operator==(const TreeSnapshot& other) const { return m_entries == other.m_entries; }
    // The relative paths whose entry differs, appeared or went.
    QStringList changedSince(const TreeSnapshot& before) const;

private:
    QMap<QString, QString> m_entries;
};

// Tracks a game client of the fixture's server (this test process stands in
// for it) while it lives.
class RunningClient
{
public:
    explicit RunningClient(const QString& server = StagingFixture::server);
    ~RunningClient();

private:
    AttachedProcess* m_process;
};
