#pragma once

#include "launcherversion.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include <functional>
#include <optional>

class QNetworkConfigurationManager;
class QTranslator;

// The launcher's settings model: the one object through which the start-up
// code, the windows, the page bridge and the update pipelines reach run-time
// settings that are not stored values of Config, and through which user
// actions travel as signals to the user interface. Main thread only.
class Settings : public QObject
{
    Q_OBJECT

public:
    // The telemetry events the settings model sends. The event recorder
    // installs its methods here; until it does, the events go nowhere.
    struct TelemetryEvents {
        std::function<void(const QDateTime& processStartTime, bool startedByUpdater)> launcherStarted;
        std::function<void(long long seconds)> launcherInstalled;
        std::function<void(const QString& server, long long seconds)> clientInitiallyLaunched;
        std::function<void(const QString& application, const QString& environment, const QString& displayName,
                           const QString& userId, const QString& locale, const QString& ownershipTokenPath)>
            epicLauncherInitialized;
    };

    // Runs `retry` after `milliseconds` on the main thread. The real one is a
    // single-shot timer on the settings model.
    using RetryWait = std::function<void(int milliseconds, std::function<void()> retry)>;

    // A server's download figures: bytes per second, bytes so far, the build.
    struct DownloadFigures {
        float speed = -1.0f;
        qint64 bytes = 0;
        QString build;
    };

    // What the settings model reads from and hands to the server list.
    // Start-up installs the server list's; until then no server is known and
    // the test servers are the stored ones.
    struct ServerListHooks {
        // Nothing for a key that names no server.
        std::function<std::optional<DownloadFigures>(const QString& server)> downloadFigures;
        std::function<QStringList()> testServers;
        std::function<void(const QStringList& keys)> enableTestServers;
        std::function<void()> resetLastKnownBuilds;
    };

    // Fetches the document at an address and answers once, on the context's
    // thread: its contents, or the error that ended the fetch. Start-up
    // installs the downloader's; until then nothing is fetched.
    struct FetchedDocument {
        bool failed = false;
        QString error;
        QByteArray contents;
    };
    using DocumentFetch = std::function<void(const QUrl& url, const QString& name, QObject* context,
                                             std::function<void(const FetchedDocument&)> done)>;

    static constexpr int externalSettingsRetryMsecs = 1000;

    static Settings* instance();

    // --- language -----------------------------------------------------------
    QString getLanguage() const { return m_language; }
    // A code of the language table: the preferred one when it is in the table,
    // else the first system UI language whose part before "-" is, else "en".
    static QString detectLanguage(const QString& preferred);
    static QString detectLanguage(const QString& preferred, const QStringList& uiLanguages);
    static QStringList getLanguagesSupported();
    QString getLanguageName(const QString& code) const;
    void setLanguage(const QString& code);
    void setupTranslator();

    // --- launcher -----------------------------------------------------------
    QByteArray getMachineHash() const { return m_machineHash; }
    QString getLauncherTitle() const;
    // The build number compiled in; static, so pool threads may ask too.
    static QString getLauncherVersion();
    static bool isLocalDevelopmentBuild();
    QStringList getLauncherVersionTypeNames() const;

    // Developer machines are those on the maker's or the partner's internal
    // network; "dev-mode" unlocks the same features anywhere.
    bool isOnZykDomain() const;
    bool isOnVeskDomain() const;
    bool areDevFeaturesEnabled() const;
    static bool isOnInternalDomain(const QString& internalDomain, const QString& localDomainName,
                                   const QString& localHostName);

    QString getStaticUIVersion() const;
    LauncherVersion getUserProvidedVersion() const;
    void clearUserProvidedVersion();

    bool startedFromEpicGames() const;

    // Valid only after initialize().
    bool isOnline() const;

    bool hasWebUiSettingSupport() const { return m_webUiSettingSupport; }
    void setWebUiSettingSupport(bool support);
    bool shouldVerifyAndPurgeBecauseOfHuxMigration() const { return m_shouldVerifyAndPurgeBecauseOfHuxMigration; }
    void setShouldVerifyAndPurgeBecauseOfHuxMigration(bool verify);

    // Download figures of the server that reported its speed last.
    void setLastDownloadServer(const QString& server) { m_lastDownloadServer = server; }
    float getDownloadSpeed() const;
    qint64 getDownloadedBytes() const;
    QString getDownloadedBuild() const;
    void resetLastKnownBuildForAllServers();

