/*
 * Drives the launcher's web interface host through its start, its failures and its close, against
 * a local test site. In the usual flow the host fetches the version document, builds the page
 * address from the version, the command line and the Steam ticket, loads it and waits for the page
 * to report ready; when a step fails it shows the built-in error page and asks for a retry. Most
 * tests script those retries and timeouts: a wait runs only when the test calls runWaits, while
 * network and page work still needs the real event loop. Results are read from the page's address
 * and content, the captured events, the site's request counts and the log.
 */
#include "config.h"
#include "customwebengineview.h"
#include "customwebpage.h"
#include "eventlogger.h"
#include "fakesteamworks.h"
#include "logcapture.h"
#include "recordingpage.h"
#include "settings.h"
#include "steamauth.h"
#include "waitforcondition.h"
#include "webfixture.h"

#include "vyr_launcher/launcher.pb.h"

#include <algorithm>
#include <iostream>
#include <memory>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QVariant>
#include <QWebEngineProfile>

namespace {

// Part of the program's own resources, so it can show while the site is unreachable.
const QString errorPage = "qrc:/errorpage/index.html";

struct ErrorPageView {
    QString header;
    QString message;
    QStringList items;
};

ErrorPageView readErrorPage(QWebEnginePage* page)
{
    // The message is read as innerHTML so that tests can see which markup was let through; heading
    // and list items are read as plain text. Without a "content" element the script throws and
    // yields no list.
    const QVariantList parts = RecordingPage::evaluate(page, R"((function () {
        var box = document.getElementById("content");
        var heading = box.querySelector("h1");
        var message = box.querySelector(".message");
        var items = Array.prototype.map.call(box.querySelectorAll("li"), function (li) { return li.textContent; });
        return [heading ? heading.textContent : "", message ? message.innerHTML : "", items];
    })())")
                                   .toList();
    // Gives an empty view instead of failing, so callers can poll this while the page is still
    // loading.
    if (parts.size() != 3)
        return {};
    return {parts.at(0).toString(), parts.at(1).toString(), parts.at(2).toStringList()};
}

// Works on events already taken from the logger and keeps their order, so a test can check both
// which errors were reported and how often.
QList<quint32> errorPageCodes(const std::vector<EventQueueEntry>& events)
{
    QList<quint32> codes;
    for (const auto& event : WebFixture::eventsOf<vyr_launcher::ErrorPageDisplayed>(events))
        codes.append(event.error_code());
    return codes;
}

// Waits until the page shows that address and has loaded it completely.
bool waitForUrl(QWebEnginePage* page, const QUrl& url)
{
    // The address can change before the document is complete, so both are checked; content read in
    // between could still be missing.
    return waitForCondition([&] {
        return page->url() == url && RecordingPage::evaluate(page, "document.readyState").toString() == "complete";
    });
}

} // namespace

using WebGuiTest = WebFixture;

TEST_F(WebGuiTest, LauncherPageAddressCarriesTheUpdaterFlagTheSteamTicketAndTheStartupServer)
{
    FakeSteamworks steam;
    // The leading zero byte shows that the ticket is written with two hex digits per byte.
    steam.ticket = QByteArray::fromHex("00ab10ff");
    const QString site = m_site->baseUrl().toString();
    // The ticket is set in every case but reaches the address only when Steam runs. The last case
    // fixes the order: query items first, updater flag before ticket, then the server as the
    // fragment.
    const struct {
        const char* what;
        QStringList arguments;
        bool steamRunning;
        QString address;
    } cases[] = {
        {"plain start", {}, false, site + "v7/"},
        {"after an update", {"--updating"}, false, site + "v7/?updating=true"},
        {"from Steam", {}, true, site + "v7/?steam_ticket=00ab10ff"},
        {"a server's page", {"--startup-server", "vant"}, false, site + "v7/#vant"},
        {"all of them", {"--updating", "--startup-server", "kal"}, true,
         site + "v7/?updating=true&steam_ticket=00ab10ff#kal"},
    };
    // One host serves all cases, because launcherPageUrl works out the address anew from the
    // current command line and Steam state at each call.
    WebGui* gui = showWebGui(scriptedEnvironment());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        useCommandLine(c.arguments);
        steam.initAnswers = {c.steamRunning};
        // Makes SteamAuth forget the answer of the previous case, so that it asks the fake again.
        // It has to come after initAnswers is set.
        SteamAuth::resetForTests();
        EXPECT_EQ(gui->launcherPageUrl("v7").toString(), c.address);
    }
}

