#pragma once

#include "refreshcycle.h"
#include "simplegui.h"
#include "webgui.h"

#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QSystemTrayIcon>
#include <QWidget>

class AttachedProcess;
class QMenu;
class QMenuBar;
class QScreen;
class QSplashScreen;
class QStackedLayout;
class ServerManager;
struct UserList;

// The launcher's one main window: hosts the web interface, owns the "View"
// menu and the tray icon with the same menu, restores and saves its
// geometry, shows a wait cursor while a game client starts, decides between
// hiding in the tray and quitting, records the shut-down telemetry, and
// drives the refresh cycle. Created by start-up before the event loop runs;
// it shows itself once the web interface has loaded.
class MainWindow : public QWidget
{
    Q_OBJECT

public:
    MainWindow(QSplashScreen* splashScreen, QWidget* parent = nullptr);
    // Tests hand the cycle their own seams.
    MainWindow(QSplashScreen* splashScreen, RefreshCycle::Hooks cycleHooks, QWidget* parent = nullptr);
    ~MainWindow() override;

    RefreshCycle* refreshCycle() const { return m_refreshCycle; }
    void refresh();
    // The menu's "&Refresh" and the page's reload command: a cycle and a
    // fresh page.
    void refreshAndReload();
    // The menu's "E&xit": quits even when closing would only hide the window
    // in the tray. Termination signals take this way too.
    void requestExit();

    void updateWindowTitle();
    QMenu* setupMenu();
    void setupTrayIcon(QMenu* menu);
    bool selectWebGui();
    void setCentralWidget(QWidget* widget);
    void showServerList(QMenu* menu, const QString& message);
    void displaySystemTrayNotification(const QString& title, const QString& message, bool showWhileClientsRun);
    void logShutdown();
    int titleBarVisibility(const QRect& rect) const;

    WebGui* webGui() const { return m_webGui; }
    // The fallback server list; null until it is first shown.
    SimpleGui* simpleGui() const { return m_simpleGui; }
    QPointer<QSystemTrayIcon> trayIcon() const { return m_trayIcon; }
    QMenuBar* menuBar() const { return m_menuBar; }

signals:
    void launcherVersionCheckFinished(bool updateFound = false, bool requiredUpdate = false);

public slots:
    void onProcessRequested(ServerManager* server);
    void onProcessStarted(AttachedProcess* process);
    void onClientLaunchFailed(ServerManager* server);
    void onShowSharedCacheFolder();
    void onShowLauncherLogsFolder();
    void onLoadFinished(bool ok);
    void onScreenAddedOrRemoved(QScreen* screen);

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void construct();
    void connectWebGui();
    void showFromTray();
    // The page's list of logged-in users for the shut-down event; false when
    // no page can give it.
    bool shutdownUsers(UserList* users);
    void placeWindow();
    static QList<QRect> availableScreenGeometries();

    QStackedLayout* m_layout = nullptr;
    QWidget* m_currentWidget = nullptr;
    QPointer<WebGui> m_webGui;
    // A window of its own, never placed in the layout.
    QPointer<SimpleGui> m_simpleGui;
    int m_startedClientCount = 0;
    QString m_launcherVersion;
    int m_launcherVersionNumber = -1;
    QPointer<QSystemTrayIcon> m_trayIcon;
    QDateTime m_startTime;
    QSplashScreen* m_splashScreen = nullptr;
    bool m_exitRequested = false;
    QMenuBar* m_menuBar = nullptr;
    RefreshCycle* m_refreshCycle = nullptr;
};
