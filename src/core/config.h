/*
 * Holds the launcher's settings in one object, reached through instance(). Construction loads
 * nothing: until initialize() or a setter changes a member, the inline getters return the defaults
 * written beside the fields. Those getters answer from memory and hand out copies, so editing a
 * returned list or byte array leaves the setting as it was; a change has to go through a setter.
 * The class declares no signals, so code that displays a setting must read it again to notice a
 * change.
 */
#pragma once

#include "launcherversion.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

// The launcher's persisted settings: every stored value is read once by
// initialize() and kept in memory; every setter writes its key through at
// once, so nothing is lost when the process ends abruptly.
class Config : public QObject
{
    Q_OBJECT

public:
    // The constructor is private, so other code gets its object here. Don't keep the pointer
    // across resetForTests(), after which the next call yields a different object.
    static Config* instance();

    // Has to run before any getter is relied on: without it isFirstLauncherRun(), for example,
    // answers false even on a first run.
    void initialize();

    LauncherVersionType getLauncherVersionType() const { return m_launcherVersionType; }
    void setLauncherVersionType(LauncherVersionType type);
    QString getLauncherVersionTypeId() const;
    QString getLauncherVersionTypeName() const;

    QString getLanguage() const { return m_language; }
    void setLanguage(const QString& language);

    bool getDownloadEverything() const { return m_downloadEverything; }
    void setDownloadEverything(bool on);
    bool getRunClientsWithLogging() const { return m_runClientsWithLogging; }
    void setRunClientsWithLogging(bool on);
    bool getMinimizeToTray() const { return m_minimizeToTray; }
    void setMinimizeToTray(bool on);
    bool getIgnoreCertErrors() const { return m_ignoreCertErrors; }
    void setIgnoreCertErrors(bool on);
    bool getEnableHighDpiScaling() const { return m_enableHighDpiScaling; }
    void setEnableHighDpiScaling(bool on);
    bool getEnableDebugLogging() const { return m_enableDebugLogging; }
    void setEnableDebugLogging(bool on);
    bool getHasConsentedToPvp() const { return m_hasConsentedToPvp; }
    void setHasConsentedToPvp(bool on);
    bool getAutoPinAccounts() const { return m_autoPinAccounts; }
    void setAutoPinAccounts(bool on);
    bool getAutoLaunchClientOnLogin() const { return m_autoLaunchClientOnLogin; }
    void setAutoLaunchClientOnLogin(bool on);
    bool getAutoLaunchClientOnStartup() const { return m_autoLaunchClientOnStartup; }
    void setAutoLaunchClientOnStartup(bool on);
    bool getEnableHardwareRendering() const { return m_enableHardwareRendering; }
    void setEnableHardwareRendering(bool on);
    bool getUseProxy() const { return m_useProxy; }
    void setUseProxy(bool on);

    // The delay is in seconds, so a timer that counts milliseconds needs it multiplied: the
    // default 2 becomes 2000.
    int getClientLaunchDelay() const { return m_clientLaunchDelay; }
    void setClientLaunchDelay(int seconds);
    int getResManThreadCount() const { return m_resManThreadCount; }
    void setResManThreadCount(int count);

    QStringList getTestServers() const { return m_testServers; }
    void setTestServers(const QStringList& servers);
    QString getInstallerProvider() const { return m_installerProvider; }

    // The flag and the time are separate: the setter takes seconds, but no member holds them, so
    // the time can't be read back through this class.
    bool isFirstLauncherRun() const { return m_firstLauncherRun; }
    void setFirstLauncherRunTimestamp(long long seconds);

    // Neither id has a public setter; callers can read them but not replace them.
    QByteArray getJourneyId() const { return m_journeyId; }
    QByteArray getDeviceId() const { return m_deviceId; }

    QString getSignupJourneyToken() const { return m_signupJourneyToken; }
    void clearSignupJourneyToken();

    void storeMachineHash(const QByteArray& hash);

    bool hasLaunchedClient() const { return m_clientLaunchedBefore; }
    long long logFirstClientLaunch();

    QString getTavikDeviceId() const { return m_tavikDeviceId; }
    void setTavikDeviceId(const QString& id);

    QString getSharedCacheFolder() const { return m_sharedCacheFolder; }
    void setSharedCacheFolder(const QString& folder);

    QDateTime getLastVerification() const { return m_lastVerification; }
    void setLastVerification(const QDateTime& time);

    // Builds are recorded per server and no single member backs them, so both calls need the
    // server's name.
    QString getLastDownloadedBuild(const QString& server) const;
    // Call this after the folders of the build have been synced through DiskSync, or the record
    // may outlive the data it describes.
    void setLastDownloadedBuild(const QString& server, const QString& build);