TEST_F(WebGuiTest, TheChannelsVersionIsLoadedAndItsPageReportsReady)
{
    // Launcher type 1 picks the "beta" entry. The three versions differ, so a wrong choice would
    // show in the address.
    useStoredSettings({{"LauncherType", 1}});
    m_site->serveVersionDocument(R"({"release": "v1", "beta": "v2b", "dev": "v3"})");
    m_site->serveRecordingPage("v2b");
    FakeSteamworks steam;
    steam.ticket = "secret-ticket";
    SteamAuth::resetForTests();
    LogCapture log;
    // Connected before the host exists, so a page that reports ready quickly is not missed.
    QSignalSpy refresh(Settings::instance(), &Settings::startRefreshCycle);

    WebGui* gui = showWebGui(scriptedEnvironment());
    QSignalSpy loaded(gui, &WebGui::loadFinished);
    ASSERT_TRUE(refresh.wait(60000));
    EXPECT_EQ(gui->page()->url(), QUrl(m_site->baseUrl().toString() + "v2b/?steam_ticket="
                                       + QString::fromLatin1(QByteArray("secret-ticket").toHex())));
    // The ready report and the end of the load arrive independently, so the load may still be
    // running here.
    EXPECT_TRUE(waitForCondition([&] { return loaded.count() == 1; }));
    EXPECT_TRUE(loaded.at(0).at(0).toBool());
    EXPECT_EQ(m_site->server().requestCount("/options.json"), 1) << "the external options follow the version";
    // The log line stops after "steam_ticket=": the address is logged without the ticket's value,
    // and the next check makes sure its hex form appears nowhere else in the log.
    EXPECT_TRUE(log.joined().contains("Loading web gui from \"" + m_site->baseUrl().toString() + "v2b/?steam_ticket=\""));
    EXPECT_FALSE(log.joined().contains(QString::fromLatin1(QByteArray("secret-ticket").toHex())));
    EXPECT_TRUE(errorPageCodes(takeEvents()).isEmpty());
}

TEST_F(WebGuiTest, AStaticUiVersionIsLoadedWithoutAskingTheSite)
{
    useCommandLine({"--dev-mode", "--ui-version", "v9"});
    m_site->serveRecordingPage("v9");
    // The recorded calls are kept, since the ones made during the page-ready sequence are checked
    // below.
    WebGui* gui = showReadyWebGui(scriptedEnvironment(), false);
    EXPECT_EQ(gui->page()->url(), QUrl(m_site->baseUrl().toString() + "v9/"));
    EXPECT_EQ(m_site->server().requestCount("/version.json"), 0);
    // The expected value is a list with one empty argument list, meaning exactly one call without
    // arguments. In the next check it is one call with the argument 3.
    EXPECT_EQ(RecordingPage::argumentsOf(gui->page(), "launcherUpdateSkipUiUpdates"), QList<QJsonArray>{{}});
    EXPECT_EQ(RecordingPage::argumentsOf(gui->page(), "setNumberOfLauncherTypes"), QList<QJsonArray>{{3}});
}

