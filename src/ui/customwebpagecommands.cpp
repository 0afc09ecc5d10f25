// The page's side of the bridge: console messages in, commands dispatched.

#include "customwebpage.h"

#include "clientprocesses.h"
#include "clientprocessoperations.h"
#include "clientsettingsprofiles.h"
#include "config.h"
#include "eventlogger.h"
#include "exceptionlogger.h"
#include "launcheraddress.h"
#include "launcherupdater.h"
#include "logging.h"
#include "migratesettingsgui.h"
#include "pagecommandarguments.h"
#include "pagelogtext.h"
#include "pagescript.h"
#include "paths.h"
#include "servermanager.h"
#include "servers.h"
#include "settings.h"
#include "sharedcache.h"
#include "steamauth.h"
#include "urlopener.h"
#include "userinformation.h"
#include "webgui.h"
#include "weblog.h"

#include <QJsonDocument>
#include <QSet>
#include <QWebEngineProfile>
#include <QtDebug>

using namespace PageScript;

namespace {

// What a login page may ask for: to hand over the login it reached, or to
// close its window. Everything else belongs to the launcher page.
const QSet<QString>& loginCommands()
{
    // Built on first use and shared by every page. The words are compared exactly, capitals
    // included, and must match keys of commandHandlers: a word listed here without a handler would
    // pass mayGiveCommand and then do nothing.
    static const QSet<QString> words{QStringLiteral("ssoCode"), QStringLiteral("closeloginwindow")};
    return words;
}

// The built-in error page only sends its links to the system browser.
const QSet<QString>& builtInPageCommands()
{
    // Consulted in mayGiveCommand when the page shown is built in rather than the launcher site's.
    // Adding a word here lets a page that works without the site drive that handler too.
    static const QSet<QString> words{QStringLiteral("openurl")};
    return words;
}

LauncherVersion launcherVersion(const PageCommandArguments& arguments)
{
    // A reason the launcher has no name for reads as unknown.
    int type = arguments.integer("type");
    // The bounds are tested on the plain integer, before the cast, so a number such as
    // REQUIRED_BY_AGE + 1 becomes UNKNOWN_UNSPECIFIED instead of an enum value without a name.
    // Both ends are allowed. A new reason placed after REQUIRED_BY_AGE would read as unknown until
    // this limit is moved.
    if (type < UNKNOWN_UNSPECIFIED || type > REQUIRED_BY_AGE)
        type = UNKNOWN_UNSPECIFIED;
    return LauncherVersion(arguments.text("version"), LauncherVersionUpdateType(type));
}

// What the page did with an offered update: of the launcher itself ("app"),
// or of the web interface alone, which has a version text and nothing else.
void recordUpdateOffer(const PageCommandArguments& arguments, bool needsElevation,
                       void (EventLogger::*launcherUpdate)(const LauncherVersion&, bool),
                       void (EventLogger::*webInterfaceUpdate)(const QString&))
{
    // The caller picks the event by passing two EventLogger member functions, one per kind of
    // update, so displayUpdate and deferUpdate share this choice. needsElevation goes into the
    // launcher's event alone; for a web interface update it is ignored.
    EventLogger* recorder = EventLogger::instance();
    if (arguments.boolean("app"))
        (recorder->*launcherUpdate)(launcherVersion(arguments), needsElevation);
    else
        (recorder->*webInterfaceUpdate)(arguments.text("version"));
}

// The page's word must match exactly: "PLAY_NOW" gives PLAY_NOW, while "play_now" or an empty word
// gives UNKNOWN. The click is still recorded then, just without its source.
PlayButton playButton(const QString& word)
{
    if (word == QLatin1String("SINGLE_USER"))
        return PlayButton::SINGLE_USER;
    if (word == QLatin1String("PLAY_NOW"))
        return PlayButton::PLAY_NOW;
    if (word == QLatin1String("LAUNCH_GROUP"))
        return PlayButton::LAUNCH_GROUP;
    return PlayButton::UNKNOWN;
}

// A word outside the two named errors becomes UNKNOWN, so a failed login is still counted when the
// page reports a type that has no name here.
LoginErrorType loginErrorType(const QString& word)
{
    if (word == QLatin1String("NETWORK_ERROR"))
        return LoginErrorType::NETWORK_ERROR;
    if (word == QLatin1String("TIMEOUT"))
        return LoginErrorType::TIMEOUT;
    return LoginErrorType::UNKNOWN;
}

// Development is the fallback and not a checked word: "release" and "beta" select their channels,
// and any other text, an empty one included, selects LAUNCHER_DEVELOPMENT.
int launcherChannel(const QString& type)
{
    if (type == QLatin1String("release"))
        return LAUNCHER_RELEASE;
    if (type == QLatin1String("beta"))
        return LAUNCHER_BETA;
    return LAUNCHER_DEVELOPMENT;
}

} // namespace

// --- transport -------------------------------------------------------------------

void CustomWebPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                             int lineNumber, const QString& sourceID)
{
    // The seal belongs to the page whose console carried the message.
    const ConsoleSeal::Message read = m_seal.read(message);
    // Window notices are taken before the owner is looked up, because they concern the windows of
    // the page whose console carried them, and m_windowAnnounced is kept per page. Without a seal
    // the same text does not count as a notice; it falls through to the branches below.
    if (read.kind == ConsoleSeal::Message::Kind::Sealed
        && (read.command == ConsoleSeal::windowOpeningNotice || read.command == ConsoleSeal::windowOpenedNotice)) {
        onWindowNotice(read);
        return;
    }
    // Commands are handled before the message budget is touched, so a page that floods its console
    // with diagnostics cannot use up the room for its own commands.
    if (read.kind != ConsoleSeal::Message::Kind::Diagnostics) {
        // m_owner is a guarded pointer and turns null when the opening page is deleted. The
        // orphaned page then handles its own commands, but m_loginPage stays set, so it is still
        // held to the login commands.
        CustomWebPage* handler = m_owner ? m_owner.data() : this;
        // The sender is passed along with the command so that the checks look at the page that
        // spoke, not at the owner that carries the command out. Passing the owner instead would
        // give a login page the launcher page's rights.
        handler->handleCommand(read, this);
        return;
    }
    // Taken before the text is shortened or searched, so a message over the budget costs next to
    // nothing. It is dropped without a trace, and that includes errors, which then do not reach
    // the error reporter either.
    if (!m_messageBudget.take())
        return;
    // The page's own address carries the store ticket in its query, and the
    // page's messages may quote any address or run to megabytes; none of them
    // is logged whole.
    const QString text = PageLogText::text(m_seal.withoutSecrets(message));
    const QString source = PageLogText::address(sourceID);
    // The browser's info level is logged as debug, since ordinary page chatter is of no interest
    // outside a debug log.
    switch (level) {
    case InfoMessageLevel:
        qCDebug(lcWeb) << "info:" << text << lineNumber << source;
        break;
    case WarningMessageLevel:
        qCWarning(lcWeb) << "warning:" << text << lineNumber << source;
        break;
    case ErrorMessageLevel: {
        // The error reporter logs every report it is given: that line is the
        // error's one line in the log.
        const QString report = QStringLiteral("%1 %2 %3").arg(text, QString::number(lineNumber), source);
        // The search runs on the whole message and not on the shortened text, which may have lost
        // the header's name. A blocked cross-origin request whose message names that header is
        // reported as CorsError; a plain script error is reported as JavaScriptError.
        const QString kind = message.contains(QLatin1String("Access-Control-Allow-Origin"))
            ? QStringLiteral("CorsError")
            : QStringLiteral("JavaScriptError");
        ExceptionLogger::instance()->logException(kind, report, QStringLiteral("javaScriptConsoleMessage"),
                                                  QStringLiteral(__FILE__), __LINE__);
        break;
    }
    }
}

// --- dispatch --------------------------------------------------------------------

void CustomWebPage::handleCommand(const ConsoleSeal::Message& message, CustomWebPage* senderPage)
{
    // The command word and its arguments sit side by side in one JSON object, such as cmd
    // "getprofiles" next to server. Text that does not parse, or that holds something other than
    // an object, yields an empty object and so an empty word, for which there is no handler.
    const QJsonObject command = QJsonDocument::fromJson(message.command.toUtf8()).object();
    const QString word = command.value(QLatin1String("cmd")).toString();
    // Arguments carry tokens, login codes and credentials: only the word is
    // ever logged.
    qDebug() << "handleCommand:" << PageLogText::text(word) << senderPage;

    // The permission check comes before the lookup, so a page without the right gets the same
    // refusal for a known word as for an unknown one.
    if (!mayGiveCommand(word, senderPage, message))
        return;
    const auto handler = commandHandlers().constFind(word);
    // An unknown word from a permitted page does nothing more; the line logged above is its one
    // trace. The handler gets this page, which for a login window is the owner, and the sender
    // separately, because ssoCode needs the window in which the login ended.
    if (handler != commandHandlers().constEnd())
        (*handler)(this, PageCommandArguments(command), senderPage);
}

