/*
 * Keeps the launcher's persistent settings in QSettings, with a copy of most of them in memory.
 * initialize() fills the members once, and the setters then change member and store together, so a
 * new value counts at once and after a restart. Values such as the last downloaded build and the
 * server list geometry have no member and are read from the store on each call. The DirectX 12
 * choices are packed into one text per release channel, which is read, changed in one field and
 * written back as a whole. The shared cache folder has a store of its own.
 */
#include "config.h"

#include "fixedanswers.h"

#include <QDir>
#include <QNetworkProxyFactory>
#include <QSettings>
#include <QUuid>
#include <QtDebug>

namespace {

// These names are the stored format: under a renamed key the launcher would no longer find the
// value already saved.
const char* const keyLauncherType = "LauncherType";
const char* const keyLanguage = "LauncherLanguage";
const char* const keyDownloadEverything = "LauncherShouldDownloadEverything";
const char* const keyRunClientsWithLogging = "LauncherRunClientsWithLogging";
const char* const keyMinimizeToTray = "LauncherShouldMinimizeToTray";
const char* const keyIgnoreCertErrors = "LauncherIgnoreCertErrors";
const char* const keyEnableHighDpiScaling = "LauncherEnableHighDpiScaling";
const char* const keyEnableDebugLogging = "LauncherEnableDebugLogging";
const char* const keyHasConsentedToPvp = "LauncherHasConsentedToPvp";
const char* const keyAutoPinAccounts = "LauncherShouldAutoPinAccounts";
const char* const keyAutoLaunchClientOnLogin = "LauncherShouldAutoLaunchClientOnLogin";
const char* const keyAutoLaunchClientOnStartup = "LauncherShouldAutoLaunchClientOnStartup";
const char* const keyClientLaunchDelay = "LauncherClientLaunchDelay";
const char* const keyHardwareRenderingSwitched = "ResetLauncherDefaultMacToHardwareRendering";
const char* const keyEnableHardwareRendering = "LauncherEnableHardwareRendering";
const char* const keyUseProxy = "LauncherUseProxy";
const char* const keyTestServers = "LauncherTestServers";
const char* const keyResManThreadCount = "ResManThreadCount";
const char* const keyInstallerProvider = "InstallerProvider";
const char* const keyFirstRunTimestamp = "FirstRunTimestamp";
const char* const keyJourneyToken = "JourneyToken";
const char* const keyFirstClientLaunchTimestamp = "FirstClientLaunchTimestamp";
const char* const keyTavikDeviceId = "TavikDeviceId";
const char* const keyLastVerifyTime = "LauncherLastVerifyTime";
const char* const keyWindowGeometry = "LauncherWindowGeometry";
const char* const keyServerListWindowGeometry = "LauncherServerListWindowGeometry";
const char* const keyClearedLocalStorage = "LauncherHasClearedLocalStorageAfterSsoFailure";
const char* const keyUpdatedBeforeSplash = "LauncherWasUpdatedBeforeSplash";
const char* const keyUpdateAttempt = "LauncherUpdateAttempt";
const char* const keyInstallerJourneyId = "InstallerJourneyId";
const char* const keyDeviceId = "DeviceIdV2";
const char* const keyMachineHash = "MachineHash";
const char* const keyLastDownloadedPrefix = "LauncherLastDownloaded/";
const char* const keyFinishedFirstClientDownload = "LauncherHasFinishedFirstClientDownload";
const char* const keyShownMinimizeToTrayInstructions = "LauncherHasShownMinimizeToTrayInstructions";
const char* const keyCacheFolder = "CACHEFOLDER";

// One field for each slot of convertServerNameToIndex(): 0 for every server, 1 for "kal", 2 for
// "vant". In a field the first character says whether the setting is active, the second holds the
// default it was written with, the third whether clients run with DirectX 12. "110:000:000" is
// active for every server, on by default and switched off by the user.
const QString dx12Default = QStringLiteral("000:000:000");
constexpr int dx12FieldCount = 3;

Config* configInstance = nullptr;

QString key(const char* name)
{
    return QString::fromLatin1(name);
}

// The shared cache folder lives in a store of its own, named like the
// registry path other platforms keep it under.
QSettings cacheFolderStore()
{
    return QSettings(QStringLiteral("Zyk"), QStringLiteral("ZEDUREDUR"));
}

QByteArray uuidBytes(const QUuid& uuid)
{
    // Sixteen bytes for a null UUID too: a stored text that does not parse becomes sixteen zero
    // bytes, not an empty array.
    return uuid.toRfc4122();
}

bool fieldRunsWithDx12(const QString& field)
{
    return field.size() >= 3 && field.at(2) == QLatin1Char('1');
}

// A freshly activated field, in which the user's choice starts out equal to the default.
QString dx12Field(bool defaultOn)
{
    return defaultOn ? QStringLiteral("111") : QStringLiteral("100");
}

} // namespace

