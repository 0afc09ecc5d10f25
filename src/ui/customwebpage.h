#pragma once

#include "consoleseal.h"
#include "pagemessagebudget.h"
#include "eventloggertypes.h"
#include "launcherupdateerrors.h"
#include "launcherversion.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>
#include <QWebEnginePage>

#include <functional>
#include <memory>

class AttachedProcess;
class LauncherUpdater;
class LoginWebEngineView;
class PageCommandArguments;
class QGridLayout;
class QWidget;
class ServerManager;
class SharedCache;
class SocketHandler;
enum class ClientSettingsProfileResult : int;

// The browser page that shows the launcher web interface, and the bridge
// between it and the application. The page speaks by console messages that
// carry commands; the application speaks by short scripts that call the
// page's functions (page calls). Page calls wait in a queue while the page
// loads and run, in order, once it has said it is ready.
//
// Stored credentials, tokens and the analytics session id go only to a page
// of the launcher site's own origin, and never into the log. Commands are
// taken only from the main frame of such a page (or of the built-in error
// page, or of a login page, each in its narrower set), never from a frame
// inside it, whatever that frame's script calls itself. The launcher's window
// shows nothing else: any other address goes to the system browser.
//
// Main thread only.
class CustomWebPage : public QWebEnginePage
{
    Q_OBJECT

public:
    // What the bridge reads from its surroundings. Empty functions take the
    // launcher's own; tests hand in theirs.
    // What the page's "launchvyr" asks of a server.
    struct ClientStart {
        QString token;
        QString settingsProfile;
        QString username;
        int userId = 0;
        QString refreshToken;
    };

    struct Environment {
        std::function<bool()> isOnline;
        std::function<bool()> isOsSupported;
        // The shut-down exchange stops waiting for a page that has not
        // answered by then, so closing the launcher can never hang on it.
        int shutdownTimeoutMs = 5000;
        // The launcher's own update and the shared cache, whose signals the
        // page hears and which its commands drive; null takes the launcher's.
        LauncherUpdater* launcherUpdater = nullptr;
        SharedCache* sharedCache = nullptr;
        // Starts a server's game client; empty takes the server's own start.
        std::function<void(ServerManager* server, const ClientStart& start)> startClient;
    };

    // Pop-up windows open at once; a page asking for more gets none.
    static constexpr int maxOpenPopups = 3;
    // Addresses the launcher's window refuses go to the system browser, at
    // most one in this time: a page may try a thousand in a loop.
    static constexpr int systemBrowserIntervalMs = 1000;

    // Whether a login page's window may end a login. A login ends only in a
    // window in which the launcher started one: the login view the launcher
    // page asked for, or a pop-up that the launcher's own page opened (its
    // main frame announces each window it opens before the browser makes it;
    // no frame of another site can). Decided once, when the window is made.
    //
    //   None      the launcher's own page, or a page no window of a login
    //   Launchers the login view, or a pop-up the launcher's page opened
    //   Foreign   a pop-up that a frame of another site, or a page of another
    //             site, opened
    enum class LoginWindow { None, Launchers, Foreign };
    // Relay messages held while the page is not ready; beyond either bound
    // further ones are dropped until the page has taken the held ones.
    static constexpr int maxQueuedRelayMessages = 200;
    static constexpr qint64 maxQueuedRelayBytes = 2 * 1024 * 1024;

    explicit CustomWebPage(QWidget* parent);
    CustomWebPage(QWidget* parent, Environment environment);
    ~CustomWebPage() override;

    // Runs one page call now when the page is ready, else queues it. The log
    // shows logText in place of the script when it is not empty.
    void executeJavaScript(const QString& script, const QString& logText);
    // The same for a call that is made only when the page defines the
    // function; arguments are literals made by PageScript.
    void executeJavaScriptIf(const QString& function, const QString& arguments, const QString& logText);

    // The page-ready sequence, run when the page reports "javascriptReady".
    void handleJavascriptReady();
    // Reloads the page for the bridge (Reload or ReloadAndBypassCache). The
    // page counts as not ready from this moment, so calls made before the
    // load has started wait for the new document instead of running in the
    // outgoing one.
    void reloadDocument(WebAction action = Reload);

    // Pop-up pages hand their commands to the page that opened them. A page
    // that has had an owner is a login page for good: it no longer hears the
    // launcher's signals and drops page calls, since it never reports ready.
    void setOwner(CustomWebPage* owner);
    CustomWebPage* owner() const { return m_owner; }
    // The last navigation asked of the page was refused: the load the
    // browser reports for it failed by the page's own choice, and the
    // document shown is the one before.
    bool refusedLastNavigation() const { return m_refusedNavigation; }
    bool isLoginPage() const { return m_loginPage; }
    LoginWindow loginWindow() const { return m_loginWindow; }

    // Asks the page for its user lists and waits for the answer; at most
    // Environment::shutdownTimeoutMs, and not at all once the page's renderer
    // has died or when the page is not the launcher's.
    UserList runWebShutdownProcess();

