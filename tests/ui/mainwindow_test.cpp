/*
 * Drives a real main window through its start, titles, menus, geometry, fallback server list,
 * closing and wait cursor. One enabled test launches the disabled cases by name in child
 * processes, and the fixture refuses to set up elsewhere. The fixture resets the settings, then
 * builds a window whose refresh cycle runs on stub hooks; the refresh hook writes server names
 * into a list that cases read to see whether a cycle has begun. Command line, Config and Settings
 * are process-wide, so a case sets them before the window reads them.
 */
#include "mainwindow.h"

#include "attachedprocess.h"
#include "clientprocesses.h"
#include "commandline.h"
#include "config.h"
#include "eventlogger.h"
#include "logcapture.h"
#include "patchmanager.h"
#include "qtprinters.h"
#include "servermanager.h"
#include "servers.h"
#include "serverline.h"
#include "settings.h"
#include "simplegui.h"
#include "testenvironment.h"
#include "windowgeometry.h"

#include <QAction>
#include <QCursor>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

// The window builds the process-wide server list, so each case runs in a
// fresh child process.
TEST(MainWindowTest, RunsEachCaseInAFreshProcess)
{
    // These strings must match the case names below exactly. The DISABLED_ prefix keeps an
    // ordinary run from executing the cases directly, so one left out of this list would be
    // skipped without a failure.
    for (const char* name : {"DISABLED_ShowsItselfOnceLoadedAndStartsTheFirstCycle",
                             "DISABLED_ShowsItselfOnceTheWebInterfaceHasLoaded", "DISABLED_TitleFollowsTheChannel",
                             "DISABLED_MenuOffersTheWebSettingsWhenThePageHasThem",
                             "DISABLED_ClosingQuitsWhereNoTrayCanHoldTheWindow", "DISABLED_GeometryIsRestoredWhenItFits",
                             "DISABLED_TheFallbackListStandsInForADisabledWebInterface",
                             "DISABLED_TheMainServerReadyRebuildsThePatchBaseOnce",
                             "DISABLED_TheWaitCursorEndsWithTheStartWhetherItSucceedsOrFails"})
        TestEnvironment::expectChildPasses(QStringLiteral("MainWindowChild.") + QLatin1String(name));
}

namespace {

class MainWindowChild : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes googletest skip the test body, so a case started outside
        // a child process stops before the settings are reset.
        ASSERT_TRUE(TestEnvironment::isChild());
        EventLogger::instance()->captureEventsForTests();
        TestEnvironment::resetSettings();
        Config::instance()->initialize();
    }

    // A window whose cycle touches no network: no hosts, a development build
    // (no version check), servers that never start an update.
    std::unique_ptr<MainWindow> makeWindow(const QStringList& arguments = {QStringLiteral("--disable-web-gui")})
    {
        // The arguments are read before the window is constructed, with the first entry standing
        // in for the program name. A caller's list replaces the default one, so passing an empty
        // list leaves the web interface enabled.
        CommandLine::instance()->readFromArgumentList(QStringList{QStringLiteral("vyrlauncher")} + arguments);
        RefreshCycle::Hooks hooks;
        hooks.hostsToCheck = [] { return QStringList(); };
        // Records the request instead of refreshing. The hook captures the fixture, which outlives
        // the window because each case holds its window in a local variable.
        hooks.refreshServer = [this](ServerManager* server) { refreshed.append(server->getName()); };
        // The callback is dropped, so work the cycle schedules through this hook never runs.
        hooks.timer = [](int, std::function<void()>) {};
        hooks.runVerifier = [](VerifierGuiBehavior, bool) {};
        hooks.versionCheck.runningVersion = [] { return QString::fromLatin1(LauncherVersion::developmentBuild); };
        return std::make_unique<MainWindow>(nullptr, hooks);
    }

    // Flattens a menu into one list, with "-" for a separator, so a single comparison covers
    // texts, order and grouping. Mnemonic ampersands stay in the text.
    static QStringList menuTexts(QMenu* menu)
    {
        QStringList texts;
        for (QAction* action : menu->actions())
            texts.append(action->isSeparator() ? QStringLiteral("-") : action->text());
        return texts;
    }

    // Server names in the order the cycle asked for them; empty until the first cycle reaches its
    // refresh step.
    QStringList refreshed;
};

} // namespace

