#include "settings.h"

#include "commandline.h"
#include "config.h"
#include "httpstestserver.h"
#include "layerwiring.h"
#include "logcapture.h"
#include "paths.h"
#include "productinioverride.h"
#include "servermanager.h"
#include "servers.h"
#include "testcertificates.h"
#include "testenvironment.h"
#include "qtprinters.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUuid>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

class SettingsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TestEnvironment::resetSettings();
        Settings::resetForTests();
        Settings::setUiLanguagesSourceForTests([this] { return m_uiLanguages; });
    }
    void TearDown() override
    {
        CommandLine::instance()->readFromArgumentList({"vyrlauncher"});
        Settings::resetForTests();
        Settings::setUiLanguagesSourceForTests({});
        TestEnvironment::resetSettings();
        Paths::resetForTests();
    }

    // A settings model made after the store and the command line are set up,
    // as at start-up.
    static Settings* freshSettings()
    {
        Settings::resetForTests();
        return Settings::instance();
    }

    QStringList m_uiLanguages{"pt-BR"};

    ProductIniOverride m_product{{
        {"BinariesBase", "https://bin.example.test/"},
        {"ProtectedBinariesBase", "https://gate.example.org/prod/"},
        {"ResourcesBase", "https://res.example.net/"},
        {"LauncherSiteBase", "https://site.example.test/"},
        {"LauncherHosts", QStringList{"web.partner.example", "static.partner.example"}},
        {"LauncherDomains", QStringList{".example.test", ".example-cdn.test", ".corp.example"}},
        {"MakerInternalDomain", "corp.example.test"},
        {"PartnerInternalDomain", "partner.example.test"},
    }};
};

} // namespace

TEST_F(SettingsTest, LandingPageIsTheVersionFolderOfTheSite)
{
    EXPECT_EQ(Settings::instance()->getLandingPageUrl("1.2.3"), "https://site.example.test/1.2.3/");
    EXPECT_EQ(Settings::instance()->getLandingPageUrl(""), "https://site.example.test//");
    EXPECT_EQ(QUrl(Settings::instance()->getLandingPageUrl("")).host(), "site.example.test");
}

TEST_F(SettingsTest, LauncherDomainsAreTheServiceHostsTheListedHostsAndSubDomains)
{
    struct Case {
        const char* url;
        bool expected;
    } cases[] = {
        {"https://bin.example.test/x.txt", true},
        {"https://BIN.Example.TEST/", true},
        {"https://gate.example.org/prod/a", true},       // service host outside the listed domains
        {"https://other.example.org/", false},
        {"https://res.example.net/a", true},
        {"https://web.partner.example/", true},          // exact host
        {"https://partner.example/", false},
        {"https://a.b.example-cdn.test/", true},         // any sub-domain
        {"https://WWW.CORP.EXAMPLE/", true},
        {"https://example.test/", false},                // the bare domain
        {"https://corp.example/", false},
        {"https://example.test.evil.invalid/", false},   // listed domain in the middle
        {"https://evilexample.test/", false},
        {"file:///tmp/page.html", false},                // no host
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Settings::instance()->isLauncherDomain(QUrl(c.url)), c.expected) << c.url;
}

TEST_F(SettingsTest, DomainSuffixWithoutLeadingDotStillNeedsADotBeforeIt)
{
    ProductIniOverride product({{"LauncherDomains", QStringList{"example.test"}}});
    EXPECT_TRUE(Settings::instance()->isLauncherDomain(QUrl("https://www.example.test/")));
    EXPECT_FALSE(Settings::instance()->isLauncherDomain(QUrl("https://evilexample.test/")));
}

TEST_F(SettingsTest, DeveloperMachineIsRecognisedByDomainOrHostName)
{
    struct Case {
        const char* domain;
        const char* localDomain;
        const char* hostName;
        bool expected;
    } cases[] = {
        {"corp.example", "corp.example", "box", true},
        {"corp.example", "", "box.corp.example", true},
        {"corp.example", "", "boxcorp.example", true},   // no dot needed before it
        {"corp.example", "CORP.EXAMPLE", "box", false},  // case-sensitive
        {"corp.example", "example", "box.example", false},
        {"", "", "box", false},                          // an unset domain matches nothing
    };
    for (const auto& c : cases)
        EXPECT_EQ(Settings::isOnInternalDomain(c.domain, c.localDomain, c.hostName), c.expected)
            << c.domain << " " << c.localDomain << " " << c.hostName;
}

TEST_F(SettingsTest, CommandLineVersionsNeedDeveloperFeatures)
{
    // This machine is on none of the test domains.
    CommandLine::instance()->readFromArgumentList({"vyrlauncher", "-f", "2400000", "-i", "1.2.3"});
    EXPECT_FALSE(Settings::instance()->areDevFeaturesEnabled());
    EXPECT_TRUE(Settings::instance()->getUserProvidedVersion().isEmpty());
    EXPECT_TRUE(Settings::instance()->getStaticUIVersion().isEmpty());

    CommandLine::instance()->readFromArgumentList({"vyrlauncher", "-f", "2400000", "-i", "1.2.3", "--dev"});
    EXPECT_TRUE(Settings::instance()->areDevFeaturesEnabled());
    EXPECT_EQ(Settings::instance()->getUserProvidedVersion().getVersion(), "2400000");
    EXPECT_EQ(Settings::instance()->getStaticUIVersion(), "1.2.3");

    Settings::instance()->clearUserProvidedVersion();
    EXPECT_TRUE(Settings::instance()->getUserProvidedVersion().isEmpty());
    EXPECT_TRUE(CommandLine::instance()->userProvidedVersion().isEmpty());
}

