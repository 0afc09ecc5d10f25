/*
 * Builds the paths the launcher works with: logs, shared cache, client bundles, index files and
 * data folders per server. Most getters append fixed names to the local data folder or the shared
 * cache folder, which are settled at first use and then kept in the variables below under
 * cacheMutex. Choosing the shared cache folder also records whether the stored one was unusable
 * and why. The mutex is not recursive, so a function must not hold it while it calls a getter that
 * locks it.
 */
#include "paths.h"

#include "config.h"
#include "productsettings.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QStandardPaths>
#include <QtDebug>

namespace {

const QString sharedCacheFolderName = QStringLiteral("SharedCache");
const QString resFilesFolderName = QStringLiteral("ResFiles");
const QString clientBundleName = QStringLiteral("Vyr.app");
const QString productFolder = QStringLiteral("/Vyr Online");
const QString clientBuildSubPath = QStringLiteral("/Vyr.app/Contents/Resources/build");
const QString clientBinarySubPath = QStringLiteral("/Contents/MacOS/vyrclient");

// The cached values are asked for from pool threads too (cache scans, copies);
// one lock keeps a first fill on one thread from racing a read on another.
QMutex cacheMutex;
// For this folder, the shared cache folder and the log file, an empty string means not settled
// yet; clearing one makes its getter work it out again.
QString localAppDataFolder;
QString sharedCacheFolder;
// Filled together with its reason when the stored folder cannot be used, and empty otherwise.
QString unavailableStoredFolder;
QString unavailableStoredFolderReason;
bool keepToStoredFolder = false;
QString launcherLogFile;
Paths::ServerAddressResolver serverAddressResolver;

} // namespace

QString endWithSlash(QString text)
{
    if (!text.endsWith(QLatin1Char('/')))
        text.append(QLatin1Char('/'));
    return text;
}

