/*
 * Brings the process-wide state that a web interface test touches to a known start, hosts pages in
 * bare windows and helps tests to wait, click and serve pages. SetUp resets settings, command
 * line, credentials and events before it creates the local site; TearDown destroys the window
 * first, since the objects in it still use the fixture and the site. Time is scripted: waits that
 * a WebGui asks for collect in m_waits until runWaits runs them. Page work finishes in the event
 * loop, so the helpers watch signals or poll, and report a timeout instead of hanging.
 */
#include "webfixture.h"

#include "commandline.h"
#include "config.h"
#include "customwebpage.h"
#include "eventlogger.h"
#include "pagescript.h"
#include "recordingpage.h"
#include "servers.h"
#include "settings.h"
#include "steamauth.h"
#include "testenvironment.h"
#include "urlopener.h"
#include "userinformation.h"
#include "waitforcondition.h"

#include <QCoreApplication>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QWebEngineProfile>

StandalonePage::StandalonePage(CustomWebPage::Environment environment)
{
    view.resize(800, 600);
    page = new CustomWebPage(&view, std::move(environment));
    view.setPage(page);
    view.show();
}

bool StandalonePage::load(const QUrl& url)
{
    // The spy is connected before the load starts so that it cannot miss the signal. The wait
    // stands first in the condition below because at(0) needs a recorded signal.
    QSignalSpy loaded(page, &QWebEnginePage::loadFinished);
    page->load(url);
    return loaded.wait(60000) && loaded.at(0).at(0).toBool();
}

void WebFixture::SetUp()
{
    // The stored settings are wiped before Config reads them; the other way round it would keep
    // values of the previous test.
    TestEnvironment::resetSettings();
    Config::instance()->initialize();
    useCommandLine({});
    Settings::resetForTests();
    SteamAuth::resetForTests();
    UserInformation::instance()->removeUserCredentialsAndAuxiliaryInfo();
    UserInformation::resetForTests();
    // The server list is built once per process and then shared, so changes a test makes to a
    // server outlast that test.
    if (Servers::instance()->getFullServerList().isEmpty())
        Servers::instance()->initializeServers();
    EventLogger::instance()->captureEventsForTests();
    // Drops what was captured earlier, including anything the resets above queued.
    takeEvents();
    // The opener captures this fixture, which is why TearDown has to replace it.
    UrlOpener::setOpenerForTests([this](const QUrl& url) {
        m_openedUrls.append(url);
        return m_desktopOpens;
    });
    m_site = std::make_unique<LauncherTestSite>();
    QWebEngineProfile* profile = QWebEngineProfile::defaultProfile();
    m_profileCachePath = profile->cachePath();
    m_profileStoragePath = profile->persistentStoragePath();
}

void WebFixture::TearDown()
{
    // Deleting the window deletes the WebGui inside it while the site and the waits still exist.
    m_window.reset();
    // The engine wants its pages gone before the next test makes new ones.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    // A store-client start moves the process-wide profile; the next test
    // starts from the ordinary one.
    QWebEngineProfile* profile = QWebEngineProfile::defaultProfile();
    profile->setCachePath(m_profileCachePath);
    profile->setPersistentStoragePath(m_profileStoragePath);
    // The pending waits are dropped without running, as their callbacks may refer to the WebGui
    // just deleted.
    m_waits.clear();
    UrlOpener::setOpenerForTests({});
    m_site.reset();
    Settings::resetForTests();
    TestEnvironment::resetSettings();
}

// Starting from a new CommandLine drops the options of an earlier call, so a test can go from
// "--updating" back to a plain start.
void WebFixture::useCommandLine(const QStringList& arguments)
{
    *CommandLine::instance() = CommandLine();
    CommandLine::instance()->readFromArgumentList(QStringList{QStringLiteral("vyrlauncher")} + arguments);
}

void WebFixture::useStoredSettings(const QMap<QString, QVariant>& values)
{
    TestEnvironment::resetSettings();
    QSettings settings;
    for (auto it = values.begin(); it != values.end(); ++it)
        settings.setValue(it.key(), it.value());
    // Written out before Config is initialized again, so that it reads these values.
    settings.sync();
    Config::instance()->initialize();
}

WebGui::Environment WebFixture::scriptedEnvironment()
{
    WebGui::Environment environment;
    // Read at each call, so a test can change m_online while a WebGui is already running.
    environment.isOnline = [this] { return m_online; };
    environment.wait = [this](int milliseconds, std::function<void()> then) {
        m_waits.append({milliseconds, std::move(then)});
    };
    environment.page.isOnline = [this] { return m_online; };
    return environment;
}

