/*
 * Emits the signals of servers, client processes, settings, shared cache and updater, and checks
 * which JavaScript calls the launcher page then receives. Nearly every case goes through
 * expectCalls(), which clears the recorded calls, emits, sends a marker call and compares name and
 * arguments in order. The fixture shows a ready web interface before each test, and the signals
 * come from the same shared instances the interface listens to. The last test leaves expectCalls()
 * aside and removes functions from the page to see how it reacts.
 */
#include "attachedprocess.h"
#include "clientprocesses.h"
#include "customwebpage.h"
#include "eventlogger.h"
#include "launcherupdater.h"
#include "logcapture.h"
#include "recordingpage.h"
#include "servermanager.h"
#include "servers.h"
#include "settings.h"
#include "sharedcache.h"
#include "waitforcondition.h"
#include "webfixture.h"

#include "vyr_launcher/launcher.pb.h"

#include <QCoreApplication>
#include <QJsonDocument>

namespace {

// One call as the page records it: the function's name and its arguments as a JSON array, so types
// are compared along with values.
struct ExpectedCall {
    QString function;
    QJsonArray arguments;
};

// Text that does not parse gives an empty array, which reads as a call without arguments, so the
// JSON in the expectations has to be well-formed.
QJsonArray jsonArray(const char* text)
{
    return QJsonDocument::fromJson(text).array();
}

ExpectedCall expected(const char* function, const char* arguments)
{
    return {QString::fromLatin1(function), jsonArray(arguments)};
}

ServerManager* kal()
{
    return Servers::instance()->getServer("kal");
}

} // namespace

// Adds a web interface that is already shown and ready to the shared web fixture, together with
// the comparison that the tests use.
class PageCallsTest : public WebFixture
{
protected:
    // Emits what `emitSignals` emits and compares every call the page then
    // receives, in order, with the expected ones.
    void expectCalls(const char* what, const std::function<void()>& emitSignals, const QList<ExpectedCall>& calls)
    {
        SCOPED_TRACE(what);
        CustomWebPage* page = m_gui->page();
        // Calls of the previous case are dropped, so every case is judged only by what it emits
        // itself.
        RecordingPage::clearCalls(page);
        emitSignals();
        // A marker call after the emitted ones tells when all have arrived.
        page->setTavikDeviceId("end-of-case");
        ASSERT_TRUE(RecordingPage::waitForCall(page, "setDeviceId"));
        QJsonArray received = RecordingPage::calls(page);
        // The marker is the last call to arrive and is not part of the expectation.
        received.removeLast();
        // The sizes must agree before the loop, since it indexes both lists up to the expected
        // size. The failure text shows everything received.
        ASSERT_EQ(received.size(), calls.size()) << QJsonDocument(received).toJson().toStdString();
        for (int i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(received.at(i)["fn"].toString(), calls.at(i).function) << "call " << i;
            EXPECT_EQ(received.at(i)["args"].toArray(), calls.at(i).arguments) << calls.at(i).function.toStdString();
        }
    }

    void SetUp() override
    {
        // The base fixture has to be set up before scriptedEnvironment() is asked for, and m_gui
        // is null until this has run.
        WebFixture::SetUp();
        m_gui = showReadyWebGui(scriptedEnvironment());
    }

    WebGui* m_gui = nullptr;
};

TEST_F(PageCallsTest, ServerPipelineSignalsBecomeTheirPageCalls)
{
    ServerManager* server = kal();
    // "ready" makes the server playable and "update started" takes that back, besides reporting
    // the start to analytics.
    expectCalls("ready", [&] { emit server->ready(server); }, {expected("setPlayable", R"(["kal", true])")});
    expectCalls("update started", [&] { emit server->updateStarted(server); },
                {expected("setPlayable", R"(["kal", false])"),
                 expected("sendDownloadStatusToAnalytics", R"([{"type": "started", "server": "kal"}])")});
    // 0.25 and 0.5 are exact in binary, so a float sent through JSON still equals the literal; a
    // value such as 0.1f would not.
    expectCalls("progress", [&] { emit server->updateProgress(server, 0.25f, "Downloading files"); },
                {expected("updateProgress", R"(["kal", 0.25, "Downloading files"])")});
    expectCalls("ended with changes", [&] { emit server->updateEnded(server, true); },
                {expected("sendDownloadStatusToAnalytics", R"([{"type": "completed", "server": "kal"}])")});
    // An update that changed nothing tells the page nothing; only one with changes reports its
    // completion.
    expectCalls("ended without changes", [&] { emit server->updateEnded(server, false); }, {});
    // The version leaves the signal as text and reaches the page as a number.
    expectCalls("version", [&] { emit server->versionUpdated(server, "2377803"); },
                {expected("setClientVersion", R"(["kal", 2377803])")});
    expectCalls("error message", [&] { emit server->showErrorMessage("Oops", "Went wrong", 0); },
                {expected("showError", R"(["Oops", "Went wrong", 0])")});
    expectCalls("notification", [&] { emit server->showUiNotification("Note", "Files updated", 10); },
                {expected("showNotification", R"(["Note", "Files updated", 10])")});
    // The flag reaches the page as 1 or 0, not as true or false.
    expectCalls("client failed to start", [&] { emit server->processFailedToStart("Runner", true); },
                {expected("processFailedDuringStartup", R"(["Runner", 1])")});
    expectCalls("client failed, no requeue", [&] { emit server->processFailedToStart("Runner", false); },
                {expected("processFailedDuringStartup", R"(["Runner", 0])")});
}