Config* Config::instance()
{
    if (!configInstance)
        configInstance = new Config;
    return configInstance;
}

// Pointers taken from instance() before this call are dead afterwards. The next instance() returns
// an object that needs initialize() again; the stored settings stay.
void Config::resetForTests()
{
    delete configInstance;
    configInstance = nullptr;
}

void Config::writeValue(const QString& name, const QVariant& value)
{
    // Takes the organisation and application name from QCoreApplication, so those have to be set
    // before. QSettings objects on the same store in one process see each other's changes at once,
    // so a short-lived one for each write is enough.
    QSettings settings;
    settings.setValue(name, value);
}

void Config::removeValue(const QString& name)
{
    QSettings settings;
    settings.remove(name);
}

void Config::setFlag(bool& member, const char* name, bool on)
{
    member = on;
    writeValue(key(name), on);
}

void Config::initialize()
{
    QSettings settings;
    m_launcherVersionType = static_cast<LauncherVersionType>(settings.value(key(keyLauncherType), 0).toInt());
    m_language = settings.value(key(keyLanguage)).toString();
    m_downloadEverything = settings.value(key(keyDownloadEverything), false).toBool();
    m_runClientsWithLogging = settings.value(key(keyRunClientsWithLogging), false).toBool();
    m_minimizeToTray = settings.value(key(keyMinimizeToTray), false).toBool();
    m_ignoreCertErrors = settings.value(key(keyIgnoreCertErrors), false).toBool();
    m_enableHighDpiScaling = settings.value(key(keyEnableHighDpiScaling), true).toBool();
    m_enableDebugLogging = settings.value(key(keyEnableDebugLogging), false).toBool();
    m_hasConsentedToPvp = settings.value(key(keyHasConsentedToPvp), false).toBool();
    m_autoPinAccounts = settings.value(key(keyAutoPinAccounts), false).toBool();
    m_autoLaunchClientOnLogin = settings.value(key(keyAutoLaunchClientOnLogin), false).toBool();
    m_autoLaunchClientOnStartup = settings.value(key(keyAutoLaunchClientOnStartup), false).toBool();
    m_clientLaunchDelay = settings.value(key(keyClientLaunchDelay), 2).toInt();

    // Runs once per settings store: with the marker missing, hardware rendering is switched on
    // whatever was stored. Later starts find the marker and leave the user's choice alone. The
    // read below has to come after this block to see the new value.
    if (!settings.value(key(keyHardwareRenderingSwitched), false).toBool()) {
        settings.setValue(key(keyHardwareRenderingSwitched), true);
        settings.setValue(key(keyEnableHardwareRendering), true);
    }
    m_enableHardwareRendering = settings.value(key(keyEnableHardwareRendering), true).toBool();

    m_useProxy = settings.value(key(keyUseProxy), true).toBool();
    QNetworkProxyFactory::setUseSystemConfiguration(m_useProxy);

    m_testServers = settings.value(key(keyTestServers)).toStringList();
    m_resManThreadCount = settings.value(key(keyResManThreadCount), 0).toInt();
    m_installerProvider = settings.value(key(keyInstallerProvider)).toString();

    // No timestamp means a first run. readIdentifiers() depends on this flag, so it has to be set
    // before that call; it stays as it is for the rest of the run when
    // setFirstLauncherRunTimestamp() stores the time.
    m_firstLauncherRun = !settings.contains(key(keyFirstRunTimestamp));
    if (settings.contains(key(keyJourneyToken)))
        m_signupJourneyToken = settings.value(key(keyJourneyToken)).toString();
    m_clientLaunchedBefore = settings.contains(key(keyFirstClientLaunchTimestamp));

    m_tavikDeviceId = settings.value(key(keyTavikDeviceId)).toString();
    m_sharedCacheFolder = QDir::fromNativeSeparators(cacheFolderStore().value(key(keyCacheFolder)).toString());
    m_lastVerification = settings.value(key(keyLastVerifyTime)).toDateTime();
    m_mainWindowGeometry = settings.value(key(keyWindowGeometry)).toByteArray();
    m_clearedLocalStorageAfterSsoFailure = settings.value(key(keyClearedLocalStorage), false).toBool();
    m_updatedBeforeSplashScreen = settings.value(key(keyUpdatedBeforeSplash)).toString();
    m_updateAttempt = settings.value(key(keyUpdateAttempt)).toString();

    readIdentifiers();
    readDirectX12Support();

    m_hasFinishedFirstClientDownload = settings.value(key(keyFinishedFirstClientDownload), false).toBool();
    m_hasShownMinimizeToTrayInstructions = settings.value(key(keyShownMinimizeToTrayInstructions), false).toBool();
}

