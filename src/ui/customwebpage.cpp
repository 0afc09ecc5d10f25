/*
 * Connects the launcher with the web interface shown in the page: signals from servers, game
 * processes, settings, shared cache and updater become JavaScript calls. These calls pass through
 * executeJavaScript, which queues them until handleJavascriptReady marks the current document
 * ready, flushes the queue and sends the start-up state. A load start or reload clears that mark,
 * so later calls wait for the next document. Credentials and login tokens are sent only after
 * maySendSecrets has checked the current address, and a page given an owner drops calls. At
 * shut-down, runWebShutdownProcess waits in a local event loop for the page's user lists.
 */
#include "customwebpage.h"

#include "attachedprocess.h"
#include "clientprocesses.h"
#include "commandline.h"
#include "config.h"
#include "diagnostics.h"
#include "eventlogger.h"
#include "exceptionlogger.h"
#include "googleanalyticseventlogger.h"
#include "launcheraddress.h"
#include "launcherupdater.h"
#include "loginwebengineview.h"
#include "loggableurl.h"
#include "operatingsysteminformation.h"
#include "pagecommandarguments.h"
#include "pagescript.h"
#include "platformoperations.h"
#include "productsettings.h"
#include "servermanager.h"
#include "servers.h"
#include "settings.h"
#include "sharedcache.h"
#include "sockethandler.h"
#include "steamauth.h"
#include "task.h"
#include "tlstrust.h"
#include "userinformation.h"
#include "weblog.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>
#include <QSysInfo>
#include <QTimer>
#include <QUuid>
#include <QWebEngineCertificateError>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QtDebug>

using namespace PageScript;

// Static, so a second page in the same process does not send the first-run command again. Between
// runs it is Config::isFirstLauncherRun that decides.
bool CustomWebPage::s_hasSentFirstTimeSteamStarted = false;

// For whatever the default Environment leaves unset, accessors such as launcherUpdater() and
// isOnline() fall back to the application's singletons.
CustomWebPage::CustomWebPage(QWidget* parent) : CustomWebPage(parent, Environment()) {}

// The cache and the updater are taken from the accessors, not straight from their singletons, so a
// replacement in the Environment is honoured. stopTakingPageCalls uses the same accessors and
// therefore disconnects the same objects; a source added here whose signals call the page belongs
// in its list too.
CustomWebPage::CustomWebPage(QWidget* parent, Environment environment)
    : QWebEnginePage(parent)
    , m_environment(std::move(environment))
{
    installConsoleSeal();
    // Script-opened windows need a user gesture, as in a browser.
    settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    connectServers();
    sendFirstRunCommand();

    connect(this, &QWebEnginePage::urlChanged, this,
            [this](const QUrl& url) { qDebug() << this << "urlChanged" << loggableUrl(url); });
    connect(this, &QWebEnginePage::loadStarted, this, &CustomWebPage::onLoadStarted);
    connect(this, &QWebEnginePage::loadFinished, this, &CustomWebPage::onLoadFinished);

    Settings* settings = Settings::instance();
    connect(settings, &Settings::settingsChanged, this, &CustomWebPage::setSettings);
    connect(settings, &Settings::clientSettingsProfilesChanged, this, &CustomWebPage::profilelist);
    connect(settings, &Settings::tavikDeviceIdAllocated, this, &CustomWebPage::onTavikDeviceIdAllocated);
    connect(settings, &Settings::openWebUiSettings, this, &CustomWebPage::onOpenWebUiSettings);
    connect(settings, &Settings::displayDx9Warning, this, &CustomWebPage::sendDirectXDeprecationWarning);

    SharedCache* cache = sharedCache();
    connect(cache, &SharedCache::updateCacheButtonsState, this, &CustomWebPage::onUpdateSharedCacheButtonsState);
    connect(cache, &SharedCache::progressBarValue, this, &CustomWebPage::onSharedCacheProgressBarValue);
    connect(cache, &SharedCache::updateCacheStatusMessage, this, &CustomWebPage::onUpdateSharedCacheStatusMessage);
    connect(cache, &SharedCache::setSharedCacheFolderName, this, &CustomWebPage::onSetSharedCacheFolderName);
    connect(cache, &SharedCache::showErrorMessage, this, &CustomWebPage::showErrorMessage);

    const QString parseError = CommandLine::instance()->argumentParsingError();
    // While no document has reported ready, this message waits in the script queue and appears
    // when handleJavascriptReady flushes it.
    if (!parseError.isEmpty())
        showErrorMessage(QString(), parseError, 0);

    ClientProcesses* processes = ClientProcesses::instance();
    connect(processes, &ClientProcesses::processStarted, this, &CustomWebPage::onProcessStarted);
    connect(processes, &ClientProcesses::processFinished, this, &CustomWebPage::onProcessFinished);

    LauncherUpdater* updater = launcherUpdater();
    connect(updater, &LauncherUpdater::downloadStarted, this, &CustomWebPage::onLauncherUpdateDownloadStarted);
    connect(updater, &LauncherUpdater::progressUpdate, this, &CustomWebPage::onLauncherUpdateProgress);
    connect(updater, &LauncherUpdater::messageUpdate, this, &CustomWebPage::onLauncherUpdateMessage);
    connect(updater, &LauncherUpdater::downloadCancelled, this, &CustomWebPage::onLauncherUpdateDownloadCancelled);
    connect(updater, &LauncherUpdater::downloadFailed, this, &CustomWebPage::onLauncherUpdateDownloadFailed);
    connect(updater, &LauncherUpdater::downloadFinished, this, &CustomWebPage::onLauncherUpdateDownloadFinished);
    connect(updater, &LauncherUpdater::updateFailed, this, &CustomWebPage::onLauncherUpdateFailed);

    connect(this, &QWebEnginePage::renderProcessTerminated, this,
            [this](RenderProcessTerminationStatus status, int exitCode) {
                qCWarning(lcWeb) << "The page's renderer ended:" << status << exitCode;
                // runWebShutdownProcess reads this flag so that it does not wait for an answer
                // from a renderer that has ended. The next load start sets it again.
                m_rendererAlive = false;
            });
}

