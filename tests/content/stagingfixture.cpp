/*
 * Builds the folders and the index that the content tests work on, and tells what a tested task
 * did to them. A fixture points the process-wide Paths at its temporary folder, so a second one
 * alive at the same time would redirect the first. Snapshots rest on the same sorted listing that
 * tests compare directly: backdate a folder, snapshot it, run the task, snapshot again and
 * compare.
 */
#include "stagingfixture.h"

#include "attachedprocess.h"
#include "clientprocesses.h"
#include "paths.h"
#include "servers.h"
#include "testenvironment.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const QString StagingFixture::server = QStringLiteral("kal");

StagingFixture::StagingFixture() : m_index(IndexPtr::create())
{
    TestEnvironment::resetSettings();
    Paths::resetForTests();
    EXPECT_TRUE(m_cache.isValid());
    Paths::setSharedCacheFolder(m_cache.path());
    QDir().mkpath(resFilesFolder());
}

void StagingFixture::loadServers()
{
    ASSERT_TRUE(TestEnvironment::isChild());
    bool opened = false;
    const QByteArray list = Servers::builtInList(&opened);
    ASSERT_TRUE(opened);
    Servers::instance()->initializeServers(list, Servers::Options());
    ASSERT_NE(Servers::instance()->getServer(server), nullptr);
}

void StagingFixture::runChild(const QString& testName)
{
    TestEnvironment::expectChildPasses(testName);
}

StagingFixture::~StagingFixture()
{
    // Runs before the members are destroyed, so Paths has let go of the temporary folder by the
    // time m_cache removes it.
    Paths::resetForTests();
}

QString StagingFixture::cacheFolder() const
{
    return m_cache.path();
}

QString StagingFixture::resFilesFolder() const
{
    return Paths::getResFilesFolder();
}

QString StagingFixture::stagingFolder() const
{
    return Paths::getStagingFolder(server);
}

QString StagingFixture::addMissingFile(const QString& relative, const QByteArray& contents)
{
    // The name is the first two hex digits of the MD5 as a folder, then the whole MD5 and a
    // running number: "data" added first gives 8d/8d777f385d3dfec8815d20f7496026dc_1. The number
    // keeps equal contents added twice under separate names.
    const QString cachedName = QStringLiteral("%1/%2_%3").arg(md5Of(contents).left(2), md5Of(contents)).arg(++m_counter);
    addEntry(QStringLiteral("app:/") + relative, cachedName, md5Of(contents));
    return cachedName;
}

QString StagingFixture::addFile(const QString& relative, const QByteArray& contents, int mode)
{
    const QString cachedName = addMissingFile(relative, contents);
    m_index->entries.last()->mode = mode;
    write(cached(cachedName), contents);
    return cachedName;
}

void StagingFixture::addLink(const QString& relative, const QString& targetRelative, int mode)
{
    // A link has no cached file: cachedName holds the target behind sym: instead, as a full app:/
    // name and not relative to the link's folder, and the MD5 stays empty.
    addEntry(QStringLiteral("app:/") + relative, QStringLiteral("sym:app:/") + targetRelative, QString(), mode);
}

void StagingFixture::addEntry(const QString& name, const QString& cachedName, const QString& md5, int mode)
{
    QSharedDataPointer<IndexEntry> entry(new IndexEntry);
    entry->name = name;
    entry->cachedName = cachedName;
    entry->md5 = md5;
    entry->mode = mode;
    m_index->entries.append(entry);
}

QString StagingFixture::md5Of(const QByteArray& contents)
{
    return QString::fromLatin1(QCryptographicHash::hash(contents, QCryptographicHash::Md5).toHex());
}

QByteArray StagingFixture::read(const QString& path)
{
    QFile file(path);
    // The marker keeps a file that cannot be opened apart from an empty one.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

void StagingFixture::write(const QString& path, const QByteArray& contents)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(contents), contents.size());
}

QString StagingFixture::linkTarget(const QString& path)
{
    char target[4096];
    // readlink() adds no terminating zero, so the length it returns bounds the text; it is
    // negative for a missing path as well as for one that is no link.
    const ssize_t length = ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
    return length < 0 ? QString() : QFile::decodeName(QByteArray(target, int(length)));
}

QStringList StagingFixture::tree(const QString& folder)
{
    QStringList entries;
    QDirIterator walk(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    // Cuts the folder and one slash off each path: below /tmp/c, /tmp/c/a/b becomes a/b. The
    // folder must therefore be given without a trailing slash.
    while (walk.hasNext())
        entries.append(walk.next().mid(folder.size() + 1));
    entries.sort();
    return entries;
}

void TreeSnapshot::backdate(const QString& folder)
{
    const timespec past[2] = {{946684800, 0}, {946684800, 0}};
    QStringList paths = StagingFixture::tree(folder);
    for (QString& path : paths)
        path = folder + QLatin1Char('/') + path;
    // The folder's own time changes when an entry directly in it is added or removed.
    paths.append(folder);
    for (const QString& path : paths)
        ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), past, AT_SYMLINK_NOFOLLOW);
}

TreeSnapshot TreeSnapshot::of(const QString& folder)
{
    TreeSnapshot snapshot;
    QStringList relatives = StagingFixture::tree(folder);
    relatives.append(QString());
    for (const QString& relative : relatives) {
        struct stat info;
        const QString path = relative.isEmpty() ? folder : folder + QLatin1Char('/') + relative;
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
            continue;
        // The inode shows a file replaced by an equal one; the octal mode includes the file type,
        // so a plain file of mode 0644 reads 100644.
        snapshot.m_entries.insert(relative, QStringLiteral("inode %1 mtime %2.%3 mode %4")
                                                .arg(info.st_ino)
                                                .arg(info.st_mtim.tv_sec)
                                                .arg(info.st_mtim.tv_nsec)
                                                .arg(info.st_mode, 0, 8));
    }
    return snapshot;
}

QStringList TreeSnapshot::changedSince(const TreeSnapshot& before) const
{
    QStringList changed;
    // Finds changed and new entries in one pass: a path that before lacks yields a null string,
    // which equals no description.
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (before.m_entries.value(it.key()) != it.value())
            changed.append(it.key().isEmpty() ? QStringLiteral("<folder>") : it.key());
    }
    for (auto it = before.m_entries.begin(); it != before.m_entries.end(); ++it) {
        if (!m_entries.contains(it.key()))
            changed.append(it.key());
    }
    return changed;
}

RunningClient::RunningClient(const QString& server)
    : m_process(new AttachedProcess(QCoreApplication::applicationPid(), server, QStringLiteral("tester"), 1))
{
    ClientProcesses::instance()->add(m_process);
}

RunningClient::~RunningClient()
{
    m_process->onFinished(0);
    // Deferred deletions normally wait for the event loop; they are carried out here, so none is
    // still pending when the scope ends.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