TEST_F(PageCallsTest, AFailedUpdateShowsItsMessageUnlessADownloadFailedWhileOffline)
{
    ServerManager* server = kal();
    // Returns a function that emits the progress text and then the failure. The inner lambda
    // copies the server pointer and the code, because it runs after the outer call has returned.
    const auto failure = [server](int error) {
        return [server, error] {
            emit server->updateProgress(server, 0, "It failed");
            emit server->updateFailed(server, error, "It failed");
        };
    };
    // The calls made for every failure. The error box in the list below comes on top of them,
    // always last.
    const QList<ExpectedCall> quiet{
        expected("updateProgress", R"(["kal", 0, "It failed"])"),
        expected("sendDownloadStatusToAnalytics", R"([{"type": "error", "server": "kal", "message": "It failed"}])"),
    };
    const QList<ExpectedCall> shown = quiet + QList<ExpectedCall>{expected("showError", R"(["Error", "It failed", 0])")};

    // Only code 2 while offline stays quiet. Code 3 shows its box even offline, and code 2 shows
    // it again once online, so the box depends on both values together.
    m_online = false;
    expectCalls("download failed offline", failure(2), quiet);
    expectCalls("disk write failed offline", failure(3), shown);
    m_online = true;
    expectCalls("download failed online", failure(2), shown);
}

TEST_F(PageCallsTest, ClientProcessesAreReportedWithTheirEndAsThePageCountsIt)
{
    ClientProcesses* processes = ClientProcesses::instance();
    // Uses the test's own process id, so it belongs to a process that exists. The quotes in the
    // user name check that it is escaped on its way into the script.
    AttachedProcess client(QCoreApplication::applicationPid(), "vant", "Runner \"2\"", 42);
    expectCalls("started", [&] { emit processes->processStarted(&client); },
                {expected("processstatus", R"([{"server": "vant", "username": "Runner \"2\"", "isRunning": true}])")});

    // A normal end with code 0 is reported as 1. Code 3 counts as a crash and is passed on as it
    // is, while -2 is passed on without counting as one.
    const struct {
        int exitCode;
        bool crashed;
        int reported;
    } ends[] = {{0, false, 1}, {3, true, 3}, {-2, false, -2}};
    for (const auto& end : ends) {
        // JSON objects compare by key and value, so the order in which the members are listed here
        // does not matter.
        QJsonObject status{{"server", "vant"}, {"username", "Runner \"2\""}, {"isRunning", false},
                           {"crashed", end.crashed}, {"exitCode", end.reported}, {"userId", 42}};
        expectCalls(qPrintable(QString("exit code %1").arg(end.exitCode)),
                    [&] { emit processes->processFinished(&client, end.exitCode); },
                    {{"processstatus", QJsonArray{status}}});
    }
}