TEST_F(WebGuiTest, AnUnreachableVersionDocumentShowsTheErrorPageAndRetries)
{
    m_site->server().serve("/version.json", HttpsTestServer::status(404));
    // An empty messageStart matches any text, so the offline case is judged by its header and list
    // items alone.
    const struct {
        bool online;
        QString header;
        QString messageStart;
        QStringList items;
    } cases[] = {
        {true, "Unable to determine version...", "Error: new-velmar\nWe were unable to determine", {}},
        {false, "No internet detected...", "",
         {"Check your network cables, modem, and router", "Try reconnecting to Wi-Fi"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.online ? "online" : "offline");
        m_online = c.online;
        // Counters and events start from zero for each case, so the request count of 2 below is
        // this host's first check and its retry.
        m_site->server().resetCounters();
        takeEvents();
        WebGui* gui = showWebGui(scriptedEnvironment());
        CustomWebPage* page = gui->page();
        ASSERT_TRUE(waitForUrl(page, QUrl(errorPage)));
        EXPECT_EQ(errorPageCodes(takeEvents()), QList<quint32>{2});
        ErrorPageView shown;
        // The reading that matched is kept in "shown", so the checks below look at the same state
        // of the page and not at a later one.
        EXPECT_TRUE(waitForCondition([&] { return (shown = readErrorPage(page)).header == c.header; }));
        EXPECT_TRUE(shown.message.startsWith(c.messageStart)) << shown.message.toStdString();
        EXPECT_EQ(shown.items, c.items);
        if (c.online) {
            EXPECT_TRUE(
                shown.message.contains("<a href=\"" + m_site->baseUrl().toString() + "support/\">Customer Support</a>"));
        }

        // Retried after a second; while the error page is up it is updated in place.
        EXPECT_EQ(runWaits(WebGui::retryAfterFailureMs), 1);
        EXPECT_TRUE(waitForCondition([&] { return m_site->server().requestCount("/version.json") == 2; }));
        // Two load timeouts and the next retry.
        EXPECT_TRUE(waitForCondition([&] { return m_waits.size() == 3; }));
        // The second failure reports no event, because the error page was already up and only its
        // content was replaced.
        EXPECT_TRUE(errorPageCodes(takeEvents()).isEmpty());
        m_waits.clear();
    }
}

TEST_F(WebGuiTest, RetriesBackOffToAMinuteAndStartAgainOnceThePageLoads)
{
    m_site->server().serve("/version.json", HttpsTestServer::status(404));
    LogCapture log;
    WebGui* gui = showWebGui(scriptedEnvironment());
    ASSERT_TRUE(waitForUrl(gui->page(), QUrl(errorPage)));
    // A failure comes back through the event loop, so the test has to wait until the retry is
    // asked for before it can run it.
    auto retryAsked = [this](int milliseconds) {
        return waitForCondition([&] {
            return std::any_of(m_waits.begin(), m_waits.end(),
                               [&](const PendingWait& w) { return w.milliseconds == milliseconds; });
        });
    };

    // Each failed check waits twice as long as the one before, up to a minute.
    const QList<int> delays{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
    // Starts at 1 for the check made when the host was shown. The eight delays add eight more,
    // which gives the nine counted below.
    int checks = 1;
    for (int delay : delays) {
        SCOPED_TRACE(delay);
        ASSERT_TRUE(retryAsked(delay));
        EXPECT_EQ(runWaits(delay), 1);
        ++checks;
        // Waits for the request to reach the site before the next round, so that each delay is
        // matched to one check.
        ASSERT_TRUE(waitForCondition([&] { return m_site->server().requestCount("/version.json") == checks; }));
    }
    // Nine checks, and the line of each written at the 1st, 2nd, 4th and 8th.
    ASSERT_TRUE(retryAsked(60000));
    // Nine checks leave four lines because repeated ones are folded: a line is written only when
    // the count reaches 1, 2, 4 and 8.
    EXPECT_EQ(log.count("Checking gui version at"), 4) << log.joined().toStdString();
    EXPECT_EQ(log.count("Version-info download task returned an error"), 4);

    // The site comes back: the page loads and the next failure waits 1 s again.
    m_site->serveVersionDocument(R"({"release": "v1"})");
    m_site->serveRecordingPage("v1");
    // The site already serves the page, but the host notices only at its next check, and that is
    // still a full minute's wait away.
    ASSERT_TRUE(retryAsked(60000));
    EXPECT_EQ(runWaits(60000), 1);
    ASSERT_TRUE(waitForUrl(gui->page(), m_site->pageUrl()));
    // Removes leftover waits, so that the 1000 found below can only come from the failure that
    // follows.
    m_waits.clear();
    m_site->server().serve("/version.json", HttpsTestServer::status(404));
    gui->checkGuiVersion();
    ASSERT_TRUE(retryAsked(1000));
    // The successful tenth check added no line. The one after the page loaded counts as a first
    // check again and writes the fifth.
    EXPECT_EQ(log.count("Checking gui version at"), 5) << "a loaded page starts the folding again";
}

TEST_F(WebGuiTest, AVersionDocumentWithoutTheChannelShowsItsTextAndRetriesLater)
{
    // Three ways to lack the channel: an object without "release", text that is not JSON, and
    // valid JSON that is an array. All of them must end in the same error.
    for (const char* document : {R"({"beta": "v1"})", "not json", R"(["release"])"}) {
        SCOPED_TRACE(document);
        m_site->serveVersionDocument(document);
        takeEvents();
        WebGui* gui = showWebGui(scriptedEnvironment());
        ASSERT_TRUE(waitForUrl(gui->page(), QUrl(errorPage)));
        EXPECT_EQ(errorPageCodes(takeEvents()), QList<quint32>{7});
        EXPECT_TRUE(waitForCondition([&] { return readErrorPage(gui->page()).message.startsWith("Error: tarrowen\n"); }));

        // The site is mended; the retry after three seconds finds the page.
        m_site->serveVersionDocument(R"({"release": "v1"})");
        // The load timeout and this retry have the same length, and runWaits goes by length, so
        // both run together.
        EXPECT_EQ(runWaits(WebGui::retryAfterMissingVersionMs), 2); // the load timeout does nothing now
        ASSERT_TRUE(waitForUrl(gui->page(), m_site->pageUrl()));
        EXPECT_TRUE(errorPageCodes(takeEvents()).isEmpty());
        // Without this, waits of the replaced host would add to the count of 2 expected for the
        // next document.
        m_waits.clear();
    }
}

TEST_F(WebGuiTest, ALauncherPageThatCannotLoadGoesStraightToTheLaunchersErrorPageAndIsAskedForAgain)
{
    // The site answers the version document but drops the page, as a
    // connection that fails does.
    HttpsTestServer::Answer reset = HttpsTestServer::ok("<html>");
    reset.resetAfter = 0;
    m_site->server().serve("/v1/", reset);
    WebGui* gui = showWebGui(scriptedEnvironment());
    CustomWebPage* page = gui->page();
    // What the window showed at the end of every load.
    const auto shown = std::make_shared<QStringList>();
    // toPlainText answers later, when the page may already have moved on, so the address is taken
    // now. The list is shared with the callbacks, which keeps it alive for texts that arrive late.
    QObject::connect(page, &QWebEnginePage::loadFinished, page, [page, shown](bool) {
        const QString address = page->url().toString();
        page->toPlainText([shown, address](const QString& text) { shown->append(address + " | " + text); });
    });
    QSignalSpy loads(page, &QWebEnginePage::loadFinished);
    QSignalSpy firstLoad(gui, &WebGui::loadFinished);
    ASSERT_TRUE(firstLoad.wait(60000));
    // The host reports its first load as finished even though it failed; the flag carries the
    // failure.
    EXPECT_FALSE(firstLoad.at(0).at(0).toBool());

    // No wait runs before the launcher's own error page shows.
    ASSERT_TRUE(waitForUrl(page, QUrl(errorPage)));
    EXPECT_TRUE(
        waitForCondition([&] { return readErrorPage(page).header == "Unable to determine version..."; }));
    EXPECT_TRUE(readErrorPage(page).message.startsWith("Error: ardeny\n"));
    EXPECT_EQ(errorPageCodes(takeEvents()), QList<quint32>{1});
    // One request shows that the launcher page was not tried again before its wait was run.
    EXPECT_EQ(m_site->server().requestCount("/v1/"), 1);

    // Three seconds on, the page is asked for again past the cache (both
    // three-second waits run: the load timeout does nothing now).
    const int loadsBefore = loads.count();
    EXPECT_EQ(runWaits(WebGui::reloadWithoutCacheMs), 2);
    ASSERT_TRUE(waitForCondition([&] { return m_site->server().requestCount("/v1/") == 2; }));
    // The no-cache header shows that the reload went past the browser's cache, so an old copy
    // cannot stand in for the site's answer.
    EXPECT_EQ(m_site->server().requests().last().header("Cache-Control"), "no-cache");
    // It fails again: the error page shows again and the version check is
    // started again a second later.
    ASSERT_TRUE(waitForCondition([&] { return loads.count() >= loadsBefore + 2; }));
    ASSERT_TRUE(waitForUrl(page, QUrl(errorPage)));
    EXPECT_TRUE(waitForCondition([&] { return readErrorPage(page).message.startsWith("Error: ardeny\n"); }));
    EXPECT_EQ(errorPageCodes(takeEvents()), QList<quint32>{1});

    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/test-output");
    // The screenshot is left in this folder for a person to look at; the test itself checks only
    // that it could be saved.
    QDir().mkpath(folder);
    const QString screenshot = folder + QStringLiteral("/launcher-page-unreachable.png");
    // What the display shows: the browser draws past the widget's own paint.
    QTest::qWait(500);
    EXPECT_TRUE(m_window->screen()->grabWindow(m_window->winId()).save(screenshot));
    std::cout << "The window with the launcher page unreachable: " << screenshot.toStdString() << std::endl;

    m_site->serveRecordingPage("v1");
    QSignalSpy refresh(Settings::instance(), &Settings::startRefreshCycle);
    // After the failed reload the host goes back to the version check with the one-second wait,
    // and the page served above is found this time.
    EXPECT_EQ(runWaits(WebGui::retryAfterFailureMs), 1);
    ASSERT_TRUE(refresh.wait(60000));
    EXPECT_EQ(firstLoad.count(), 1) << "loadFinished is emitted once per host";

    // The engine's own error page never showed.
    ASSERT_TRUE(waitForCondition([&] { return shown->size() >= loads.count(); }));
    // Looks for phrases from the browser's built-in error page in each text recorded, so even one
    // that showed only between two loads would be found.
    for (const QString& seen : *shown) {
        EXPECT_FALSE(seen.contains("reached") || seen.contains("ERR_") || seen.contains("isn’t working"))
            << seen.toStdString();
    }
}

TEST_F(WebGuiTest, WithNoVersionAfterThreeSecondsTheWaitIsExplained)
{
    // No event loop runs between showing the host and the timeout below, so the version document
    // cannot have been handled yet and the load timeout is the only wait.
    WebGui* gui = showWebGui(scriptedEnvironment());
    // The load timeout fires before the version document has arrived.
    EXPECT_EQ(runWaits(WebGui::loadTimeoutMs), 1);
    EXPECT_EQ(errorPageCodes(takeEvents()), QList<quint32>{10});
    // The timeout explains the delay on the error page but does not cancel the check, so the
    // launcher page still replaces it.
    ASSERT_TRUE(waitForUrl(gui->page(), m_site->pageUrl())) << "the running check goes on";
}

TEST_F(WebGuiTest, TheErrorPageShowsOnlySafeContentAndSendsLinksToTheLauncher)
{
    // The version document keeps the host waiting, so only the test shows errors.
    HttpsTestServer::Answer late = HttpsTestServer::ok("{}");
    // Ten minutes is far longer than the test runs, so the host gets no answer and shows no error
    // of its own. The codes from 21 on are the test's own choice.
    late.delayMs = 10 * 60 * 1000;
    m_site->server().serve("/version.json", late);
    WebGui* gui = showWebGui(scriptedEnvironment());
    CustomWebPage* page = gui->page();
    // Before any load has finished every request is reported; the one load
    // that runs shows the last texts (restarting it each time could keep it
    // from ever finishing on a slow first start of the browser).
    QSignalSpy firstLoads(page, &QWebEnginePage::loadStarted);
    gui->loadErrorPage("First", "one", 21);
    gui->loadErrorPage("Second", "two", 22);
    QSignalSpy hostLoaded(gui, &WebGui::loadFinished);
    ASSERT_TRUE(hostLoaded.wait(60000));
    // Two requests start a single load: the second one only replaces the texts that the running
    // load will show.
    EXPECT_EQ(firstLoads.count(), 1);
    ASSERT_TRUE(waitForUrl(page, QUrl(errorPage)));
    EXPECT_TRUE(waitForCondition([&] { return readErrorPage(page).header == QString("Second"); }));
    // The host's own events may be among these, so the check is that both codes are present and
    // not that they are the only ones.
    const auto codes = errorPageCodes(takeEvents());
    EXPECT_TRUE(codes.contains(21) && codes.contains(22)) << codes.size();

    // Now it is up: updates land in place, without a new load or event.
    QSignalSpy pageLoads(page, &QWebEnginePage::loadStarted);
    // The script element makes the whole message disappear, with the harmless paragraph beside it.
    // Capitals and the space inside the tag must not hide it from the check.
    gui->loadErrorPage("Header only", "<p>hidden</p><SCRIPT >alert(1)</script>", 23);
    EXPECT_TRUE(waitForCondition([&] { return readErrorPage(page).header == QString("Header only"); }));
    EXPECT_EQ(readErrorPage(page).message, "");
    // A link with a javascript address is treated like a script: the message is dropped while the
    // header still shows.
    gui->loadErrorPage("Link", "<a href=\"javascript:alert(1)\">x</a>", 24);
    EXPECT_TRUE(waitForCondition([&] { return readErrorPage(page).header == QString("Link"); }));
    EXPECT_EQ(readErrorPage(page).message, "");
    // The message consists of spaces only and counts as empty, so there is nothing to show and the
    // previous content stays.
    gui->loadErrorPage("", "   ", 25);
    EXPECT_EQ(readErrorPage(page).header, "Link") << "an empty box leaves the page as it was";
    EXPECT_EQ(pageLoads.count(), 0);
    EXPECT_TRUE(errorPageCodes(takeEvents()).isEmpty());

    // Calls the page's own function directly, so this tests the filtering done in the page. Of the
    // three items only the first is left, as the text "one"; the blank one and the script are
    // dropped.
    RecordingPage::evaluate(page, R"(updateContent({header: "List", bulletpoints: ["<b>one</b>", " ", "<script>x</script>"]}); true)");
    EXPECT_EQ(readErrorPage(page).items, QStringList{"one"});

    LogCapture log;
    gui->loadErrorPage("Help", "See <a href='https://support.example/'>help</a>", 26);
    EXPECT_TRUE(waitForCondition([&] { return readErrorPage(page).header == QString("Help"); }));
    // A click on a link has to reach the launcher as an "openurl" command, because following it
    // would replace the launcher's page in its own window.
    RecordingPage::evaluate(page, "document.querySelector('#content a').click(); true");
    EXPECT_TRUE(waitForCondition([&] { return log.joined().contains("handleCommand: \"openurl\""); }));
    EXPECT_EQ(page->url(), QUrl(errorPage)) << "the click did not navigate";
    // The browser fetches the style sheet in its own time.
    EXPECT_TRUE(waitForCondition([&] { return m_site->server().requestCount("/fonts.css") > 0; }));
    EXPECT_EQ(m_site->server().requestCount("/fonts.css"), 1) << "the web fonts were asked for once";
}

TEST_F(WebGuiTest, AStoreClientStartKeepsBrowserDataOfItsOwn)
{
    QWebEngineProfile* profile = QWebEngineProfile::defaultProfile();
    // The profile is shared by the whole process and the host changes its paths, so they are saved
    // here and put back after each start.
    const QString cachePath = profile->cachePath();
    const QString storagePath = profile->persistentStoragePath();
    // The expected paths are built with chopped(8), which removes the eight characters of
    // "/Default"; this check makes sure that ending is there.
    ASSERT_TRUE(storagePath.endsWith("/Default"));

    {
        // The fake lives only in this block. After it ends and SteamAuth is reset, the next start
        // no longer counts as one from Steam.
        FakeSteamworks steam;
        SteamAuth::resetForTests();
        showWebGui(scriptedEnvironment());
        EXPECT_EQ(profile->cachePath(), cachePath.chopped(8) + "/Steam");
        EXPECT_EQ(profile->persistentStoragePath(), storagePath.chopped(8) + "/Steam");
    }
    // Puts the ordinary paths back, so that the next start begins from them and not from the Steam
    // folder.
    profile->setCachePath(cachePath);
    profile->setPersistentStoragePath(storagePath);
    m_window.reset();

    SteamAuth::resetForTests();
    useCommandLine({"--epicuserid", "epic-7"});
    showWebGui(scriptedEnvironment());
    EXPECT_EQ(profile->persistentStoragePath(), storagePath.chopped(8) + "/EpicGames");
    profile->setCachePath(cachePath);
    profile->setPersistentStoragePath(storagePath);
}

TEST_F(WebGuiTest, TheViewTakesNoDropsAndClearsTheTestSitesStorageOnce)
{
    const QString folder = QWebEngineProfile::defaultProfile()->persistentStoragePath() + "/Local Storage/";
    // Stands for data of an earlier run. The browser keeps such storage in one file per site, with
    // a "-journal" file beside it, and both have to go.
    const QString file = folder + "https_launcher.vizazore-test.invalid_0.localstorage";
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const QString& path : {file, file + "-journal"}) {
        QFile stored(path);
        ASSERT_TRUE(stored.open(QIODevice::WriteOnly));
    }

    CustomWebEngineView view(nullptr);
    // Checked right after construction, so the view has to delete the files in its constructor and
    // not later in the event loop.
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_FALSE(QFile::exists(file + "-journal"));
    // This flag in Config is what limits the clearing to one time; the second view below finds it
    // set and leaves the new file alone.
    EXPECT_TRUE(Config::instance()->hasClearedLocalStorageAfterSsoFailure());
    EXPECT_FALSE(view.acceptDrops());

    QFile again(file);
    ASSERT_TRUE(again.open(QIODevice::WriteOnly));
    again.close();
    CustomWebEngineView second(nullptr);
    EXPECT_TRUE(QFile::exists(file)) << "cleared once per installation";
    // Removes the file that the second view left in place, so that later tests do not find it in
    // the shared profile folder.
    QFile::remove(file);
}

TEST_F(WebGuiTest, ClosingTheHostLetsGoOfItsViewAndPage)
{
    WebGui* gui = showReadyWebGui(scriptedEnvironment());
    // A QPointer turns null when its object is deleted, which lets the test see the page go
    // without touching freed memory.
    QPointer<CustomWebPage> page = gui->page();
    ASSERT_TRUE(page);
    gui->close();
    // The page is deleted through a deferred event. The test does not return to the event loop
    // here, so the event has to be delivered by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(page);
    EXPECT_TRUE(gui->page().isNull());
    // These calls come after the page is gone and must do nothing: no crash, and no error event
    // for the last one.
    gui->reload();
    gui->setStatusMessage("nobody listens");
    gui->loadErrorPage("nobody", "listens", 1);
    EXPECT_TRUE(errorPageCodes(takeEvents()).isEmpty());

    // A retry that comes due after the close asks the site for nothing: the
    // window is gone, or the launcher is on its way out.
    m_site->server().resetCounters();
    m_waits.clear();
    // Called directly, as a retry callback would do it; the waits were cleared above, so nothing
    // is left to run.
    gui->checkGuiVersion();
    // Gives a wrongly sent request time to reach the site before the count is read.
    QTest::qWait(200);
    EXPECT_EQ(m_site->server().requestCount("/version.json"), 0);
    EXPECT_TRUE(m_waits.isEmpty()) << "no load timeout is started either";
}