// Works through four refusals in a fixed order: a message without the seal, a page that is neither
// the launcher's nor built in, a word outside the built-in page's set, and a word outside the
// login set. Each logs its reason and returns, so later checks may rely on the earlier ones. The
// address comes from the sender, while the origin travels with the message.
bool CustomWebPage::mayGiveCommand(const QString& word, const CustomWebPage* senderPage,
                                   const ConsoleSeal::Message& message)
{
    // Frames of other sites inside the page write to the same console, and
    // any script may name itself after the launcher's own; only the main
    // frame's seal tells the page's own commands apart.
    if (message.kind != ConsoleSeal::Message::Kind::Sealed) {
        qCWarning(lcWeb) << "Ignoring the command" << PageLogText::text(word)
                         << "of a frame that is not the launcher page's own";
        return false;
    }
    // Only the launcher's own pages may drive the launcher: a page elsewhere
    // could otherwise start clients, open addresses or ask for everything
    // the page-ready sequence hands over. Both the address the page shows
    // and the origin its document had when it was made must be ours, so a
    // message of a document on its way out counts for no other.
    const QUrl address = senderPage ? senderPage->url() : QUrl();
    // Both halves are needed because the two can disagree during a navigation. If the page has
    // moved to a launcher address while a message of the previous site's document is still
    // arriving, the address passes, the origin does not, and the command is refused.
    const bool launcherPage =
        LauncherAddress::isLauncherPage(address) && LauncherAddress::isLauncherPage(message.origin);
    // Address and origin must be of the same kind. A launcher address with a built-in origin, or
    // the reverse, leaves both flags false and is refused just below.
    const bool builtInPage =
        LauncherAddress::isBuiltInPage(address) && LauncherAddress::isBuiltInPage(message.origin);
    // The null test has to stay ahead of the login check, which dereferences senderPage.
    if (!senderPage || (!launcherPage && !builtInPage)) {
        qCWarning(lcWeb) << "Ignoring the command" << PageLogText::text(word) << "of a page that is not the launcher's:"
                         << PageLogText::address(address);
        return false;
    }
    // Past the check above at least one flag is true, so a page that is not the launcher's is a
    // built-in one here. It may send openurl, while refreshLauncher, for instance, is refused.
    if (!launcherPage && !builtInPageCommands().contains(word)) {
        qCWarning(lcWeb) << "Ignoring the command" << PageLogText::text(word) << "of a page built into the launcher";
        return false;
    }
    // A login page shows the identity provider's forms; it may end the
    // login, never act for the launcher page.
    if (senderPage->isLoginPage() && !loginCommands().contains(word)) {
        qCWarning(lcWeb) << "Ignoring the command" << PageLogText::text(word)
                         << "of a login page:" << PageLogText::address(address);
        return false;
    }
    // The limits add up. A login page showing a built-in page would need a word found in both
    // sets, and they share none, so it can give no command at all. A login page on the identity
    // provider's own site was already refused by its address; it regains its two commands once it
    // is back on the launcher's.
    return true;
}