int WebFixture::runWaits(int milliseconds)
{
    // The due waits are taken out before any of them runs, because a callback may ask for a new
    // wait, even one of the same length. The new one stays for the next call.
    QList<PendingWait> due;
    // Going backwards keeps the indexes still to be visited valid after takeAt, and prepend
    // restores the order of asking. With waits of 3000, 1000 and 3000, runWaits(3000) runs the
    // first and then the third, leaves the 1000 and returns 2.
    for (int i = m_waits.size() - 1; i >= 0; --i)
        if (m_waits.at(i).milliseconds == milliseconds)
            due.prepend(m_waits.takeAt(i));
    for (const PendingWait& wait : due)
        wait.then();
    return due.size();
}

WebGui* WebFixture::showWebGui(WebGui::Environment environment)
{
    // Replacing the window deletes the previous one together with its WebGui, so pointers from an
    // earlier call are dead after this.
    m_window = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(m_window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    auto* gui = new WebGui(nullptr, std::move(environment));
    layout->addWidget(gui);
    m_window->resize(1000, 600);
    m_window->show();
    return gui;
}

WebGui* WebFixture::showReadyWebGui(WebGui::Environment environment, bool clearCalls)
{
    QSignalSpy ready(Settings::instance(), &Settings::startRefreshCycle);
    WebGui* gui = showWebGui(std::move(environment));
    QSignalSpy loaded(gui->page(), &QWebEnginePage::loadFinished);
    // On a timeout the failure is recorded and the WebGui is returned all the same, so the caller
    // never gets a null pointer.
    if (!waitForCondition([&] { return !ready.isEmpty() && !loaded.isEmpty(); })) {
        ADD_FAILURE() << "The launcher page never loaded and reported ready";
        return gui;
    }
    if (clearCalls)
        RecordingPage::clearCalls(gui->page());
    return gui;
}

bool WebFixture::waitForLoad(CustomWebPage* page, int count)
{
    // Counts only loads that end after this call, whether they succeeded or failed.
    QSignalSpy loads(page, &QWebEnginePage::loadFinished);
    while (loads.count() < count)
        if (!loads.wait(60000))
            return false;
    return true;
}

bool WebFixture::reportReady(CustomWebPage* page)
{
    QSignalSpy ready(Settings::instance(), &Settings::startRefreshCycle);
    RecordingPage::sendCommand(page, {{"cmd", "javascriptReady"}});
    return waitForCondition([&] { return !ready.isEmpty(); });
}

std::vector<EventQueueEntry> WebFixture::takeEvents()
{
    return EventLogger::instance()->takeCapturedEventsForTests();
}

QUrl WebFixture::foreignUrl(const QString& pathAndQuery) const
{
    // The same local server answers under the name "localhost", so the browser sees another host
    // without a second server.
    QUrl address = m_site->server().url(pathAndQuery);
    address.setHost(QStringLiteral("localhost"));
    return address;
}

QUrl WebFixture::serveClickPage(const QString& path, const QString& onClick)
{
    // The message to the parent is posted before the script in place of %1 runs, so a click counts
    // even if that script throws or leaves the page.
    const QString html = QStringLiteral(R"(<!DOCTYPE html><html><head><meta charset="utf-8"></head>
<body style="margin:0"><button id="b" style="position:fixed;left:0;top:0;width:100%;height:100%"></button>
<script>document.getElementById("b").onclick = function () {
  try { parent.postMessage("vyr-test-click", "*"); } catch (e) {}
  %1
};</script></body></html>)")
                             .arg(onClick);
    m_site->server().serve(path, LauncherTestSite::html(html.toUtf8()));
    return foreignUrl(path);
}

bool WebFixture::clickInFrame(QWebEnginePage* page, const QUrl& frame)
{
    RecordingPage::evaluate(page, QStringLiteral("window.__frameClicks = 0;"
                                                 " window.addEventListener('message', function (e) {"
                                                 "  if (e.data === 'vyr-test-click') ++window.__frameClicks; });"
                                                 " var f = document.createElement('iframe'); f.src = %1;"
                                                 " f.style.cssText = 'position:fixed;left:0;top:0;width:100%;"
                                                 "height:100%;border:0;z-index:2147483647';"
                                                 " document.body.appendChild(f); true")
                                      .arg(PageScript::text(frame.toString())));
    // A click that moves the whole window takes the count with it.
    const QUrl shown = page->url();
    return clickUntil(page, [page, shown] {
        return page->url() != shown || RecordingPage::evaluate(page, "window.__frameClicks").toInt() > 0;
    });
}

bool WebFixture::clickUntil(QWebEnginePage* page, const std::function<bool()>& done)
{
    QWidget* view = page->view();
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Input has to go to the widget that draws the page, which the view exposes as its focus
        // proxy. It is looked up on each attempt because it may not exist yet or may change.
        QWidget* target = view->focusProxy() ? view->focusProxy() : view;
        QTest::mouseClick(target, Qt::LeftButton, Qt::NoModifier, QPoint(30, 30));
        // Up to 100 attempts of 300 ms make about 30 seconds in all. Several clicks may get
        // through before done() holds, so callers must not depend on exactly one.
        if (waitForCondition(done, 300))
            return true;
    }
    return false;
}
