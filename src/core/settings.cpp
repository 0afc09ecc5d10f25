/*
 * Gives the launcher one shared object for its settings: it picks the interface language, answers
 * questions about build, machine and network, and exchanges stored values with the web page as a
 * JSON document. Config holds the stored values, while the object itself keeps the active
 * language, the translator and the flags of the external options. initialize() installs the
 * translator and creates the network manager, then signals and logs the state. Work that belongs
 * elsewhere, such as server list queries, document fetches and event reports, goes through
 * callbacks that may be unset and are tested before each call.
 */
#include "settings.h"

#include "commandline.h"
#include "config.h"
#include "exceptionlogger.h"
#include "helpers.h"
#include "jsonnumber.h"
#include "loggableenvironment.h"
#include "operatingsysteminformation.h"
#include "paths.h"
#include "platformoperations.h"
#include "productsettings.h"
#include "urls.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QProcessEnvironment>
#include <QStorageInfo>
#include <QSysInfo>
#include <QTimer>
#include <QTranslator>
#include <QUuid>

// The network configuration manager is deprecated in Qt 5.15 but remains the
// one source of the system's online state that Qt offers.
QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED
#include <QNetworkConfigurationManager>
QT_WARNING_POP

#include <cmath>
#include <limits>

namespace {

// Created by the first instance() call and deleted only by resetForTests().
Settings* settingsInstance = nullptr;
std::function<QStringList()> uiLanguagesSource;
// The hooks live outside the object, so they stay installed when resetForTests() deletes it.
Settings::ServerListHooks serverListHooks;
Settings::DocumentFetch documentFetch;

// Serves as the fallback for unknown languages and as the one language without a translator,
// because the texts in the code are English already.
const QString englishCode = QStringLiteral("en");

// The keys are the codes accepted everywhere in this class. QMap sorts them, so
// getLanguagesSupported() returns them in the order of the codes (de, en, es and so on), not in
// the order written here.
const QMap<QString, QString>& languageTable()
{
    static const QMap<QString, QString> languages{
        {QStringLiteral("en"), QStringLiteral("English")},
        {QStringLiteral("ru"), QStringLiteral("Russian")},
        {QStringLiteral("fr"), QStringLiteral("French")},
        {QStringLiteral("de"), QStringLiteral("German")},
        {QStringLiteral("es"), QStringLiteral("Español")},
        {QStringLiteral("ko"), QStringLiteral("Korean")},
        {QStringLiteral("ja"), QStringLiteral("Japanese")},
        {QStringLiteral("zh"), QStringLiteral("Chinese")},
    };
    return languages;
}

QStringList systemUiLanguages()
{
    return uiLanguagesSource ? uiLanguagesSource() : QLocale::system().uiLanguages();
}

// An address without a scheme has no host for QUrl and yields an empty string; isLauncherDomain()
// skips such entries.
QString hostOf(const QString& address)
{
    return QUrl(address).host(QUrl::FullyDecoded);
}

QStringList exactLauncherHosts()
{
    // The list is put together on each call, so it follows the current base addresses. These hosts
    // have to match in full, unlike the domains, which cover whatever lies below them.
    QStringList hosts{hostOf(Urls::binariesBase()), hostOf(Urls::protectedBinariesBase()),
                      hostOf(Urls::resourcesBase()), hostOf(Urls::clientVersionBase())};
    hosts += ProductSettings::instance().launcherHosts();
    return hosts;
}

// A suffix is a domain below which every host belongs to the launcher; it must
// start with "." so that "evilvizazore.example" never passes for
// "vizazore.example".
QString asDomainSuffix(const QString& domain)
{
    return domain.startsWith(QLatin1Char('.')) ? domain : QLatin1Char('.') + domain;
}

QString uuidText(const QByteArray& rfc4122Bytes)
{
    // QUuid wants exactly 16 bytes; with any other length the text is that of the null UUID, all
    // zeros.
    return QUuid::fromRfc4122(rfc4122Bytes).toString(QUuid::WithBraces);
}

// --- reading the settings document of the page --------------------------------
// A member counts only when it has the JSON type of its setting: a partial or
// malformed document from the page must not reset what it does not mention.

bool readFlag(const QJsonObject& document, const char* key, bool* value)
{
    // A missing member comes back as an undefined value, which is no bool either, so absent and
    // mistyped members take the same way out and leave *value untouched.
    const QJsonValue member = document.value(QLatin1String(key));
    if (!member.isBool())
        return false;
    *value = member.toBool();
    return true;
}

bool readInteger(const QJsonObject& document, const char* key, int* value)
{
    // The limits of int go along as bounds, and the narrowing cast below relies on them.
    const std::optional<qint64> number = JsonNumber::whole(document.value(QLatin1String(key)),
                                                           std::numeric_limits<int>::min(),
                                                           std::numeric_limits<int>::max());
    if (!number)
        return false;
    *value = int(*number);
    return true;
}

// Taking the setter as a member pointer keeps receiveSettingsFromWeb() down to one line per
// setting. The setter runs only after a successful read, so the initial value below never reaches
// Config.
void applyFlag(const QJsonObject& document, const char* key, void (Config::*setter)(bool))
{
    bool value = false;
    if (readFlag(document, key, &value))
        (Config::instance()->*setter)(value);
}

void applyInteger(const QJsonObject& document, const char* key, void (Config::*setter)(int))
{
    int value = 0;
    if (readInteger(document, key, &value))
        (Config::instance()->*setter)(value);
}

// Pairs the name of a nested object in the page's document with its channel. Sending and receiving
// both loop over this table, so a new row takes effect in both directions.
struct ChannelObject {
    const char* key;
    int channel;
};
const ChannelObject channelObjects[] = {
    {"dev", LAUNCHER_DEVELOPMENT},
    {"beta", LAUNCHER_BETA},
    {"release", LAUNCHER_RELEASE},
};

// Pairs a member of a channel object with the server key Config expects. The empty key is the row
// whose member names no particular server.
struct Dx12Field {
    const char* key;
    const char* server;
};
const Dx12Field dx12Fields[] = {
    {"LauncherRunClientsWithDx12", ""},
    {"LauncherRunKalClientsWithDx12", "kal"},
    {"LauncherRunVantClientsWithDx12", "vant"},
};

// Builds the nested object of one channel, with one member for each row of dx12Fields.
// applyChannelObject() reads the same shape back.
QVariantMap channelObjectForWeb(int channel)
{
    const Config* config = Config::instance();
    QVariantMap object;
    for (const Dx12Field& field : dx12Fields)
        object.insert(QLatin1String(field.key),
                      config->getRunClientsWithDx12ForEnvironment(channel, QLatin1String(field.server)));
    return object;
}

void applyChannelObject(const QJsonObject& document, const ChannelObject& channelObject)
{
    const QJsonValue member = document.value(QLatin1String(channelObject.key));
    if (!member.isObject())
        return;
    const QJsonObject object = member.toObject();
    // Each field is applied by itself. A "beta" object holding nothing but
    // LauncherRunKalClientsWithDx12 changes that one value and leaves the other two, and the other
    // channels, as they were.
    for (const Dx12Field& field : dx12Fields) {
        bool value = false;
        if (readFlag(object, field.key, &value))
            Config::instance()->setRunClientsWithDx12ForEnvironment(channelObject.channel, value,
                                                                    QLatin1String(field.server));
    }
}

} // namespace