// The order matters. Clearing the shared flag first turns a shut-down answer that arrives late
// into a no-op, and disconnecting the servers keeps their signals out while the windows are being
// closed. Qt would drop the connections by itself, but only in the QObject destructor, when the
// members of this class are already gone.
CustomWebPage::~CustomWebPage()
{
    *m_alive = false;
    disconnectServers();
    closePopupViews();
    closeLoginWindow(true);
    qDebug() << "CustomWebPage destructor done";
    m_socketHandler.reset();
}

void CustomWebPage::connectServers()
{
    Servers* servers = Servers::instance();
    for (const QString& key : servers->getFullServerList()) {
        ServerManager* server = servers->getServer(key);
        // A key in the list may have no manager; it is skipped here and in disconnectServers,
        // while sendServerList still reports it to the page.
        if (!server)
            continue;
        connect(server, &ServerManager::ready, this, &CustomWebPage::onServerReady);
        connect(server, &ServerManager::updateStarted, this, &CustomWebPage::onServerUpdateStarted);
        connect(server, &ServerManager::updateFailed, this, &CustomWebPage::onServerUpdateFailed);
        connect(server, &ServerManager::updateProgress, this, &CustomWebPage::onServerUpdateProgress);
        connect(server, &ServerManager::updateEnded, this, &CustomWebPage::onServerUpdateEnded);
        connect(server, &ServerManager::versionUpdated, this, &CustomWebPage::onServerVersionUpdate);
        connect(server, &ServerManager::showErrorMessage, this, &CustomWebPage::showErrorMessage);
        connect(server, &ServerManager::showUiNotification, this, &CustomWebPage::showUiNotification);
        connect(server, &ServerManager::processFailedToStart, this, &CustomWebPage::onProcessFailedToStart);
    }
}

// Null for both signal and slot removes all connections from a server to this page, so a signal
// added in connectServers needs no counterpart here. Connections between the server and other
// receivers stay.
void CustomWebPage::disconnectServers()
{
    Servers* servers = Servers::instance();
    for (const QString& key : servers->getFullServerList()) {
        if (ServerManager* server = servers->getServer(key))
            disconnect(server, nullptr, this, nullptr);
    }
}

// A start from the store client on a fresh installation is reported to the
// maker's first-run endpoint once per process, from the page itself.
void CustomWebPage::sendFirstRunCommand()
{
    // All three must hold: not sent yet in this process, first run of the installation, and the
    // store client's interface initialized. Returning early leaves the static flag unset, so a
    // page constructed later in the same process tries again.
    if (s_hasSentFirstTimeSteamStarted || !Config::instance()->isFirstLauncherRun() || !SteamAuth::initialized())
        return;
    qDebug() << "Sending the first-run command of a store-client start";
    const ProductSettings& product = ProductSettings::instance();
    const QString address = product.firstRunEndpoint() + product.firstRunUrlKey();
    const QString script = QStringLiteral("(function () {"
                                          " var request = new XMLHttpRequest();"
                                          " request.overrideMimeType(\"application/json\");"
                                          " request.onload = function () {"
                                          "  try { JSON.parse(request.responseText); console.info(\"First run sent\"); }"
                                          "  catch (error) {}"
                                          " };"
                                          " request.open(\"GET\", %1, true);"
                                          " request.send();"
                                          "})();")
                               .arg(text(address));
    // Runs directly and not through executeJavaScript, so the request does not wait for the web
    // interface to report ready. The response is parsed only to decide whether to write the
    // console line; a parse error is swallowed.
    runJavaScript(script);
    EventLogger::instance()->firstTimeSteamStarted();
    s_hasSentFirstTimeSteamStarted = true;
}

// --- page calls ----------------------------------------------------------------

void CustomWebPage::executeJavaScript(const QString& script, const QString& logText)
{
    const QString shown = logText.isEmpty() ? script : logText;
    // A login page never reports ready: a queued call would wait for ever.
    if (m_loginPage) {
        qDebug().noquote() << "Dropping a call to a login page" << this << shown;
        return;
    }
    if (m_javascriptReady) {
        qDebug().noquote() << this << shown;
        runJavaScript(script);
        return;
    }
    qDebug().noquote() << "Queueing" << this << shown;
    m_scriptQueue.append({script, shown});
}

