/*
 * Drives CustomWebPage from both ends: native calls go in on one side, and RecordingPage reads
 * back which script functions the served page saw and with what arguments. Settings, command line
 * and the served page are arranged before the window is made, because the ready sequence picks
 * them up. Calls made before the page reports ready wait in a queue, so many tests first load,
 * then report ready, then read the calls. Side effects are watched through LogCapture,
 * takeEvents() and the startRefreshCycle signal, which stands for one completed ready sequence.
 * Some state lasts for the whole process, so tests reset it or run in a child process.
 */
#include "attachedprocess.h"
#include "clientprocesses.h"
#include "commandline.h"
#include "config.h"
#include "contenteventsinks.h"
#include "customwebpage.h"
#include "diagnostics.h"
#include "eventlogger.h"
#include "fakesteamworks.h"
#include "googleanalyticseventlogger.h"
#include "launcheraddress.h"
#include "logcapture.h"
#include "productinioverride.h"
#include "recordingpage.h"
#include "scriptedprompter.h"
#include "servedclient.h"
#include "servermanager.h"
#include "servers.h"
#include "settings.h"
#include "steamauth.h"
#include "testcertificates.h"
#include "testenvironment.h"
#include "userinformation.h"
#include "waitforcondition.h"
#include "webfixture.h"

#include "vyr_launcher/launcher.pb.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUuid>
#include <QWebEngineView>

#include <csignal>

namespace {

// Text that does not parse, or is not an array, gives an empty array without any error. A typing
// mistake in an expected value therefore shows up as a comparison with [].
QJsonArray jsonArray(const char* text)
{
    return QJsonDocument::fromJson(text).array();
}

ServerManager* server(const QString& key)
{
    return Servers::instance()->getServer(key);
}

} // namespace

using BridgeTest = WebFixture;

TEST_F(BridgeTest, PageReadySequenceRunsInItsOrderWithCallsQueuedDuringTheLoadAfterTheJourneyId)
{
    // Unknown options are announced in the page on the development channel.
    useStoredSettings({{"LauncherType", 2}});
    useCommandLine({"--no-such-option"});
    // The message is kept here because the page must later be shown this same text, as the first
    // of the two showError calls.
    const QString parseError = CommandLine::instance()->argumentParsingError();
    ASSERT_FALSE(parseError.isEmpty());
    // With false the served page does not report ready by itself, which leaves a gap between the
    // load and reportReady() in which calls can be queued.
    m_site->serveRecordingPage(m_site->version(), false);
    LogCapture log;

    WebGui* gui = showWebGui({});
    CustomWebPage* page = gui->page();
    ASSERT_TRUE(waitForLoad(page));
    // The page has loaded but not said it is ready: these wait in the queue.
    page->setProgress("kal", 0.5f, "Downloading");
    // The process id is that of the test itself, so it belongs to a running process, and the page
    // is expected to hear isRunning true.
    AttachedProcess client(QCoreApplication::applicationPid(), "vant", "Runner", 7);
    page->onProcessStarted(&client);
    page->showErrorMessage("Title", "Message", 10);
    EXPECT_TRUE(RecordingPage::calls(page).isEmpty());

    QSignalSpy refresh(Settings::instance(), &Settings::startRefreshCycle);
    ASSERT_TRUE(reportReady(page));
    EXPECT_EQ(refresh.count(), 1);

    const QJsonArray calls = RecordingPage::calls(page);
    QStringList names;
    for (const QJsonValue& call : calls)
        names.append(call["fn"].toString());
    // The queued calls keep the order they were made in: updateProgress, processstatus, showError.
    // They come after journeyId and the parse error but before addServers. The page depends on
    // this order, so a new step in the ready sequence has to be placed in this list on purpose.
    EXPECT_EQ(names, QStringList({"sendUserListToAnalytics", "setAppSupportsFeature", "setNumberOfLauncherTypes",
                                  "setVersion", "journeyId", "showError", "updateProgress", "processstatus",
                                  "showError", "addServers", "sendFirstRunToAnalytics", "showSignupForm",
                                  "sendosinformationtoanalytics", "setSettings",
                                  "restoreUserCredentialsAndAuxiliaryInfo"}));
    ASSERT_EQ(calls.size(), names.size());
    auto args = [&calls](int index) { return calls.at(index)["args"].toArray(); };
    EXPECT_EQ(args(0), jsonArray(R"(["startup"])"));
    EXPECT_EQ(args(1), jsonArray(R"([["loginWidget", "tokenStorage", "updateFlow", "directx12"]])"));
    EXPECT_EQ(args(2), jsonArray("[2]"));
    EXPECT_EQ(args(3), QJsonArray{Settings::getLauncherVersion()});
    const QByteArray journey = Config::instance()->getJourneyId();
    // One journey id goes out in two spellings of the same bytes: as a UUID without braces and as
    // Base64. Both are worked out here from the stored bytes, so a swap of byte order in either
    // would fail.
    EXPECT_EQ(args(4), (QJsonArray{QUuid::fromRfc4122(journey).toString(QUuid::WithoutBraces),
                                   QString::fromLatin1(journey.toBase64())}));
    EXPECT_EQ(args(5), (QJsonArray{"", parseError, 0}));
    EXPECT_EQ(args(6), jsonArray(R"(["kal", 0.5, "Downloading"])"));
    EXPECT_EQ(args(7), jsonArray(R"([{"server": "vant", "username": "Runner", "isRunning": true}])"));
    EXPECT_EQ(args(8), jsonArray(R"(["Title", "Message", 10])"));
    EXPECT_EQ(args(9), jsonArray(R"([[{"name": "kal", "displayName": "Kalmora"},
                                     {"name": "vant", "displayName": "Vantor"},
                                     {"name": "brontara", "displayName": "Brontara"}]])"));
    EXPECT_TRUE(args(10).isEmpty());
    EXPECT_EQ(args(11), jsonArray("[1]"));
    const QJsonObject system = args(12).at(0).toObject();
    EXPECT_EQ(system.keys(), QStringList({"bitness", "build", "cpu", "id", "name", "sessionId", "type", "version"}));
    const QString sessionId = GoogleAnalyticsEventLogger::instance()->getSessionId();
    ASSERT_FALSE(sessionId.isEmpty());
    EXPECT_EQ(system["sessionId"].toString(), sessionId);
    EXPECT_EQ(system["type"].toString(), "Linux");
    // The expected value is built after the page got its copy, so the settings must stay unchanged
    // between the ready report and this line.
    EXPECT_EQ(args(13).at(0).toObject(), Settings::instance()->marshalSettingsToWeb());
    EXPECT_TRUE(args(14).isEmpty());

    EXPECT_FALSE(log.joined().contains(sessionId)) << "the analytics session id reached the log";
}