// One table serves all pages. The handlers capture nothing and get the page they act on as an
// argument; one that captured a page would keep pointing at it after its deletion. Being written
// inside a member function, they may call the private methods. Words are case-sensitive and follow
// no single style, so a key must be spelled exactly as the page sends it.
const QHash<QString, CustomWebPage::CommandHandler>& CustomWebPage::commandHandlers()
{
    using Arguments = PageCommandArguments;
    static const QHash<QString, CommandHandler> handlers{
        // game servers and clients
        {QStringLiteral("javascriptReady"),
         [](CustomWebPage* page, const Arguments&, CustomWebPage*) { page->handleJavascriptReady(); }},
        {QStringLiteral("launchvyr"),
         [](CustomWebPage* page, const Arguments& arguments, CustomWebPage*) { page->launchClient(arguments); }},
        {QStringLiteral("settoken"),
         [](CustomWebPage* page, const Arguments& arguments, CustomWebPage*) { page->setServerToken(arguments); }},
        {QStringLiteral("processstatus"),
         [](CustomWebPage* page, const Arguments& arguments, CustomWebPage*) {
             // The question is answered with the same page call that reports a start. When the
             // server is unknown or the user has no running client there, runningClient returns
             // null and the page hears nothing.
             if (AttachedProcess* process = page->runningClient(arguments))
                 page->processStarted(process);
         }},
        {QStringLiteral("quitprocess"),
         [](CustomWebPage* page, const Arguments& arguments, CustomWebPage*) {
             // A client may have ended between the page's click and this command, so finding no
             // process is an ordinary case and is passed over quietly.
             if (AttachedProcess* process = page->runningClient(arguments))
                 closeProcessNicely(process);
         }},
        {QStringLiteral("switchtoprocess"),
         [](CustomWebPage* page, const Arguments& arguments, CustomWebPage*) {
             if (AttachedProcess* process = page->runningClient(arguments))
                 switchToProcess(process);
         }},

        // client settings profiles
        {QStringLiteral("createprofile"),
         [](CustomWebPage* page, const Arguments& arguments, CustomWebPage*) { page->createProfile(arguments); }},
        {QStringLiteral("renameprofile"),
         [](CustomWebPage* page, const Arguments& arguments, CustomWebPage*) { page->renameProfile(arguments); }},
        {QStringLiteral("deleteprofile"),
         [](CustomWebPage* page, const Arguments& arguments, CustomWebPage*) { page->deleteProfile(arguments); }},
        {QStringLiteral("getprofiles"),
         [](CustomWebPage* page, const Arguments& arguments, CustomWebPage*) {
             const QString server = arguments.text("server");
             // An unknown server gets no reply here, unlike create, rename and delete, which
             // answer it with settingerror.
             if (page->knownServer(server))
                 page->profilelist(server);
         }},
        {QStringLiteral("openprofilesdialog"),
         [](CustomWebPage* page, const Arguments&, CustomWebPage*) { page->openProfilesDialog(); }},

        // login windows and the WebSocket relay
        {QStringLiteral("openloginwidget"),
         [](CustomWebPage* page, const Arguments& arguments, CustomWebPage*) {
             // fromUserInput completes what it is given: a bare host name gains the http scheme
             // and an absolute path becomes a file address. The check must therefore look at the
             // completed address and not at the text the page sent.
             const QUrl url = QUrl::fromUserInput(arguments.text("url"));
             if (!LauncherAddress::isWebAddress(url)) {
                 qCWarning(lcWeb) << "Refusing to open a login window on" << PageLogText::address(url);
                 return;
             }
             page->openLoginWidget(url, arguments.text("username"));
         }},
        {QStringLiteral("closeloginwindow"),
         [](CustomWebPage* page, const Arguments&, CustomWebPage*) { page->closeLoginWindow(true); }},
        {QStringLiteral("ssoCode"),
         [](CustomWebPage* page, const Arguments&, CustomWebPage* senderPage) { page->completeLoginFrom(senderPage); }},
        {QStringLiteral("openwebsocket"),
         [](CustomWebPage* page, const Arguments& arguments, CustomWebPage*) {
             page->openWebSocket(arguments.integer("port"));
         }},
        {QStringLiteral("closewebsocket"),
         [](CustomWebPage* page, const Arguments&, CustomWebPage*) { page->closeWebSocket(); }},

        // settings, stored credentials and DirectX 12 availability
        {QStringLiteral("settings"),
         [](CustomWebPage*, const Arguments& arguments, CustomWebPage*) {
             // The value is JSON text inside the command's own JSON, hence the second parse. Text
             // that does not parse arrives at receiveSettingsFromWeb as an empty object.
             const QJsonObject settings = QJsonDocument::fromJson(arguments.text("value").toUtf8()).object();
             Settings::instance()->receiveSettingsFromWeb(settings);
             EventLogger::instance()->settingsSaved();
         }},
        {QStringLiteral("storeUserCredentials"),
         [](CustomWebPage*, const Arguments& arguments, CustomWebPage*) {
             qDebug() << "storeUserCredentials (data omitted from logging)";
             UserInformation::instance()->setUserCredentials(arguments.text("data"));
         }},
        {QStringLiteral("storeUserAuxiliaryInfo"),
         [](CustomWebPage*, const Arguments& arguments, CustomWebPage*) {
             qDebug() << "storeUserAuxiliaryInfo" << "(data omitted from logging)";
             UserInformation::instance()->setAuxiliaryUserInformation(arguments.text("data"));
         }},
        {QStringLiteral("removeUserCredentialsAndAuxiliaryInfo"),
         [](CustomWebPage*, const Arguments&, CustomWebPage*) {
             UserInformation::instance()->removeUserCredentialsAndAuxiliaryInfo();
         }},
        {QStringLiteral("hasWebUiSupport"),
         [](CustomWebPage* page, const Arguments&, CustomWebPage*) {
             // Support is noted first, then the page is asked to hide its settings cog. The call
             // is skipped by a page that does not define hideSettingsCog, and it waits in the
             // queue if the page is not ready yet.
             Settings::instance()->setWebUiSettingSupport(true);
             page->executeJavaScriptIf(QStringLiteral("hideSettingsCog"), {}, {});
         }},
        {QStringLiteral("setDirectX12FeatureAvailability"),
         [](CustomWebPage* page, const Arguments& arguments, CustomWebPage*) {
             page->setDirectX12FeatureAvailability(arguments);
         }},

        // windows, folders, browser and shared cache
        {QStringLiteral("openurl"),
         [](CustomWebPage* page, const Arguments& arguments, CustomWebPage*) { page->openUrl(arguments); }},
        {QStringLiteral("openLauncherLogDirectory"),
         [](CustomWebPage* page, const Arguments&, CustomWebPage*) {
             page->openLauncherFolder(Paths::getLauncherLogsFolder());
         }},
        {QStringLiteral("openSharedCacheDirectory"),
         [](CustomWebPage* page, const Arguments&, CustomWebPage*) {
             page->openLauncherFolder(Paths::getSharedCacheFolder());
         }},
        {QStringLiteral("openScrivet"), [](CustomWebPage*, const Arguments&, CustomWebPage*) { connectScrivet(); }},
        {QStringLiteral("openServerList"),
         [](CustomWebPage*, const Arguments&, CustomWebPage*) { Settings::instance()->openServerList(); }},
        {QStringLiteral("refreshLauncher"),
         [](CustomWebPage*, const Arguments&, CustomWebPage*) { Settings::instance()->reloadLauncher(); }},
        {QStringLiteral("settitlebarheight"),
         [](CustomWebPage*, const Arguments& arguments, CustomWebPage*) {
             // This emits a signal of Settings rather than calling a setter, so the height takes
             // effect through whatever is connected to it.
             emit Settings::instance()->setTitleBarHeight(arguments.integer("height"));
         }},
        {QStringLiteral("clearAllVisitedLinks"),
         [](CustomWebPage* page, const Arguments&, CustomWebPage*) { page->profile()->clearAllVisitedLinks(); }},
        {QStringLiteral("showSignupForm"),
         [](CustomWebPage* page, const Arguments&, CustomWebPage*) {
             // The command comes back to the page as a call of the same name with true as its
             // argument, provided the page defines that function.
             page->executeJavaScriptIf(QStringLiteral("showSignupForm"), flag(true), {});
         }},
        {QStringLiteral("sharedCacheInitialize"),
         [](CustomWebPage* page, const Arguments&, CustomWebPage*) { page->sharedCache()->initialize(); }},
        {QStringLiteral("sharedCacheMoveDirectory"),
         [](CustomWebPage* page, const Arguments&, CustomWebPage*) { page->sharedCache()->moveSharedCacheFolder(); }},
        {QStringLiteral("sharedCacheVerify"),
         [](CustomWebPage* page, const Arguments&, CustomWebPage*) { page->sharedCache()->verify(); }},
        {QStringLiteral("sharedCachePurge"),
         [](CustomWebPage* page, const Arguments&, CustomWebPage*) { page->sharedCache()->purge(); }},
        {QStringLiteral("sharedCacheClose"),
         [](CustomWebPage* page, const Arguments&, CustomWebPage*) { page->sharedCache()->close(); }},
        {QStringLiteral("sharedCacheFixPermissions"),
         [](CustomWebPage* page, const Arguments&, CustomWebPage*) { page->sharedCache()->fixPermissions(); }},

        // launcher updates
        {QStringLiteral("downloadUpdate"),
         [](CustomWebPage* page, const Arguments& arguments, CustomWebPage*) {
             // Fetched through the page and not from the singleton, so that an updater handed in
             // with Environment is the one driven.
             page->launcherUpdater()->download(launcherVersion(arguments));
         }},
        {QStringLiteral("installUpdate"),
         [](CustomWebPage* page, const Arguments& arguments, CustomWebPage*) { page->installUpdate(arguments); }},

        // telemetry only
        {QStringLiteral("useradded"),
         [](CustomWebPage*, const Arguments& arguments, CustomWebPage*) {
             EventLogger::instance()->userAdded(arguments.text("server"), arguments.integer("userId"),
                                                EventLogger::stringToRememberType(arguments.text("rememberType")));
         }},
        {QStringLiteral("ui-settings"),
         [](CustomWebPage*, const Arguments& arguments, CustomWebPage*) {
             // The order must be that of uiSettings. Truth values and numbers convert into each
             // other silently, so swapping startupDelay with a neighbour would compile and record
             // wrong values.
             EventLogger::instance()->uiSettings(arguments.boolean("settingsChanged"),
                                                 arguments.boolean("startClientOnLogin"),
                                                 arguments.integer("startupDelay"),
                                                 arguments.boolean("rememberAccounts"),
                                                 arguments.boolean("debugLogsEnabled"));
         }},
        {QStringLiteral("user-toggled-remember"),
         [](CustomWebPage*, const Arguments& arguments, CustomWebPage*) {
             // The server stands under "serverId" in this command, while useradded and
             // usersremoved use "server". The keys belong to the page's messages and cannot be
             // evened out on this side alone.
             EventLogger::instance()->userRememberToggled(arguments.text("serverId"), arguments.integer("userId"),
                                                          arguments.boolean("rememberEnabled"));
         }},
        {QStringLiteral("usersremoved"),
         [](CustomWebPage*, const Arguments& arguments, CustomWebPage*) {
             EventLogger::instance()->usersRemoved(arguments.text("server"), arguments.integers("userIds"));
         }},
        {QStringLiteral("playbuttonclicked"),
         [](CustomWebPage*, const Arguments& arguments, CustomWebPage*) {
             EventLogger::instance()->playButtonClicked(arguments.text("server"),
                                                        playButton(arguments.text("sourceButton")));
         }},
        {QStringLiteral("loginbuttonclicked"),
         [](CustomWebPage*, const Arguments& arguments, CustomWebPage*) {
             // The page's own sign-in at start-up is no click.
             const QString origin = arguments.text("origin");
             // An empty origin is treated like "AUTOMATIC" and not counted; any other text counts
             // as a click.
             if (!origin.isEmpty() && origin != QLatin1String("AUTOMATIC"))
                 EventLogger::instance()->loginButtonClicked(arguments.text("server"));
         }},
        {QStringLiteral("userlistloaded"),
         [](CustomWebPage* page, const Arguments& arguments, CustomWebPage*) {
             page->recordUserListLoaded(arguments);
         }},
        {QStringLiteral("bitnesswarningshown"),
         [](CustomWebPage*, const Arguments&, CustomWebPage*) { EventLogger::instance()->bitnessWarningShown(); }},
        {QStringLiteral("bitnesswarningclosed"),
         [](CustomWebPage*, const Arguments&, CustomWebPage*) { EventLogger::instance()->bitnessWarningClosed(); }},
        {QStringLiteral("loginfailed"),
         [](CustomWebPage*, const Arguments& arguments, CustomWebPage*) {
             EventLogger::instance()->loginFailed(arguments.text("server"), loginErrorType(arguments.text("type")));
         }},
        {QStringLiteral("experimentparticipation"),
         [](CustomWebPage*, const Arguments& arguments, CustomWebPage*) {
             // Taking part is recorded, staying out is not: with inExperiment false the command
             // leaves no event.
             if (arguments.boolean("inExperiment"))
                 EventLogger::instance()->assignedToExperiment(arguments.text("experimentName"),
                                                               arguments.text("experimentGroup"));
         }},
        {QStringLiteral("uiSettingsToggled"),
         [](CustomWebPage*, const Arguments& arguments, CustomWebPage*) {
             EventLogger::instance()->settingsMenuToggled(arguments.boolean("opened"), SettingsMenuType::WEB);
         }},
        {QStringLiteral("notificationDisplayed"),
         [](CustomWebPage* page, const Arguments& arguments, CustomWebPage*) {
             page->recordNotificationDisplayed(arguments);
         }},
        {QStringLiteral("foundUiUpdate"),
         [](CustomWebPage*, const Arguments& arguments, CustomWebPage*) {
             EventLogger::instance()->launcherUiUpdateFound(arguments.text("version"));
         }},
        {QStringLiteral("displayUpdate"),
         [](CustomWebPage* page, const Arguments& arguments, CustomWebPage*) {
             // The elevation state is read for every offer, though recordUpdateOffer uses it for
             // updates of the launcher itself and drops it for the web interface.
             recordUpdateOffer(arguments, page->launcherUpdater()->needsElevation(),
                               &EventLogger::launcherUpdateDisplayed, &EventLogger::launcherUiUpdateDisplayed);
         }},
        {QStringLiteral("deferUpdate"),
         [](CustomWebPage* page, const Arguments& arguments, CustomWebPage*) {
             recordUpdateOffer(arguments, page->launcherUpdater()->needsElevation(),
                               &EventLogger::launcherUpdateDeferred, &EventLogger::launcherUiUpdateDeferred);
         }},
        {QStringLiteral("reauthenticationRequested"),
         [](CustomWebPage*, const Arguments& arguments, CustomWebPage*) {
             EventLogger::instance()->reauthenticationRequested(arguments.text("server"), arguments.text("username"));
         }},
    };
    return handlers;
}