// The guard is put around the script only, not around logText. A caller that wants the guarded
// form in the log builds it with guardedCall itself, as sendStoredUserCredentials does.
void CustomWebPage::executeJavaScriptIf(const QString& function, const QString& arguments, const QString& logText)
{
    executeJavaScript(guardedCall(function, arguments), logText);
}

void CustomWebPage::handleJavascriptReady()
{
    // Set before anything is sent, as the calls below would otherwise land in the queue instead of
    // the page. This method runs again for a later document that reports ready, so what it sends
    // must bear repeating or be protected by a flag or a token that is used up.
    m_javascriptReady = true;
    // Kept per page object and not reset by a load, so a reloaded document is not asked for the
    // start-up user list a second time.
    if (!m_startupUserListSent) {
        executeJavaScript(call(QStringLiteral("sendUserListToAnalytics"), text(QStringLiteral("startup"))), {});
        m_startupUserListSent = true;
    }
    qDebug() << "Informing UI of what this app supports";
    executeJavaScriptIf(QStringLiteral("setAppSupportsFeature"),
                        textArray({QStringLiteral("loginWidget"), QStringLiteral("tokenStorage"),
                                   QStringLiteral("updateFlow"), QStringLiteral("directx12")}),
                        {});
    executeJavaScriptIf(QStringLiteral("setNumberOfLauncherTypes"),
                        count(Settings::instance()->getLauncherVersionTypeNames().size()), {});
    executeJavaScript(call(QStringLiteral("setVersion"), text(Settings::getLauncherVersion())), {});
    sendInstallerJourneyId();

    // Plays the waiting calls back in order of arrival. Each entry is taken out before it runs,
    // and with the ready flag set executeJavaScript does not append it again, so the loop ends.
    while (!m_scriptQueue.isEmpty()) {
        const QueuedCall queued = m_scriptQueue.takeFirst();
        executeJavaScript(queued.script, queued.logText);
    }
    m_queuedRelayMessages = 0;
    m_queuedRelayBytes = 0;
    m_droppingRelayMessages = false;

    // The current state follows the queued calls, so it has the last word. If a progress of 0.4
    // was queued for a server that has become ready since, the page first gets 0.4 and then 1.0
    // from here.
    sendServerStates();
    sendServerList();
    // Must come before sendSingleUseInstallerTokenToUI. That call clears the sign-up token from
    // Config, and sendFirstRunToAnalytics reads the same token to decide about the sign-up form.
    if (Config::instance()->isFirstLauncherRun())
        sendFirstRunToAnalytics();
    sendOperatingSystemInfo();
    setSettings();
    sendRunningClientsToUI();
    sendStoredUserCredentials();
    sendSingleUseInstallerTokenToUI();
    // At most one warning is sent from here: on an unsupported system the DirectX check is not
    // made at all. Both warnings use the page's setLauncherBricked function.
    if (isOsSupported()) {
        if (!isMinDirectXSupported())
            sendDirectXDeprecationWarning();
    } else {
        sendUnsupportedOperatingSystemWarning();
    }
    sendEpicLogin();
    if (!Settings::instance()->getStaticUIVersion().isEmpty())
        executeJavaScriptIf(QStringLiteral("launcherUpdateSkipUiUpdates"), {}, {});

    qDebug() << "handleJavascriptReady";
    // Emitted last, so that whatever the refresh cycle reports reaches the page after the settings
    // and server states sent above.
    emit Settings::instance()->startRefreshCycle();
}

// Speaks only for servers that are ready now. The others are left out, and the page hears about
// them through onServerReady and the update signals.
void CustomWebPage::sendServerStates()
{
    Servers* servers = Servers::instance();
    for (const QString& key : servers->getServerList()) {
        const ServerManager* server = servers->getServer(key);
        if (!server || !server->isReady())
            continue;
        setPlayable(key, true);
        setProgress(key, 1.0f, tr("Ready"));
        // A server can be ready without a known build; no version is sent then, and
        // onServerVersionUpdate delivers one when it is reported.
        if (!server->getBuild().isEmpty())
            executeJavaScript(call(QStringLiteral("setClientVersion"), arguments({text(key), build(server->getBuild())})),
                              {});
    }
}

// Uses the full list, where sendServerStates uses getServerList. A key without a manager still
// gets an entry, with an empty display name, and an empty list reaches the page as [].
void CustomWebPage::sendServerList()
{
    Servers* servers = Servers::instance();
    QStringList entries;
    for (const QString& key : servers->getFullServerList()) {
        const ServerManager* server = servers->getServer(key);
        entries.append(object({{QStringLiteral("name"), text(key)},
                               {QStringLiteral("displayName"), text(server ? server->getDisplayName() : QString())}}));
    }
    executeJavaScript(call(QStringLiteral("addServers"), QLatin1Char('[') + entries.join(QLatin1Char(',')) + QLatin1Char(']')),
                      {});
}

void CustomWebPage::sendFirstRunToAnalytics()
{
    executeJavaScript(call(QStringLiteral("sendFirstRunToAnalytics")), {});
    // The form is asked for only if nothing else identifies the user: no store client, no store
    // user id on the command line, no stored credentials and no sign-up token. With a token stored
    // and the other three absent, the page gets 0.
    const bool showForm = !SteamAuth::initialized() && CommandLine::instance()->epicUserId().isEmpty()
        && !UserInformation::instance()->getHasUserCredentials()
        && Config::instance()->getSignupJourneyToken().isEmpty();
    executeJavaScriptIf(QStringLiteral("showSignupForm"), count(showForm ? 1 : 0), {});
}

