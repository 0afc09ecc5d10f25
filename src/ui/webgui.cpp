/*
 * Brings the launcher page onto the screen and keeps trying until it loads. The constructor builds
 * the view and starts checkGuiVersion, which either takes a fixed version from the settings or
 * downloads a version document; the version then gives the address to load. Finished loads of the
 * launcher page and of the error page both arrive in onLoadFinished, where m_errorPageShown
 * decides whether the error texts are filled in. A failed step shows the error page and leads back
 * to an earlier step after a wait. m_page turns null once the page is deleted, which ends the
 * retries.
 */
#include "webgui.h"

#include "commandline.h"
#include "config.h"
#include "customwebengineview.h"
#include "downloader.h"
#include "eventlogger.h"
#include "launcheraddress.h"
#include "loggableurl.h"
#include "pagescript.h"
#include "productsettings.h"
#include "scheduler.h"
#include "settings.h"
#include "steamauth.h"
#include "urls.h"

#include <QAction>
#include <QCloseEvent>
#include <QGridLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeySequence>
#include <QTimer>
#include <QUrlQuery>
#include <QWebEngineHttpRequest>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QtDebug>

#include <utility>

// Resources of a static library are registered by hand, from the global namespace.
static void initializeErrorPageResources()
{
    Q_INIT_RESOURCE(errorpage);
}

namespace {

const QLatin1String errorPageAddress("qrc:/errorpage/index.html");
// Shared by launcherPageUrl, which adds the item, and forLog, which blanks it, so the two names
// cannot drift apart.
const QLatin1String steamTicketItem("steam_ticket");

// The address for a log line: the Steam ticket's value is left out.
QString forLog(const QUrl& address)
{
    QUrlQuery query(address);
    // Rebuilt item by item, so the name stays visible and only its value goes:
    // "updating=true&steam_ticket=0aff" is logged as "updating=true&steam_ticket=".
    QUrlQuery shown;
    for (const auto& item : query.queryItems(QUrl::FullyDecoded))
        shown.addQueryItem(item.first, item.first == steamTicketItem ? QStringLiteral("") : item.second);
    QUrl copy = address;
    copy.setQuery(shown);
    return copy.toDisplayString();
}

// A product setting placed inside a single-quoted HTML attribute.
QString attributeValue(const QString& value)
{
    // toHtmlEscaped leaves the apostrophe alone, and it would end the attribute. It is replaced
    // last, because escaping afterwards would turn the ampersand of "&#39;" into "&amp;".
    return value.toHtmlEscaped().replace(QLatin1Char('\''), QLatin1String("&#39;"));
}

} // namespace

WebGui::WebGui(QWidget* parent, Environment environment)
    : QWidget(parent)
    , m_environment(std::move(environment))
{
    // Has to come before the first load of errorPageAddress, which checkGuiVersion below can lead
    // to.
    initializeErrorPageResources();

    m_view = new CustomWebEngineView(this);
    // Taken from the member, since the constructor's parameter has been moved from by now.
    m_page = new CustomWebPage(this, m_environment.page);
    // A page that cannot load is followed at once by the launcher's own error
    // page; the engine's, with its technical words, never shows in between.
    m_page->settings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    m_errorTitle = tr("Error!");

    auto* layout = new QGridLayout(this);
    layout->setMargin(0);
    layout->setContentsMargins(0, 0, 0, 0);
    m_view->setPage(m_page);
    layout->addWidget(m_view, 0, 0, 3, 3);

    // Connected before checkGuiVersion runs, because a static version starts a page load from
    // inside this constructor.
    connect(m_page, &QWebEnginePage::loadFinished, this, &WebGui::onLoadFinished);
    connect(this, &WebGui::ssoCodeReceived, m_page, &CustomWebPage::onSsoCodeReceived);
    connect(this, &WebGui::launcherVersionCheckFinished, m_page, &CustomWebPage::onLauncherVersionCheckFinished);

    checkGuiVersion();
    addEditShortcuts();
    useStoreProfileFolders();
}