    QByteArray getMainWindowGeometry() const { return m_mainWindowGeometry; }
    void setMainWindowGeometry(const QByteArray& geometry);
    // Unlike the main window's geometry, this one has no member behind it, so the getter is not a
    // plain memory read.
    QByteArray getServerListWindowGeometry() const;
    void setServerListWindowGeometry(const QByteArray& geometry);

    // The setter takes no value and nothing here lowers the flag again, so callers can only raise
    // it.
    bool hasClearedLocalStorageAfterSsoFailure() const { return m_clearedLocalStorageAfterSsoFailure; }
    void setHasClearedLocalStorageAfterSsoFailure();

    QString getUpdatedBeforeSplashScreen() const { return m_updatedBeforeSplashScreen; }
    void setUpdatedBeforeSplashScreen(const QString& value);
    void clearUpdatedBeforeSplashScreen();

    // The attempt is held as a string but exchanged as a LauncherVersion, so reading it involves a
    // conversion.
    LauncherVersion getUpdateAttempt() const;
    void setUpdateAttempt(const LauncherVersion& attempt);
    void clearUpdateAttempt();

    // Starts false and has no public setter, so DirectX 12 counts as unsupported until the object
    // itself finds otherwise.
    bool isDx12Supported() const { return m_dx12Supported; }
    QString getDirectX12KeyName(int channel) const;
    QStringList getDirectX12KeyValue(int channel) const;
    // Static, so a name can be converted without a Config object and before initialize().
    static int convertServerNameToIndex(const QString& server);
    bool shouldRunWithDirectX12(const QString& server) const;
    void setDirectX12SettingsForEnvironment(int channel, bool flagged, bool optIn, const QString& server);
    void clearDirectX12SettingsForEnvironment(int channel);
    bool getRunClientsWithDx12ForEnvironment(int channel, const QString& server) const;
    void setRunClientsWithDx12ForEnvironment(int channel, bool on, const QString& server);

    void setProtocolHandler() {}

    bool getHasFinishedFirstClientDownload() const { return m_hasFinishedFirstClientDownload; }
    void setHasFinishedFirstClientDownload();
    bool getHasShownMinimizeToTrayInstructions() const { return m_hasShownMinimizeToTrayInstructions; }
    void setHasShownMinimizeToTrayInstructions();

    // Tests only: the next instance() call starts from a fresh object.
    static void resetForTests();

private:
    Config() = default;

    // Being static, this can't update a field: the caller must change the matching member too, or
    // the getter keeps returning the old value.
    static void writeValue(const QString& key, const QVariant& value);
    static void removeValue(const QString& key);
    // Takes the member by reference so that one helper can serve many flags. The compiler can't
    // check that member and key belong together; a mismatched pair would leave memory and store
    // disagreeing.
    void setFlag(bool& member, const char* key, bool on);
    void readDirectX12Support();
    void readIdentifiers();

    LauncherVersionType m_launcherVersionType = LAUNCHER_RELEASE;
    QString m_language;
    QStringList m_testServers;
    QString m_installerProvider;
    QString m_signupJourneyToken;
    QString m_tavikDeviceId;
    QString m_sharedCacheFolder;
    // A default-constructed QDateTime is invalid, so test isValid() before calculating with it.
    QDateTime m_lastVerification;
    QByteArray m_mainWindowGeometry;
    QString m_updatedBeforeSplashScreen;
    QString m_updateAttempt;
    QByteArray m_journeyId;
    QByteArray m_deviceId;

    int m_clientLaunchDelay = 2;
    int m_resManThreadCount = 0;

    // The defaulted constructor assigns nothing itself, so these initialisers decide how an
    // unloaded object behaves: high-DPI scaling, hardware rendering and the proxy start on, the
    // other flags off.
    bool m_downloadEverything = false;
    bool m_runClientsWithLogging = false;
    bool m_minimizeToTray = false;
    bool m_ignoreCertErrors = false;
    bool m_enableHighDpiScaling = true;
    bool m_enableDebugLogging = false;
    bool m_hasConsentedToPvp = false;
    bool m_autoPinAccounts = false;
    bool m_autoLaunchClientOnLogin = false;
    bool m_autoLaunchClientOnStartup = false;
    bool m_enableHardwareRendering = true;
    bool m_useProxy = true;
    bool m_firstLauncherRun = false;
    bool m_clientLaunchedBefore = false;
    bool m_clearedLocalStorageAfterSsoFailure = false;
    bool m_hasFinishedFirstClientDownload = false;
    bool m_hasShownMinimizeToTrayInstructions = false;
    bool m_dx12Supported = false;
};