TEST_F(SettingsTest, SavedSharedCacheFolderIsUsedNowAndStored)
{
    QTemporaryDir moved;
    ASSERT_TRUE(moved.isValid());
    Settings::instance()->saveSharedCacheFolder(moved.path() + "/");
    EXPECT_EQ(Paths::getSharedCacheFolder(), moved.path());
    EXPECT_EQ(removeSlashTail(Config::instance()->getSharedCacheFolder()), moved.path());
}

// --- language -----------------------------------------------------------------

namespace {

void appendBigEndian(QByteArray& bytes, quint32 value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.append(static_cast<char>((value >> shift) & 0xff));
}

// The hash a translation file indexes a source text by.
quint32 translationHash(const QByteArray& sourceText)
{
    quint32 h = 0;
    for (const char c : sourceText) {
        h = (h << 4) + static_cast<uchar>(c);
        const quint32 g = h & 0xf0000000;
        if (g)
            h ^= g >> 24;
        h &= ~g;
    }
    return h ? h : 1;
}

// A compiled translation file holding one message.
QByteArray translationFile(const QByteArray& context, const QByteArray& sourceText, const QString& translation)
{
    QByteArray message;
    message.append('\x03');
    appendBigEndian(message, static_cast<quint32>(translation.size() * 2));
    for (const QChar c : translation) {
        message.append(static_cast<char>(c.unicode() >> 8));
        message.append(static_cast<char>(c.unicode() & 0xff));
    }
    message.append('\x07');
    appendBigEndian(message, static_cast<quint32>(context.size()));
    message.append(context);
    message.append('\x06');
    appendBigEndian(message, static_cast<quint32>(sourceText.size()));
    message.append(sourceText);
    message.append('\x01');

    QByteArray hashes;
    appendBigEndian(hashes, translationHash(sourceText));
    appendBigEndian(hashes, 0);

    static const unsigned char magic[] = {0x3c, 0xb8, 0x64, 0x18, 0xca, 0xef, 0x9c, 0x95,
                                          0xcd, 0x21, 0x1c, 0xbf, 0x60, 0xa1, 0xbd, 0xdd};
    QByteArray file(reinterpret_cast<const char*>(magic), sizeof magic);
    file.append('\x42');
    appendBigEndian(file, static_cast<quint32>(hashes.size()));
    file.append(hashes);
    file.append('\x69');
    appendBigEndian(file, static_cast<quint32>(message.size()));
    file.append(message);
    return file;
}

// The translations folder of an installed launcher: "resources" beside the
// executable's folder.
QString translationsFolder()
{
    QDir folder(QCoreApplication::applicationDirPath());
    folder.cdUp();
    return folder.filePath("resources");
}

} // namespace