// Sends the id in two forms. The UUID text is meaningful only for a stored value of 16 bytes,
// while the base64 text carries the stored bytes whatever their number.
void CustomWebPage::sendInstallerJourneyId()
{
    const QByteArray bytes = Config::instance()->getJourneyId();
    const QUuid journey = QUuid::fromRfc4122(bytes); // null unless exactly 16 bytes
    executeJavaScriptIf(QStringLiteral("journeyId"),
                        arguments({text(journey.toString(QUuid::WithoutBraces)), text(QString::fromLatin1(bytes.toBase64()))}),
                        {});
}

void CustomWebPage::sendOperatingSystemInfo()
{
    OperatingSystemInformation* system = OperatingSystemInformation::Instance();
    const Members members{
        {QStringLiteral("type"), text(system->GetOperatingSystemString())},
        {QStringLiteral("version"), text(QSysInfo::productVersion())},
        {QStringLiteral("build"), text(QSysInfo::kernelVersion())},
        {QStringLiteral("name"), text(QSysInfo::prettyProductName())},
        {QStringLiteral("cpu"), text(QSysInfo::currentCpuArchitecture())},
        {QStringLiteral("bitness"), text(system->GetBitnessString())},
        {QStringLiteral("id"), text(system->GetOperatingSystemUuid())},
    };
    // On a page that is not the launcher's, the sessionId member is still sent, but with an empty
    // text. The log text is built from the members without it, so the id is not logged in either
    // case.
    const QString sessionId = maySendSecrets("the analytics session id")
        ? GoogleAnalyticsEventLogger::instance()->getSessionId()
        : QString();
    const QString function = QStringLiteral("sendosinformationtoanalytics");
    executeJavaScript(call(function, object(members + Members{{QStringLiteral("sessionId"), text(sessionId)}})),
                      call(function, object(members)));
}

void CustomWebPage::setSettings()
{
    executeJavaScript(call(QStringLiteral("setSettings"), json(Settings::instance()->marshalSettingsToWeb())), {});
}

// Reports clients that were started before this document existed, in the same form as the
// processStarted signal does for new ones.
void CustomWebPage::sendRunningClientsToUI()
{
    for (AttachedProcess* process : ClientProcesses::instance()->all())
        processStarted(process);
}

// Without both the credentials and the auxiliary information the page function is called with no
// arguments, so the page still gets its call. On a page that is not the launcher's it is not
// called at all.
void CustomWebPage::sendStoredUserCredentials()
{
    const QString function = QStringLiteral("restoreUserCredentialsAndAuxiliaryInfo");
    const UserInformation* user = UserInformation::instance();
    if (!user->getHasUserCredentials() || !user->getHasAuxiliaryUserInformation()) {
        executeJavaScriptIf(function, {}, {});
        return;
    }
    if (!maySendSecrets("the stored credentials"))
        return;
    // The third argument keeps the credentials out of the log, since executeJavaScript logs it in
    // place of the script.
    executeJavaScriptIf(function,
                        arguments({text(user->getUserCredentials()), text(user->getAuxiliaryUserInformation())}),
                        guardedCall(function, QStringLiteral("data omitted from logging")));
}

void CustomWebPage::sendSingleUseInstallerTokenToUI()
{
    Config* config = Config::instance();
    const QString token = config->getSignupJourneyToken();
    // A token withheld stays stored for the launcher's own page.
    if (token.isEmpty() || !maySendSecrets("the sign-up token"))
        return;
    // Cleared before it is sent, so a later reload finds no token and the page gets it at most
    // once. As this runs from handleJavascriptReady, the call goes out at once and does not sit in
    // the queue.
    config->clearSignupJourneyToken();
    const QString function = QStringLiteral("signupToken");
    executeJavaScriptIf(function, text(token), guardedCall(function, QStringLiteral("OMITTED")));
}

// Needs both the exchange code and the user id; with either one empty nothing happens. The code is
// reset only after it was handed to the page, so one withheld by maySendSecrets is still there
// when the next document reports ready.
void CustomWebPage::sendEpicLogin()
{
    CommandLine* commandLine = CommandLine::instance();
    const QString exchangeCode = commandLine->epicSingleUseToken();
    const QString userId = commandLine->epicUserId();
    if (exchangeCode.isEmpty() || userId.isEmpty())
        return;
    qDebug() << "Attempting Epic games login";
    if (!maySendSecrets("the store login"))
        return;
    // Run at once, past executeJavaScript, so the exchange code reaches no log.
    runJavaScript(QStringLiteral("if (window.pellowLogin) pellowLogin(%1); "
                                 "else console.info(\"Pellow login is not supported by this UI\");")
                      .arg(arguments({text(exchangeCode), text(userId)})));
    commandLine->resetEpicSingleUseToken();
}