WebGui::~WebGui()
{
    qDebug() << "Destroying WebGui";
    if (m_view)
        m_view->deleteLater();
    if (m_page)
        m_page->deleteLater();
}

void WebGui::closeEvent(QCloseEvent* event)
{
    qDebug() << "Closing WebGui";
    if (m_view) {
        // deleteLater only queues the deletion. The plain pointer m_view is cleared by hand so
        // that the destructor does not touch it again; m_page is a QPointer and becomes null by
        // itself when the page goes, which is what the other methods test for.
        m_view->deleteLater();
        m_view = nullptr;
    }
    if (m_page)
        m_page->deleteLater();
    event->accept();
}

void WebGui::addEditShortcuts()
{
    const std::pair<QKeySequence::StandardKey, QWebEnginePage::WebAction> shortcuts[] = {
        {QKeySequence::Cut, QWebEnginePage::Cut},
        {QKeySequence::Paste, QWebEnginePage::Paste},
        {QKeySequence::Copy, QWebEnginePage::Copy},
    };
    for (const auto& [key, webAction] : shortcuts) {
        auto* action = new QAction(this);
        action->setShortcut(key);
        // A structured binding cannot be captured directly in C++17, hence the copy under the same
        // name. The page is looked up when the shortcut fires, as it may be gone by then.
        connect(action, &QAction::triggered, this, [this, webAction = webAction] {
            if (m_page)
                m_page->triggerAction(webAction);
        });
        // A shortcut works only once its action belongs to a widget; being its parent is not
        // enough.
        addAction(action);
    }
}

// A launcher started from a store client keeps cookies and local storage of
// its own, apart from those of an ordinary start.
void WebGui::useStoreProfileFolders()
{
    QWebEngineProfile* profile = QWebEngineProfile::defaultProfile();
    QString cachePath = profile->cachePath();
    QString storagePath = profile->persistentStoragePath();
    QString storeFolder;
    if (SteamAuth::initialized())
        storeFolder = QStringLiteral("/Steam");
    else if (Settings::instance()->startedFromEpicGames())
        storeFolder = QStringLiteral("/EpicGames");
    // Only the profile's folder name changes: a path ending in "/QtWebEngine/Default" then ends in
    // "/QtWebEngine/Steam". Steam wins when both stores apply. Without a store the paths just read
    // are set again unchanged.
    if (!storeFolder.isEmpty()) {
        cachePath.replace(QLatin1String("/Default"), storeFolder);
        storagePath.replace(QLatin1String("/Default"), storeFolder);
    }
    profile->setCachePath(cachePath);
    profile->setPersistentStoragePath(storagePath);

    qDebug() << "Web engine cache path:" << profile->cachePath();
    qDebug() << "Web engine persistent storage path:" << profile->persistentStoragePath();
    qDebug() << "Web engine persistent cookies policy:" << profile->persistentCookiesPolicy();
}

void WebGui::reload()
{
    if (m_page)
        m_page->reloadDocument(QWebEnginePage::Reload);
}

void WebGui::setStatusMessage(const QString& message)
{
    if (m_page)
        m_page->setProgress(QString(), -1.0f, message);
}

void WebGui::showErrorMessage(const QString& title, const QString& message, int timeout)
{
    if (m_page)
        m_page->showErrorMessage(title, message, timeout);
}

// --- the interface version ------------------------------------------------------

QString WebGui::channelKey()
{
    switch (Config::instance()->getLauncherVersionType()) {
    case LAUNCHER_DEVELOPMENT: return QStringLiteral("dev");
    case LAUNCHER_BETA: return QStringLiteral("beta");
    default: return QStringLiteral("release");
    }
}