    QSize getDefaultLauncherSize() const { return QSize(1184, 580); }
    QSize getMinimumLauncherSize() const { return QSize(900, 580); }
    QSize getPopupWindowSize() const { return QSize(582, 650); }
    QSize getMainWindowSize() const { return QSize(980, 600); }
    bool shouldRouteConsoleOutputToLog() const { return true; }

    void saveSharedCacheFolder(const QString& folder);

    // The launcher web site's page of one web-interface version.
    QString getLandingPageUrl(const QString& version) const;
    // Whether the address lies on one of the launcher's own hosts.
    bool isLauncherDomain(QUrl url) const;

    // --- start-up -----------------------------------------------------------
    void initialize();
    void logStartup(const QDateTime& startTime);
    void logFirstRun();
    void checkIfFirstClientLaunch(const QString& server);

    // --- actions that reach the user interface as signals -------------------
    void save();
    void sendSSOCode(const QString& query);
    void openServerList();
    void reloadLauncher();
    void triggerWebUiSettings();

    // --- the settings document of the web page ------------------------------
    void marshalJsonForWeb(QMap<QString, QVariant>& map) const;
    QJsonObject marshalSettingsToWeb() const;
    // Applies the members the document holds with the expected JSON type; a
    // missing or mistyped member leaves its setting as it is.
    void receiveSettingsFromWeb(const QJsonObject& settings);

    // --- the external options document "options.json" -----------------------
    // Fetches the document, again every second until it arrives. While a
    // fetch or a retry is pending, further calls join it.
    void getExternalSettings();
    void onExternalSettingsFinished(const FetchedDocument& document);
    // True from a fetch's start until the document arrived.
    bool isFetchingExternalSettings() const { return m_externalSettingsPending; }
    bool showRosettaWarning() const { return m_showRosettaWarning; }
    bool runClientWithRosetta() const { return m_runClientWithRosetta; }
    bool showDirectXDeprecationWarning() const { return m_showDirectXDeprecationWarning; }

    // --- seams ----------------------------------------------------------------
    static void setServerListHooks(ServerListHooks hooks);
    static void setDocumentFetch(DocumentFetch fetch);
    void setTelemetryEvents(TelemetryEvents events) { m_events = std::move(events); }
    void setRetryWait(RetryWait wait) { m_retryWait = std::move(wait); }
    // Tests only: where detectLanguage(preferred) takes the system UI
    // languages from; an empty function restores the system's.
    static void setUiLanguagesSourceForTests(std::function<QStringList()> source);
    // Tests only: the next instance() call starts from a fresh object.
    static void resetForTests();

signals:
    void settingsChanged();
    void displayDx9Warning();
    void showServerList();
    void refreshLauncher();
    void clientSettingsProfilesChanged(QString servername);
    void setTitleBarHeight(int height);
    void tokenRequired(QString servername);
    void startRefreshCycle();
    void tavikDeviceIdAllocated(QString deviceId);
    void ssoCodeReceived(QString ssoCode);
    void openWebUiSettings();
    void updateSettingsButton();
    void environmentChanged();

public slots:
    void onOnlineStateChanged(bool isOnline);

private:
    explicit Settings(QObject* parent = nullptr);
    ~Settings() override;

    // Nothing when no server was remembered or the key names none.
    std::optional<DownloadFigures> lastDownloadFigures() const;
    void createNetworkConfigurationManager();
    void logSettings() const;
    void logPlaces() const;
    void logFreeSpace() const;
    void leaveDevelopmentChannelOnOrdinaryMachine();
    void startExternalSettingsDownload();

    void applyLauncherType(const QJsonObject& settings);
    void applyLanguage(const QJsonObject& settings);
    void applyTestServers(const QJsonObject& settings);

    QNetworkConfigurationManager* m_networkConfigurationManager = nullptr;
    bool m_shouldVerifyAndPurgeBecauseOfHuxMigration = false;
    bool m_webUiSettingSupport = false;
    QString m_lastDownloadServer;
    bool m_showRosettaWarning = false;
    bool m_showDirectXDeprecationWarning = false;
    bool m_runClientWithRosetta = false;
    QByteArray m_machineHash;
    QString m_language;
    QTranslator* m_translator = nullptr;

    TelemetryEvents m_events;
    RetryWait m_retryWait;
    // True from the start of a fetch of "options.json" until it succeeded,
    // across the waits between attempts: one chain of attempts at a time.
    bool m_externalSettingsPending = false;
};