// Takes off one slash at most: "/a//" becomes "/a/", and "/" becomes empty.
QString removeSlashTail(QString text)
{
    if (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return text;
}

// Turns a path or address into a single lower-case name without separators: "C:/Vyr Online/tq"
// becomes "c_vyr_online_tq".
QString Paths::mangle(QString text)
{
    text.replace(QLatin1Char('\\'), QLatin1Char('_'))
        .replace(QLatin1Char('/'), QLatin1Char('_'))
        .replace(QLatin1Char(' '), QLatin1Char('_'))
        .remove(QLatin1Char(':'));
    return text.toLower();
}

void Paths::setServerAddressResolver(ServerAddressResolver resolver)
{
    QMutexLocker lock(&cacheMutex);
    serverAddressResolver = std::move(resolver);
}

QString Paths::getMangledServerName(const QString& server)
{
    ServerAddressResolver resolver;
    {
        // The resolver is copied under the lock and called after it is released, so a resolver
        // that itself uses Paths cannot deadlock here.
        QMutexLocker lock(&cacheMutex);
        resolver = serverAddressResolver;
    }
    // The server name stands in for the address both when no resolver is set and when the resolver
    // has no answer.
    QString address = resolver ? resolver(server).value_or(server) : server;
    const QString domainSuffix = QLatin1Char('.') + ProductSettings::instance().gameServerDomain();
    // With no domain configured the suffix is only ".", and the size check keeps that from cutting
    // a final dot. With the domain "games.test", "alpha.games.test" becomes "alpha".
    if (domainSuffix.size() > 1 && address.endsWith(domainSuffix))
        address.chop(domainSuffix.size());
    return mangle(address);
}

QString Paths::getMangledSharedCacheFolderName()
{
    return QStringLiteral("c");
}

QString Paths::getVyrLocalAppDataFolder()
{
    QMutexLocker lock(&cacheMutex);
    // If Qt finds no location the value stays empty, and the next call asks again.
    if (localAppDataFolder.isEmpty())
        localAppDataFolder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    return localAppDataFolder;
}

void Paths::setVyrLocalAppDataFolder(const QString& folder)
{
    QMutexLocker lock(&cacheMutex);
    localAppDataFolder = removeSlashTail(folder);
}

QString Paths::getLauncherLogsFolder()
{
    const QString dataFolder = getVyrLocalAppDataFolder();
    // An empty result is passed on, so that no path directly under the root is made up;
    // getLauncherLogFile checks for it.
    if (dataFolder.isEmpty())
        return QString();
    return dataFolder + QStringLiteral("/Launcher");
}

QString Paths::getLauncherLogFile()
{
    // Fetched before locking, because this call takes cacheMutex itself and would deadlock under
    // the lock.
    const QString logsFolder = getLauncherLogsFolder();
    QMutexLocker lock(&cacheMutex);
    // The name is made once per run, so later calls get the same file although the clock has moved
    // on.
    if (launcherLogFile.isEmpty() && !logsFolder.isEmpty()) {
        // Local time down to the millisecond, so that two starts within one second still get
        // different names.
        const QString started = QDateTime::currentDateTime().toString(QStringLiteral("yyyy.MM.dd-HH.mm.ss.zzz"));
        launcherLogFile = QStringLiteral("%1/launcherlog-%2.txt").arg(logsFolder, started);
    }
    return launcherLogFile;
}

QString Paths::getClientLogsFolder()
{
    return getVyrLocalAppDataFolder() + QStringLiteral("/ClientLogs");
}

QString Paths::getLauncherExecutableFile()
{
    return QCoreApplication::applicationFilePath();
}

QString Paths::applicationSupportFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

QString Paths::getDefaultSharedCacheFolder()
{
    return applicationSupportFolder() + productFolder + QLatin1Char('/') + sharedCacheFolderName;
}

// Returns an empty string for a usable folder, otherwise a translated reason meant to be shown to
// the user.
QString Paths::unusableFolderReason(const QString& folder)
{
    const QFileInfo info(folder);
    if (info.isDir())
        return info.isWritable() ? QString() : QCoreApplication::translate("Paths", "it cannot be written");
    if (info.exists())
        return QCoreApplication::translate("Paths", "it is a file, not a folder");
    // The nearest part of the path that exists tells why the rest does not.
    QFileInfo part(info.absolutePath());
    // Climbs until something exists; the root check ends the loop, as the parent of the root is
    // the root again. For "/data/x/SharedCache" with "/data/x" being a file, the climb stops at
    // once and that file is named. If only "/data" exists, as a folder, the answer is that the
    // path does not exist.
    while (!part.exists() && !part.isRoot())
        part = QFileInfo(part.absolutePath());
    if (part.exists() && !part.isDir())
        return QCoreApplication::translate("Paths", "%1 is a file, not a folder").arg(part.filePath());
    return QCoreApplication::translate("Paths", "it does not exist");
}

// Runs with cacheMutex already held by getSharedCacheFolder, so nothing called from here may lock
// it again.
QString Paths::chooseSharedCacheFolder()
{
    // A moved cache is remembered in the settings; starting from the default
    // instead would orphan it and download every file again. The stored
    // folder stays stored whatever happens here: a drive that is not mounted
    // now may be back at the next start.
    unavailableStoredFolder.clear();
    unavailableStoredFolderReason.clear();
    // The trailing slash has to go first: QFileInfo gives an empty fileName for a path that ends
    // in one, and the name check below would reject the folder.
    const QString stored = removeSlashTail(Config::instance()->getSharedCacheFolder());
    if (stored.isEmpty())
        return getDefaultSharedCacheFolder();
    // Every folder the launcher makes for the cache has this name; anything
    // else in the store was not put there by a move.
    if (QFileInfo(stored).fileName() != sharedCacheFolderName) {
        qWarning() << "Stored shared cache folder" << stored << "is not named" << sharedCacheFolderName
                   << "and is ignored; using the default";
        return getDefaultSharedCacheFolder();
    }
    if (!QFileInfo(stored).isAbsolute()) {
        qWarning() << "Stored shared cache folder" << stored << "is not an absolute path; using the default";
        return getDefaultSharedCacheFolder();
    }
    const QString reason = unusableFolderReason(stored);
    if (reason.isEmpty())
        return QDir::cleanPath(stored);
    // Said once the log is open (Settings::logStartup): this may run before.
    unavailableStoredFolder = QDir::cleanPath(stored);
    unavailableStoredFolderReason = reason;
    // After keepToStoredSharedCacheFolder the stored folder is returned although it is unusable,
    // which is the case sharedCacheFolderIsUnusable reports.
    return keepToStoredFolder ? unavailableStoredFolder : getDefaultSharedCacheFolder();
}

QString Paths::unavailableStoredSharedCacheFolder()
{
    // Called for its side effect: the choice of the folder fills in the two variables. It releases
    // the lock before this function takes it.
    getSharedCacheFolder();
    QMutexLocker lock(&cacheMutex);
    return unavailableStoredFolder;
}

QString Paths::unavailableStoredSharedCacheFolderReason()
{
    getSharedCacheFolder();
    QMutexLocker lock(&cacheMutex);
    return unavailableStoredFolderReason;
}

void Paths::keepToStoredSharedCacheFolder()
{
    QMutexLocker lock(&cacheMutex);
    // Flag and clearing belong under one lock, so that no other thread can choose the folder again
    // in between with the old flag.
    keepToStoredFolder = true;
    // Chosen again at the next use: nothing has been written to the cache yet.
    sharedCacheFolder.clear();
}

bool Paths::sharedCacheFolderIsUnusable()
{
    const QString folder = getSharedCacheFolder();
    QMutexLocker lock(&cacheMutex);
    // True only while the unusable stored folder is the one in use. With the default in use the
    // two paths differ, and if the stored folder was back when it was chosen again, the first test
    // fails.
    return !unavailableStoredFolder.isEmpty() && folder == unavailableStoredFolder;
}

QString Paths::getSharedCacheFolder()
{
    QMutexLocker lock(&cacheMutex);
    if (sharedCacheFolder.isEmpty())
        sharedCacheFolder = chooseSharedCacheFolder();
    return sharedCacheFolder;
}

void Paths::setSharedCacheFolder(const QString& folder)
{
    QMutexLocker lock(&cacheMutex);
    // Replaces the choice for this run and drops the note about an unusable stored folder; the
    // settings are not written here. An empty folder makes the next getter choose again.
    sharedCacheFolder = removeSlashTail(folder);
    unavailableStoredFolder.clear();
    unavailableStoredFolderReason.clear();
}

QString Paths::getSharedCacheFolderName()
{
    return sharedCacheFolderName;
}

QString Paths::getResFilesFolderName()
{
    return resFilesFolderName;
}

QString Paths::getResFilesFolder()
{
    return getSharedCacheFolder() + QLatin1Char('/') + resFilesFolderName;
}

QString Paths::getFallbackSharedCacheFolder()
{
    // A fixed text, not a path, so it must not be joined with file names.
    return QStringLiteral("NOT DEFINED");
}

QString Paths::getStagingFolder(const QString& server)
{
    // The server name is used unchanged as the folder name, unlike in getServerDataFolder, which
    // mangles it.
    return getSharedCacheFolder() + QLatin1Char('/') + server;
}

QString Paths::getClientExecutableFile(const QString& server)
{
    // This is the application bundle, a folder; the program inside it comes from
    // getClientBinaryFile, for "tq" the cache folder followed by
    // "/tq/Vyr.app/Contents/MacOS/vyrclient".
    return getStagingFolder(server) + QLatin1Char('/') + clientBundleName;
}

QString Paths::getClientExecutableFilename()
{
    return clientBundleName;
}

QString Paths::getClientBinaryFile(const QString& server)
{
    return getClientExecutableFile(server) + clientBinarySubPath;
}

QString Paths::getClientBinaryIndexFile(const QString& server)
{
    // Both values go into one arg call, which fills the places in a single pass; with chained
    // calls a "%2" inside the folder path would be taken for a place.
    return QStringLiteral("%1/index_%2.txt").arg(getSharedCacheFolder(), server);
}

QString Paths::getClientInstallRecordFile(const QString& server)
{
    return QStringLiteral("%1/installed_%2.dat").arg(getSharedCacheFolder(), server);
}

QString Paths::clientBuildFolder(const QString& server)
{
    // The build folder lies inside the bundle, so the index files and start.ini below are found
    // only where a client is installed for that server.
    return getStagingFolder(server) + clientBuildSubPath;
}

QString Paths::getClientPrefetchIndexFile(const QString& server)
{
    return clientBuildFolder(server) + QStringLiteral("/resfileindex_prefetch.txt");
}

QString Paths::getClientResourceIndexFile(const QString& server)
{
    return clientBuildFolder(server) + QStringLiteral("/resfileindex.txt");
}

QString Paths::getClientPlatformSpecificResourceIndexFile(const QString& server)
{
    return clientBuildFolder(server) + QStringLiteral("/resfileindex_macOS.txt");
}

QString Paths::getClientStartIniFile(const QString& server)
{
    return clientBuildFolder(server) + QStringLiteral("/start.ini");
}

QString Paths::getServerDataFolder(const QString& server)
{
    // The name encodes where the client lies. With the cache at "/c/SharedCache" and server "tq"
    // resolving to itself, it is "_c_sharedcache_tq_vyr.app_contents_resources_build_tq". Moving
    // the cache therefore leads to another data folder, and with it to other settings profiles.
    const QString folder = getVyrLocalAppDataFolder() + QLatin1Char('/') + mangle(getClientExecutableFile(server))
                           + QStringLiteral("_contents_resources_build_") + getMangledServerName(server);
    // Leaves an absolute path as it is; a relative local data folder is resolved against the
    // current directory.
    return QDir().absoluteFilePath(folder);
}

QString Paths::getClientSettingsProfileFolder(const QString& server, const QString& profile)
{
    return getServerDataFolder(server) + QStringLiteral("/settings_") + profile;
}

QString Paths::getLauncherBinaryIndexFile(const QString& version)
{
    return QStringLiteral("%1/vyrlauncher_mac_%2.txt").arg(getSharedCacheFolder(), version);
}

QString Paths::getLauncherUpdaterExecutableFile()
{
    return getSharedCacheFolder() + QStringLiteral("/macupdater");
}

QString Paths::getWineParentFolder()
{
    return applicationSupportFolder() + productFolder + QStringLiteral("/p_drive");
}

QString Paths::getWineSharedCacheFolder()
{
    // Hangs below the application support folder and does not follow getSharedCacheFolder, so a
    // moved cache leaves the Wine paths unchanged.
    return getWineParentFolder() + QStringLiteral("/Local Settings/Application Data/Zyk/Vyr/SharedCache");
}

QString Paths::getWineResFilesFolder()
{
    return getWineSharedCacheFolder() + QLatin1Char('/') + resFilesFolderName;
}

QString Paths::getHuxTestFolder()
{
    return applicationSupportFolder() + productFolder + QStringLiteral("/HUX-TEST");
}

QString Paths::getWineServerDataFolder(const QString& server)
{
    // An unset USER reads as an empty string and leaves the user part of the path empty.
    const QString user = QString::fromLocal8Bit(qgetenv("USER").constData());
    const QString dataFolder = QStringLiteral("%1/drive_c/users/%2/Local Settings/Application Data/Zyk/Vyr")
                                   .arg(getWineSharedCacheFolder() + QStringLiteral("/wineenv"), user);
    // Here the cache part is the fixed "c" in place of a mangled path: server "tq" resolving to
    // itself gives "c_tq_tq".
    const QString folder = dataFolder + QLatin1Char('/') + getMangledSharedCacheFolderName() + QLatin1Char('_')
                           + server + QLatin1Char('_') + getMangledServerName(server);
    return QDir::fromNativeSeparators(QDir().absoluteFilePath(folder));
}

QString Paths::getVirtualStoreFolder()
{
    return QString::fromLocal8Bit(qgetenv("LOCALAPPDATA")) + QStringLiteral("/VirtualStore/ProgramData/Zyk");
}

void Paths::resetForTests()
{
    // Puts the cached values and the keep flag back to their initial state under one lock. The
    // server address resolver is not reset, so one set by a test stays until it is replaced.
    QMutexLocker lock(&cacheMutex);
    localAppDataFolder.clear();
    sharedCacheFolder.clear();
    unavailableStoredFolder.clear();
    unavailableStoredFolderReason.clear();
    keepToStoredFolder = false;
    launcherLogFile.clear();
}