// --- game servers and clients ------------------------------------------------------

ServerManager* CustomWebPage::knownServer(const QString& key) const
{
    // A key from the page names folders and a pipeline only once the server
    // list has it.
    ServerManager* server = Servers::instance()->getServer(key);
    // Null is a normal result that callers must test before going on. The warning is written here
    // so that they need not log the bad key again.
    if (!server)
        qWarning() << "Invalid server name:" << key;
    return server;
}

// Looks up a client by server and user name together, since one server may have clients of several
// users. Null stands both for a server that is not in the list and for a user without a running
// client; the three commands built on it treat the two alike.
AttachedProcess* CustomWebPage::runningClient(const PageCommandArguments& arguments) const
{
    const QString server = arguments.text("server");
    // Asks the list directly instead of using knownServer, so an unknown server is passed over
    // without a warning.
    if (!Servers::instance()->getServer(server))
        return nullptr;
    return ClientProcesses::instance()->getProcess(server, arguments.text("username"));
}

void CustomWebPage::launchClient(const PageCommandArguments& arguments)
{
    ServerManager* server = knownServer(arguments.text("server"));
    // Ends without a page call: the page is not told that the server was unknown, and the warning
    // from knownServer is the only sign.
    if (!server)
        return;
    // Gathered in one structure so that the replaceable start and the server's own start work from
    // the same values. A new argument has to be added to ClientStart and to both calls below.
    ClientStart start;
    start.token = arguments.text("token");
    start.settingsProfile = arguments.text("settingsProfile");
    start.username = arguments.text("username");
    start.userId = arguments.integer("userId");
    start.refreshToken = arguments.text("refreshToken");
    // An empty function tests false and selects the server's own start; calling it without this
    // test would throw.
    if (m_environment.startClient)
        m_environment.startClient(server, start);
    else
        server->play(start.token, start.settingsProfile, start.username, start.userId, start.refreshToken);
}