TEST_F(MainWindowChild, DISABLED_ShowsItselfOnceLoadedAndStartsTheFirstCycle)
{
    std::unique_ptr<MainWindow> window = makeWindow(QStringList{QStringLiteral("--disable-web-gui")});
    EXPECT_EQ(window->webGui(), nullptr);
    // qWaitFor keeps the event loop running and returns as soon as the condition holds; the 10000
    // ms are only the upper limit.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->isVisible(); }, 10000));
    EXPECT_GE(window->width(), 900);
    EXPECT_TRUE(refreshed.isEmpty()) << "the first cycle waits 300 ms";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !refreshed.isEmpty(); }, 10000));
    EXPECT_EQ(refreshed, QStringList({QStringLiteral("kal")}));
    window->refreshCycle()->close();
}

TEST_F(MainWindowChild, DISABLED_ShowsItselfOnceTheWebInterfaceHasLoaded)
{
    // No launcher site answers here: the host's error page is what loads.
    std::unique_ptr<MainWindow> window = makeWindow(QStringList());
    ASSERT_NE(window->webGui(), nullptr);
    // Both spies are attached before the event loop runs, since a result relayed during the wait
    // would otherwise be missed and the count would stay 0.
    QSignalSpy relayedResult(window->webGui(), &WebGui::launcherVersionCheckFinished);
    QSignalSpy relayedCode(window->webGui(), &WebGui::ssoCodeReceived);
    EXPECT_FALSE(window->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->isVisible(); }, 60000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !refreshed.isEmpty(); }, 10000));
    // The cycle's version check and a login link reach the page's host.
    EXPECT_EQ(relayedResult.count(), 1);
    // The count is read straight after this call with no event loop in between, so the code has to
    // be relayed synchronously.
    Settings::instance()->sendSSOCode(QStringLiteral("code=1&state=2"));
    EXPECT_EQ(relayedCode.count(), 1);
    window->refreshCycle()->close();
}

TEST_F(MainWindowChild, DISABLED_TitleFollowsTheChannel)
{
    std::unique_ptr<MainWindow> window = makeWindow();
    struct TitleCase {
        LauncherVersionType channel;
        QStringList arguments;
        const char* title;
    };
    // The fourth row locks both the app and the UI version, which replaces the channel in the
    // title. The fifth drops only --ui-version and expects BETA again, so one lock is not enough,
    // and reading a new argument list must also forget the previous one.
    const TitleCase cases[] = {
        {LAUNCHER_RELEASE, {}, "Vyr Launcher"},
        {LAUNCHER_BETA, {}, "Vyr Launcher - BETA"},
        {LAUNCHER_DEVELOPMENT, {}, "Vyr Launcher - Development"},
        {LAUNCHER_BETA, {"--dev-mode", "--force-version=2400000", "--ui-version=7"}, "Vyr Launcher - App & UI locked"},
        {LAUNCHER_BETA, {"--dev-mode", "--force-version=2400000"}, "Vyr Launcher - BETA"},
    };
    for (const TitleCase& c : cases) {
        Config::instance()->setLauncherVersionType(c.channel);
        CommandLine::instance()->readFromArgumentList(QStringList{QStringLiteral("vyrlauncher")} + c.arguments);
        window->updateWindowTitle();
        EXPECT_EQ(window->windowTitle(), QString::fromLatin1(c.title));
    }
    // A language change applies the title again.
    Config::instance()->setLauncherVersionType(LAUNCHER_RELEASE);
    // The title still reads "Vyr Launcher - BETA" from the last row. Only the event is sent,
    // without calling updateWindowTitle(), so the plain release title shows that the event handler
    // applied it.
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(window.get(), &change);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Vyr Launcher"));
}