void CustomWebPage::sendUnsupportedOperatingSystemWarning()
{
    const ProductSettings& product = ProductSettings::instance();
    // The three values are filled in by one arg() call, which replaces all markers in a single
    // pass. Chained calls would also replace a marker that happened to occur in the system's name.
    const QString message =
        tr("We have detected you are using %1, which is an unsupported Operating System, as such you may be unable "
           "to launch the game client.  Please see our [supported operating systems](%2) page for more "
           "information.\n\nIf you believe seeing this message in error, please contact our [customer support](%3) "
           "team.")
            .arg(getOsName(), product.downloadPage(), product.supportSite());
    executeJavaScriptIf(QStringLiteral("setLauncherBricked"), text(message), {});
    EventLogger::instance()->unsupportedOsWarningShown();
}

// Reached both from handleJavascriptReady and from the displayDx9Warning signal, so the message
// and its event can be sent more than once in a run.
void CustomWebPage::sendDirectXDeprecationWarning()
{
    const ProductSettings& product = ProductSettings::instance();
    const QString message =
        tr("We could not detect support for DirectX 11 on your system, as such you are unable to launch the game "
           "client. Please see the minimum [system requirements](%1) to run Vyr Online.\n\nIf you believe seeing "
           "this message in error, please contact our [customer support](%2) team.")
            .arg(product.downloadPage(), product.supportSite());
    executeJavaScriptIf(QStringLiteral("setLauncherBricked"), text(message), {});
    EventLogger::instance()->unsupportedDirectXWarningShown();
}

// Judges the address the page has at this moment, so ask immediately before sending. The answer
// does not hold for a call that waits in the queue, as another document may be loaded by the time
// it runs. The parameter only names the withheld item in the log.
bool CustomWebPage::maySendSecrets(const char* what) const
{
    if (LauncherAddress::isLauncherPage(url()))
        return true;
    qCWarning(lcWeb) << "Withholding" << what << "from a page that is not the launcher's:" << loggableUrl(url());
    return false;
}

// Use this and the next accessor instead of the singletons throughout the class; otherwise a page
// with a replaced Environment would connect to one object and disconnect from another.
LauncherUpdater* CustomWebPage::launcherUpdater() const
{
    return m_environment.launcherUpdater ? m_environment.launcherUpdater : LauncherUpdater::instance();
}

SharedCache* CustomWebPage::sharedCache() const
{
    return m_environment.sharedCache ? m_environment.sharedCache : SharedCache::instance();
}

bool CustomWebPage::isOnline() const
{
    return m_environment.isOnline ? m_environment.isOnline() : Settings::instance()->isOnline();
}

bool CustomWebPage::isOsSupported() const
{
    // The leading :: selects the free function. Without it the name would find this member, which
    // would call itself without end.
    return m_environment.isOsSupported ? m_environment.isOsSupported() : ::isOsSupported();
}

// The first owner turns the page into a login page for good: passing null later clears m_owner but
// leaves m_loginPage set, and the disconnected signals are not connected again. The flag also
// makes sure that stopTakingPageCalls runs once, however often the owner changes.
void CustomWebPage::setOwner(CustomWebPage* owner)
{
    m_owner = owner;
    if (owner && !m_loginPage) {
        m_loginPage = true;
        stopTakingPageCalls();
    }
}

// Cuts the page off from the sources connected in the constructor and discards calls already
// queued, which would not be delivered because executeJavaScript drops them for a login page.
void CustomWebPage::stopTakingPageCalls()
{
    disconnectServers();
    for (QObject* source : std::initializer_list<QObject*>{Settings::instance(), sharedCache(), ClientProcesses::instance(),
                                                            launcherUpdater()})
        disconnect(source, nullptr, this, nullptr);
    m_scriptQueue.clear();
}

// Removes the scripts of the same name before inserting the current one. Otherwise each renewal in
// onLoadStarted would add another copy, and scripts with outdated secrets would run beside the new
// one.
void CustomWebPage::installConsoleSeal()
{
    QWebEngineScriptCollection& collection = scripts();
    for (const QWebEngineScript& old : collection.findScripts(m_seal.script().name()))
        collection.remove(old);
    collection.insert(m_seal.script());
}

void CustomWebPage::reloadDocument(WebAction action)
{
    qDebug() << this << "reload requested (clears Javascript loaded flag)";
    // Cleared before the action is triggered, so that calls made until the new document reports
    // ready are queued instead of being run in the document about to be replaced.
    m_javascriptReady = false;
    triggerAction(action);
}

// --- load life cycle, certificates, navigation ----------------------------------

void CustomWebPage::onLoadStarted()
{
    // Starts the measurement that onLoadFinished reports, together with the address the page shows
    // at this point. The ready flag is cleared here as well as in reloadDocument, because loads
    // also begin in other ways, such as a followed link.
    m_loadTimer.start();
    m_loadStartUrl = loggableUrl(url());
    qDebug() << this << "loadStarted (clears Javascript loaded flag)";
    m_javascriptReady = false;
    m_rendererAlive = true;
    // The document this load creates gets a secret of its own.
    m_seal.renew();
    installConsoleSeal();
}

// A failed load is logged as an exception in addition to the webPageLoaded event, which is sent
// for both outcomes. If the timer was never started, the duration is reported as 0.
void CustomWebPage::onLoadFinished(bool ok)
{
    const QString requested = loggableUrl(requestedUrl());
    if (ok) {
        qDebug() << "URL opened succesfully:" << requested;
    } else {
        ExceptionLogger::instance()->logException(QStringLiteral("LoadFailed"),
                                                  QStringLiteral("Couldn't open %1").arg(requested),
                                                  QStringLiteral("onLoadFinished"), QStringLiteral(__FILE__), __LINE__);
    }
    const int elapsed = m_loadTimer.isValid() ? int(m_loadTimer.elapsed()) : 0;
    EventLogger::instance()->webPageLoaded(m_loadStartUrl, loggableUrl(url()), elapsed, ok);
}