TEST_F(SettingsTest, LanguageComesFromTheStoreThenTheSystemThenEnglish)
{
    struct Case {
        const char* preferred;
        QStringList uiLanguages;
        const char* expected;
    } cases[] = {
        {"ru", {"de-DE"}, "ru"},
        {"pt", {"pt-BR", "de-DE"}, "de"},
        {"", {"pt-BR"}, "en"},
        {"", {"zh-Hant-TW"}, "zh"},
        {"", {"ja"}, "ja"},                // no region part
        {"DE", {"fr-FR"}, "fr"},           // codes are compared case-sensitively
        {"", {"DE-de", "KO"}, "en"},
        {"", {}, "en"},
        {"-", {"-es"}, "en"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Settings::detectLanguage(c.preferred, c.uiLanguages), c.expected)
            << c.preferred << " " << c.uiLanguages.join(',').toStdString();
}

TEST_F(SettingsTest, StartsWithTheStoredOrTheSystemLanguage)
{
    Config::instance()->setLanguage("ko");
    EXPECT_EQ(freshSettings()->getLanguage(), "ko");

    Config::instance()->setLanguage("pt");
    m_uiLanguages = QStringList{"pt-PT", "es-ES"};
    EXPECT_EQ(freshSettings()->getLanguage(), "es");
}

TEST_F(SettingsTest, LanguageTableNamesEightLanguagesInCodeOrder)
{
    EXPECT_EQ(Settings::getLanguagesSupported(), QStringList({"de", "en", "es", "fr", "ja", "ko", "ru", "zh"}));
    EXPECT_EQ(Settings::instance()->getLanguageName("es"), QString::fromUtf8("Español"));
    EXPECT_EQ(Settings::instance()->getLanguageName("EN"), "");
}

TEST_F(SettingsTest, SetLanguageFallsBackToEnglishAndAlwaysAnnouncesTheChange)
{
    Settings* settings = Settings::instance();
    QSignalSpy buttonUpdates(settings, &Settings::updateSettingsButton);

    settings->setLanguage("xx");
    EXPECT_EQ(settings->getLanguage(), "en");
    settings->setLanguage("en");
    EXPECT_EQ(settings->getLanguage(), "en");
    EXPECT_EQ(buttonUpdates.count(), 2);

    // No translation files ship beside the test binary: the interface stays
    // in its source language and says why.
    LogCapture log;
    settings->setLanguage("de");
    EXPECT_EQ(settings->getLanguage(), "de");
    EXPECT_EQ(buttonUpdates.count(), 3);
    EXPECT_TRUE(log.joined().contains("Loading translations from")) << log.joined().toStdString();
    EXPECT_TRUE(log.joined().contains("vyrlauncher_de failed!")) << log.joined().toStdString();
    EXPECT_EQ(settings->getLauncherTitle(), "Vyr Launcher");
}

TEST_F(SettingsTest, TranslatorFollowsTheLanguage)
{
    ASSERT_TRUE(QDir().mkpath(translationsFolder()));
    QFile file(translationsFolder() + "/vyrlauncher_de.qm");
    const std::shared_ptr<void> removeFile(nullptr, [&file](void*) { file.remove(); });
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(translationFile("Settings", "Vyr Launcher", QString::fromUtf8("Vyr-Startprogramm")));
    file.close();

    Settings* settings = Settings::instance();
    settings->setLanguage("de");
    EXPECT_EQ(settings->getLauncherTitle(), QString::fromUtf8("Vyr-Startprogramm"));
    settings->setLanguage("ko"); // no file: the German one is gone all the same
    EXPECT_EQ(settings->getLauncherTitle(), "Vyr Launcher");
    settings->setLanguage("de");
    settings->setLanguage("en");
    EXPECT_EQ(settings->getLauncherTitle(), "Vyr Launcher");
}

// --- launcher facts -------------------------------------------------------------

TEST_F(SettingsTest, LauncherFacts)
{
    Settings* settings = Settings::instance();
    EXPECT_TRUE(QRegularExpression("^[0-9]{7}$").match(settings->getLauncherVersion()).hasMatch())
        << settings->getLauncherVersion().toStdString();
    EXPECT_EQ(settings->isLocalDevelopmentBuild(), settings->getLauncherVersion() == "9999999");
    EXPECT_EQ(settings->getDefaultLauncherSize(), QSize(1184, 580));
    EXPECT_EQ(settings->getMinimumLauncherSize(), QSize(900, 580));
    EXPECT_EQ(settings->getPopupWindowSize(), QSize(582, 650));
    EXPECT_EQ(settings->getMainWindowSize(), QSize(980, 600));
    EXPECT_TRUE(settings->getMachineHash().isEmpty());
}

TEST_F(SettingsTest, DevelopmentChannelIsOfferedOnlyOnDeveloperMachines)
{
    CommandLine::instance()->readFromArgumentList({"vyrlauncher", "-i", "1.2.3"});
    EXPECT_EQ(Settings::instance()->getLauncherVersionTypeNames(), QStringList({"Release", "Beta"}));
    EXPECT_EQ(Settings::instance()->getStaticUIVersion(), "");

    // This machine's own host name as an internal domain makes it one of the
    // maker's or the partner's machines.
    const QString hostName = QHostInfo::localHostName();
    ASSERT_FALSE(hostName.isEmpty());
    for (const char* key : {"MakerInternalDomain", "PartnerInternalDomain"}) {
        ProductIniOverride onInternalNetwork({{key, hostName}});
        EXPECT_EQ(Settings::instance()->getLauncherVersionTypeNames(),
                  QStringList({"Release", "Beta", "Development"}))
            << key;
        EXPECT_EQ(Settings::instance()->getStaticUIVersion(), "1.2.3") << key;
    }
}

TEST_F(SettingsTest, EpicStartIsSeenInAnyOfItsOptions)
{
    EXPECT_FALSE(Settings::instance()->startedFromEpicGames());
    for (const char* option : {"-epicapp", "-epicenv", "-epicusername", "-epicuserid", "-epiclocale", "-epicovt"}) {
        CommandLine::instance()->readFromArgumentList({"vyrlauncher", QString("%1=x").arg(option)});
        EXPECT_TRUE(Settings::instance()->startedFromEpicGames()) << option;
    }
}

TEST_F(SettingsTest, DownloadFiguresWithoutAKnownServer)
{
    Settings* settings = Settings::instance();
    for (const char* server : {"", "no-such-server"}) {
        settings->setLastDownloadServer(server);
        EXPECT_EQ(settings->getDownloadSpeed(), -1.0f) << server;
        EXPECT_EQ(settings->getDownloadedBytes(), 0) << server;
        EXPECT_EQ(settings->getDownloadedBuild(), "") << server;
    }
}

// --- signals --------------------------------------------------------------------

TEST_F(SettingsTest, UserActionsReachTheInterfaceAsSignals)
{
    struct Case {
        const char* signal;
        std::function<void(Settings*)> action;
    } cases[] = {
        {SIGNAL(settingsChanged()), [](Settings* s) { s->save(); }},
        {SIGNAL(showServerList()), [](Settings* s) { s->openServerList(); }},
        {SIGNAL(refreshLauncher()), [](Settings* s) { s->reloadLauncher(); }},
        {SIGNAL(openWebUiSettings()), [](Settings* s) { s->triggerWebUiSettings(); }},
        {SIGNAL(updateSettingsButton()), [](Settings* s) { s->setWebUiSettingSupport(true); }},
        {SIGNAL(updateSettingsButton()), [](Settings* s) { s->setLanguage("fr"); }},
    };
    for (const Case& c : cases) {
        QSignalSpy spy(Settings::instance(), c.signal);
        c.action(Settings::instance());
        EXPECT_EQ(spy.count(), 1) << c.signal;
    }
    EXPECT_TRUE(Settings::instance()->hasWebUiSettingSupport());

    // The login query travels whole: it is the page's to take apart.
    QSignalSpy codes(Settings::instance(), &Settings::ssoCodeReceived);
    Settings::instance()->sendSSOCode("code=abc&state=x%20y");
    ASSERT_EQ(codes.count(), 1);
    EXPECT_EQ(codes.at(0).at(0).toString(), "code=abc&state=x%20y");
}

// --- start-up -------------------------------------------------------------------

TEST_F(SettingsTest, InitializeLogsTheSettingsAndAnnouncesThem)
{
    LogCapture log;
    Settings* settings = freshSettings();
    QSignalSpy changed(settings, &Settings::settingsChanged);
    settings->initialize();

    EXPECT_EQ(changed.count(), 1);
    const QStringList lines = log.messages();
    EXPECT_TRUE(lines.contains(QStringLiteral("Qt version: %1").arg(qVersion()))) << log.joined().toStdString();
    EXPECT_TRUE(lines.contains("Run clients with logging: false")) << log.joined().toStdString();
    EXPECT_TRUE(lines.contains("Run Vantor clients with DirectX 12 (beta): false")) << log.joined().toStdString();
    EXPECT_TRUE(lines.contains("Run Kalmora clients with DirectX 12 (development): false")) << log.joined().toStdString();
    EXPECT_TRUE(lines.contains("Language: en")) << log.joined().toStdString();
    EXPECT_TRUE(log.joined().contains("Space available on")) << log.joined().toStdString();
    EXPECT_TRUE(log.joined().contains("Network configuration manager is")) << log.joined().toStdString();
}

TEST_F(SettingsTest, DevelopmentChannelIsLeftOnAnOrdinaryMachine)
{
    struct Case {
        LauncherVersionType stored;
        QStringList arguments;
        LauncherVersionType expected;
    } cases[] = {
        {LAUNCHER_DEVELOPMENT, {"vyrlauncher"}, LAUNCHER_BETA},
        {LAUNCHER_DEVELOPMENT, {"vyrlauncher", "--dev"}, LAUNCHER_DEVELOPMENT},
        {LAUNCHER_BETA, {"vyrlauncher"}, LAUNCHER_BETA},
        {LAUNCHER_RELEASE, {"vyrlauncher"}, LAUNCHER_RELEASE},
    };
    for (const Case& c : cases) {
        TestEnvironment::resetSettings();
        Config::instance()->setLauncherVersionType(c.stored);
        CommandLine::instance()->readFromArgumentList(c.arguments);
        freshSettings()->initialize();
        EXPECT_EQ(Config::instance()->getLauncherVersionType(), c.expected) << c.stored << c.arguments.join(' ').toStdString();
    }
}

TEST_F(SettingsTest, EpicStartTakesTheStoreLocaleWhenItIsALanguageCode)
{
    struct Case {
        const char* locale;
        const char* expected;
    } cases[] = {
        {"de", "de"},
        {"de-DE", "fr"}, // not a code of the table: the system locale decides
    };
    m_uiLanguages = QStringList{"fr-FR"};
    Config::instance()->setLanguage("ja");
    for (const Case& c : cases) {
        CommandLine::instance()->readFromArgumentList(
            {"vyrlauncher", "-epicapp=Vyr", "-epicenv=Live", "-epicusername=Player", "-epicuserid=u1",
             QString("-epiclocale=%1").arg(c.locale), "-epicovt=/tmp/ovt"});
        Settings* settings = freshSettings();
        QStringList epicEvent;
        Settings::TelemetryEvents events;
        events.epicLauncherInitialized = [&](const QString& a, const QString& b, const QString& c2, const QString& d,
                                             const QString& e, const QString& f) { epicEvent = QStringList{a, b, c2, d, e, f}; };
        settings->setTelemetryEvents(events);
        settings->initialize();
        EXPECT_EQ(settings->getLanguage(), c.expected) << c.locale;
        EXPECT_EQ(epicEvent, QStringList({"Vyr", "Live", "Player", "u1", c.locale, "/tmp/ovt"}));
    }
}

TEST_F(SettingsTest, StartupLogHidesSecretsOfTheEnvironment)
{
    qputenv("VYR_TEST_ACCESS_TOKEN", "tok-123-secret");
    qputenv("VYR_TEST_HTTPS_PROXY", "http://player:pa55word@proxy.example:3128/");
    LogCapture log;
    freshSettings()->logStartup(QDateTime::currentDateTime());
    qunsetenv("VYR_TEST_ACCESS_TOKEN");
    qunsetenv("VYR_TEST_HTTPS_PROXY");

    const QStringList lines = log.messages();
    EXPECT_TRUE(lines.contains("VYR_TEST_ACCESS_TOKEN=OMITTED")) << log.joined().toStdString();
    EXPECT_TRUE(lines.contains("VYR_TEST_HTTPS_PROXY=http://OMITTED@proxy.example:3128/")) << log.joined().toStdString();
    EXPECT_TRUE(lines.contains("PATH=" + qEnvironmentVariable("PATH"))) << log.joined().toStdString();
    EXPECT_FALSE(log.joined().contains("tok-123-secret"));
    EXPECT_FALSE(log.joined().contains("pa55word"));
    EXPECT_TRUE(lines.contains("System environment:")) << log.joined().toStdString();

    const QByteArray deviceId = Config::instance()->getDeviceId();
    EXPECT_TRUE(lines.contains(QStringLiteral("Device Id: %1, base64: %2")
                                   .arg(QUuid::fromRfc4122(deviceId).toString(), QString(deviceId.toBase64()))))
        << log.joined().toStdString();
}

TEST_F(SettingsTest, StartupSendsTheStartedEventAndTheFirstRunOnce)
{
    Config::instance()->initialize();
    ASSERT_TRUE(Config::instance()->isFirstLauncherRun());
    CommandLine::instance()->readFromArgumentList({"vyrlauncher", "--updating"});

    QList<QPair<QDateTime, bool>> started;
    QList<long long> installed;
    Settings::TelemetryEvents events;
    events.launcherStarted = [&](const QDateTime& time, bool byUpdater) { started.append({time, byUpdater}); };
    events.launcherInstalled = [&](long long seconds) { installed.append(seconds); };

    const QDateTime startTime = QDateTime::fromSecsSinceEpoch(1700000000);
    const long long before = QDateTime::currentSecsSinceEpoch();
    Settings* settings = freshSettings();
    settings->setTelemetryEvents(events);
    settings->logStartup(startTime);
    ASSERT_EQ(started.size(), 1);
    EXPECT_EQ(started.at(0).first, startTime);
    EXPECT_TRUE(started.at(0).second);
    ASSERT_EQ(installed.size(), 1);
    EXPECT_GE(installed.at(0), before);

    // The next start of the same installation is no first run.
    Config::resetForTests();
    Config::instance()->initialize();
    settings = freshSettings();
    settings->setTelemetryEvents(events);
    settings->logStartup(startTime);
    EXPECT_EQ(started.size(), 2);
    EXPECT_EQ(installed.size(), 1);
}

TEST_F(SettingsTest, FirstClientLaunchIsRecordedOncePerInstallation)
{
    Config::instance()->initialize();
    QStringList launches;
    Settings::TelemetryEvents events;
    events.clientInitiallyLaunched = [&](const QString& server, long long) { launches.append(server); };
    Settings::instance()->setTelemetryEvents(events);

    Settings::instance()->checkIfFirstClientLaunch("kal");
    Settings::instance()->checkIfFirstClientLaunch("vant");
    EXPECT_EQ(launches, QStringList({"kal"}));

    Config::resetForTests();
    Config::instance()->initialize();
    Settings::instance()->checkIfFirstClientLaunch("kal");
    EXPECT_EQ(launches, QStringList({"kal"}));
}

// --- the settings document of the web page ----------------------------------------

namespace {

const QStringList documentFlags = {
    "LauncherShouldDownloadEverything", "LauncherRunClientsWithLogging",    "LauncherShouldMinimizeToTray",
    "LauncherIgnoreCertErrors",         "LauncherEnableHighDpiScaling",     "LauncherEnableHardwareRendering",
    "LauncherEnableDebugLogging",       "LauncherHasConsentedToPvp",        "LauncherShouldAutoPinAccounts",
    "LauncherShouldAutoLaunchClientOnLogin", "LauncherShouldAutoLaunchClientOnStartup", "LauncherUseProxy",
};

// The stored values the document reflects, as one comparable object.
QJsonObject storedValues()
{
    const Config* config = Config::instance();
    return QJsonObject{
        {"LauncherType", static_cast<int>(config->getLauncherVersionType())},
        {"LauncherShouldDownloadEverything", config->getDownloadEverything()},
        {"LauncherRunClientsWithLogging", config->getRunClientsWithLogging()},
        {"LauncherShouldMinimizeToTray", config->getMinimizeToTray()},
        {"LauncherIgnoreCertErrors", config->getIgnoreCertErrors()},
        {"LauncherEnableHighDpiScaling", config->getEnableHighDpiScaling()},
        {"LauncherEnableHardwareRendering", config->getEnableHardwareRendering()},
        {"LauncherEnableDebugLogging", config->getEnableDebugLogging()},
        {"LauncherHasConsentedToPvp", config->getHasConsentedToPvp()},
        {"LauncherShouldAutoPinAccounts", config->getAutoPinAccounts()},
        {"LauncherShouldAutoLaunchClientOnLogin", config->getAutoLaunchClientOnLogin()},
        {"LauncherShouldAutoLaunchClientOnStartup", config->getAutoLaunchClientOnStartup()},
        {"LauncherUseProxy", config->getUseProxy()},
        {"LauncherClientLaunchDelay", config->getClientLaunchDelay()},
        {"ResManThreadCount", config->getResManThreadCount()},
        {"LauncherLanguage", config->getLanguage()},
        {"LauncherTestServers", QJsonArray::fromStringList(config->getTestServers())},
    };
}

// Every flag the opposite of its default, and numbers no default has.
void storeUnusualValues()
{
    Config* config = Config::instance();
    config->setLauncherVersionType(LAUNCHER_BETA);
    config->setDownloadEverything(!config->getDownloadEverything());
    config->setRunClientsWithLogging(!config->getRunClientsWithLogging());
    config->setMinimizeToTray(!config->getMinimizeToTray());
    config->setIgnoreCertErrors(!config->getIgnoreCertErrors());
    config->setEnableHighDpiScaling(!config->getEnableHighDpiScaling());
    config->setEnableHardwareRendering(!config->getEnableHardwareRendering());
    config->setEnableDebugLogging(!config->getEnableDebugLogging());
    config->setHasConsentedToPvp(!config->getHasConsentedToPvp());
    config->setAutoPinAccounts(!config->getAutoPinAccounts());
    config->setAutoLaunchClientOnLogin(!config->getAutoLaunchClientOnLogin());
    config->setAutoLaunchClientOnStartup(!config->getAutoLaunchClientOnStartup());
    config->setUseProxy(!config->getUseProxy());
    config->setClientLaunchDelay(17);
    config->setResManThreadCount(5);
    config->setLanguage("ko");
    config->setTestServers({"vant"});
}

} // namespace

TEST_F(SettingsTest, DocumentSentHasEveryKeyWithItsJsonType)
{
    storeUnusualValues();
    m_uiLanguages = QStringList{"es-ES"};
    Config::instance()->setLanguage("xx"); // the current language is sent, not the stored one
    const QJsonObject document = freshSettings()->marshalSettingsToWeb();

    EXPECT_EQ(document.size(), 21) << QJsonDocument(document).toJson().toStdString();
    for (const QString& flag : documentFlags) {
        ASSERT_TRUE(document.value(flag).isBool()) << flag.toStdString();
        EXPECT_EQ(document.value(flag), storedValues().value(flag)) << flag.toStdString();
    }
    EXPECT_TRUE(document.value("Dx12Supported").isBool());
    for (const char* number : {"LauncherType", "LauncherClientLaunchDelay", "ResManThreadCount"})
        EXPECT_TRUE(document.value(number).isDouble()) << number;
    EXPECT_EQ(document.value("LauncherType").toInt(), 1);
    EXPECT_EQ(document.value("LauncherClientLaunchDelay").toInt(), 17);
    EXPECT_EQ(document.value("ResManThreadCount").toInt(), 5);
    EXPECT_EQ(document.value("LauncherLanguage"), QJsonValue("es"));
    EXPECT_TRUE(document.value("LauncherTestServers").isArray());

    for (const char* channel : {"dev", "beta", "release"}) {
        const QJsonObject object = document.value(channel).toObject();
        EXPECT_EQ(object.keys(), QStringList({"LauncherRunClientsWithDx12", "LauncherRunKalClientsWithDx12",
                                              "LauncherRunVantClientsWithDx12"}))
            << channel;
        for (const QJsonValue& value : object)
            EXPECT_TRUE(value.isBool()) << channel;
    }
}

TEST_F(SettingsTest, DocumentSentAndReceivedBackRestoresEverySetting)
{
    storeUnusualValues();
    QJsonObject sent = freshSettings()->marshalSettingsToWeb();
    sent.remove("LauncherTestServers"); // the server list is not loaded here
    const QJsonObject expected = storedValues();

    TestEnvironment::resetSettings();
    Settings* settings = freshSettings();
    QSignalSpy environment(settings, &Settings::environmentChanged);
    settings->receiveSettingsFromWeb(sent);

    QJsonObject stored = storedValues();
    stored.remove("LauncherTestServers"); // the server list is not loaded here
    QJsonObject wanted = expected;
    wanted.remove("LauncherTestServers");
    EXPECT_EQ(stored, wanted);
    EXPECT_EQ(settings->getLanguage(), "ko");
    EXPECT_EQ(environment.count(), 1);
}

TEST_F(SettingsTest, ReceivedDocumentChangesOnlyWhatItCarriesWithTheRightType)
{
    struct Case {
        const char* name;
        const char* document;
        QJsonObject changed; // members of storedValues() that differ afterwards
    } cases[] = {
        {"empty", "{}", {}},
        {"one flag", R"({"LauncherUseProxy": true})", {{"LauncherUseProxy", true}}},
        {"flag as text", R"({"LauncherUseProxy": "true", "LauncherEnableDebugLogging": 1})", {}},
        {"numbers", R"({"LauncherClientLaunchDelay": 0, "ResManThreadCount": 8})",
         {{"LauncherClientLaunchDelay", 0}, {"ResManThreadCount", 8}}},
        {"numbers mistyped",
         R"({"LauncherClientLaunchDelay": "4", "ResManThreadCount": 2.5, "LauncherType": true})", {}},
        {"number too large", R"({"ResManThreadCount": 1e12})", {}},
        {"numbers no integer holds",
         R"({"ResManThreadCount": 1e300, "LauncherClientLaunchDelay": -9223372036854775809, "LauncherType": 9223372036854775808})",
         {}},
        {"numbers as texts", R"({"ResManThreadCount": "NaN", "LauncherClientLaunchDelay": "-1e300"})", {}},
        {"language", R"({"LauncherLanguage": "ja"})", {{"LauncherLanguage", "ja"}}},
        {"language mistyped", R"({"LauncherLanguage": ["ja"]})", {}},
        {"test servers mistyped", R"({"LauncherTestServers": "vant"})", {}},
        {"channel objects mistyped", R"({"dev": true, "beta": [], "release": "x"})", {}},
        {"channel unknown", R"({"LauncherType": 7})", {}},
        {"channel negative", R"({"LauncherType": -1})", {}},
        {"channel same", R"({"LauncherType": 1})", {}},
        {"channel changed", R"({"LauncherType": 2})", {{"LauncherType", 2}}},
    };
    for (const Case& c : cases) {
        TestEnvironment::resetSettings();
        storeUnusualValues();
        Config::instance()->setUseProxy(false);
        const QJsonObject before = storedValues();
        Settings* settings = freshSettings();
        QSignalSpy environment(settings, &Settings::environmentChanged);

        settings->receiveSettingsFromWeb(QJsonDocument::fromJson(c.document).object());

        QJsonObject expected = before;
        for (auto it = c.changed.begin(); it != c.changed.end(); ++it)
            expected.insert(it.key(), it.value());
        EXPECT_EQ(storedValues(), expected) << c.name;
        EXPECT_EQ(environment.count(), c.changed.contains("LauncherType") ? 1 : 0) << c.name;
    }
}

TEST_F(SettingsTest, ReceivedChannelChangeIsLoggedStoredAndAnnouncedOnce)
{
    Settings* settings = Settings::instance();
    QSignalSpy environment(settings, &Settings::environmentChanged);
    LogCapture log;

    settings->receiveSettingsFromWeb(QJsonObject{{"LauncherType", 0}});
    EXPECT_EQ(environment.count(), 0);
    settings->receiveSettingsFromWeb(QJsonObject{{"LauncherType", 1}});
    EXPECT_EQ(environment.count(), 1);
    EXPECT_EQ(Config::instance()->getLauncherVersionType(), LAUNCHER_BETA);
    EXPECT_TRUE(log.messages().contains("Launcher environment changed from 0 to 1")) << log.joined().toStdString();
}

TEST_F(SettingsTest, ReceivedLanguageOutsideTheTableIsStoredButEnglishIsUsed)
{
    Settings* settings = Settings::instance();
    QSignalSpy buttonUpdates(settings, &Settings::updateSettingsButton);
    settings->receiveSettingsFromWeb(QJsonObject{{"LauncherLanguage", "pt"}});
    EXPECT_EQ(Config::instance()->getLanguage(), "pt");
    EXPECT_EQ(settings->getLanguage(), "en");
    EXPECT_EQ(buttonUpdates.count(), 1);
}

TEST(SettingsChild, DISABLED_ReceivedTestServersAreExactlyTheEnabledOnes)
{
    ASSERT_TRUE(TestEnvironment::isChild());
    TestEnvironment::resetSettings();
    bool opened = false;
    Servers::instance()->initializeServers(Servers::builtInList(&opened), Servers::Options());
    ASSERT_TRUE(opened);
    const QString main = Servers::instance()->getMainServerName();
    ASSERT_EQ(main, "kal");

    struct Case {
        QJsonArray keys;
        QStringList enabled;
    } cases[] = {
        {{"vant"}, {"vant"}},
        {{}, {}},
        {{"brontara", 3, "vant", "no-such-server"}, {"vant", "brontara"}},
    };
    for (const Case& c : cases) {
        Settings::instance()->receiveSettingsFromWeb(QJsonObject{{"LauncherTestServers", c.keys}});
        EXPECT_EQ(Servers::instance()->getTestServers(), c.enabled);
        EXPECT_EQ(Settings::instance()->marshalSettingsToWeb().value("LauncherTestServers").toVariant().toStringList(),
                  c.enabled);
        for (const QString& key : Servers::instance()->getFullServerList()) {
            const ServerManager* server = Servers::instance()->getServer(key);
            ASSERT_NE(server, nullptr) << key.toStdString();
            EXPECT_EQ(server->isActive(), key == main || c.enabled.contains(key)) << key.toStdString();
        }
    }
}

TEST_F(SettingsTest, ReceivedTestServersAreExactlyTheEnabledOnes)
{
    TestEnvironment::expectChildPasses("SettingsChild.DISABLED_ReceivedTestServersAreExactlyTheEnabledOnes");
}

// --- the external options document --------------------------------------------------

namespace {

bool spinUntil(const std::function<bool()>& condition, int guardMs = 30000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < guardMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return condition();
}

class ExternalSettingsTest : public SettingsTest
{
protected:
    static void SetUpTestSuite() { TestCertificates::trustTestCa(); }

    void SetUp() override
    {
        SettingsTest::SetUp();
        // Retries follow at once instead of a second later.
        Settings::instance()->setRetryWait([this](int milliseconds, std::function<void()> retry) {
            m_waits.append(milliseconds);
            QTimer::singleShot(0, Settings::instance(), std::move(retry));
        });
    }

    // Fetches the document until it arrived.
    static void fetch()
    {
        Settings::instance()->getExternalSettings();
        ASSERT_TRUE(spinUntil([] { return !Settings::instance()->isFetchingExternalSettings(); }));
    }

    HttpsTestServer m_server;
    ProductIniOverride m_site{{{"LauncherSiteBase", m_server.url("/").toString()}}};
    QList<int> m_waits;
};

} // namespace

TEST_F(ExternalSettingsTest, OnlyJsonBooleansSwitchOptionsOn)
{
    struct Case {
        const char* body;
        bool rosettaWarning;
        bool runWithRosetta;
        bool directXWarning;
    } cases[] = {
        {R"({"runClientWithRosetta": true})", false, true, false},
        {R"({"runClientWithRosetta": "true", "showRosettaWarning": 1})", false, false, false},
        {R"({"showRosettaWarning": true, "runClientWithRosetta": true, "showDirectXDeprecationWarning": true,
             "somethingElse": true})",
         true, true, true},
        {R"([true, true, true])", false, false, false},
        {R"({"showRosettaWarning": true, "runClientWi)", false, false, false}, // invalid JSON
    };
    Settings* settings = Settings::instance();
    for (const Case& c : cases) {
        // Each answer replaces all three options, also those it does not hold.
        m_server.serve("/options.json", HttpsTestServer::ok(
            R"({"showRosettaWarning": true, "runClientWithRosetta": true, "showDirectXDeprecationWarning": true})"));
        fetch();
        ASSERT_TRUE(settings->showDirectXDeprecationWarning()) << c.body;

        m_server.serve("/options.json", HttpsTestServer::ok(c.body));
        fetch();
        EXPECT_EQ(settings->showRosettaWarning(), c.rosettaWarning) << c.body;
        EXPECT_EQ(settings->runClientWithRosetta(), c.runWithRosetta) << c.body;
        EXPECT_EQ(settings->showDirectXDeprecationWarning(), c.directXWarning) << c.body;
    }
    // A document that arrived is never fetched again, parsed or not.
    EXPECT_TRUE(m_waits.isEmpty());
    EXPECT_EQ(m_server.requestCount("/options.json"), 10);
}