TEST_F(MainWindowChild, DISABLED_MenuOffersTheWebSettingsWhenThePageHasThem)
{
    std::unique_ptr<MainWindow> window = makeWindow();
    QMenu* view = window->menuBar()->actions().value(0)->menu();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->title(), QStringLiteral("View"));
    EXPECT_EQ(menuTexts(view),
              QStringList({"Start Scrivet", "Show in file manager", "-", "&Refresh", "-", "E&xit"}));
    EXPECT_EQ(window->trayIcon()->contextMenu(), view);

    Settings::instance()->setWebUiSettingSupport(true);
    // The menu is fetched again because the bar now holds a rebuilt one, while the old pointer is
    // still needed for the tray check below.
    QMenu* rebuilt = window->menuBar()->actions().value(0)->menu();
    EXPECT_EQ(menuTexts(rebuilt), QStringList({"Se&ttings..."}));
    // The tray keeps its first menu.
    EXPECT_EQ(window->trayIcon()->contextMenu(), view);
    window->refreshCycle()->close();
}

TEST_F(MainWindowChild, DISABLED_ClosingQuitsWhereNoTrayCanHoldTheWindow)
{
    // With a tray present, the minimize setting switched on below could keep the window alive
    // instead of quitting, so the case requires that there is none.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    Config::instance()->setMinimizeToTray(true);
    std::unique_ptr<MainWindow> window = makeWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->isVisible(); }, 10000));
    LogCapture log;
    // A list left from earlier would satisfy the existence check below without the close having
    // written anything.
    QFile::remove(ClientProcesses::listFilePath());
    window->close();
    EXPECT_TRUE(window->refreshCycle()->isClosing());
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(Config::instance()->getMainWindowGeometry().isEmpty());
    // The running clients are written down for the next launcher.
    EXPECT_TRUE(QFileInfo::exists(ClientProcesses::listFilePath()));
    EXPECT_TRUE(log.joined().contains(QStringLiteral("Vyr Launcher closing, 0 client(s) still running")));
    // No page to ask for its users: the shut-down event is replaced by a report.
    EXPECT_EQ(log.errorReportKinds(), QStringList({"RuntimeError"}));
    EXPECT_TRUE(log.joined().contains(QStringLiteral("Failed to send launcher shutdown event")));

    // Once closed for good nothing closes it again.
    LogCapture again;
    window->requestExit();
    window->refresh();
    EXPECT_FALSE(again.joined().contains(QStringLiteral("Vyr Launcher closing")));
    EXPECT_TRUE(again.joined().contains(QStringLiteral("Refresh skipped as main window is closing down")));
}

TEST_F(MainWindowChild, DISABLED_GeometryIsRestoredWhenItFits)
{
    const QList<QRect> screens{QGuiApplication::primaryScreen()->availableGeometry()};
    const QRect fits(screens.first().x() + 10, screens.first().y() + 20, 950, 590);
    // Starts 500 pixels beyond the last column of the screen: with a screen at x 0 and 1920 wide,
    // right() is 1919 and the window would open at x 2419.
    const QRect lost(screens.first().right() + 500, screens.first().y(), 950, 590);
    // What a window saves when it closes at that place.
    auto savedAt = [](const QRect& rect) {
        QWidget widget;
        widget.setGeometry(rect);
        return widget.saveGeometry();
    };

    // Stored on a screen that is gone: it opens where its top edge can be
    // grabbed.
    Config::instance()->setMainWindowGeometry(savedAt(lost));
    std::unique_ptr<MainWindow> window = makeWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->isVisible(); }, 10000));
    EXPECT_GE(WindowGeometry::titleBarVisibility(window->geometry(), screens),
              WindowGeometry::minimumVisibleTitleBarPixels);

    Config::instance()->setMainWindowGeometry(savedAt(fits));
    // Finishing a load applies the stored geometry, so calling it by hand tests the second
    // rectangle on the same window. This one fits and must come back unchanged.
    window->onLoadFinished(true);
    EXPECT_EQ(window->geometry(), fits);
    window->refreshCycle()->close();
}