// Detects the language but installs no translator yet; that happens in initialize() or
// setLanguage().
Settings::Settings(QObject* parent)
    : QObject(parent)
    , m_machineHash(calculateMachineHash())
    , m_language(detectLanguage(Config::instance()->getLanguage()))
{
}

Settings::~Settings()
{
    // The application keeps a plain pointer to an installed translator, so it has to be taken out
    // before the object is deleted. Removing one that was never installed does no harm.
    if (m_translator)
        QCoreApplication::removeTranslator(m_translator);
    delete m_translator;
}

Settings* Settings::instance()
{
    if (!settingsInstance)
        settingsInstance = new Settings;
    return settingsInstance;
}

// Pointers obtained from instance() earlier dangle after this. The next instance() call builds a
// fresh object, which reads the stored language from Config again.
void Settings::resetForTests()
{
    delete settingsInstance;
    settingsInstance = nullptr;
}

// An empty function restores the system's own list, because systemUiLanguages() tests the source
// before calling it.
void Settings::setUiLanguagesSourceForTests(std::function<QStringList()> source)
{
    uiLanguagesSource = std::move(source);
}

// --- language -------------------------------------------------------------------

QString Settings::detectLanguage(const QString& preferred)
{
    return detectLanguage(preferred, systemUiLanguages());
}