    // Answers a profile command: settingok, or settingerror with the result.
    void settingResult(ClientSettingsProfileResult result, const QString& server, const QString& name);
    // Sends the server's profile names to the page ("Default" when it has
    // none).
    void profilelist(const QString& server);

    // Login windows (customwebpagelogin.cpp). The embedded login view is laid
    // over the launcher page; at most one exists.
    void openLoginWidget(const QUrl& url, const QString& username);
    void createLoginWindow();
    void closeLoginWindow(bool cancelled);
    // A login page reached the end of the login: its address carries the
    // code and the state.
    void completeLoginFrom(CustomWebPage* senderPage);
    // The end of a login in one of this page's login windows, with the query
    // that carries the code and the state; ignored unless a login of the
    // launcher's is open in that window.
    void endLogin(CustomWebPage* window, const QUrlQuery& query);
    void sendSsoCode(const QUrlQuery& query);
    LoginWebEngineView* loginView() const;
    QList<LoginWebEngineView*> popupViews() const;

    // The WebSocket relay (customwebpagelogin.cpp): at most one, replaced by
    // a further open.
    void openWebSocket(int port);
    void closeWebSocket();
    SocketHandler* socketHandler() const { return m_socketHandler.get(); }

    // Appends one entry per element of a user list sent by the page.
    static void PopulateUsersFromJson(const QJsonArray& array, QList<UsersOnServer>& users);

    // Senders of the page-ready sequence.
    void sendInstallerJourneyId();
    void sendRunningClientsToUI();
    void sendSingleUseInstallerTokenToUI();
    void sendUnsupportedOperatingSystemWarning();
    void sendOperatingSystemInfo();
    void sendDirectXDeprecationWarning();
    void setSettings();
    void processStarted(AttachedProcess* process);

    void setPlayable(const QString& server, bool playable);
    void setProgress(const QString& server, float progress, const QString& message);
    void setTavikDeviceId(const QString& tavikDeviceId);
    // The four version arguments of the launcher-update page calls.
    static QString getVersionArguments(const LauncherVersion& version, bool needsElevation);

signals:
    void webShutdownFinished();

public slots:
    // A login callback's query text, handed over from the URL scheme.
    void onSsoCodeReceived(QString query);
    void onTextMessageReceived(QString message);
    void onLauncherVersionCheckFinished(bool updateFound, bool requiredUpdate);
    void onLoadStarted();
    void onLoadFinished(bool ok);
    void onProcessStarted(AttachedProcess* process);
    void onProcessFinished(AttachedProcess* process, int exitCode);
    void onProcessFailedToStart(QString username, bool shouldRequeue);
    void onServerReady(ServerManager* server);
    void onServerUpdateStarted(ServerManager* server);
    void onServerUpdateFailed(ServerManager* server, int error, QString msg);
    void onServerUpdateProgress(ServerManager* server, float progress, QString msg);
    void onServerUpdateEnded(ServerManager* server, bool changesMade);
    void onServerVersionUpdate(ServerManager* server, QString version);
    void onTavikDeviceIdAllocated(QString tavikDeviceId);
    void onOpenWebUiSettings();
    void onUpdateSharedCacheButtonsState(bool enabled);
    void onUpdateSharedCacheStatusMessage(QString message);
    void onSharedCacheProgressBarValue(float value, QString message);
    void onSetSharedCacheFolderName(QString folder);
    void onLauncherUpdateDownloadStarted(LauncherVersion version, bool needsElevation);
    void onLauncherUpdateProgress(LauncherVersion version, bool needsElevation, float percentage, QString message);
    void onLauncherUpdateMessage(LauncherVersion version, bool needsElevation, QString message);
    void onLauncherUpdateDownloadCancelled(LauncherVersion version, bool needsElevation);
    void onLauncherUpdateDownloadFailed(LauncherVersion version, bool needsElevation, int errorCode);
    void onLauncherUpdateDownloadFinished(LauncherVersion version, bool needsElevation);
    void onLauncherUpdateFailed(LauncherVersion version, bool needsElevation, LauncherUpdateErrors errorCode);
    void showErrorMessage(const QString& title, const QString& message, int timeout);
    void showUiNotification(const QString& title, const QString& message, int timeout);

protected:
    QWebEnginePage* createWindow(WebWindowType type) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int lineNumber,
                                  const QString& sourceID) override;
    bool certificateError(const QWebEngineCertificateError& error) override;
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;