TEST_F(MainWindowChild, DISABLED_TheFallbackListStandsInForADisabledWebInterface)
{
    std::unique_ptr<MainWindow> window = makeWindow(QStringList{QStringLiteral("--disable-web-gui")});
    SimpleGui* list = window->simpleGui();
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(list->isVisible());
    EXPECT_TRUE(list->isWindow());
    QMenu* view = window->menuBar()->actions().value(0)->menu();
    EXPECT_EQ(list->menu(), view);
    const QList<QMenuBar*> bars = list->findChildren<QMenuBar*>();
    ASSERT_EQ(bars.size(), 1);
    QMenu* file = bars.first()->actions().value(0)->menu();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->title(), "File");
    // This compares QAction pointers, not texts: both menus share the same action objects, yet
    // each keeps its own title.
    EXPECT_EQ(file->actions(), view->actions()) << "the window's own entries";
    EXPECT_EQ(view->title(), "View");
    EXPECT_TRUE(list->message().isEmpty());
    EXPECT_EQ(list->findChildren<ServerLine*>().size(), Servers::instance()->getServerList().size());

    // The page asks for it: the same window, without the menu.
    list->close();
    emit Settings::instance()->showServerList();
    EXPECT_EQ(window->simpleGui(), list);
    EXPECT_TRUE(list->isVisible());
    EXPECT_EQ(list->menu(), nullptr);

    // It closes with the window.
    QPointer<SimpleGui> closing = list;
    window->requestExit();
    EXPECT_EQ(window->simpleGui(), nullptr);
    EXPECT_FALSE(closing && closing->isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return closing.isNull(); }, 10000));
}

// The server list already follows the main server for the patch base; the
// window's own connection must not rebuild it a second time.
TEST_F(MainWindowChild, DISABLED_TheMainServerReadyRebuildsThePatchBaseOnce)
{
    std::unique_ptr<MainWindow> window = makeWindow();
    int rebuilds = 0;
    // Installed after the window exists, so only rebuilds caused by the signal below are counted.
    // A second handler doing the same work would make it 2.
    PatchManager::setBaseSource([&rebuilds]() -> std::optional<PatchManager::BaseIndexes> {
        ++rebuilds;
        return std::nullopt;
    });
    ServerManager* main = Servers::instance()->getMainServer();
    ASSERT_NE(main, nullptr);
    emit main->ready(main);
    EXPECT_EQ(rebuilds, 1);
    // The source refers to a local counter, so it is removed before that counter goes out of
    // scope.
    PatchManager::setBaseSource({});
    window->refreshCycle()->close();
}

// A start shows the wait cursor until a client is followed; a start that
// ends without one must not leave it for the rest of the session.
TEST_F(MainWindowChild, DISABLED_TheWaitCursorEndsWithTheStartWhetherItSucceedsOrFails)
{
    std::unique_ptr<MainWindow> window = makeWindow();
    ServerManager* main = Servers::instance()->getMainServer();
    ASSERT_NE(main, nullptr);

    emit main->processRequested(main);
    ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
    emit main->clientLaunchFailed(main);
    // Override cursors form a stack, and null means it is empty, so each cursor set has been
    // restored.
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);

    // Uses this test's own process id, so the followed client refers to a process that is really
    // running.
    AttachedProcess client(QCoreApplication::applicationPid(), main->getName(), QStringLiteral("player"), 1);
    emit main->processRequested(main);
    emit ClientProcesses::instance()->processStarted(&client);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    window->refreshCycle()->close();
}