// Decides in three steps: a chain issued by an extra CA is accepted at once, an error that cannot
// be overridden is answered synchronously, and the rest is postponed to the event loop. An empty
// chain gives a null certificate through value(0) instead of an out-of-range access.
bool CustomWebPage::certificateError(const QWebEngineCertificateError& error)
{
    const QString address = loggableUrl(error.url());
    qCWarning(lcWeb) << "certificateError" << error.error() << address;

    // The browser has a trust store of its own; the CAs the product settings
    // add are trusted here as everywhere else in the launcher.
    if (TlsTrust::isIssuedByExtraCertificate(error.certificateChain(), error.url().host(QUrl::FullyEncoded))) {
        qCDebug(lcWeb) << "The certificate is issued by a CA the product settings trust";
        return true;
    }
    // The answer is kept for the server's own certificate only.
    const QSslCertificate served = error.certificateChain().value(0);
    if (!error.isOverridable())
        return Diagnostics::shouldIgnoreCertificateError(error.error(), error.errorDescription(), address, served);

    // The decision may ask the user; its dialog runs after this hook has
    // returned, never inside the browser's callback.
    QWebEngineCertificateError deferred = error;
    // Deferring pauses the request until the copy is told to ignore the error or to reject the
    // certificate, so both branches of the lambda must answer. The lambda captures copies because
    // the error reference is not valid after this method returns.
    deferred.defer();
    QTimer::singleShot(0, this, [deferred, address, served]() mutable {
        if (Diagnostics::shouldIgnoreCertificateError(deferred.error(), deferred.errorDescription(), address, served))
            deferred.ignoreCertificateError();
        else
            deferred.rejectCertificate();
    });
    return true;
}

// Logs the request and accepts every navigation, so the page can come to show other sites. Code
// that hands out credentials or tokens therefore has to check the address through maySendSecrets.
bool CustomWebPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame)
{
    const char* typeName = QMetaEnum::fromType<NavigationType>().valueToKey(type);
    qDebug() << this << "acceptNavigationRequest, url:" << loggableUrl(url) << ", type:" << typeName
             << ", isMainFrame:" << (isMainFrame ? "true" : "false");
    return true;
}

// --- shut-down exchange ----------------------------------------------------------

UserList CustomWebPage::runWebShutdownProcess()
{
    // Each exchange gets its own number, and m_openShutdownRun holds it only while answers are
    // accepted. If run 1 times out, the value goes back to 0 and a late answer for 1 is ignored;
    // during run 2 it is ignored as well, since 1 is not 2. The lists are emptied first, so a run
    // without an answer returns empty ones.
    const int run = ++m_shutdownRun;
    m_openShutdownRun = run;
    m_pinned.clear();
    m_notPinned.clear();
    qDebug() << "Web shutdown - Starting";

    if (!m_rendererAlive) {
        qCWarning(lcWeb) << "Web shutdown - the page's renderer has ended; no user lists";
    } else if (!LauncherAddress::isLauncherPage(url())) {
        // The built-in error page has no user lists (asking it would only file
        // a page error), and a page of another site could plant some.
        qCWarning(lcWeb) << "Web shutdown - no user lists from a page that is not the launcher's:"
                         << loggableUrl(url());
    } else {
        // Three things end the wait: the answer, the end of the renderer, or the timeout. The
        // connections and the timer have the loop as their context, so they vanish with it when
        // this block is left.
        QEventLoop loop;
        connect(this, &CustomWebPage::webShutdownFinished, &loop, &QEventLoop::quit);
        connect(this, &QWebEnginePage::renderProcessTerminated, &loop, &QEventLoop::quit);
        QTimer::singleShot(m_environment.shutdownTimeoutMs, &loop, [&loop] {
            qCWarning(lcWeb) << "Web shutdown - the page did not answer in time";
            loop.quit();
        });
        // The callback may come after the page has been destroyed. It holds its own share of the
        // flag and tests that before touching the page.
        const std::shared_ptr<bool> alive = m_alive;
        runJavaScript(call(QStringLiteral("sendUserListToAnalytics"), text(QStringLiteral("shutdown"))),
                      [this, alive, run](const QVariant& result) {
                          if (*alive)
                              onShutdownAnswer(run, result);
                      });
        // An answer may already have arrived during runJavaScript. Its quit would have come before
        // exec and had no effect, so entering the loop then would mean waiting for the full
        // timeout.
        if (m_answeredShutdownRun != run)
            loop.exec();
    }
    m_openShutdownRun = 0;
    qDebug() << "Web shutdown - Finished";
    return {m_pinned, m_notPinned};
}