private:
    void connectServers();
    void disconnectServers();
    void sendFirstRunCommand();
    void sendServerStates();
    void sendServerList();
    void sendFirstRunToAnalytics();
    void sendStoredUserCredentials();
    void sendEpicLogin();
    void sendDownloadStatus(const QString& type, const QString& server, const QString* message = nullptr);
    void onShutdownAnswer(int run, const QVariant& result);
    bool isOnline() const;
    bool isOsSupported() const;
    // True when the page now shown may receive stored secrets; logs a refusal.
    bool maySendSecrets(const char* what) const;
    LauncherUpdater* launcherUpdater() const;
    SharedCache* sharedCache() const;

    // Commands (customwebpagecommands.cpp). A command read from the console
    // of senderPage: only the launcher's pages are obeyed, the built-in page
    // and login pages only in their few commands; every other command is
    // logged by its word and dropped.
    void handleCommand(const ConsoleSeal::Message& message, CustomWebPage* senderPage);
    using CommandHandler = std::function<void(CustomWebPage* page, const PageCommandArguments& arguments,
                                              CustomWebPage* senderPage)>;
    static const QHash<QString, CommandHandler>& commandHandlers();
    static bool mayGiveCommand(const QString& word, const CustomWebPage* senderPage,
                               const ConsoleSeal::Message& message);
    void installConsoleSeal();
    ServerManager* knownServer(const QString& key) const;
    AttachedProcess* runningClient(const PageCommandArguments& arguments) const;
    void launchClient(const PageCommandArguments& arguments);
    void setServerToken(const PageCommandArguments& arguments);
    void createProfile(const PageCommandArguments& arguments);
    void renameProfile(const PageCommandArguments& arguments);
    void deleteProfile(const PageCommandArguments& arguments);
    void openProfilesDialog();
    void setDirectX12FeatureAvailability(const PageCommandArguments& arguments);
    void openUrl(const PageCommandArguments& arguments);
    // Hands a web address to the system browser and records that it did.
    void openInSystemBrowser(const QUrl& url, const QString& medium);
    // The launcher's window refused to show the address.
    void leaveForSystemBrowser(const QUrl& url);
    bool mayNavigate(const QUrl& url, bool isMainFrame);
    // A navigation to the login callback's address, which never goes to the
    // desktop: it ends a login when it is the main frame of a login window.
    void takeLoginCallback(const QUrl& url, bool isMainFrame);
    // The launcher's page announces a window it is about to open, or that
    // its call to open one has returned.
    void onWindowNotice(const ConsoleSeal::Message& message);
    void onUrlChanged(const QUrl& url);
    // The login view, or a pop-up the launcher page opened, is open.
    bool hasLauncherLoginOpen() const;
    bool hasLauncherLoginOpenIn(const CustomWebPage* window) const;
    void openLauncherFolder(const QString& folder);
    void installUpdate(const PageCommandArguments& arguments);
    void recordUserListLoaded(const PageCommandArguments& arguments);
    void recordNotificationDisplayed(const PageCommandArguments& arguments);

    void onLoginViewLoadFinished(bool ok);
    // The grid of the web interface host the launcher page is shown in.
    QGridLayout* hostGrid() const;
    void closePopupViews();
    void stopTakingPageCalls();
    // Relay messages wait in the call queue while the page is not ready;
    // true when one more of this size still fits.
    bool mayQueueRelayMessage(const QString& message);

    // A queued call keeps the text its log line shows, so a call that hides a
    // value from the log still hides it when it runs later.
    struct QueuedCall {
        QString script;
        QString logText;
    };

    bool m_javascriptReady = false;
    QList<QueuedCall> m_scriptQueue;
    int m_queuedRelayMessages = 0;
    qint64 m_queuedRelayBytes = 0;
    // Relay messages are being dropped: logged once per burst.
    bool m_droppingRelayMessages = false;
    ConsoleSeal m_seal;
    PageMessageBudget m_messageBudget;
    QList<UsersOnServer> m_pinned;
    QList<UsersOnServer> m_notPinned;
    bool m_startupUserListSent = false;
    QString m_loadStartUrl;
    QElapsedTimer m_loadTimer;
    QPointer<CustomWebPage> m_owner;
    bool m_loginPage = false;
    LoginWindow m_loginWindow = LoginWindow::None;
    // The page's main frame has announced a window it is opening; the next
    // window the browser makes for this page is that one.
    bool m_windowAnnounced = false;
    // Set by a refused navigation, until the next main-frame navigation is
    // accepted.
    bool m_refusedNavigation = false;
    // The last address handed to the system browser for a refused
    // navigation, and how many were refused since without a hand-over.
    QElapsedTimer m_lastSystemBrowserOpen;
    int m_refusedSinceSystemBrowserOpen = 0;
    QPointer<LoginWebEngineView> m_loginView;
    // Owned; guarded, because a window the user closed stays listed and the
    // page must not trip over one deleted meanwhile.
    QList<QPointer<LoginWebEngineView>> m_popupViews;
    QString m_autofillUsername;
    std::unique_ptr<SocketHandler> m_socketHandler;

    Environment m_environment;
    // Cleared when the renderer dies, set again when a new load starts one.
    bool m_rendererAlive = true;
    // Shut-down exchanges are numbered; an answer counts only while its own
    // exchange still waits.
    int m_shutdownRun = 0;
    int m_openShutdownRun = 0;
    int m_answeredShutdownRun = 0;
    // Script callbacks may run while the web page base class is destroyed;
    // they check this flag, which the destructor clears first.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

    static bool s_hasSentFirstTimeSteamStarted;
};