void Config::readIdentifiers()
{
    QSettings settings;
    const QString installerJourneyId = settings.value(key(keyInstallerJourneyId)).toString();
    // The installer's identifier counts only in the first run. Every later initialize() makes a
    // new random one, which is not stored.
    if (m_firstLauncherRun && !installerJourneyId.isEmpty())
        m_journeyId = uuidBytes(QUuid::fromString(installerJourneyId));
    else
        m_journeyId = uuidBytes(QUuid::createUuid());

    const QString deviceId = settings.value(key(keyDeviceId)).toString();
    // Created once and then reused: the new identifier is stored in the same step, so the next
    // start reads it back. It is written without braces, a form QUuid::fromString() accepts.
    if (!deviceId.isEmpty()) {
        m_deviceId = uuidBytes(QUuid::fromString(deviceId));
    } else {
        const QUuid created = QUuid::createUuid();
        m_deviceId = uuidBytes(created);
        settings.setValue(key(keyDeviceId), created.toString(QUuid::WithoutBraces));
    }
}

void Config::readDirectX12Support()
{
    const QString version = QString::fromStdString(hwinfo::GetD3DHighestSupportedVersion());
    m_dx12Supported = false;
    // "12.1" gives 12, which is above 11, so support is true; "11.4" gives 11 and stays false.
    // Text that is no number converts to 0 and counts as no support.
    if (version != QLatin1String("UNKNOWN") && version != QLatin1String("NONE"))
        m_dx12Supported = version.split(QLatin1Char('.')).first().toInt() > 11;
}

void Config::setLauncherVersionType(LauncherVersionType type)
{
    m_launcherVersionType = type;
    writeValue(key(keyLauncherType), static_cast<int>(type));
    m_runClientsWithLogging = QSettings().value(key(keyRunClientsWithLogging), false).toBool();
}

QString Config::getLauncherVersionTypeId() const
{
    // initialize() casts the stored integer to the enum as it is, so a number outside the
    // enumeration can get here; it passes the switch and gives "unknown".
    switch (m_launcherVersionType) {
    case LAUNCHER_RELEASE:
        return QStringLiteral("release");
    case LAUNCHER_BETA:
        return QStringLiteral("beta");
    case LAUNCHER_DEVELOPMENT:
        return QStringLiteral("dev");
    }
    return QStringLiteral("unknown");
}

