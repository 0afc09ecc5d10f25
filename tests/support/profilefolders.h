#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// The client data folders of a few servers in a temporary folder, written
// and read back as one map: "kal:settings_a/sub/x.ini" -> its content, and
// "kal:settings_a/" for each folder. Hidden entries are read too, so a test
// sees everything an operation touched. A value "-> kal:settings_a" stands
// for a link to that entry; a link is read as a link, never followed.
class ProfileFolders
{
public:
    using Tree = QMap<QString, QString>;

    // Points the launcher's data and cache folders into a fresh temporary
    // folder, and makes sure the server list holds the built-in servers,
    // whose display names the profile boxes show.
    ProfileFolders();
    ~ProfileFolders();

    ProfileFolders(const ProfileFolders&) = delete;
    ProfileFolders& operator=(const ProfileFolders&) = delete;

    // A key "server:relative/path" as a path on disk.
    static QString pathOf(const QString& key);

    static const QLatin1String linkMark;

    void plant(const Tree& tree) const;
    // Every entry below the data folders of these servers.
    Tree snapshot(const QStringList& servers = {QStringLiteral("kal"), QStringLiteral("vant")}) const;

private:
    // The key of a path below one of the servers' data folders; other paths as they are.
    static QString keyOf(const QString& path, const QStringList& servers);

    QTemporaryDir m_root;
};