TEST_F(PageCallsTest, SettingsAndSharedCacheSignalsBecomeTheirPageCalls)
{
    Settings* settings = Settings::instance();
    SharedCache* cache = SharedCache::instance();
    expectCalls("device id", [&] { emit settings->tavikDeviceIdAllocated("device-9"); },
                {expected("setDeviceId", R"(["device-9"])")});
    expectCalls("web settings", [&] { emit settings->openWebUiSettings(); }, {expected("openSettings", "[]")});
    // The expected settings are read while the argument list is built, before the signal goes out,
    // so the case relies on the emission itself changing no setting.
    expectCalls("settings changed", [&] { emit settings->settingsChanged(); },
                {{"setSettings", QJsonArray{settings->marshalSettingsToWeb()}}});
    expectCalls("cache buttons", [&] { emit cache->updateCacheButtonsState(false); },
                {expected("setSharedCacheButtons", "[false]")});
    expectCalls("cache progress", [&] { emit cache->progressBarValue(0.5f, "Verifying"); },
                {expected("setSharedCacheProgressBarValue", R"([0.5, "Verifying"])")});
    expectCalls("cache status", [&] { emit cache->updateCacheStatusMessage("12 files"); },
                {expected("setSharedCacheStatusMessage", R"(["12 files"])")});
    // The apostrophe and the quotes must come through the generated script unchanged.
    expectCalls("cache folder", [&] { emit cache->setSharedCacheFolderName("/data/Vyr's \"cache\""); },
                {expected("setSharedCacheFolderName", R"(["/data/Vyr's \"cache\""])")});
    expectCalls("cache error", [&] { emit cache->showErrorMessage("Error", "Cannot move", 0); },
                {expected("showError", R"(["Error", "Cannot move", 0])")});

    // Discards the events recorded so far, so the count at the end covers only the warning.
    takeEvents();
    expectCalls("outdated graphics", [&] { emit settings->displayDx9Warning(); },
                {{"setLauncherBricked",
                  QJsonArray{"We could not detect support for DirectX 11 on your system, as such you are unable to "
                             "launch the game client. Please see the minimum [system requirements]("
                             + m_site->baseUrl().toString()
                             + "download/) to run Vyr Online.\n\nIf you believe seeing this message in error, please "
                               "contact our [customer support]("
                             + m_site->baseUrl().toString() + "support/) team."}}});
    EXPECT_EQ(eventsOf<vyr_launcher::UnsupportedDirectXWarningShown>(takeEvents()).size(), 1);
}

TEST_F(PageCallsTest, LauncherUpdateSignalsCarryTheVersionArguments)
{
    LauncherUpdater* updater = LauncherUpdater::instance();
    // The two versions tell the arguments apart. After the version text come the reason's number,
    // 1 or 4, and whether the update is required, true for forced and false for offered. The
    // fourth argument is the flag given to the signal: the forced version is sent once with true
    // and once with false.
    const LauncherVersion forced("2377900", REQUIRED_BY_USER);
    const LauncherVersion offered("2377901", OPTIONAL_BY_ZYK);
    expectCalls("download started", [&] { emit updater->downloadStarted(forced, true); },
                {expected("launcherUpdateDownloadStarted", R"(["2377900", 1, true, true])")});
    expectCalls("progress", [&] { emit updater->progressUpdate(offered, false, 0.5f, "Half"); },
                {expected("launcherUpdateProgress", R"(["2377901", 4, false, false, 0.5, "Half"])")});
    expectCalls("message", [&] { emit updater->messageUpdate(offered, false, ""); },
                {expected("launcherUpdateMessage", R"(["2377901", 4, false, false, ""])")});
    expectCalls("cancelled", [&] { emit updater->downloadCancelled(offered, false); },
                {expected("launcherUpdateDownloadCancelled", R"(["2377901", 4, false, false])")});
    expectCalls("download failed", [&] { emit updater->downloadFailed(offered, false, 2); },
                {expected("launcherUpdateDownloadFailed", R"(["2377901", 4, false, false, 2])")});
    expectCalls("downloaded", [&] { emit updater->downloadFinished(offered, false); },
                {expected("launcherUpdateDownloadFinished", R"(["2377901", 4, false, false])")});
    expectCalls("install failed", [&] { emit updater->updateFailed(forced, false, UPDATE_UPDATER_NOT_STARTED); },
                {expected("launcherUpdateFailed", R"(["2377900", 1, true, false, 7])")});
    expectCalls("version check", [&] { emit m_gui->launcherVersionCheckFinished(true, false); },
                {expected("launcherVersionCheckFinished", "[true, false]")});
    // A status line uses the progress call with an empty server name and -1 as its progress, so it
    // belongs to no server.
    expectCalls("status line", [&] { m_gui->setStatusMessage("Checking hosts"); },
                {expected("updateProgress", R"(["", -1, "Checking hosts"])")});
    expectCalls("host error notice", [&] { m_gui->showErrorMessage("Host", "Unreachable", 0); },
                {expected("showError", R"(["Host", "Unreachable", 0])")});
}

TEST_F(PageCallsTest, GuardedCallsSkipMissingFunctionsWhilePlainOnesFailInThePage)
{
    CustomWebPage* page = m_gui->page();
    // With both functions gone, the guarded notification has to be skipped without a trace, while
    // the plain error call has to raise an error in the page.
    RecordingPage::evaluate(page, "delete window.showNotification; delete window.showError; true");
    LogCapture log;
    page->showUiNotification("Note", "Guarded", 0);
    page->showErrorMessage("Error", "Plain", 0);
    page->setTavikDeviceId("end-of-case");
    // The marker shows that both calls before it have run. The error report takes its own way
    // back, so it is waited for separately.
    ASSERT_TRUE(RecordingPage::waitForCall(page, "setDeviceId"));
    EXPECT_TRUE(waitForCondition([&] { return log.errorReportKinds().contains("JavaScriptError"); }));
    EXPECT_EQ(log.errorReportKinds().count("JavaScriptError"), 1);
    EXPECT_TRUE(log.joined().contains("showError is not defined"));
}