// Tries the preferred code first, then the system's languages in their order, and ends with
// English, so the result is always a key of languageTable(). Taking the list as a parameter keeps
// the choice independent of the machine.
QString Settings::detectLanguage(const QString& preferred, const QStringList& uiLanguages)
{
    const QMap<QString, QString>& languages = languageTable();
    // The preferred code must equal a key exactly: "fr" is taken, while "fr-CA" is not shortened
    // and leads on to the system languages.
    if (!preferred.isEmpty() && languages.contains(preferred)) {
        qDebug().noquote() << "Language selected based on stored settings: " << preferred;
        return preferred;
    }
    qDebug() << "Valid language not found in settings.";

    for (const QString& uiLanguage : uiLanguages) {
        // Keeps what precedes the first hyphen, so "de-AT" becomes "de" and "zh-Hant-TW" becomes
        // "zh". A code without a hyphen stays whole.
        const QString code = uiLanguage.section(QLatin1Char('-'), 0, 0);
        qDebug().noquote() << "Checking system language " << code;
        if (languages.contains(code)) {
            qDebug().noquote() << "Language selected based on system locale: " << code;
            return code;
        }
        qDebug().noquote() << "Language not supported " << code;
    }

    qDebug() << "Valid language not found in system locale.";
    qDebug().noquote() << "Language selected based on default language: " << englishCode;
    return englishCode;
}

QStringList Settings::getLanguagesSupported()
{
    return languageTable().keys();
}

QString Settings::getLanguageName(const QString& code) const
{
    // An unknown code gives an empty string.
    return languageTable().value(code);
}

// Changes the running language only; storing it in Config is up to the caller, as applyLanguage()
// does. The translator is swapped before the signal, so slots that fetch texts anew get the new
// language.
void Settings::setLanguage(const QString& code)
{
    m_language = languageTable().contains(code) ? code : englishCode;
    setupTranslator();
    emit updateSettingsButton();
}

void Settings::setupTranslator()
{
    // The old translator goes first in every case; otherwise a switch back to English, which
    // returns early below, would leave the former language in place.
    if (m_translator) {
        QCoreApplication::removeTranslator(m_translator);
        delete m_translator;
        m_translator = nullptr;
    }
    if (m_language.isEmpty() || m_language == englishCode)
        return;

    // For "de" this gives vyrlauncher_de; QTranslator also tries the name with its usual .qm
    // ending.
    const QString fileName = QStringLiteral("vyrlauncher_%1").arg(m_language);
    qDebug().noquote() << "Installing translator from" << fileName;

    // It has no parent, so this class must delete it, either on the next call or in the
    // destructor.
    m_translator = new QTranslator;
    // The translations lie in "resources" beside the executable's folder.
    const QString applicationFolder = QCoreApplication::applicationDirPath();
    // Cuts the last folder off but keeps the slash: /opt/vyr/bin has its last slash at index 8, so
    // the first 9 characters, /opt/vyr/, remain and the result is /opt/vyr/resources.
    const QString folder =
        applicationFolder.left(applicationFolder.lastIndexOf(QLatin1Char('/')) + 1) + QStringLiteral("resources");
    if (!m_translator->load(fileName, folder)) {
        qWarning().noquote() << "Loading translations from" << folder << fileName << "failed!";
        // The empty translator stays in m_translator without being installed. Texts appear in
        // English, and the next call or the destructor deletes it.
        return;
    }
    if (!QCoreApplication::installTranslator(m_translator))
        qWarning().noquote() << "Installing translator from" << folder << fileName << "failed!";
}

// --- launcher -------------------------------------------------------------------

QString Settings::getLauncherTitle() const
{
    return tr("Vyr Launcher");
}

QString Settings::getLauncherVersion()
{
    return QStringLiteral(VYR_LAUNCHER_BUILD);
}

bool Settings::isLocalDevelopmentBuild()
{
    return getLauncherVersion() == QLatin1String(LauncherVersion::developmentBuild);
}

// Development comes last, so Release and Beta keep their positions whether or not it is offered.
QStringList Settings::getLauncherVersionTypeNames() const
{
    QStringList names{tr("Release"), tr("Beta")};
    if (areDevFeaturesEnabled())
        names.append(tr("Development"));
    return names;
}

bool Settings::isOnInternalDomain(const QString& internalDomain, const QString& localDomainName,
                                  const QString& localHostName)
{
    // An unset domain would match every host name.
    if (internalDomain.isEmpty())
        return false;
    // Some machines report the domain separately, others as part of the host name. With
    // corp.example as the internal domain, either a domain name of corp.example or a host name of
    // pc7.corp.example is enough. The comparison is case-sensitive.
    return localDomainName == internalDomain || localHostName.endsWith(internalDomain);
}

bool Settings::isOnZykDomain() const
{
    return isOnInternalDomain(ProductSettings::instance().makerInternalDomain(), QHostInfo::localDomainName(),
                              QHostInfo::localHostName());
}

bool Settings::isOnVeskDomain() const
{
    return isOnInternalDomain(ProductSettings::instance().partnerInternalDomain(), QHostInfo::localDomainName(),
                              QHostInfo::localHostName());
}