void WebGui::checkGuiVersion()
{
    // Closed: a retry that comes due now, even during shut-down, has no page
    // to show anything in.
    if (!m_page)
        return;
    // Each check arms its own timer and none is cancelled; onLoadTimeout looks at the state when
    // it comes due and does nothing if the check has moved on.
    wait(loadTimeoutMs, [this] { onLoadTimeout(); });
    // 0 while the version is being looked for, 1 once the launcher page was asked for, 2 when the
    // document had no version for this channel.
    m_versionState = 0;
    if (useStaticUiVersion())
        return;

    const QString address = Urls::guiVersion();
    // An empty result from fold means that this attempt is not logged.
    const QString line = m_retryLog.fold(QStringLiteral("check"), QStringLiteral("Checking gui version at ") + address);
    if (!line.isEmpty())
        qDebug().noquote() << line;
    auto* downloader = new Downloader(QUrl(address));
    downloader->setProperty("name", QStringLiteral("Gui version info downloader"));
    // Deleted when it ends even should this widget be gone by then.
    connect(downloader, &Task::finished, downloader, &QObject::deleteLater);
    // The deletion asked for above is only queued, so this handler, although connected second, can
    // still read the result. With this widget as the receiver, the connection ends when the widget
    // does.
    connect(downloader, &Task::finished, this, &WebGui::onVersionInfoDownloadFinished);
    // The priority queue: a scheduler blocked by a required launcher update
    // must not keep the page, which offers that update, from loading.
    emit Scheduler::instance()->schedulePriorityTask(downloader);
}

bool WebGui::useStaticUiVersion()
{
    // An empty setting sends checkGuiVersion on to the download. Otherwise the page load starts
    // before this returns, and m_versionState is 1 when the timer comes due.
    const QString version = Settings::instance()->getStaticUIVersion();
    if (version.isEmpty())
        return false;
    qDebug() << "Using static GUI version: " << version;
    loadLauncherPage(version);
    return true;
}

void WebGui::onVersionInfoDownloadFinished(Task* task)
{
    // A second request beside the connection made in checkGuiVersion; Qt deletes the object once,
    // however often it is asked.
    task->deleteLater();
    if (!m_page)
        return;

    if (task->isError()) {
        // Being online changes only the texts; the error code and the retry are the same either
        // way.
        const bool online = isOnline();
        const QString title = online ? tr("Unable to determine version...") : tr("No internet detected...");
        const QString content = online
            ? versionErrorText(QStringLiteral("new-velmar"))
            : QStringLiteral("<ul>%1</ul>")
                  .arg(QStringLiteral("<li>%1</li>").arg(tr("Check your network cables, modem, and router"))
                       + QStringLiteral("<li>%1</li>").arg(tr("Try reconnecting to Wi-Fi")));
        const QString line = m_retryLog.fold(
            QStringLiteral("error"), QStringLiteral("Version-info download task returned an error: ") + task->getErrorString());
        if (!line.isEmpty())
            qCritical().noquote() << line;
        loadErrorPage(title, content, task->getErrorCode());
        retryLater(retryAfterFailureMs);
        return;
    }

    // A task of another type, broken JSON and JSON that is not an object all give an empty object
    // here, so they end in the missing-version branch below.
    const auto* downloader = qobject_cast<Downloader*>(task);
    const QJsonObject document = QJsonDocument::fromJson(downloader ? downloader->getContents() : QByteArray()).object();
    const QString key = channelKey();
    if (!document.contains(key)) {
        qWarning() << "Couldn't establish gui version";
        loadErrorPage(tr("Unable to determine version..."), versionErrorText(QStringLiteral("tarrowen")), 7);
        retryLater(retryAfterMissingVersionMs);
        // Keeps the timer that this check armed from replacing the text with the one about a slow
        // answer.
        m_versionState = 2;
        return;
    }

    const QString version = document.value(key).toString();
    qDebug() << "Gui version is" << version;
    loadLauncherPage(version);
    // Asked for on this path only: with a static version checkGuiVersion returns before any
    // download.
    Settings::instance()->getExternalSettings();
}