QString Config::getLauncherVersionTypeName() const
{
    // Differs from getLauncherVersionTypeId() only for the development type: "development" here,
    // "dev" there.
    switch (m_launcherVersionType) {
    case LAUNCHER_RELEASE:
        return QStringLiteral("release");
    case LAUNCHER_BETA:
        return QStringLiteral("beta");
    case LAUNCHER_DEVELOPMENT:
        return QStringLiteral("development");
    }
    return QStringLiteral("unknown");
}

void Config::setLanguage(const QString& language)
{
    m_language = language;
    writeValue(key(keyLanguage), language);
}

void Config::setDownloadEverything(bool on) { setFlag(m_downloadEverything, keyDownloadEverything, on); }
void Config::setRunClientsWithLogging(bool on) { setFlag(m_runClientsWithLogging, keyRunClientsWithLogging, on); }
void Config::setMinimizeToTray(bool on) { setFlag(m_minimizeToTray, keyMinimizeToTray, on); }
void Config::setIgnoreCertErrors(bool on) { setFlag(m_ignoreCertErrors, keyIgnoreCertErrors, on); }
void Config::setEnableHighDpiScaling(bool on) { setFlag(m_enableHighDpiScaling, keyEnableHighDpiScaling, on); }
void Config::setEnableDebugLogging(bool on) { setFlag(m_enableDebugLogging, keyEnableDebugLogging, on); }
void Config::setHasConsentedToPvp(bool on) { setFlag(m_hasConsentedToPvp, keyHasConsentedToPvp, on); }
void Config::setAutoPinAccounts(bool on) { setFlag(m_autoPinAccounts, keyAutoPinAccounts, on); }
void Config::setAutoLaunchClientOnLogin(bool on) { setFlag(m_autoLaunchClientOnLogin, keyAutoLaunchClientOnLogin, on); }
void Config::setAutoLaunchClientOnStartup(bool on)
{
    setFlag(m_autoLaunchClientOnStartup, keyAutoLaunchClientOnStartup, on);
}
void Config::setEnableHardwareRendering(bool on)
{
    setFlag(m_enableHardwareRendering, keyEnableHardwareRendering, on);
}

void Config::setUseProxy(bool on)
{
    setFlag(m_useProxy, keyUseProxy, on);
    // Qt's proxy lookup is process-wide and does not know the member, so it has to be switched
    // here as well, as initialize() does at start.
    QNetworkProxyFactory::setUseSystemConfiguration(on);
}

void Config::setClientLaunchDelay(int seconds)
{
    m_clientLaunchDelay = seconds;
    writeValue(key(keyClientLaunchDelay), seconds);
}

void Config::setResManThreadCount(int count)
{
    m_resManThreadCount = count;
    writeValue(key(keyResManThreadCount), count);
}

void Config::setTestServers(const QStringList& servers)
{
    m_testServers = servers;
    writeValue(key(keyTestServers), servers);
}

void Config::setFirstLauncherRunTimestamp(long long seconds)
{
    writeValue(key(keyFirstRunTimestamp), seconds);
}

void Config::clearSignupJourneyToken()
{
    m_signupJourneyToken.clear();
    removeValue(key(keyJourneyToken));
}

void Config::storeMachineHash(const QByteArray& hash)
{
    const QByteArray hex = hash.toHex();
    QSettings settings;
    // Compared as hex text, the stored form. The write below happens in every case, so a change is
    // reported once and the next call compares with the new hash. An empty hash is stored too.
    if (settings.contains(key(keyMachineHash))) {
        if (settings.value(key(keyMachineHash)).toByteArray() != hex)
            qWarning() << "Machine hash has changed";
        else
            qInfo() << "Machine hash is unchanged";
    } else {
        qInfo() << "Machine hash is being stored for the first time";
    }
    settings.setValue(key(keyMachineHash), hex);
    if (hash.isEmpty())
        qWarning() << "Empty machine hash";
    else
        qInfo() << "Machine hash is" << hex;
}

long long Config::logFirstClientLaunch()
{
    const long long seconds = QDateTime::currentSecsSinceEpoch();
    // An earlier timestamp is replaced without a check, so the caller has to know that this launch
    // is the first.
    writeValue(key(keyFirstClientLaunchTimestamp), seconds);
    m_clientLaunchedBefore = true;
    return seconds;
}