// An answer that is not an object, or lacks one of the arrays, converts to empty values and leaves
// the lists empty, but still ends the wait. The run is marked as answered before the signal is
// emitted and after the lists are filled.
void CustomWebPage::onShutdownAnswer(int run, const QVariant& result)
{
    // An answer after the exchange gave up changes nothing any more.
    if (run != m_openShutdownRun)
        return;
    const QJsonObject answer = QJsonValue::fromVariant(result).toObject();
    PopulateUsersFromJson(answer.value(QLatin1String("pinned")).toArray(), m_pinned);
    PopulateUsersFromJson(answer.value(QLatin1String("notPinned")).toArray(), m_notPinned);
    m_answeredShutdownRun = run;
    emit webShutdownFinished();
}

// Appends to the list without clearing it; runWebShutdownProcess does that. An entry with server
// "a" and userIds [7, 8] becomes one element for "a" with two ids, and an entry without userIds
// gives a server with no users.
void CustomWebPage::PopulateUsersFromJson(const QJsonArray& array, QList<UsersOnServer>& users)
{
    for (const QJsonValue& element : array) {
        const QJsonObject entry = element.toObject();
        UsersOnServer server;
        server.server = entry.value(QLatin1String("server")).toString();
        for (const QJsonValue& id : entry.value(QLatin1String("userIds")).toArray())
            server.userIds.append(PageCommandArguments::toInteger(id));
        users.append(server);
    }
}

// --- calls out -------------------------------------------------------------------

void CustomWebPage::setPlayable(const QString& server, bool playable)
{
    // On an unsupported system a server is never reported as playable, whoever asks. The opposite
    // report still goes through, so an update can always lock a server.
    if (playable && !isOsSupported())
        return;
    executeJavaScript(call(QStringLiteral("setPlayable"), arguments({text(server), flag(playable)})), {});
}

void CustomWebPage::setProgress(const QString& server, float progress, const QString& message)
{
    executeJavaScript(call(QStringLiteral("updateProgress"), arguments({text(server), number(progress), text(message)})),
                      {});
}

void CustomWebPage::setTavikDeviceId(const QString& tavikDeviceId)
{
    executeJavaScript(call(QStringLiteral("setDeviceId"), text(tavikDeviceId)), {});
}

// The message is a pointer so that null leaves the member out altogether, while a pointer to an
// empty string still sends it with an empty text.
void CustomWebPage::sendDownloadStatus(const QString& type, const QString& server, const QString* message)
{
    Members members{{QStringLiteral("type"), text(type)}, {QStringLiteral("server"), text(server)}};
    if (message)
        members.append({QStringLiteral("message"), text(*message)});
    executeJavaScript(call(QStringLiteral("sendDownloadStatusToAnalytics"), object(members)), {});
}

// Shared by the signal handler and by sendRunningClientsToUI, so the page sees the same object for
// a new client and for one already running.
void CustomWebPage::processStarted(AttachedProcess* process)
{
    executeJavaScript(call(QStringLiteral("processstatus"),
                           object({{QStringLiteral("server"), text(process->getServerName())},
                                   {QStringLiteral("username"), text(process->getUsername())},
                                   {QStringLiteral("isRunning"), flag(true)}})),
                      {});
}

void CustomWebPage::onProcessStarted(AttachedProcess* process)
{
    processStarted(process);
}

void CustomWebPage::onProcessFinished(AttachedProcess* process, int exitCode)
{
    // The page counts an exit code of 0 as "still running"; a clean end is 1.
    const bool crashed = exitCode > 0 || process->exitStatus() == 1;
    // Exit code 0 with a normal exit status gives crashed false and exitCode 1. Exit code 3 gives
    // crashed true and 3, and exit code 0 with exit status 1 gives crashed true and 1. As 0 and 1
    // look alike to the page, crashed is what tells a clean end from a failure.
    executeJavaScript(call(QStringLiteral("processstatus"),
                           object({{QStringLiteral("server"), text(process->getServerName())},
                                   {QStringLiteral("username"), text(process->getUsername())},
                                   {QStringLiteral("isRunning"), flag(false)},
                                   {QStringLiteral("crashed"), flag(crashed)},
                                   {QStringLiteral("exitCode"), count(exitCode == 0 ? 1 : exitCode)},
                                   {QStringLiteral("userId"), count(process->getUserId())}})),
                      {});
}

void CustomWebPage::onProcessFailedToStart(QString username, bool shouldRequeue)
{
    executeJavaScriptIf(QStringLiteral("processFailedDuringStartup"),
                        arguments({text(username), count(shouldRequeue ? 1 : 0)}), {});
}

void CustomWebPage::onServerReady(ServerManager* server)
{
    setPlayable(server->getName(), true);
}

// Locks the server for the duration of the update; onServerReady is what makes it playable again,
// not onServerUpdateEnded.
void CustomWebPage::onServerUpdateStarted(ServerManager* server)
{
    setPlayable(server->getName(), false);
    sendDownloadStatus(QStringLiteral("started"), server->getName());
}

void CustomWebPage::onServerUpdateFailed(ServerManager* server, int error, QString msg)
{
    // The failure goes to analytics before the offline test, so it is reported even when the user
    // sees nothing. Other errors are shown offline too, since only DownloadFailed is held back.
    sendDownloadStatus(QStringLiteral("error"), server->getName(), &msg);
    // Offline, a failed download is no news to the user.
    if (error == TaskError::DownloadFailed && !isOnline())
        return;
    showErrorMessage(tr("Error"), msg, 0);
}

void CustomWebPage::onServerUpdateProgress(ServerManager* server, float progress, QString msg)
{
    setProgress(server->getName(), progress, msg);
}