// Any one of the three conditions suffices. The answer is worked out on each call and decides
// whether the development channel is offered and whether the version options of the command line
// count.
bool Settings::areDevFeaturesEnabled() const
{
    return isOnZykDomain() || isOnVeskDomain() || CommandLine::instance()->developmentMode();
}

QString Settings::getStaticUIVersion() const
{
    // Elsewhere the option is ignored even if it was given, and callers get the same empty string
    // as when it is absent.
    return areDevFeaturesEnabled() ? CommandLine::instance()->staticUiVersion() : QString();
}

LauncherVersion Settings::getUserProvidedVersion() const
{
    return areDevFeaturesEnabled() ? CommandLine::instance()->userProvidedVersion() : LauncherVersion();
}

void Settings::clearUserProvidedVersion()
{
    // The version lives in CommandLine, which getUserProvidedVersion() asks each time, so clearing
    // it there is enough.
    CommandLine::instance()->clearuserProvidedVersion();
}

bool Settings::startedFromEpicGames() const
{
    const CommandLine* commandLine = CommandLine::instance();
    // A single non-empty value is enough; the others may be missing, so whoever handles the event
    // in initialize() must expect empty strings.
    return !commandLine->epicApp().isEmpty() || !commandLine->epicEnv().isEmpty()
        || !commandLine->epicUsername().isEmpty() || !commandLine->epicUserId().isEmpty()
        || !commandLine->epicLocale().isEmpty() || !commandLine->epicOvt().isEmpty();
}

bool Settings::isOnline() const
{
    // Without a network manager, which initialize() creates, the answer is false. The deprecation
    // warning is switched off around this use alone.
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    return m_networkConfigurationManager && m_networkConfigurationManager->isOnline();
    QT_WARNING_POP
}

void Settings::setWebUiSettingSupport(bool support)
{
    m_webUiSettingSupport = support;
    emit updateSettingsButton();
}

void Settings::setShouldVerifyAndPurgeBecauseOfHuxMigration(bool verify)
{
    m_shouldVerifyAndPurgeBecauseOfHuxMigration = verify;
}

// Replaces the whole set: a hook left empty in the new one is gone, and the methods that use it
// fall back to their default or do nothing.
void Settings::setServerListHooks(ServerListHooks hooks)
{
    serverListHooks = std::move(hooks);
}

void Settings::setDocumentFetch(DocumentFetch fetch)
{
    documentFetch = std::move(fetch);
}

std::optional<Settings::DownloadFigures> Settings::lastDownloadFigures() const
{
    // No figures exist until a download server is known and the hook is installed. The getters
    // below then return the members of a default DownloadFigures.
    if (m_lastDownloadServer.isEmpty() || !serverListHooks.downloadFigures)
        return std::nullopt;
    return serverListHooks.downloadFigures(m_lastDownloadServer);
}

// This getter and the next two each ask the hook anew, so values read one after another may belong
// to different moments. Use lastDownloadFigures() once where they must fit together.
float Settings::getDownloadSpeed() const
{
    return lastDownloadFigures().value_or(DownloadFigures()).speed;
}

qint64 Settings::getDownloadedBytes() const
{
    return lastDownloadFigures().value_or(DownloadFigures()).bytes;
}

QString Settings::getDownloadedBuild() const
{
    return lastDownloadFigures().value_or(DownloadFigures()).build;
}

void Settings::resetLastKnownBuildForAllServers()
{
    if (serverListHooks.resetLastKnownBuilds)
        serverListHooks.resetLastKnownBuilds();
}

// Both must be told: Paths supplies the folder to the running code, as in logPlaces(), while
// Config holds the setting.
void Settings::saveSharedCacheFolder(const QString& folder)
{
    Paths::setSharedCacheFolder(folder);
    Config::instance()->setSharedCacheFolder(folder);
}

QString Settings::getLandingPageUrl(const QString& version) const
{
    // No slash is put in front of the version, so the base has to end with one;
    // startExternalSettingsDownload() relies on the same.
    return Urls::launcherSiteBase() + version + QLatin1Char('/');
}