void CustomWebPage::setServerToken(const PageCommandArguments& arguments)
{
    const QString key = arguments.text("server");
    const QString token = arguments.text("token");
    if (ServerManager* server = knownServer(key)) {
        // The token is stored before the signal goes out, so a slot that runs directly on
        // startRefreshCycle already finds the new one. The log line between them leaves the token
        // out.
        server->setToken(token);
        qDebug() << "setToken";
        emit Settings::instance()->startRefreshCycle();
    }
    // Analytics signs in with the main server's token alone; a token for another server reaches
    // that server and leaves the EventLogger's as it was. The test compares names and does not
    // depend on the lookup above.
    if (key == Servers::instance()->getMainServerName())
        EventLogger::instance()->setAuthenticationToken(token);
}

// --- client settings profiles ------------------------------------------------------

void CustomWebPage::createProfile(const PageCommandArguments& arguments)
{
    const QString server = arguments.text("server");
    const QString name = arguments.text("name");
    // The profile to copy from is a nested object with a server and a name of its own, which may
    // belong to another server than the new profile. An empty server in it means that no base was
    // asked for.
    const PageCommandArguments inherit = arguments.object("inherit");
    const QString baseServer = inherit.text("server");
    const QString baseName = inherit.text("name");
    // This value stands when the target server is unknown, so the page gets an error instead of
    // waiting for an answer.
    ClientSettingsProfileResult result = ClientSettingsProfileResult::FolderFailed;
    if (knownServer(server)) {
        // With a known target there are two ways on. An empty or known base server leads to
        // createSettingsProfile; a base server that is named but unknown gives BaseProfileMissing,
        // and nothing is created. An empty base must be let through before knownServer sees it, or
        // every profile without a base would be looked up under an empty key.
        result = baseServer.isEmpty() || knownServer(baseServer)
            ? createSettingsProfile(nullptr, server, name, baseServer, baseName)
            : ClientSettingsProfileResult::BaseProfileMissing;
    }
    // Reached on every path, so each createprofile gets exactly one answer, settingok or
    // settingerror.
    settingResult(result, server, name);
}

