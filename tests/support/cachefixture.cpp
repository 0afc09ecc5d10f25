/*
 * Gives each test known launcher state in a process whose singletons outlive the test. The
 * constructor resets settings and paths, moves the shared cache into a temporary folder, then
 * clears the indexes and the pending launcher build that an earlier test may have left. The path
 * helpers ask Paths each time, so their answers hold only while the fixture lives.
 */
#include "cachefixture.h"

#include "clientintegrity.h"
#include "combinedindex.h"
#include "indexparser.h"
#include "launcherupdater.h"
#include "paths.h"
#include "servermanager.h"
#include "servers.h"
#include "testenvironment.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace {

// This binary's server list: filled once, the same for every test.
void loadServers()
{
    static bool loaded = false;
    if (loaded)
        return;
    // Set before the assertion, so a list that fails to open is reported once and not tried again
    // by later fixtures.
    loaded = true;
    bool opened = false;
    const QByteArray list = Servers::builtInList(&opened);
    ASSERT_TRUE(opened);
    Servers::instance()->initializeServers(list, Servers::Options());
    Servers::instance()->setEnabledTestServers({QStringLiteral("vant")});
}

} // namespace

CacheFixture::CacheFixture()
{
    TestEnvironment::resetSettings();
    Paths::resetForTests();
    EXPECT_TRUE(m_cache.isValid());
    Paths::setSharedCacheFolder(m_cache.path() + QStringLiteral("/SharedCache"));
    QDir().mkpath(resFiles());
    loadServers();
    // The server list is filled once per process, so indexes set by an earlier test would still be
    // there if they were not cleared here.
    for (const QString& key : {QStringLiteral("kal"), QStringLiteral("vant")}) {
        ServerManager* server = Servers::instance()->getServer(key);
        server->setIndex({});
        server->setCurrentIndex({});
        server->setPrefetchIndex({});
        server->setCurrentPrefetchIndex({});
        server->setResourceIndex({});
    }
    // The file goes first, so that the check reads no pending build from an earlier test.
    QFile::remove(LauncherUpdater::statusFilePath());
    LauncherUpdater::instance()->checkForPendingUpdates();
    // Counted before the hook runs, so during the first pause the hook already reads 1. The
    // function captures this, which is why the destructor has to replace it.
    setCombinedIndexPause([this](int milliseconds) {
        ++pauses;
        if (pauseHook)
            pauseHook(milliseconds);
    });
    ClientIntegrity::setActivity({[] { return false; }, [] { return false; }});
}

CacheFixture::~CacheFixture()
{
    ClientIntegrity::setActivity({});
    setCombinedIndexPause({});
    Paths::resetForTests();
}

QString CacheFixture::md5Of(const QByteArray& contents)
{
    return QString::fromLatin1(QCryptographicHash::hash(contents, QCryptographicHash::Md5).toHex());
}

QByteArray CacheFixture::indexText(const QList<QPair<QString, QString>>& entries)
{
    QByteArray text;
    // The pair ("a.bin", "0f") becomes "res:a.bin,a.bin,0f,1,1,420" and a newline. Both values go
    // into one arg() call, so a "%2" inside a name is not replaced in turn.
    for (const auto& entry : entries)
        text += QStringLiteral("res:%1,%1,%2,1,1,420\n").arg(entry.first, entry.second).toUtf8();
    return text;
}

IndexPtr CacheFixture::index(const QList<QPair<QString, QString>>& entries)
{
    const QByteArray text = indexText(entries);
    IndexParser parser;
    EXPECT_TRUE(parser.parse(text.constData(), static_cast<unsigned long>(text.size())));
    return parser.getIndex();
}

QString CacheFixture::cacheFolder() const
{
    return Paths::getSharedCacheFolder();
}

QString CacheFixture::resFiles() const
{
    return Paths::getResFilesFolder();
}

QString CacheFixture::cached(const QString& cachedName) const
{
    return resFiles() + QLatin1Char('/') + cachedName;
}

// A failed assertion leaves only this function: the test is marked as failed, but the caller goes
// on. Closing happens when the file object is destroyed on return.
void CacheFixture::write(const QString& path, const QByteArray& contents)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(contents), contents.size());
}

void CacheFixture::put(const QString& cachedName, const QByteArray& contents) const
{
    write(cached(cachedName), contents);
}

bool CacheFixture::has(const QString& cachedName) const
{
    return QFileInfo::exists(cached(cachedName));
}

void CacheFixture::setPendingLauncherBuild(const QString& version,
                                           const QList<QPair<QString, QString>>& entries) const
{
    // Both files must be on disk before the check, which is what makes the updater look at them.
    // Version "7" gives the status text "7:5".
    write(Paths::getLauncherBinaryIndexFile(version), indexText(entries));
    write(LauncherUpdater::statusFilePath(), version.toUtf8() + ":5");
    LauncherUpdater::instance()->checkForPendingUpdates();
}