void CustomWebPage::onServerUpdateEnded(ServerManager* server, bool changesMade)
{
    // An update that changed nothing sends no "completed", so a "started" report may stay without
    // a partner.
    if (changesMade)
        sendDownloadStatus(QStringLiteral("completed"), server->getName());
}

void CustomWebPage::onServerVersionUpdate(ServerManager* server, QString version)
{
    executeJavaScript(call(QStringLiteral("setClientVersion"), arguments({text(server->getName()), build(version)})),
                      {});
}

void CustomWebPage::showErrorMessage(const QString& title, const QString& message, int timeout)
{
    executeJavaScript(call(QStringLiteral("showError"), arguments({text(title), text(message), count(timeout)})), {});
}

// Calls the page function through the guard, unlike showErrorMessage, which calls showError
// directly.
void CustomWebPage::showUiNotification(const QString& title, const QString& message, int timeout)
{
    executeJavaScriptIf(QStringLiteral("showNotification"), arguments({text(title), text(message), count(timeout)}),
                        {});
}

void CustomWebPage::onTavikDeviceIdAllocated(QString tavikDeviceId)
{
    qDebug() << "Tavik Device ID allocated:" << tavikDeviceId;
    setTavikDeviceId(tavikDeviceId);
}

void CustomWebPage::onOpenWebUiSettings()
{
    executeJavaScriptIf(QStringLiteral("openSettings"), {}, {});
}

void CustomWebPage::onUpdateSharedCacheButtonsState(bool enabled)
{
    executeJavaScriptIf(QStringLiteral("setSharedCacheButtons"), flag(enabled), {});
}

void CustomWebPage::onUpdateSharedCacheStatusMessage(QString message)
{
    executeJavaScriptIf(QStringLiteral("setSharedCacheStatusMessage"), text(message), {});
}

void CustomWebPage::onSharedCacheProgressBarValue(float value, QString message)
{
    executeJavaScriptIf(QStringLiteral("setSharedCacheProgressBarValue"), arguments({number(value), text(message)}), {});
}

void CustomWebPage::onSetSharedCacheFolderName(QString folder)
{
    executeJavaScriptIf(QStringLiteral("setSharedCacheFolderName"), text(folder), {});
}

// Builds the four leading arguments shared by the launcher update calls. Handlers with more to say
// add their own after them: launcherUpdateProgress gets version, type, required and elevation,
// then percentage and message, six in all. Changing the order here changes it for all of these
// calls.
QString CustomWebPage::getVersionArguments(const LauncherVersion& version, bool needsElevation)
{
    return arguments({text(version.getVersion()), count(version.getType()), flag(version.isRequired()),
                      flag(needsElevation)});
}

void CustomWebPage::onLauncherUpdateDownloadStarted(LauncherVersion version, bool needsElevation)
{
    executeJavaScriptIf(QStringLiteral("launcherUpdateDownloadStarted"), getVersionArguments(version, needsElevation),
                        {});
}

void CustomWebPage::onLauncherUpdateProgress(LauncherVersion version, bool needsElevation, float percentage,
                                             QString message)
{
    executeJavaScriptIf(QStringLiteral("launcherUpdateProgress"),
                        arguments({getVersionArguments(version, needsElevation), number(percentage), text(message)}),
                        {});
}

void CustomWebPage::onLauncherUpdateMessage(LauncherVersion version, bool needsElevation, QString message)
{
    executeJavaScriptIf(QStringLiteral("launcherUpdateMessage"),
                        arguments({getVersionArguments(version, needsElevation), text(message)}), {});
}

void CustomWebPage::onLauncherUpdateDownloadCancelled(LauncherVersion version, bool needsElevation)
{
    executeJavaScriptIf(QStringLiteral("launcherUpdateDownloadCancelled"), getVersionArguments(version, needsElevation),
                        {});
}

// The error code follows the four shared arguments as a plain number, as it does in
// onLauncherUpdateFailed, where an enum value is passed the same way.
void CustomWebPage::onLauncherUpdateDownloadFailed(LauncherVersion version, bool needsElevation, int errorCode)
{
    executeJavaScriptIf(QStringLiteral("launcherUpdateDownloadFailed"),
                        arguments({getVersionArguments(version, needsElevation), count(errorCode)}), {});
}

void CustomWebPage::onLauncherUpdateDownloadFinished(LauncherVersion version, bool needsElevation)
{
    executeJavaScriptIf(QStringLiteral("launcherUpdateDownloadFinished"), getVersionArguments(version, needsElevation),
                        {});
}

void CustomWebPage::onLauncherUpdateFailed(LauncherVersion version, bool needsElevation,
                                           LauncherUpdateErrors errorCode)
{
    executeJavaScriptIf(QStringLiteral("launcherUpdateFailed"),
                        arguments({getVersionArguments(version, needsElevation), count(errorCode)}), {});
}

// Has no version to describe, so it passes just its two flags and does not use
// getVersionArguments.
void CustomWebPage::onLauncherVersionCheckFinished(bool updateFound, bool requiredUpdate)
{
    executeJavaScriptIf(QStringLiteral("launcherVersionCheckFinished"),
                        arguments({flag(updateFound), flag(requiredUpdate)}), {});
}