TEST_F(ExternalSettingsTest, WithoutAWayToFetchNothingIsLeftPending)
{
    Settings::setDocumentFetch({});
    Settings* settings = Settings::instance();
    settings->getExternalSettings();
    EXPECT_FALSE(settings->isFetchingExternalSettings());
    LayerWiring::install();

    // The next page load fetches as usual.
    m_server.serve("/options.json", HttpsTestServer::ok(R"({"runClientWithRosetta": true})"));
    fetch();
    EXPECT_TRUE(settings->runClientWithRosetta());
}

TEST_F(ExternalSettingsTest, FailedFetchIsReportedAndRetriedInOneChain)
{
    m_server.script("/options.json", {HttpsTestServer::status(500), HttpsTestServer::status(500),
                                      HttpsTestServer::ok(R"({"runClientWithRosetta": true})")});
    Settings* settings = Settings::instance();
    LogCapture log;

    // The page loads several times while the site fails: one chain serves them all.
    settings->getExternalSettings();
    settings->getExternalSettings();
    ASSERT_TRUE(m_server.waitForRequests(1));
    settings->getExternalSettings();
    ASSERT_TRUE(spinUntil([&] { return !settings->isFetchingExternalSettings(); }));

    EXPECT_TRUE(settings->runClientWithRosetta());
    EXPECT_EQ(m_server.requestCount("/options.json"), 3);
    EXPECT_EQ(m_waits, QList<int>({1000, 1000}));
    EXPECT_EQ(log.count("ExceptionLogger::logException DownloadError"), 2) << log.joined().toStdString();

    // Once the document arrived, the next page load fetches it anew.
    fetch();
    EXPECT_EQ(m_server.requestCount("/options.json"), 4);
    EXPECT_EQ(m_waits.size(), 2);
}