void CustomWebPage::renameProfile(const PageCommandArguments& arguments)
{
    const QString server = arguments.text("server");
    const QString name = arguments.text("name");
    // The new name is read and used only for a known server. For an unknown one no folder is
    // touched and the page receives FolderFailed.
    const ClientSettingsProfileResult result = knownServer(server)
        ? renameSettingsProfile(server, name, arguments.text("newname"))
        : ClientSettingsProfileResult::FolderFailed;
    // The page finds the profile by the name it had when it asked.
    settingResult(result, server, name);
}

void CustomWebPage::deleteProfile(const PageCommandArguments& arguments)
{
    const QString server = arguments.text("server");
    const QString name = arguments.text("name");
    // An unknown server is reported as DeleteFailed here, where create and rename use
    // FolderFailed, so the page sees an error that fits what it asked for.
    const ClientSettingsProfileResult result = knownServer(server)
        ? deleteSettingsProfile(nullptr, server, name)
        : ClientSettingsProfileResult::DeleteFailed;
    settingResult(result, server, name);
}

void CustomWebPage::openProfilesDialog()
{
    MigrateSettingsGui dialog;
    dialog.setWindowTitle(Settings::instance()->getLauncherTitle());
    // exec runs an event loop of its own until the dialog closes, so further commands and signals
    // may be handled before it returns. Code added after this line must not assume that the page's
    // state is unchanged.
    dialog.exec();
}

// The helpers call, text, count and arguments come from PageScript. The command methods above have
// a parameter named arguments that hides the helper of that name, so building the reply belongs
// here.
void CustomWebPage::settingResult(ClientSettingsProfileResult result, const QString& server, const QString& name)
{
    if (result == ClientSettingsProfileResult::Success) {
        // Server and name pass through text(), which turns them into script literals. A profile
        // name containing a quote would otherwise end the string early and break the call.
        executeJavaScript(call(QStringLiteral("settingok"), arguments({text(server), text(name)})), {});
        return;
    }
    // The result travels as its enum number. The page interprets that number, so inserting or
    // reordering values of ClientSettingsProfileResult changes the meaning of errors for it.
    executeJavaScript(
        call(QStringLiteral("settingerror"), arguments({text(server), text(name), count(static_cast<int>(result))})),
        {});
}

void CustomWebPage::profilelist(const QString& server)
{
    QStringList names = getSettingsProfiles(server);
    // The name is added to the answer alone; no profile is created here. The page thus receives a
    // list with at least one entry.
    if (names.isEmpty())
        names.append(QStringLiteral("Default"));
    executeJavaScript(call(QStringLiteral("profilelist"), arguments({text(server), textArray(names)})), {});
}

// --- settings -----------------------------------------------------------------------