TEST_F(BridgeTest, AReloadClearsReadinessAndRunsTheSequenceAgainWithoutTheStartupUserList)
{
    WebGui* gui = showReadyWebGui();
    CustomWebPage* page = gui->page();
    // The first document came up ready. From here the site serves one that stays silent, so the
    // reload stops short of ready and the next two calls have to queue.
    m_site->serveRecordingPage(m_site->version(), false);

    page->triggerAction(QWebEnginePage::Reload);
    ASSERT_TRUE(waitForLoad(page));
    page->setProgress("vant", 1.0f, "Ready");
    page->onServerVersionUpdate(server("vant"), "2377803");
    EXPECT_TRUE(RecordingPage::calls(page).isEmpty()) << "the reload cleared the ready flag";

    ASSERT_TRUE(reportReady(page));
    const QStringList names = RecordingPage::callNames(page);
    EXPECT_FALSE(names.contains("sendUserListToAnalytics"));
    ASSERT_GE(names.size(), 6);
    // The queued updateProgress and setClientVersion stand between journeyId and addServers, as on
    // the first load. No showError comes before them, because this run has no command line error
    // to announce.
    EXPECT_EQ(names.mid(0, 6), QStringList({"setAppSupportsFeature", "setNumberOfLauncherTypes", "setVersion",
                                            "journeyId", "updateProgress", "setClientVersion"}));
    // mid() gives an empty list when there are just six names, so a missing addServers fails the
    // comparison and does not read past the end.
    EXPECT_EQ(names.mid(6, 1), QStringList({"addServers"}));
}

TEST_F(BridgeTest, ACallMadeRightAfterTheBridgeAsksForAReloadReachesTheNewDocument)
{
    WebGui* gui = showReadyWebGui();
    CustomWebPage* page = gui->page();
    QSignalSpy ready(Settings::instance(), &Settings::startRefreshCycle);

    // Nothing waits for the load here, so the next call is made while the old document may still
    // be showing. It must be held for the new document, since a script run in the old one would be
    // lost with it.
    gui->reload();
    page->showErrorMessage("after the reload", "", 0);
    // The spy was set up after the first ready sequence, so a signal in it can come only from a
    // later one. The test does not call reportReady(); the new document has to announce itself.
    ASSERT_TRUE(waitForCondition([&] { return !ready.isEmpty(); })) << "the new document reported ready";
    EXPECT_TRUE(RecordingPage::waitForCall(page, "showError", 1, 5000));
    EXPECT_EQ(RecordingPage::argumentsOf(page, "showError").value(0), jsonArray(R"(["after the reload", "", 0])"));
}

TEST_F(BridgeTest, HostileTextsArriveIntactAsData)
{
    WebGui* gui = showReadyWebGui();
    CustomWebPage* page = gui->page();
    // The texts try to end a string in double quotes, single quotes or backticks, or to close the
    // script element. Others hold line breaks that matter to script parsers, lone surrogates, a
    // null character and a byte order mark. The last one has %1 and %2, which QString::arg would
    // replace if the text were used as a pattern.
    const QList<QString> texts{
        "\"); window.__pwned = 1; (\"",
        "'); window.__pwned = 1; ('",
        "\\\"); window.__pwned = 1; //",
        "`${window.__pwned = 1}`",
        "</script><script>window.__pwned = 1</script>",
        QString("line\u2028separator\u2029paragraph"),
        "line one\nline two\r\nline three",
        QString(QChar(0xd800)) + "lone" + QChar(0xdc00) + QChar(0xdc00) + QChar(0xd800),
        QString::fromUtf8("\xf0\x9f\x98\x80 \xc3\xa9 ") + QChar(0) + QChar(0xfeff),
        "%1 %2 \\u0041",
    };
    for (const QString& value : texts)
        page->onServerUpdateProgress(server("kal"), 0.5f, value);
    ASSERT_TRUE(RecordingPage::waitForCall(page, "updateProgress", texts.size()));

    for (int i = 0; i < texts.size(); ++i) {
        // The texts are compared as UTF-16 code units, so QChar(0xd800) is expected as the number
        // 55296. Comparing strings would not do, because a lone surrogate does not survive a
        // conversion to UTF-8. The 2 picks the third argument of updateProgress, the message.
        QList<int> expected;
        for (const QChar unit : texts.at(i))
            expected.append(unit.unicode());
        EXPECT_EQ(RecordingPage::textUnits(page, "updateProgress", i, 2), expected) << "text " << i;
    }
    // The texts that carry script would set this variable if they ran, so it must still be
    // undefined after the last of them has arrived.
    EXPECT_EQ(RecordingPage::evaluate(page, "typeof window.__pwned").toString(), "undefined");
}