QUrl WebGui::launcherPageUrl(const QString& version) const
{
    QUrl address(Settings::instance()->getLandingPageUrl(version));
    QUrlQuery query;
    if (CommandLine::instance()->startedFromUpdater()) {
        query.addQueryItem(QStringLiteral("updating"), QStringLiteral("true"));
        // A side effect besides the returned address: after a start by the updater, each call
        // clears the visited links, retries included.
        QWebEngineProfile::defaultProfile()->clearAllVisitedLinks();
    }
    // The ticket is binary and is sent as hex, two characters for each byte: the bytes 0A FF
    // become "0aff", which needs no further escaping in a query.
    const QByteArray ticket = SteamAuth::getTicket();
    if (!ticket.isEmpty())
        query.addQueryItem(steamTicketItem, QString::fromLatin1(ticket.toHex()));
    const QString startupServer = CommandLine::instance()->startupServer();
    if (!startupServer.isEmpty())
        address.setFragment(startupServer);
    // Replaces any query the landing page address came with.
    address.setQuery(query);
    return address;
}

void WebGui::loadLauncherPage(const QString& version)
{
    // Needs a live m_page, which checkGuiVersion and onVersionInfoDownloadFinished test before
    // they get here.
    const QUrl address = launcherPageUrl(version);
    qDebug() << "Loading web gui from" << forLog(address);
    // Kept for loadLauncherPageBypassingCache, which asks for the same address without a new
    // version check.
    m_launcherPageAddress = address;
    // Cleared before the load starts; otherwise onLoadFinished would take the launcher page for
    // the error page and run fillErrorPage on it.
    m_errorPageShown = false;
    m_errorPageLoading = false;
    m_page->load(address);
    m_versionState = 1;
}