bool Settings::isLauncherDomain(QUrl url) const
{
    // Only the host decides; scheme, port and path play no part. An address without a host, such
    // as a relative one, is refused.
    const QString host = url.host(QUrl::FullyDecoded);
    if (host.isEmpty())
        return false;

    for (const QString& exact : exactLauncherHosts()) {
        if (!exact.isEmpty() && host.compare(exact, Qt::CaseInsensitive) == 0)
            return true;
    }
    for (const QString& domain : ProductSettings::instance().launcherDomains()) {
        if (!domain.isEmpty() && host.endsWith(asDomainSuffix(domain), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

// --- start-up -------------------------------------------------------------------

void Settings::initialize()
{
    // The translator and the network manager come before the signal, so slots of settingsChanged()
    // already find translated texts and a usable isOnline().
    setupTranslator();
    createNetworkConfigurationManager();
    emit settingsChanged();
    logSettings();
    logPlaces();
    logFreeSpace();

    const CommandLine* commandLine = CommandLine::instance();
    if (startedFromEpicGames()) {
        // The event is optional, but the change of language further down happens whether or not
        // anyone listens.
        if (m_events.epicLauncherInitialized)
            m_events.epicLauncherInitialized(commandLine->epicApp(), commandLine->epicEnv(),
                                             commandLine->epicUsername(), commandLine->epicUserId(),
                                             commandLine->epicLocale(), commandLine->epicOvt());
        // The native windows keep the translator of the stored language; the
        // page and the game client follow the store's locale.
        m_language = detectLanguage(commandLine->epicLocale());
    }
    if (commandLine->telemetry())
        setupTelemetry();

    leaveDevelopmentChannelOnOrdinaryMachine();
}

void Settings::createNetworkConfigurationManager()
{
    qDebug() << "Creating network configuration manager";
    // The manager is a child of this object and is deleted along with it.
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    m_networkConfigurationManager = new QNetworkConfigurationManager(this);
    qDebug() << (m_networkConfigurationManager->isOnline() ? "Network configuration manager is online"
                                                           : "Network configuration manager is offline");
    // Connected before the update is requested. updateConfigurations() works in the background,
    // and a change it finds is reported through this signal; the state logged above is the one
    // known before the update.
    connect(m_networkConfigurationManager, &QNetworkConfigurationManager::onlineStateChanged, this,
            &Settings::onOnlineStateChanged);
    m_networkConfigurationManager->updateConfigurations();
    QT_WARNING_POP
}

// Only logs the change. Code that needs the state asks isOnline(), which reads it from the
// manager.
void Settings::onOnlineStateChanged(bool isOnline)
{
    qDebug() << (isOnline ? "Network connection established" : "Network connection lost");
}

void Settings::logSettings() const
{
    const Config* config = Config::instance();
    qDebug() << "Run clients with logging:" << config->getRunClientsWithLogging();

    struct ChannelLabel {
        int channel;
        const char* suffix;
    };
    static const ChannelLabel channels[] = {
        {LAUNCHER_RELEASE, ""},
        {LAUNCHER_BETA, " (beta)"},
        {LAUNCHER_DEVELOPMENT, " (development)"},
    };
    struct Dx12Label {
        const char* server;
        const char* label;
    };
    static const Dx12Label servers[] = {
        {"", "Run clients with DirectX 12"},
        {"kal", "Run Kalmora clients with DirectX 12"},
        {"vant", "Run Vantor clients with DirectX 12"},
    };
    // Writes nine lines, three servers for each of three channels, with labels such as "Run
    // Kalmora clients with DirectX 12 (beta):".
    for (const ChannelLabel& channel : channels) {
        for (const Dx12Label& server : servers) {
            const QString label = QLatin1String(server.label) + QLatin1String(channel.suffix) + QLatin1Char(':');
            qDebug().noquote() << label
                               << config->getRunClientsWithDx12ForEnvironment(channel.channel,
                                                                              QLatin1String(server.server));
        }
    }

    qDebug() << "Download everything:" << config->getDownloadEverything();
    // Logs the language in use, not the stored one. During initialize() this runs before the
    // store's locale is applied, so the line does not show that later change.
    qDebug().noquote() << "Language:" << m_language;
    qDebug() << "Ignore certification errors:" << config->getIgnoreCertErrors();
    qDebug().noquote() << "Qt version:" << qVersion();
}

void Settings::logPlaces() const
{
    qDebug().noquote() << "Current folder:" << QDir::currentPath();
    qDebug().noquote() << "Cache folder:" << Paths::getSharedCacheFolder();
    // Filled when the stored folder could not be used; the warning then names that folder and the
    // reason, next to the folder in use logged just above.
    const QString unavailable = Paths::unavailableStoredSharedCacheFolder();
    if (!unavailable.isEmpty())
        qWarning().noquote() << "Stored cache folder" << unavailable
                             << "cannot be used:" << Paths::unavailableStoredSharedCacheFolderReason();
    qDebug().noquote() << "Application dir:" << QCoreApplication::applicationDirPath();
    qDebug().noquote() << "Client logs folder:" << Paths::getClientLogsFolder();
    qDebug().noquote() << "Base url for binaries:" << Urls::binariesBase();
    qDebug().noquote() << "Base url for resources:" << Urls::resourcesBase();
}

void Settings::logFreeSpace() const
{
    const auto logVolume = [](const QStorageInfo& volume) {
        qDebug().noquote() << "Space available on" << volume.rootPath() << ":"
                           << formatMemory(static_cast<long long>(volume.bytesAvailable()));
    };
    const QStorageInfo current(QDir::currentPath());
    logVolume(current);
    const QStorageInfo cache(Paths::getSharedCacheFolder());
    // Comparing the roots avoids a second line for the same volume: a working folder and a cache
    // folder that both lie on / are logged once. A cache folder that gives no valid volume is
    // passed over.
    if (cache.isValid() && cache.rootPath() != current.rootPath())
        logVolume(cache);
}

// A stored development channel is moved to beta where development features are off, since
// getLauncherVersionTypeNames() does not offer it there. The value goes straight to Config, so
// environmentChanged() is not emitted.
void Settings::leaveDevelopmentChannelOnOrdinaryMachine()
{
    if (areDevFeaturesEnabled() || Config::instance()->getLauncherVersionType() != LAUNCHER_DEVELOPMENT)
        return;
    Config::instance()->setLauncherVersionType(LAUNCHER_BETA);
    CommandLine::instance()->resetArgumentParsingError();
}

void Settings::logStartup(const QDateTime& startTime)
{
    Config* config = Config::instance();
    qDebug().noquote() << "Vyr Launcher version" << getLauncherVersion();
    qDebug().noquote() << "Version type:" << config->getLauncherVersionTypeName();
    qDebug().noquote() << "Running on" << QSysInfo::prettyProductName() << QSysInfo::kernelVersion();
    OperatingSystemInformation* os = OperatingSystemInformation::Instance();
    qDebug().noquote() << "OS UUID:" << os->GetOperatingSystemUuid();
    qDebug().noquote() << "OS bitness:" << os->GetBitnessString();

    qDebug() << "System environment:";
    // Log only what loggableEnvironment() returns; the raw list must not be written here directly.
    for (const QString& line : loggableEnvironment(QProcessEnvironment::systemEnvironment().toStringList()))
        qDebug().noquote() << line;

    config->storeMachineHash(m_machineHash);

    // The id is logged in two notations of the same bytes: 16 bytes make 24 base64 characters.
    // With an id of another length the UUID shows zeros, and only the base64 form tells what is
    // stored.
    const QByteArray journeyId = config->getJourneyId();
    qDebug().noquote() << QStringLiteral("Journey Id: %1, base64: %2")
                              .arg(uuidText(journeyId), QString::fromLatin1(journeyId.toBase64()));
    const QByteArray deviceId = config->getDeviceId();
    qDebug().noquote() << QStringLiteral("Device Id: %1, base64: %2")
                              .arg(uuidText(deviceId), QString::fromLatin1(deviceId.toBase64()));

    // The start is reported before the first-run check, so on a first run launcherStarted comes
    // ahead of launcherInstalled.
    if (m_events.launcherStarted)
        m_events.launcherStarted(startTime, CommandLine::instance()->startedFromUpdater());
    if (config->isFirstLauncherRun())
        logFirstRun();
}

void Settings::logFirstRun()
{
    // Read once, so that the stored time and the reported one are identical.
    const long long seconds = QDateTime::currentSecsSinceEpoch();
    Config::instance()->setFirstLauncherRunTimestamp(seconds);
    if (m_events.launcherInstalled)
        m_events.launcherInstalled(seconds);
}

// Applies to the whole launcher, not to each server: once Config knows of a launch, later calls
// return at once, even for another server. The event carries the time that logFirstClientLaunch()
// returns.
void Settings::checkIfFirstClientLaunch(const QString& server)
{
    Config* config = Config::instance();
    if (config->hasLaunchedClient())
        return;
    const long long seconds = config->logFirstClientLaunch();
    if (m_events.clientInitiallyLaunched)
        m_events.clientInitiallyLaunched(server, seconds);
}

// --- actions --------------------------------------------------------------------

void Settings::save()
{
    // Stores nothing itself; the setters of Config have taken the values already, and this tells
    // the listeners.
    emit settingsChanged();
}

// Like the next three methods, only passes the request on as a signal, so the caller need not know
// who handles it. Without a connected slot nothing happens.
void Settings::sendSSOCode(const QString& query)
{
    emit ssoCodeReceived(query);
}

void Settings::openServerList()
{
    emit showServerList();
}

void Settings::reloadLauncher()
{
    emit refreshLauncher();
}

void Settings::triggerWebUiSettings()
{
    emit openWebUiSettings();
}

// --- the settings document of the web page ----------------------------------------

void Settings::marshalJsonForWeb(QMap<QString, QVariant>& map) const
{
    // The keys form a contract with the page and must be spelled as in receiveSettingsFromWeb().
    // Entries already in the map stay unless they share a key.
    const Config* config = Config::instance();
    // Sent as a plain number, the form in which applyLauncherType() reads it back.
    map.insert(QStringLiteral("LauncherType"), static_cast<int>(config->getLauncherVersionType()));
    map.insert(QStringLiteral("LauncherShouldDownloadEverything"), config->getDownloadEverything());
    map.insert(QStringLiteral("LauncherRunClientsWithLogging"), config->getRunClientsWithLogging());
    // The only member that goes one way: it informs the page and is not read back.
    map.insert(QStringLiteral("Dx12Supported"), config->isDx12Supported());
    for (const ChannelObject& channelObject : channelObjects)
        map.insert(QLatin1String(channelObject.key), channelObjectForWeb(channelObject.channel));
    map.insert(QStringLiteral("LauncherShouldMinimizeToTray"), config->getMinimizeToTray());
    // The list from the hook takes precedence; the one in Config stands in while no hook is
    // installed.
    map.insert(QStringLiteral("LauncherTestServers"), serverListHooks.testServers ? serverListHooks.testServers()
                                                                                  : config->getTestServers());
    // Comes from this class rather than Config, because the two can differ, for example after a
    // start with the store's locale.
    map.insert(QStringLiteral("LauncherLanguage"), getLanguage());
    map.insert(QStringLiteral("LauncherIgnoreCertErrors"), config->getIgnoreCertErrors());
    map.insert(QStringLiteral("LauncherEnableHighDpiScaling"), config->getEnableHighDpiScaling());
    map.insert(QStringLiteral("LauncherEnableHardwareRendering"), config->getEnableHardwareRendering());
    map.insert(QStringLiteral("LauncherEnableDebugLogging"), config->getEnableDebugLogging());
    map.insert(QStringLiteral("LauncherHasConsentedToPvp"), config->getHasConsentedToPvp());
    map.insert(QStringLiteral("LauncherShouldAutoPinAccounts"), config->getAutoPinAccounts());
    map.insert(QStringLiteral("LauncherShouldAutoLaunchClientOnLogin"), config->getAutoLaunchClientOnLogin());
    map.insert(QStringLiteral("LauncherShouldAutoLaunchClientOnStartup"), config->getAutoLaunchClientOnStartup());
    map.insert(QStringLiteral("LauncherClientLaunchDelay"), config->getClientLaunchDelay());
    map.insert(QStringLiteral("LauncherUseProxy"), config->getUseProxy());
    map.insert(QStringLiteral("ResManThreadCount"), config->getResManThreadCount());
}

QJsonObject Settings::marshalSettingsToWeb() const
{
    QMap<QString, QVariant> map;
    marshalJsonForWeb(map);
    // The conversion carries the nested maps along, so each channel becomes a JSON object of its
    // own.
    return QJsonObject::fromVariantMap(map);
}

void Settings::receiveSettingsFromWeb(const QJsonObject& settings)
{
    // Each member is handled independently, so a faulty one does not stop the rest. The channel
    // comes first, and slots called directly by environmentChanged() therefore still see the old
    // values of everything below. settingsChanged() is not emitted here; that is left to save().
    applyLauncherType(settings);
    applyFlag(settings, "LauncherShouldDownloadEverything", &Config::setDownloadEverything);
    applyFlag(settings, "LauncherRunClientsWithLogging", &Config::setRunClientsWithLogging);
    for (const ChannelObject& channelObject : channelObjects)
        applyChannelObject(settings, channelObject);
    applyFlag(settings, "LauncherShouldMinimizeToTray", &Config::setMinimizeToTray);
    applyFlag(settings, "LauncherIgnoreCertErrors", &Config::setIgnoreCertErrors);
    applyFlag(settings, "LauncherEnableHighDpiScaling", &Config::setEnableHighDpiScaling);
    applyFlag(settings, "LauncherEnableHardwareRendering", &Config::setEnableHardwareRendering);
    applyFlag(settings, "LauncherEnableDebugLogging", &Config::setEnableDebugLogging);
    applyFlag(settings, "LauncherHasConsentedToPvp", &Config::setHasConsentedToPvp);
    applyFlag(settings, "LauncherShouldAutoPinAccounts", &Config::setAutoPinAccounts);
    applyFlag(settings, "LauncherShouldAutoLaunchClientOnLogin", &Config::setAutoLaunchClientOnLogin);
    applyFlag(settings, "LauncherShouldAutoLaunchClientOnStartup", &Config::setAutoLaunchClientOnStartup);
    applyInteger(settings, "LauncherClientLaunchDelay", &Config::setClientLaunchDelay);
    applyFlag(settings, "LauncherUseProxy", &Config::setUseProxy);
    applyLanguage(settings);
    applyTestServers(settings);
    applyInteger(settings, "ResManThreadCount", &Config::setResManThreadCount);
}

void Settings::applyLauncherType(const QJsonObject& settings)
{
    int received = 0;
    if (!readInteger(settings, "LauncherType", &received))
        return;
    // Only the three channels exist; any other number would be stored and
    // then name no channel at all.
    if (received < LAUNCHER_RELEASE || received > LAUNCHER_DEVELOPMENT) {
        qWarning() << "Ignoring unknown launcher environment" << received;
        return;
    }
    // Receiving the stored channel again changes nothing and emits nothing, so
    // environmentChanged() stands for a real change.
    const int stored = Config::instance()->getLauncherVersionType();
    if (received == stored)
        return;
    qDebug() << "Launcher environment changed from" << stored << "to" << received;
    // The cast relies on the range check above, which in turn needs release to be the lowest
    // channel number and development the highest.
    Config::instance()->setLauncherVersionType(static_cast<LauncherVersionType>(received));
    emit environmentChanged();
}

void Settings::applyLanguage(const QJsonObject& settings)
{
    const QJsonValue member = settings.value(QLatin1String("LauncherLanguage"));
    if (!member.isString())
        return;
    // Stored first and then read back, so the running language follows what Config holds. If that
    // is not a supported code, setLanguage() uses English.
    Config::instance()->setLanguage(member.toString());
    setLanguage(Config::instance()->getLanguage());
}

void Settings::applyTestServers(const QJsonObject& settings)
{
    const QJsonValue member = settings.value(QLatin1String("LauncherTestServers"));
    if (!member.isArray())
        return;
    // Entries that are not strings are dropped: ["a", 5, "b"] gives a and b. An empty array clears
    // the list, whereas a missing member leaves it alone.
    QStringList keys;
    for (const QJsonValue& key : member.toArray()) {
        if (key.isString())
            keys.append(key.toString());
    }
    Config::instance()->setTestServers(keys);
    // The hook gets the list as Config returns it, so the server list and the stored setting
    // agree.
    if (serverListHooks.enableTestServers)
        serverListHooks.enableTestServers(Config::instance()->getTestServers());
}

// --- the external options document ------------------------------------------------

void Settings::getExternalSettings()
{
    // The flag stays set through failures and the waits between attempts, so at most one chain of
    // fetches runs and further calls are dropped.
    if (m_externalSettingsPending) {
        qDebug() << "External settings are being fetched already";
        return;
    }
    m_externalSettingsPending = true;
    startExternalSettingsDownload();
}

void Settings::startExternalSettingsDownload()
{
    if (!documentFetch) {
        qWarning() << "External settings cannot be fetched: no way to fetch was installed";
        // Cleared so that a later getExternalSettings() can try again once a fetch function has
        // been installed.
        m_externalSettingsPending = false;
        return;
    }
    documentFetch(QUrl(Urls::launcherSiteBase() + QStringLiteral("options.json")),
                  QStringLiteral("External settings values downloader"), this,
                  [this](const FetchedDocument& document) { onExternalSettingsFinished(document); });
}

void Settings::onExternalSettingsFinished(const FetchedDocument& document)
{
    if (document.failed) {
        ExceptionLogger::instance()->logException(QStringLiteral("DownloadError"), document.error,
                                                  QStringLiteral("onExternalSettingsFinished"),
                                                  QStringLiteral(__FILE__), __LINE__);
        // Goes straight to the download: getExternalSettings() would turn the retry away because
        // the pending flag is still set. The attempts are not counted; they go on until a fetch
        // succeeds or none is installed.
        const auto retry = [this] { startExternalSettingsDownload(); };
        // A function in m_retryWait replaces the timer and decides when to call retry. With the
        // timer, this object is the context, so a retry still waiting is dropped when the object
        // is deleted.
        if (m_retryWait)
            m_retryWait(externalSettingsRetryMsecs, retry);
        else
            QTimer::singleShot(externalSettingsRetryMsecs, this, retry);
        return;
    }

    m_externalSettingsPending = false;
    // Contents that are not valid JSON, or not an object, give an empty object. All three flags
    // then become false, as does each one that is missing or not a bool; unlike the page's
    // document, this one overwrites earlier values even where it says nothing.
    const QJsonObject options = QJsonDocument::fromJson(document.contents).object();
    m_showRosettaWarning = options.value(QLatin1String("showRosettaWarning")).toBool(false);
    m_runClientWithRosetta = options.value(QLatin1String("runClientWithRosetta")).toBool(false);
    m_showDirectXDeprecationWarning = options.value(QLatin1String("showDirectXDeprecationWarning")).toBool(false);
}