TEST_F(BridgeTest, NumbersAndBuildsReachThePageInTheirForms)
{
    WebGui* gui = showReadyWebGui();
    CustomWebPage* page = gui->page();
    for (float progress : {1.0f, 12.345678f, -1.0f, 0.25f})
        page->onServerUpdateProgress(server("kal"), progress, "m");
    for (const char* build : {"2377803", "0123", "12a", "1e3", "99999999999999999999"})
        page->onServerVersionUpdate(server("kal"), build);
    // The version calls were made after the progress calls, so once the fifth has arrived the
    // progress values can be read as well.
    ASSERT_TRUE(RecordingPage::waitForCall(page, "setClientVersion", 5));

    QJsonArray progress;
    for (const QJsonArray& args : RecordingPage::argumentsOf(page, "updateProgress"))
        progress.append(args.at(1));
    // Progress reaches the page with six significant digits: 12.345678f becomes 12.3457, while
    // 0.25 and -1 come through exactly.
    EXPECT_EQ(progress, jsonArray("[1, 12.3457, -1, 0.25]"));
    QJsonArray builds;
    for (const QJsonArray& args : RecordingPage::argumentsOf(page, "setClientVersion"))
        builds.append(args.at(1));
    // A build becomes a number only if it is written as a plain integer that fits. "0123" would
    // lose its zero, "1e3" would turn into 1000, and the twenty nines exceed 64 bits, so these
    // stay strings.
    EXPECT_EQ(builds, jsonArray(R"([2377803, "0123", "12a", "1e3", "99999999999999999999"])"));
}

TEST_F(BridgeTest, SignupFormIsOfferedOnAFirstRunOnlyWithoutStoreLoginCredentialsOrToken)
{
    WebGui* gui = showReadyWebGui();
    CustomWebPage* page = gui->page();
    // Runs the ready sequence again on the same document: arrange the state, clear the recorded
    // calls, report ready, and return the arguments of showSignupForm. Clearing comes after
    // arranging, so the answer holds just what this one sequence sent. The refresh count confirms
    // that the sequence ran, which matters for the case that expects no call.
    const auto signupCalls = [page](const std::function<void()>& arrange) {
        arrange();
        RecordingPage::clearCalls(page);
        QSignalSpy refresh(Settings::instance(), &Settings::startRefreshCycle);
        page->handleJavascriptReady();
        EXPECT_EQ(refresh.count(), 1);
        return RecordingPage::argumentsOf(page, "showSignupForm");
    };

    EXPECT_EQ(signupCalls([] {}), QList<QJsonArray>{jsonArray("[1]")});
    {
        // The fake must exist before SteamAuth is reset, so that the fresh state finds it. The
        // second reset, after the block, keeps the store login from leaking into the cases below.
        FakeSteamworks steam;
        SteamAuth::resetForTests();
        EXPECT_EQ(signupCalls([] {}), QList<QJsonArray>{jsonArray("[0]")}) << "started from Steam";
    }
    SteamAuth::resetForTests();
    EXPECT_EQ(signupCalls([] { useCommandLine({"--epicuserid", "epic-7"}); }), QList<QJsonArray>{jsonArray("[0]")});
    // Each reason to hide the form is undone before the next is tried. Otherwise an answer of 0
    // could come from the earlier reason and prove nothing about the new one.
    useCommandLine({});
    EXPECT_EQ(signupCalls([] { UserInformation::instance()->setUserCredentials("stored"); }),
              QList<QJsonArray>{jsonArray("[0]")});
    UserInformation::instance()->removeUserCredentialsAndAuxiliaryInfo();
    EXPECT_EQ(signupCalls([] { useStoredSettings({{"JourneyToken", "token-1"}}); }),
              QList<QJsonArray>{jsonArray("[0]")});
    // This differs from the answer 0: on a later run showSignupForm is not called at all, whereas
    // on a first run it is called with 0 when the form is not wanted.
    EXPECT_TRUE(signupCalls([] { useStoredSettings({{"FirstRunTimestamp", 1700000000}}); }).isEmpty())
        << "no first run, no call";
    EXPECT_FALSE(RecordingPage::callNames(page).contains("sendFirstRunToAnalytics"));
}

