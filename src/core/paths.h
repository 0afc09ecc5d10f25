#pragma once

#include <QString>

#include <functional>
#include <optional>

// "/" appended unless the text already ends with one.
QString endWithSlash(QString text);
// One trailing "/" removed, if there is one.
QString removeSlashTail(QString text);

// Every folder and file the launcher reads or writes. Paths use "/" and carry
// no trailing "/". What macOS keeps under "~/Library/Application Support" lives
// under the XDG data home here, with the same sub-path.
class Paths
{
public:
    Paths() = delete;

    // "\", "/" and " " become "_", ":" is dropped, the rest lower-cased.
    static QString mangle(QString text);
    // Named after the server's address; a key that names no server stands
    // for itself.
    static QString getMangledServerName(const QString& server);
    // Gives the address of the server with that key, nothing for a key that
    // names none. Start-up installs the server list's; until then every key
    // stands for itself.
    using ServerAddressResolver = std::function<std::optional<QString>(const QString& key)>;
    static void setServerAddressResolver(ServerAddressResolver resolver);
    static QString getMangledSharedCacheFolderName();

    static QString getVyrLocalAppDataFolder();
    static void setVyrLocalAppDataFolder(const QString& folder);
    static QString getLauncherLogsFolder();
    static QString getLauncherLogFile();
    static QString getClientLogsFolder();
    static QString getLauncherExecutableFile();

    // The folder a cache move stored, when it is still usable; else the
    // default, or the stored one all the same in a run that keeps to it.
    static QString getSharedCacheFolder();
    // The stored folder this run could not use (missing or not writable, an
    // unmounted drive), or empty; it stays stored for the next run.
    static QString unavailableStoredSharedCacheFolder();
    // Why, in words for the log and the page ("it cannot be written").
    static QString unavailableStoredSharedCacheFolderReason();
    // A run nobody watches keeps to the stored folder when that cannot be
    // used, instead of filling the default folder that nobody chose: it
    // installs nothing and says why. Called before anything writes to the
    // cache.
    static void keepToStoredSharedCacheFolder();
    // True when this run's folder is a stored one that cannot be used.
    static bool sharedCacheFolderIsUnusable();
    // Why a folder cannot hold the shared cache (missing, a file, not
    // writable, a file in its path), or empty when it can.
    static QString unusableFolderReason(const QString& folder);
    static void setSharedCacheFolder(const QString& folder);
    static QString getDefaultSharedCacheFolder();
    static QString getSharedCacheFolderName();
    static QString getResFilesFolderName();
    static QString getResFilesFolder();
    static QString getFallbackSharedCacheFolder();

    static QString getStagingFolder(const QString& server);
    static QString getClientExecutableFile(const QString& server);
    static QString getClientExecutableFilename();
    // The program inside the client bundle that a client start runs.
    static QString getClientBinaryFile(const QString& server);
    static QString getClientBinaryIndexFile(const QString& server);
    // What the last complete installation found of each client file.
    static QString getClientInstallRecordFile(const QString& server);
    static QString getClientPrefetchIndexFile(const QString& server);
    static QString getClientResourceIndexFile(const QString& server);
    static QString getClientPlatformSpecificResourceIndexFile(const QString& server);
    static QString getClientStartIniFile(const QString& server);
    static QString getServerDataFolder(const QString& server);
    static QString getClientSettingsProfileFolder(const QString& server, const QString& profile);

    static QString getLauncherBinaryIndexFile(const QString& version);
    static QString getLauncherUpdaterExecutableFile();

    static QString getWineParentFolder();
    static QString getWineSharedCacheFolder();
    static QString getWineResFilesFolder();
    static QString getHuxTestFolder();
    static QString getWineServerDataFolder(const QString& server);
    static QString getVirtualStoreFolder();

    // Tests only: forget the cached folders and the log file name.
    static void resetForTests();

    // Where macOS has the user's "~/Library/Application Support".
    static QString applicationSupportFolder();

private:
    static QString clientBuildFolder(const QString& server);
    static QString chooseSharedCacheFolder();
};