void Config::setTavikDeviceId(const QString& id)
{
    m_tavikDeviceId = id;
    writeValue(key(keyTavikDeviceId), id);
}

void Config::setSharedCacheFolder(const QString& folder)
{
    // Forward slashes inside the program, the platform's own separators in the store; initialize()
    // converts back when it reads.
    m_sharedCacheFolder = QDir::fromNativeSeparators(folder);
    cacheFolderStore().setValue(key(keyCacheFolder), QDir::toNativeSeparators(folder));
}

void Config::setLastVerification(const QDateTime& time)
{
    m_lastVerification = time;
    writeValue(key(keyLastVerifyTime), time);
}

QString Config::getLastDownloadedBuild(const QString& server) const
{
    // One key per server in a common group, such as "LauncherLastDownloaded/kal". A server with no
    // entry gives an empty string.
    return QSettings().value(key(keyLastDownloadedPrefix) + server).toString();
}

void Config::setLastDownloadedBuild(const QString& server, const QString& build)
{
    writeValue(key(keyLastDownloadedPrefix) + server, build);
}

void Config::setMainWindowGeometry(const QByteArray& geometry)
{
    m_mainWindowGeometry = geometry;
    writeValue(key(keyWindowGeometry), geometry);
}

QByteArray Config::getServerListWindowGeometry() const
{
    return QSettings().value(key(keyServerListWindowGeometry)).toByteArray();
}

void Config::setServerListWindowGeometry(const QByteArray& geometry)
{
    writeValue(key(keyServerListWindowGeometry), geometry);
}

void Config::setHasClearedLocalStorageAfterSsoFailure()
{
    setFlag(m_clearedLocalStorageAfterSsoFailure, keyClearedLocalStorage, true);
}

void Config::setUpdatedBeforeSplashScreen(const QString& value)
{
    // An empty value means none, so the key is removed and no empty string is stored under it.
    if (value.isEmpty()) {
        clearUpdatedBeforeSplashScreen();
        return;
    }
    m_updatedBeforeSplashScreen = value;
    writeValue(key(keyUpdatedBeforeSplash), value);
}

void Config::clearUpdatedBeforeSplashScreen()
{
    m_updatedBeforeSplashScreen.clear();
    removeValue(key(keyUpdatedBeforeSplash));
}

LauncherVersion Config::getUpdateAttempt() const
{
    return LauncherVersion::fromSerialized(m_updateAttempt);
}

void Config::setUpdateAttempt(const LauncherVersion& attempt)
{
    m_updateAttempt = attempt.getSerialized();
    writeValue(key(keyUpdateAttempt), m_updateAttempt);
}

void Config::clearUpdateAttempt()
{
    m_updateAttempt.clear();
    removeValue(key(keyUpdateAttempt));
}

QString Config::getDirectX12KeyName(int channel) const
{
    // A negative channel, such as the -1 from shouldRunWithDirectX12(), stands for the launcher's
    // current type. Readers and writers both come through here, so they agree on the key; every
    // number other than release and beta shares the development one.
    if (channel < 0)
        channel = m_launcherVersionType;
    switch (channel) {
    case LAUNCHER_RELEASE:
        return QStringLiteral("LauncherDirectX12Settings");
    case LAUNCHER_BETA:
        return QStringLiteral("LauncherDirectX12BetaSettings");
    default:
        return QStringLiteral("LauncherDirectX12DevelopmentSettings");
    }
}

QStringList Config::getDirectX12KeyValue(int channel) const
{
    const QString stored = QSettings().value(getDirectX12KeyName(channel), dx12Default).toString();
    // Empty parts are kept so that a field's index stays its server slot: "::111" has its third
    // field at index 2. Fields beyond the third are passed on and written back by the setters.
    const QStringList fields = stored.split(QLatin1Char(':'), Qt::KeepEmptyParts);
    // Every operation addresses fields 0 to 2; a damaged value reads as the default.
    if (fields.size() < dx12FieldCount)
        return dx12Default.split(QLatin1Char(':'));
    return fields;
}