void CustomWebPage::setDirectX12FeatureAvailability(const PageCommandArguments& arguments)
{
    const int channel = launcherChannel(arguments.text("type"));
    const bool dx12 = arguments.boolean("dx12");
    const bool kal = arguments.boolean("kal");
    const bool vant = arguments.boolean("vant");
    Config* config = Config::instance();
    // One true flag is enough to write all three entries, the false ones included, so values from
    // an earlier command do not linger. The empty server name marks the channel-wide entry.
    if (dx12 || kal || vant) {
        // Available everywhere leaves no server of its own to flag.
        config->setDirectX12SettingsForEnvironment(channel, dx12, arguments.boolean("dx12OptIn"), QString());
        // The channel-wide flag takes precedence. With dx12 and kal both true, the general entry
        // is on and the kal entry off; with dx12 false and kal true, it is the other way round.
        // The opt-in value is passed as sent in either case.
        config->setDirectX12SettingsForEnvironment(channel, kal && !dx12, arguments.boolean("kalOptIn"),
                                                   QStringLiteral("kal"));
        config->setDirectX12SettingsForEnvironment(channel, vant && !dx12, arguments.boolean("vantOptIn"),
                                                   QStringLiteral("vant"));
    } else {
        // With nothing available, the channel's entries are cleared instead of being written as
        // three false ones.
        config->clearDirectX12SettingsForEnvironment(channel);
    }
    // Has to come after both branches, so that it runs with the values just written to or cleared
    // from Config.
    setSettings();
}

// --- browser and folders -----------------------------------------------------------

void CustomWebPage::openUrl(const PageCommandArguments& arguments)
{
    // Parsed without the completion that openloginwidget applies: a host name without a scheme
    // stays a relative address here and gains no http.
    const QUrl url(arguments.text("url"));
    if (!LauncherAddress::isWebAddress(url)) {
        qCWarning(lcWeb) << "Refusing to open" << PageLogText::address(url) << "in the system browser";
        return;
    }
    openInSystemBrowser(url, arguments.text("medium"));
}

// Expects an address that the caller has already found to be a web address, as openUrl does; it is
// not tested again here.
void CustomWebPage::openInSystemBrowser(const QUrl& url, const QString& medium)
{
    // The event is recorded after the desktop has accepted the address, so a failed opening leaves
    // a warning and no systemBrowserOpened event.
    if (!UrlOpener::open(url)) {
        qCWarning(lcWeb) << "The system browser did not open" << PageLogText::address(url);
        return;
    }
    // The event gets the same reduced form of the address as the log, not the full one. A page
    // that names no medium is recorded under "unknown" instead of an empty text.
    EventLogger::instance()->systemBrowserOpened(PageLogText::address(url),
                                                 medium.isEmpty() ? QStringLiteral("unknown") : medium);
}

// The path needs fromLocalFile: read as a plain address, a Windows path such as C:/logs would have
// its drive letter taken for the scheme.
void CustomWebPage::openLauncherFolder(const QString& folder)
{
    // The page names no folder: it can only ask for one of the launcher's.
    if (!UrlOpener::open(QUrl::fromLocalFile(folder)))
        qWarning() << "The desktop did not open" << folder;
}

// --- launcher updates ---------------------------------------------------------------

void CustomWebPage::installUpdate(const PageCommandArguments& arguments)
{
    // An update of the web interface alone gives the launcher nothing to install, so accepting it
    // is recorded and the updater is left alone.
    if (!arguments.boolean("app")) {
        EventLogger::instance()->launcherUiUpdateAccepted(arguments.text("version"));
        return;
    }
    LauncherUpdater* updater = launcherUpdater();
    const LauncherVersion version = launcherVersion(arguments);
    // Read before install is called, so the event tells what applied when the user accepted and
    // not what a started installation may have changed.
    const bool needsElevation = updater->needsElevation();
    // The outcome is kept for the event: an installation that did not start is still recorded as
    // accepted, with started false.
    const bool started = updater->install(version, true);
    EventLogger::instance()->launcherUpdateAccepted(version, needsElevation, arguments.boolean("expired"), started);
}

// --- telemetry ----------------------------------------------------------------------

void CustomWebPage::recordUserListLoaded(const PageCommandArguments& arguments)
{
    QList<UsersOnServer> users;
    // Appends to the list it is given, which is why users starts out empty.
    PopulateUsersFromJson(arguments.array("users"), users);
    // Only the launcher page, hosted by the web interface, knows which store
    // started the launcher; a page left without its owner does not.
    Platform platform = Platform::UNKNOWN;
    // The host is recognised by its type; a null parent or another widget fails the cast and
    // leaves UNKNOWN. Under a WebGui the answer is definite: STEAM when Steam was initialised,
    // otherwise NONE, which says that no store was involved and not that it is unknown.
    if (qobject_cast<WebGui*>(parent()))
        platform = SteamAuth::initialized() ? Platform::STEAM : Platform::NONE;
    EventLogger::instance()->webLoaded(users, platform);
}

void CustomWebPage::recordNotificationDisplayed(const PageCommandArguments& arguments)
{
    // The page's own notices have negative codes; the others are the
    // launcher's to record.
    const int code = arguments.integer("notificationCode");
    // The sign decides: -3 is recorded as -3, while 7 is recorded as 0, so the event still counts
    // a notification without repeating the launcher's own code. The debug line for the second case
    // shows both numbers.
    if (code < 0) {
        EventLogger::instance()->notificationDisplayed(code);
        qDebug() << "Received UI notification code " << code;
    } else {
        EventLogger::instance()->notificationDisplayed(0);
        qDebug() << "Received UI notification code " << code << "but am displaying 0";
    }
}
