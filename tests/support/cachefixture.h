#pragma once

#include "index.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>
#include <functional>

// A shared cache in a temporary folder, served by the process's server list
// ("kal" the main server, "vant" an enabled test server): each test gives the
// servers their indexes and puts files into the resource-files folder.
class CacheFixture
{
public:
    CacheFixture();
    ~CacheFixture();

    static QString md5Of(const QByteArray& contents);
    // One index line per entry: cachedName and the md5 it should have.
    static QByteArray indexText(const QList<QPair<QString, QString>>& entries);
    static IndexPtr index(const QList<QPair<QString, QString>>& entries);

    QString cacheFolder() const;
    QString resFiles() const;
    QString cached(const QString& cachedName) const;
    // Writes the file into the resource-files folder.
    void put(const QString& cachedName, const QByteArray& contents) const;
    static void write(const QString& path, const QByteArray& contents);
    bool has(const QString& cachedName) const;

    // Records a launcher build as pending and writes its index.
    void setPendingLauncherBuild(const QString& version, const QList<QPair<QString, QString>>& entries) const;

    // Pauses of the combined index's retries; the hook runs on pool threads.
    std::atomic<int> pauses{0};
    std::function<void(int)> pauseHook;

private:
    QTemporaryDir m_cache;
};