TEST_F(BridgeTest, StoredSecretsReachTheLauncherPageOnceAndNeverTheLog)
{
    useCommandLine({"--AUTH_PASSWORD", "exchange-code-5150", "--epicuserid", "epic-user"});
    useStoredSettings({{"JourneyToken", "signup-token-4242"}});
    // The quote and the closing script tag check that a stored credential is passed as data, like
    // the texts in HostileTextsArriveIntactAsData.
    UserInformation::instance()->setUserCredentials("credential-secret-\"</script>");
    UserInformation::instance()->setAuxiliaryUserInformation(R"({"aux": "auxiliary-secret"})");
    // Dropping the UserInformation instance makes the page's values come from what was stored, not
    // from what the two setters left in memory.
    UserInformation::resetForTests();
    LogCapture log;

    // The false keeps the calls recorded during the ready sequence. By default they are cleared,
    // and the checks below would find nothing.
    WebGui* gui = showReadyWebGui({}, false);
    CustomWebPage* page = gui->page();
    EXPECT_EQ(RecordingPage::argumentsOf(page, "restoreUserCredentialsAndAuxiliaryInfo"),
              QList<QJsonArray>{QJsonArray({"credential-secret-\"</script>", R"({"aux": "auxiliary-secret"})"})});
    EXPECT_EQ(RecordingPage::argumentsOf(page, "signupToken"), QList<QJsonArray>{jsonArray(R"(["signup-token-4242"])")});
    EXPECT_TRUE(RecordingPage::waitForCall(page, "pellowLogin"));
    EXPECT_EQ(RecordingPage::argumentsOf(page, "pellowLogin"),
              QList<QJsonArray>{jsonArray(R"(["exchange-code-5150", "epic-user"])")});
    // Sending a token uses it up: afterwards both the stored signup token and the one from the
    // command line are empty. That is why the second ready sequence below sends neither, while the
    // credentials are restored again.
    EXPECT_TRUE(Config::instance()->getSignupJourneyToken().isEmpty());
    EXPECT_TRUE(CommandLine::instance()->epicSingleUseToken().isEmpty());

    // Once per stored token and once per process: a second ready sends neither.
    RecordingPage::clearCalls(page);
    page->handleJavascriptReady();
    const QStringList again = RecordingPage::callNames(page);
    EXPECT_TRUE(again.contains("restoreUserCredentialsAndAuxiliaryInfo"));
    EXPECT_FALSE(again.contains("signupToken"));
    EXPECT_FALSE(again.contains("pellowLogin"));

    for (const char* secret : {"credential-secret", "auxiliary-secret", "signup-token-4242", "exchange-code-5150"})
        EXPECT_FALSE(log.joined().contains(secret)) << secret << " reached the log";
    // These two lines show that the calls were logged with their data left out. Without them, the
    // loop above would also pass if nothing had been logged.
    EXPECT_TRUE(log.joined().contains("data omitted from logging"));
    EXPECT_TRUE(log.joined().contains("signupToken(OMITTED)"));
}

TEST_F(BridgeTest, CredentialsWithoutAuxiliaryInformationRestoreNothingAndAPageWithoutTheStoreLoginSaysSo)
{
    useCommandLine({"--AUTH_PASSWORD", "exchange-code", "--epicuserid", "epic-user"});
    UserInformation::instance()->setUserCredentials("credentials only");
    UserInformation::resetForTests();
    m_site->serveRecordingPage(m_site->version(), false);
    LogCapture log;

    WebGui* gui = showWebGui({});
    CustomWebPage* page = gui->page();
    ASSERT_TRUE(waitForLoad(page));
    // The function has to go after the load, when the document has defined it, and before the
    // ready report, which is what starts the store login.
    RecordingPage::evaluate(page, "delete window.pellowLogin; true");
    ASSERT_TRUE(reportReady(page));

    // The inner braces are one empty argument list: the function is still called once, but with
    // nothing in it. Credentials are passed on only together with their auxiliary information.
    EXPECT_EQ(RecordingPage::argumentsOf(page, "restoreUserCredentialsAndAuxiliaryInfo"), QList<QJsonArray>{{}});
    EXPECT_TRUE(waitForCondition([&] { return log.joined().contains("Pellow login is not supported by this UI"); }));
}