int Config::convertServerNameToIndex(const QString& server)
{
    if (server == QLatin1String("kal"))
        return 1;
    if (server == QLatin1String("vant"))
        return 2;
    // Any other name, the empty one included, means the slot for every server, so writing with an
    // unknown name changes that shared field.
    return 0;
}

bool Config::shouldRunWithDirectX12(const QString& server) const
{
    const QStringList fields = getDirectX12KeyValue(-1);
    const QString& everyServer = fields.at(0);
    // An active field for every server decides alone: with "100:111:000" the answer is no for
    // "kal" too. Only when it is inactive does the server's own field count: "000:111:000" gives
    // yes for "kal" and no for "vant".
    if (everyServer.startsWith(QLatin1Char('1')))
        return fieldRunsWithDx12(everyServer);
    const QString& serverField = fields.at(convertServerNameToIndex(server));
    return serverField.startsWith(QLatin1Char('1')) && fieldRunsWithDx12(serverField);
}

void Config::setDirectX12SettingsForEnvironment(int channel, bool flagged, bool optIn, const QString& server)
{
    QStringList fields = getDirectX12KeyValue(channel);
    QString& field = fields[convertServerNameToIndex(server)];
    if (flagged) {
        // Opting in means that the default is off and the user has to switch it on, even on a
        // machine that supports DirectX 12.
        const bool defaultOn = m_dx12Supported && !optIn;
        const QChar defaultChar = defaultOn ? QLatin1Char('1') : QLatin1Char('0');
        // An inactive field is activated with the default. An active one is rewritten only when
        // the default changed: "110" with the default still on returns early and keeps the user's
        // off, but becomes "100" when the default is now off. An empty field ends in the last
        // branch and gets the default too.
        if (!field.isEmpty() && field.startsWith(QLatin1Char('0')))
            field = dx12Field(defaultOn);
        else if (field.size() >= 2 && field.at(1) == defaultChar)
            return; // the default is unchanged: keep the user's own choice
        else
            field = dx12Field(defaultOn);
    } else {
        // Deactivating also erases the user's choice; activating again starts from the default.
        field = QStringLiteral("000");
    }
    writeValue(getDirectX12KeyName(channel), fields.join(QLatin1Char(':')));
}

void Config::clearDirectX12SettingsForEnvironment(int channel)
{
    removeValue(getDirectX12KeyName(channel));
}

bool Config::getRunClientsWithDx12ForEnvironment(int channel, const QString& server) const
{
    // Looks at the user's choice alone: a field "001" gives yes here, while
    // shouldRunWithDirectX12() gives no because the field is not active.
    return fieldRunsWithDx12(getDirectX12KeyValue(channel).at(convertServerNameToIndex(server)));
}

void Config::setRunClientsWithDx12ForEnvironment(int channel, bool on, const QString& server)
{
    QStringList fields = getDirectX12KeyValue(channel);
    QString& field = fields[convertServerNameToIndex(server)];
    // Position 2 must exist before it is written. The padding is neither "0" nor "1", so an empty
    // field filled up this way still does not count as active.
    while (field.size() < 3)
        field += QLatin1Char(' ');
    // On a machine without support the stored choice is off, whatever was asked.
    field[2] = m_dx12Supported && on ? QLatin1Char('1') : QLatin1Char('0');
    writeValue(getDirectX12KeyName(channel), fields.join(QLatin1Char(':')));
}

void Config::setHasFinishedFirstClientDownload()
{
    // Later calls find the flag set and skip the write to the store.
    if (!m_hasFinishedFirstClientDownload)
        setFlag(m_hasFinishedFirstClientDownload, keyFinishedFirstClientDownload, true);
}

void Config::setHasShownMinimizeToTrayInstructions()
{
    if (!m_hasShownMinimizeToTrayInstructions)
        setFlag(m_hasShownMinimizeToTrayInstructions, keyShownMinimizeToTrayInstructions, true);
}