void WebGui::loadLauncherPageBypassingCache()
{
    // The error page shows by now, so the page is asked for again rather
    // than reloaded.
    qDebug() << "Trying to refresh the page without cache";
    m_errorPageShown = false;
    m_errorPageLoading = false;
    QWebEngineHttpRequest request(m_launcherPageAddress);
    request.setHeader(QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-cache"));
    request.setHeader(QByteArrayLiteral("Pragma"), QByteArrayLiteral("no-cache"));
    m_page->load(request);
}

void WebGui::onLoadTimeout()
{
    // Speaks up only while the version is still unknown and no load at all has finished. After
    // that the error page either shows a more exact text or has given way to the launcher page.
    if (m_versionState != 0 || m_loadFinishedEmitted)
        return;
    loadErrorPage(tr("Detecting launcher version..."),
                  tr("It's taking a little longer than expected to get the launcher version.\nPlease give it some more "
                     "time, and if the issue persists, contact <a href='%1'>Customer Support</a>.")
                      .arg(attributeValue(ProductSettings::instance().supportSite())),
                  10);
}

// --- loads and the error page ---------------------------------------------------

void WebGui::onLoadFinished(bool ok)
{
    if (!m_page)
        return;

    // A navigation the page refused leaves the launcher page shown: no
    // failure of it.
    if (!ok && m_page->refusedLastNavigation())
        return;
    // The error page reports through the same signal, so the requested address tells the two
    // apart.
    const bool launcherPage = LauncherAddress::isLauncherPage(m_page->requestedUrl());
    if (ok && launcherPage) {
        // Only the launcher page ends the growing waits. The error page also loads successfully
        // after a failure, and must not reset them.
        m_failuresInARow = 0;
        m_retryLog.reset();
    }
    m_errorPageLoading = false;
    if (m_errorPageShown)
        fillErrorPage();
    // Emitted once in the widget's life, for the first load that finishes, which may be the error
    // page's.
    if (!m_loadFinishedEmitted) {
        m_loadFinishedEmitted = true;
        emit loadFinished(ok);
    }
    // Last on purpose: this starts loading the error page and sets m_errorPageLoading, which the
    // lines above would otherwise clear again at once.
    if (!ok && launcherPage)
        onLauncherPageFailed();
}

void WebGui::onLauncherPageFailed()
{
    qDebug().noquote() << QStringLiteral("Failed to load the UI at %1").arg(m_page->requestedUrl().host());
    loadErrorPage(tr("Unable to determine version..."), versionErrorText(QStringLiteral("ardeny")), 1);
    // The first failure asks for the page again past the cache; the next one
    // starts the version check again.
    if (m_reloadedWithoutCache) {
        // Cleared so that the two remedies alternate. With no earlier failures, the first failure
        // reloads after 3000 ms, the second checks the version after 1000 ms, and the third
        // reloads again. Only the version check counts towards the longer waits.
        m_reloadedWithoutCache = false;
        retryLater(retryAfterFailureMs);
        return;
    }
    m_reloadedWithoutCache = true;
    wait(reloadWithoutCacheMs, [this] {
        if (m_page)
            loadLauncherPageBypassingCache();
    });
}

void WebGui::loadErrorPage(const QString& title, const QString& content, int code)
{
    if (!m_page)
        return;
    // Stored before any return below, because fillErrorPage reads the texts from these members,
    // perhaps much later.
    m_errorTitle = title;
    m_errorContent = content;
    // Only the texts change here, so no load is started and no event is logged. If the error page
    // is still loading, the script finds no updateContent and does nothing, and onLoadFinished
    // fills the page in later.
    if (m_errorPageShown && m_loadFinishedEmitted) {
        fillErrorPage();
        return;
    }
    // The texts are filled in when the load that runs finishes.
    if (!m_errorPageLoading) {
        m_errorPageShown = true;
        m_errorPageLoading = true;
        m_page->load(QUrl(errorPageAddress));
    }
    EventLogger::instance()->errorPageDisplayed(quint32(code));
}

void WebGui::fillErrorPage()
{
    using namespace PageScript;
    QString fonts;
    const QString styleSheet = ProductSettings::instance().webFontStyleSheet();
    if (!styleSheet.isEmpty()) {
        // The id check adds the style sheet once, however often the texts are replaced on the same
        // page.
        fonts = QStringLiteral("if (!document.getElementById(\"webfonts\")) {"
                               " var link = document.createElement(\"link\");"
                               " link.id = \"webfonts\"; link.rel = \"stylesheet\"; link.href = %1;"
                               " document.head.appendChild(link); } ")
                    .arg(text(styleSheet));
    }
    // The script takes both parts through one two-argument arg() call, so a percent sign followed
    // by digits in a title or text is not mistaken for a place marker.
    const QString options =
        object({{QStringLiteral("header"), text(m_errorTitle)}, {QStringLiteral("content"), text(m_errorContent)}});
    // Run at once: the error page never reports ready, so a queued call
    // would wait for ever.
    m_page->runJavaScript(QStringLiteral("if (window.updateContent) { %1updateContent(%2); }").arg(fonts, options));
}

// The code name tells the failures apart: "new-velmar" for a failed download while online,
// "tarrowen" for a document without this channel, "ardeny" for a launcher page that did not load.
QString WebGui::versionErrorText(const QString& codeName) const
{
    return tr("Error: %1\nWe were unable to determine the launcher interface version.\nPlease wait while the launcher "
              "tries to correct this automatically.\nIf the issue persists, please contact <a href='%2'>Customer "
              "Support</a>.")
        .arg(codeName, attributeValue(ProductSettings::instance().supportSite()));
}

bool WebGui::isOnline() const
{
    return m_environment.isOnline ? m_environment.isOnline() : Settings::instance()->isOnline();
}

void WebGui::retryLater(int baseMs)
{
    // An hour offline used to mean 3600 checks and their log lines.
    const int doublings = qMin(m_failuresInARow, 16);
    const int delay = int(qMin<qint64>(longestRetryMs, qint64(baseMs) << doublings));
    ++m_failuresInARow;
    wait(delay, [this] { checkGuiVersion(); });
}

void WebGui::wait(int milliseconds, std::function<void()> then)
{
    // The timer has this widget as its context, so a wait still open when the widget is destroyed
    // is dropped and the captured pointer is not used. A replacement wait must keep the same
    // promise.
    if (m_environment.wait)
        m_environment.wait(milliseconds, std::move(then));
    else
        QTimer::singleShot(milliseconds, this, std::move(then));
}