TEST_F(BridgeTest, AnotherPortOfTheLauncherHostIsAnotherSiteThatTheWindowNeverShows)
{
    useStoredSettings({{"JourneyToken", "signup-token-4242"}});
    useCommandLine({"--AUTH_PASSWORD", "exchange-code-5150", "--epicuserid", "epic-user"});
    UserInformation::instance()->setUserCredentials("credential-secret");
    UserInformation::instance()->setAuxiliaryUserInformation("auxiliary-secret");
    UserInformation::resetForTests();
    QSignalSpy refresh(Settings::instance(), &Settings::startRefreshCycle);
    // A second https service on the launcher's host, with a page that asks
    // for everything and plants credentials of its own.
    HttpsTestServer other;
    // If this page were ever shown, it would report ready by itself and then send an unsealed
    // command to overwrite the credentials. Both effects are looked for below, in the refresh
    // count and in the stored value.
    other.serve("/v1/", LauncherTestSite::html(RecordingPage::html(true) + R"(<script>
        console.log("launcher:" + JSON.stringify({cmd: "storeUserCredentials", data: "planted"}));</script>)"));
    const QUrl otherPage = other.url("/v1/");
    LogCapture log;

    StandalonePage standalone;
    CustomWebPage* page = standalone.page;
    page->load(otherPage);
    // The wait ends on either outcome, the hand-over to the system browser or a request to the
    // other server. The half second after it leaves time for a late request or ready report to
    // show up.
    ASSERT_TRUE(waitForCondition([&] { return !m_openedUrls.isEmpty() || other.requestCount("/v1/") > 0; }));
    QTest::qWait(500);
    EXPECT_EQ(m_openedUrls, QList<QUrl>{otherPage}) << "the page went to the system browser";
    // No request at all must arrive: the navigation is turned away before the network is used, not
    // after the page has been fetched.
    EXPECT_EQ(other.requestCount("/v1/"), 0);
    EXPECT_NE(page->url(), otherPage);
    EXPECT_EQ(refresh.count(), 0);
    EXPECT_EQ(UserInformation::instance()->getUserCredentials(), "credential-secret");

    // Whatever the page shows instead, the secrets stay with the launcher.
    page->handleJavascriptReady();
    EXPECT_EQ(Config::instance()->getSignupJourneyToken(), "signup-token-4242") << "kept for the launcher's page";
    EXPECT_EQ(CommandLine::instance()->epicSingleUseToken(), "exchange-code-5150");
    EXPECT_TRUE(log.joined().contains("Withholding the stored credentials"));
    for (const char* secret : {"credential-secret", "auxiliary-secret", "signup-token-4242", "exchange-code-5150"})
        EXPECT_FALSE(log.joined().contains(secret)) << secret;
}

TEST_F(BridgeTest, OnlyTheLauncherSitesOwnOriginCountsAsTheLaunchersPages)
{
    const QString site = QStringLiteral("https://127.0.0.1:%1").arg(m_site->server().port());
    const QString otherPort = QStringLiteral("https://127.0.0.1:%1").arg(quint16(m_site->server().port() + 1));
    // A launcher page must match the site in scheme, host and port and carry no user name; path,
    // query, fragment and upper case make no difference. An origin is taken as plain text and may
    // have no path, so site + "/v1/" is a launcher page but not a launcher origin. The addresses
    // on 443 or without a port fail because the test site listens on another port.
    const struct {
        QString url;
        bool launcherPage;
        bool builtIn;
        bool launcherOrigin;
    } cases[] = {
        {site, true, false, true},
        {site + "/v1/", true, false, false},
        {site + "/v1/?steam_ticket=1#news", true, false, false},
        {QStringLiteral("HTTPS://127.0.0.1:%1/v1/").arg(m_site->server().port()), true, false, false},
        {otherPort, false, false, false},
        {otherPort + "/v1/", false, false, false},
        {"https://127.0.0.1/v1/", false, false, false},
        {"https://127.0.0.1:443", false, false, false},
        {QStringLiteral("http://127.0.0.1:%1/v1/").arg(m_site->server().port()), false, false, false},
        {QStringLiteral("wss://127.0.0.1:%1").arg(m_site->server().port()), false, false, false},
        {QStringLiteral("https://user@127.0.0.1:%1/v1/").arg(m_site->server().port()), false, false, false},
        {QStringLiteral("https://localhost:%1/v1/").arg(m_site->server().port()), false, false, false},
        {QStringLiteral("https://127.0.0.1.:%1/v1/").arg(m_site->server().port()), false, false, false},
        {"https://web.vizazore-cdn.invalid/v1/", false, false, false},
        {"https://login.zyk.invalid", false, false, false},
        {"https://evilzyk.invalid", false, false, false},
        {"https://127.0.0.1.evil.example", false, false, false},
        {QStringLiteral("blob:https://127.0.0.1:%1/5f0c").arg(m_site->server().port()), false, false, false},
        {"qrc:/errorpage/index.html", false, true, false},
        {"about:blank", false, false, false},
        {"null", false, false, false},
        {"", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        EXPECT_EQ(LauncherAddress::isLauncherPage(QUrl(c.url)), c.launcherPage);
        EXPECT_EQ(LauncherAddress::isBuiltInPage(QUrl(c.url)), c.builtIn);
        EXPECT_EQ(LauncherAddress::isLauncherOrigin(c.url), c.launcherOrigin);
    }

    // A site whose address names no port is on the default https port.
    ProductIniOverride product({{"LauncherSiteBase", "https://launcher.example.test/"}});
    EXPECT_TRUE(LauncherAddress::isLauncherPage(QUrl("https://launcher.example.test/v1/")));
    EXPECT_TRUE(LauncherAddress::isLauncherPage(QUrl("https://LAUNCHER.example.test:443/v1/")));
    EXPECT_TRUE(LauncherAddress::isLauncherOrigin("https://launcher.example.test"));
    EXPECT_FALSE(LauncherAddress::isLauncherPage(QUrl("https://launcher.example.test:8443/v1/")));
    EXPECT_FALSE(LauncherAddress::isLauncherPage(QUrl("https://cdn.example.test/v1/")));
}

TEST_F(BridgeTest, AnUnsupportedSystemGetsTheBrickedMessageAndNoServerIsPlayable)
{
    WebGui::Environment environment;
    // Replaces the system check for this window, so the test gives the same result on whatever
    // system it runs.
    environment.page.isOsSupported = [] { return false; };
    WebGui* gui = showReadyWebGui(environment, false);
    CustomWebPage* page = gui->page();
    const QList<QJsonArray> bricked = RecordingPage::argumentsOf(page, "setLauncherBricked");
    ASSERT_EQ(bricked.size(), 1);
    const QString message = bricked.at(0).at(0).toString();
    EXPECT_TRUE(message.startsWith("We have detected you are using ")) << message.toStdString();
    // Both links are built on the site's base address, so the message follows the configured site.
    EXPECT_TRUE(message.contains("[supported operating systems](" + m_site->baseUrl().toString() + "download/)"));
    EXPECT_TRUE(message.contains("[customer support](" + m_site->baseUrl().toString() + "support/) team."));
    EXPECT_EQ(eventsOf<vyr_launcher::UnsupportedOSWarningShown>(takeEvents()).size(), 1);

    RecordingPage::clearCalls(page);
    // The server reports ready, which would normally make it playable, yet on an unsupported
    // system the page must be told false. The update start gives a later call to wait for, and
    // setPlayable must have been sent just once by then.
    page->onServerReady(server("kal"));
    page->onServerUpdateStarted(server("kal"));
    ASSERT_TRUE(RecordingPage::waitForCall(page, "sendDownloadStatusToAnalytics"));
    EXPECT_EQ(RecordingPage::argumentsOf(page, "setPlayable"), QList<QJsonArray>{jsonArray(R"(["kal", false])")});
}

TEST_F(BridgeTest, CertificateErrorsOfTheLaunchersPagesFollowTheSettingAndTheUsersAnswer)
{
    ContentEventSinks::install(EventLogger::instance());
    // The browser remembers an ignored certificate of a host for the rest of
    // the process, so each case that lets a page through meets a certificate
    // of its own, and refusals come first.
    HttpsTestServer untrusted(HttpsTestServer::Certificate::Untrusted);
    HttpsTestServer wrongHost(HttpsTestServer::Certificate::WrongHost);
    for (HttpsTestServer* server : {&untrusted, &wrongHost})
        server->serve("/v1/", LauncherTestSite::html(RecordingPage::html(false)));
    ScriptedPrompter prompter;
    Diagnostics::setPrompter(&prompter);
    // The same server and port as the untrusted case, reached under another host name. The
    // certificate is bad either way, so the host alone decides that the user is not asked.
    QUrl elsewhere = untrusted.url("/v1/");
    elsewhere.setHost("localhost");
    StandalonePage owner;

    // The order of the rows matters. The refusals run before the row that lets the untrusted
    // certificate through, and the last row uses the other server, because the browser would no
    // longer report an error for a certificate it had already accepted.
    const struct {
        const char* what;
        QUrl url;
        bool ignoreSetting;
        bool userIgnores;
        bool loads;
        int questions;
    } cases[] = {
        {"not a launcher host: refused unasked", elsewhere, false, true, false, 0},
        {"setting off, user refuses", untrusted.url("/v1/"), false, false, false, 1},
        {"setting off, user ignores", untrusted.url("/v1/"), false, true, true, 1},
        {"setting on: loads, nobody asked", wrongHost.url("/v1/"), true, false, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Config::instance()->setIgnoreCertErrors(c.ignoreSetting);
        // The user's answer holds for the host for the rest of the run;
        // each case asks afresh.
        Diagnostics::forgetCertificateAnswers();
        prompter.ignoreCertificate = c.userIgnores;
        prompter.certificateQuestions = 0;
        // Throws away events left from the previous row, so that exactly one certificate event is
        // counted below.
        takeEvents();
        // A login window may show any site; the launcher's own window only
        // the launcher site's pages.
        StandalonePage standalone;
        // With an owner set, the page counts as a login window and may go to addresses the
        // launcher's own window would hand to the system browser. It has to be set before the
        // load.
        standalone.page->setOwner(owner.page);
        EXPECT_EQ(standalone.load(c.url), c.loads);
        EXPECT_EQ(prompter.certificateQuestions, c.questions);
        const auto events = eventsOf<vyr_launcher::CertificateErrorOccurred>(takeEvents());
        ASSERT_EQ(events.size(), 1);
        EXPECT_EQ(QString::fromStdString(events.at(0).url()), c.url.toString(QUrl::RemoveQuery));
        EXPECT_EQ(events.at(0).user_prompted(), c.questions == 1);
        // This follows whether the page loaded, not what the user would have answered. In the
        // first row the prompter is ready to ignore the error but is never asked, so false is
        // expected; in the last row the setting lets the page through unasked, and true is
        // expected.
        EXPECT_EQ(events.at(0).user_ignored(), c.loads);
    }
    EXPECT_TRUE(prompter.lastText.startsWith("A certificate error has occurred:"));
    // The prompter is a local object, so the pointer to it has to be taken back before the test
    // ends.
    Diagnostics::setPrompter(nullptr);
    ContentEventSinks::remove();
}

TEST_F(BridgeTest, LoadsAreReportedToTelemetryAndFailuresToTheErrorReporter)
{
    // The lambda is called on the spot to build an answer whose connection breaks off, which makes
    // the load fail after the server has been reached.
    m_site->server().serve("/broken/", [] {
        HttpsTestServer::Answer reset = HttpsTestServer::ok("<html>");
        reset.resetAfter = 0;
        return reset;
    }());
    LogCapture log;
    StandalonePage standalone;
    // This first load must succeed, because the event for the failed one names in start_url the
    // page that was showing when it began, not the address that failed.
    ASSERT_TRUE(standalone.load(m_site->pageUrl()));
    QUrl broken = m_site->server().url("/broken/");
    broken.setQuery("steam_ticket=abcdef");
    // Drops the event of the successful load, leaving the failed one as the single WebPageLoaded
    // event.
    takeEvents();
    EXPECT_FALSE(standalone.load(broken));

    const auto loads = eventsOf<vyr_launcher::WebPageLoaded>(takeEvents());
    ASSERT_EQ(loads.size(), 1);
    EXPECT_EQ(QString::fromStdString(loads.at(0).start_url()), m_site->pageUrl().toString());
    EXPECT_FALSE(loads.at(0).success());
    EXPECT_TRUE(log.errorReportKinds().contains("LoadFailed"));
    // The expected address is built without the query. The failure has to be logged, but the
    // ticket in the query must not be.
    EXPECT_TRUE(log.joined().contains("Couldn't open " + m_site->server().url("/broken/").toString()));
    EXPECT_FALSE(log.joined().contains("abcdef")) << "an address reached the log with its query";
}

TEST_F(BridgeTest, ShutdownExchangeReadsTheUserListsTheLauncherPageAnswers)
{
    WebGui* gui = showReadyWebGui();
    CustomWebPage* page = gui->page();
    // The answer has two malformed parts on purpose: "three" among the user ids and a bare 5 where
    // an object belongs. Neither may spoil the rest: the text becomes user id 0, and the 5 becomes
    // an entry with an empty server name and no users.
    RecordingPage::setShutdownBehaviour(page, QJsonDocument::fromJson(R"({"mode": "answer", "answer": {
        "pinned": [{"server": "kal", "userIds": [1, 2, "three"]}, 5],
        "notPinned": [{"server": "vant", "userIds": [3]}]}})").object());
    QSignalSpy finished(page, &CustomWebPage::webShutdownFinished);

    // The call returns only when the exchange is over, so the lists can be used at once and
    // webShutdownFinished has already been emitted.
    const UserList users = page->runWebShutdownProcess();
    EXPECT_EQ(finished.count(), 1);
    ASSERT_EQ(users.pinned.size(), 2);
    EXPECT_EQ(users.pinned.at(0).server, "kal");
    EXPECT_EQ(users.pinned.at(0).userIds, QList<int>({1, 2, 0}));
    EXPECT_EQ(users.pinned.at(1).server, "");
    EXPECT_TRUE(users.pinned.at(1).userIds.isEmpty());
    ASSERT_EQ(users.notPinned.size(), 1);
    EXPECT_EQ(users.notPinned.at(0).server, "vant");
    EXPECT_EQ(users.notPinned.at(0).userIds, QList<int>({3}));
    // The ready sequence also calls this function, with "startup", but those calls were cleared
    // when the window was made ready. Just the shutdown request is left.
    EXPECT_EQ(RecordingPage::argumentsOf(page, "sendUserListToAnalytics"), QList<QJsonArray>{jsonArray(R"(["shutdown"])")});
}

TEST_F(BridgeTest, ShutdownExchangeEndsAtOnceWithoutAnAnswerAndAfterItsLimitForAHungPage)
{
    WebGui::Environment environment;
    environment.page.shutdownTimeoutMs = 120000; // far beyond any of the waits below
    WebGui* gui = showReadyWebGui(environment);
    CustomWebPage* page = gui->page();
    QElapsedTimer clock;

    const struct {
        const char* what;
        const char* prepare;
    } unanswered[] = {
        {"the page lacks the function", "delete window.sendUserListToAnalytics; true"},
        {"the function throws", "window.__shutdown = {mode: 'throw'}; true"},
        {"the answer is no object", "window.__shutdown = {mode: 'answer', answer: 42}; true"},
    };
    for (const auto& c : unanswered) {
        SCOPED_TRACE(c.what);
        RecordingPage::evaluate(page, c.prepare);
        clock.start();
        const UserList users = page->runWebShutdownProcess();
        // The limit is set to 120000 ms, so staying under 60000 shows that the exchange ended by
        // itself and did not run into its timeout. The wide margin allows for slow machines.
        EXPECT_LT(clock.elapsed(), 60000);
        EXPECT_TRUE(users.pinned.isEmpty());
        EXPECT_TRUE(users.notPinned.isEmpty());
    }

    // A page that never returns: the renderer is killed while the exchange waits.
    RecordingPage::setShutdownBehaviour(page, {{"mode", "hang"}});
    const qint64 renderer = page->renderProcessPid();
    ASSERT_GT(renderer, 0);
    // A zero timer fires only when an event loop runs, so the kill is queued now and takes place
    // inside the exchange. The process id is read beforehand, while the renderer is still alive.
    QTimer::singleShot(0, [renderer] { ::kill(pid_t(renderer), SIGKILL); });
    clock.start();
    UserList users = page->runWebShutdownProcess();
    EXPECT_LT(clock.elapsed(), 60000);
    EXPECT_TRUE(users.pinned.isEmpty());

    // Once the renderer is gone there is nobody to ask.
    clock.start();
    users = page->runWebShutdownProcess();
    // The bound is far tighter than above, since with no renderer left there is nothing to wait
    // for.
    EXPECT_LT(clock.elapsed(), 1000);
    EXPECT_TRUE(users.pinned.isEmpty());
}

TEST_F(BridgeTest, ShutdownExchangeAsksOnlyTheLaunchersPage)
{
    // Offline the built-in error page is what shows at exit; it has no user
    // lists, and asking it would file a page error with the error reporter.
    StandalonePage errorPage;
    ASSERT_TRUE(errorPage.load(QUrl("qrc:/errorpage/index.html")));
    LogCapture log;
    const UserList users = errorPage.page->runWebShutdownProcess();
    EXPECT_TRUE(users.pinned.isEmpty());
    EXPECT_TRUE(users.notPinned.isEmpty());
    // A page error would be reported some time after the call has returned, so the test waits a
    // little before it checks that there is none.
    QTest::qWait(300);
    EXPECT_TRUE(log.errorReportKinds().isEmpty()) << log.joined().toStdString();

    // Nor is a window that never showed the launcher's page asked.
    StandalonePage stranger;
    EXPECT_TRUE(stranger.page->runWebShutdownProcess().pinned.isEmpty());
    EXPECT_TRUE(log.joined().contains("no user lists from a page that is not the launcher's"));
}

TEST_F(BridgeTest, ShutdownExchangeGivesUpOnAPageThatNeverAnswers)
{
    WebGui::Environment environment;
    environment.page.shutdownTimeoutMs = 300;
    WebGui* gui = showReadyWebGui(environment);
    CustomWebPage* page = gui->page();
    RecordingPage::setShutdownBehaviour(page, {{"mode", "hang"}});
    LogCapture log;
    QElapsedTimer clock;
    clock.start();
    const UserList users = page->runWebShutdownProcess();
    // The lower bound shows that the page was given its full 300 ms. An early return with empty
    // lists would look the same in the two checks that follow.
    EXPECT_GE(clock.elapsed(), 300);
    EXPECT_TRUE(users.pinned.isEmpty());
    EXPECT_TRUE(users.notPinned.isEmpty());
    EXPECT_TRUE(log.joined().contains("did not answer in time"));
}

// A page that becomes ready after a server finished its update learns at
// once that the server can be played. The server list is process-wide, so
// the ready server lives in a fresh process.
TEST_F(BridgeTest, DISABLED_APageReadyAfterAServerIsReadyIsToldItCanBePlayed)
{
    // The DISABLED_ prefix keeps this test out of a normal run, and the test after it starts it in
    // a child process. The check stops it if someone runs disabled tests directly, where the extra
    // server would stay in the shared list.
    ASSERT_TRUE(TestEnvironment::isChild());
    // A server of its own, made while its content services are configured:
    // a server keeps the patch-information address it was made with.
    ServerManager* qa = nullptr;
    {
        ServedClient served(QStringLiteral("qa"));
        served.publish(ServedClient::sampleBuild("1001"));
        useCommandLine({"--extra-test-servers", "qa"});
        Servers::instance()->initializeServers();
        qa = server("qa");
        ASSERT_NE(qa, nullptr);
        // The spy has to be connected before refresh() starts the update, and wait() then runs the
        // event loop for up to a minute until the signal comes.
        QSignalSpy ready(qa, &ServerManager::ready);
        qa->refresh();
        ASSERT_TRUE(ready.wait(60000));
    }
    ASSERT_TRUE(qa->isReady());

    // The window is made only now, after the server has become ready. The page therefore missed
    // the ready signal and can learn of it only from the ready sequence.
    m_site->serveRecordingPage(m_site->version(), false);
    WebGui* gui = showWebGui({});
    CustomWebPage* page = gui->page();
    ASSERT_TRUE(waitForLoad(page));
    ASSERT_TRUE(reportReady(page));
    const QJsonArray calls = RecordingPage::calls(page);
    QStringList serverStates;
    for (const QJsonValue& call : calls) {
        const QString name = call["fn"].toString();
        // Keeps the three calls that describe a server and leaves out the rest of the ready
        // sequence. Name and compact JSON are joined into one string, so a single comparison
        // covers order and arguments: progress 1.0 is written as 1, and build "1001" as a number.
        if (name == "setPlayable" || name == "updateProgress" || name == "setClientVersion")
            serverStates.append(name + QJsonDocument(call["args"].toArray()).toJson(QJsonDocument::Compact));
    }
    EXPECT_EQ(serverStates, QStringList({R"(setPlayable["qa",true])", R"(updateProgress["qa",1,"Ready"])",
                                         R"(setClientVersion["qa",1001])"}));
}

TEST_F(BridgeTest, APageReadyAfterAServerIsReadyIsToldItCanBePlayed)
{
    // The name must be the full one with its DISABLED_ prefix. The compiler does not check it, so
    // renaming the test above means changing this string too.
    TestEnvironment::expectChildPasses("BridgeTest.DISABLED_APageReadyAfterAServerIsReadyIsToldItCanBePlayed");
}

// The announcement is once per process, so it is watched in a fresh one.
TEST_F(BridgeTest, DISABLED_FirstRunFromTheStoreClientIsAnnouncedOncePerProcess)
{
    ASSERT_TRUE(TestEnvironment::isChild());
    FakeSteamworks steam;
    SteamAuth::resetForTests();
    const QString firstRun = "/ca/5a796b466972737452756e4b65793031";
    m_site->server().serve(firstRun, HttpsTestServer::ok("{}").withHeader("Access-Control-Allow-Origin", "*"));
    {
        // Making the page is enough to set off the announcement; the test never loads an address.
        // The wait sits inside the block so that the page stays alive until its request has
        // arrived.
        StandalonePage first;
        EXPECT_TRUE(waitForCondition([&] { return m_site->server().requestCount(firstRun) == 1; }));
    }
    { StandalonePage second; }
    // The second page has come and gone by now, so one event and one request for two pages show
    // that the announcement is tied to the process and not to the page.
    EXPECT_EQ(eventsOf<vyr_launcher::FirstTimeSteamStarted>(takeEvents()).size(), 1);
    EXPECT_EQ(m_site->server().requestCount(firstRun), 1);
}

TEST_F(BridgeTest, FirstRunFromTheStoreClientIsAnnouncedOncePerProcess)
{
    TestEnvironment::expectChildPasses("BridgeTest.DISABLED_FirstRunFromTheStoreClientIsAnnouncedOncePerProcess");
}
