/*
 * Gives a test server data folders below a temporary root and converts between them and a tree of
 * text entries. A key is "<server>:<relative path>"; its value is a file's content, or a link's
 * target key after the link mark, and a key ending in a slash is a folder. plant() writes such a
 * tree to disk and snapshot() reads one back, so a test can compare the state before and after an
 * action.
 */
#include "profilefolders.h"

#include "paths.h"
#include "servers.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

const QLatin1String ProfileFolders::linkMark("-> ");

ProfileFolders::ProfileFolders()
{
    EXPECT_TRUE(m_root.isValid());
    // Clears earlier settings first; the list of servers is built once the folders point below the
    // root.
    Paths::resetForTests();
    Paths::setSharedCacheFolder(m_root.filePath(QStringLiteral("cache")));
    Paths::setVyrLocalAppDataFolder(m_root.filePath(QStringLiteral("data")));
    bool opened = false;
    // Building the list again adds nothing: the singleton keeps one entry per key.
    Servers::instance()->initializeServers(Servers::builtInList(&opened), {});
    EXPECT_TRUE(opened);
}

ProfileFolders::~ProfileFolders()
{
    Paths::resetForTests();
}

// Splits at the first colon only, so "a:b/c:d.txt" is "b/c:d.txt" in the folder of server "a".
QString ProfileFolders::pathOf(const QString& key)
{
    const QString server = key.section(QLatin1Char(':'), 0, 0);
    const QString relative = key.section(QLatin1Char(':'), 1);
    return Paths::getServerDataFolder(server) + QLatin1Char('/') + relative;
}

QString ProfileFolders::keyOf(const QString& path, const QStringList& servers)
{
    for (const QString& server : servers) {
        // The closing slash keeps a folder "x" from claiming paths in a folder "x2".
        const QString folder = Paths::getServerDataFolder(server) + QLatin1Char('/');
        if (path.startsWith(folder))
            return server + QLatin1Char(':') + path.mid(folder.size());
    }
    // A path outside the given servers' folders stays as it is.
    return path;
}

void ProfileFolders::plant(const Tree& tree) const
{
    for (auto it = tree.begin(); it != tree.end(); ++it) {
        const QString path = pathOf(it.key());
        // Checked before the folder case, so a value with the mark makes a link whatever its key.
        // The target is a key too and need not exist yet.
        if (it.value().startsWith(linkMark)) {
            ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath())) << path.toStdString();
            ASSERT_TRUE(QFile::link(pathOf(it.value().mid(linkMark.size())), path)) << path.toStdString();
            continue;
        }
        if (it.key().endsWith(QLatin1Char('/'))) {
            ASSERT_TRUE(QDir().mkpath(path)) << path.toStdString();
            continue;
        }
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath())) << path.toStdString();
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
        file.write(it.value().toUtf8());
    }
}

// Lists folders on their own: after planting only "a:b/c.txt" the snapshot holds "a:b/" as well.
ProfileFolders::Tree ProfileFolders::snapshot(const QStringList& servers) const
{
    Tree tree;
    for (const QString& server : servers) {
        const QDir dataFolder(Paths::getServerDataFolder(server));
        // Hidden and System bring in dot files and dangling links. Links to folders are not
        // entered, as FollowSymlinks is not set.
        QDirIterator entries(dataFolder.path(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                             QDirIterator::Subdirectories);
        while (entries.hasNext()) {
            const QString path = entries.next();
            const QString key = server + QLatin1Char(':') + dataFolder.relativeFilePath(path);
            // Comes before isDir(), which follows a link and would report one to a folder as a
            // folder.
            if (entries.fileInfo().isSymLink()) {
                tree.insert(key, linkMark + keyOf(entries.fileInfo().symLinkTarget(), servers));
                continue;
            }
            if (entries.fileInfo().isDir()) {
                tree.insert(key + QLatin1Char('/'), QString());
                continue;
            }
            QFile file(path);
            // "?" stands for a file that could not be opened, so it still shows in the tree.
            tree.insert(key, file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QStringLiteral("?"));
        }
    }
    return tree;
}
