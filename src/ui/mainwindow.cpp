/*
 * Builds the main window and ties settings, servers, the updater, game clients and the web host
 * together through signals. construct sets everything up hidden; the host's loadFinished then
 * places and shows the window and starts the first refresh, and RefreshCycle does the refreshing
 * from there. closeEvent either hides the window to the tray and drops the web host, or logs the
 * shutdown and quits. m_webGui is therefore null at times, and code that uses it has to check or
 * call selectWebGui first.
 */
#include "mainwindow.h"

#include "attachedprocess.h"
#include "clientprocesses.h"
#include "commandline.h"
#include "config.h"
#include "eventlogger.h"
#include "eventloggertypes.h"
#include "exceptionlogger.h"
#include "launcherupdater.h"
#include "logging.h"
#include "messageboxes.h"
#include "patchmanager.h"
#include "paths.h"
#include "sentryhelper.h"
#include "servermanager.h"
#include "servers.h"
#include "settings.h"
#include "urlopener.h"
#include "windowgeometry.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QSplashScreen>
#include <QStackedLayout>
#include <QTimer>
#include <QUrl>
#include <QtDebug>

namespace {

constexpr int firstRefreshDelayMs = 300;
constexpr int trayMessageMs = 10000;

} // namespace

MainWindow::MainWindow(QSplashScreen* splashScreen, QWidget* parent)
    : MainWindow(splashScreen, RefreshCycle::Hooks(), parent)
{
}

// The refresh cycle is a child of the window and exists before construct runs, which connects to
// it.
MainWindow::MainWindow(QSplashScreen* splashScreen, RefreshCycle::Hooks cycleHooks, QWidget* parent)
    : QWidget(parent)
    , m_splashScreen(splashScreen)
    , m_refreshCycle(new RefreshCycle(std::move(cycleHooks), this))
{
    construct();
}

// The order matters: the menu exists before the menu bar and the tray icon that show it, the
// servers are initialized before their signals are connected, and the web host comes after the
// connections that feed it.
void MainWindow::construct()
{
    connect(qApp, &QGuiApplication::screenAdded, this, &MainWindow::onScreenAddedOrRemoved);
    connect(qApp, &QGuiApplication::screenRemoved, this, &MainWindow::onScreenAddedOrRemoved);
    // logShutdown measures the length of the session from here.
    m_startTime = QDateTime::currentDateTime();

    setContentsMargins(0, 0, 0, 0);
    m_layout = new QStackedLayout(this);
    // StackAll leaves all widgets of the stack visible, so setCentralWidget has to hide the one it
    // replaces.
    m_layout->setStackingMode(QStackedLayout::StackAll);
    m_layout->setContentsMargins(0, 0, 0, 0);

    updateWindowTitle();
    // One menu serves the menu bar, the tray icon and, when the web interface is disabled, the
    // server list.
    QMenu* menu = setupMenu();
    setWindowIcon(QIcon(QStringLiteral("://images/icon.png")));

    // The desktop has no global menu bar: the window carries its own.
    m_menuBar = new QMenuBar(this);
    menu->setTitle(tr("View"));
    m_menuBar->addMenu(menu);
    m_layout->setMenuBar(m_menuBar);
    Settings* settings = Settings::instance();
    // Builds the menu anew, since its entries depend on hasWebUiSettingSupport. Clearing the bar
    // does not delete the earlier menu: it stays a child of the window, and the first one is still
    // the tray icon's context menu.
    connect(settings, &Settings::updateSettingsButton, this, [this] {
        QMenu* newMenu = setupMenu();
        newMenu->setTitle(tr("View"));
        m_menuBar->clear();
        m_menuBar->addMenu(newMenu);
    });

    setupTrayIcon(menu);

    m_launcherVersion = Settings::getLauncherVersion();
    bool isNumber = false;
    // A version text such as a development build's has no number; -1 marks that, where toInt alone
    // would leave 0.
    m_launcherVersionNumber = m_launcherVersion.toInt(&isNumber);
    if (!isNumber) {
        qDebug().noquote() << "Launcher version number is not a number!" << m_launcherVersion;
        m_launcherVersionNumber = -1;
    }

    qDebug() << "Initializing servers";
    Servers* servers = Servers::instance();
    // Must come before the loop, which connects only the servers listed at this moment.
    servers->initializeServers();
    for (const QString& key : servers->getFullServerList()) {
        qDebug().noquote() << "Connecting signals for" << key;
        ServerManager* server = servers->getServer(key);
        if (!server)
            continue;
        // These two slots work as a pair with onProcessStarted: a request sets the wait cursor,
        // and a start or a failed launch takes it back.
        connect(server, &ServerManager::processRequested, this, &MainWindow::onProcessRequested);
        connect(server, &ServerManager::clientLaunchFailed, this, &MainWindow::onClientLaunchFailed);
        // The server list connects it too, for runs without a window: once is
        // enough, as each rebuild walks both of the build's indexes.
        if (key == servers->getMainServerName())
            connect(server, &ServerManager::ready, PatchManager::instance(), &PatchManager::setBaseIndex,
                    Qt::UniqueConnection);
    }

    // The window passes the result on as its own signal, so a web host made later only has to
    // connect to the window.
    connect(m_refreshCycle, &RefreshCycle::launcherVersionCheckFinished, this,
            &MainWindow::launcherVersionCheckFinished);
    // Made after initializeServers, so a list change raised during that call does not reach the
    // cycle through this connection.
    connect(servers, &Servers::serverListChanged, m_refreshCycle, &RefreshCycle::onServerListChanged);
    connect(LauncherUpdater::instance(), &LauncherUpdater::downloadFinished, m_refreshCycle,
            &RefreshCycle::onLauncherUpdateDownloadFinished);
    connect(LauncherUpdater::instance(), &LauncherUpdater::downloadFailed, m_refreshCycle,
            &RefreshCycle::onLauncherUpdateDownloadFailed);
    connect(m_refreshCycle, &RefreshCycle::windowTitleChanged, this, &MainWindow::updateWindowTitle);
    // The host is looked up when the message arrives, not when connecting: it is null while the
    // window is in the tray and another object afterwards.
    connect(m_refreshCycle, &RefreshCycle::statusMessage, this, [this](const QString& message) {
        if (m_webGui)
            m_webGui->setStatusMessage(message);
    });
    connect(m_refreshCycle, &RefreshCycle::errorMessage, this,
            [this](const QString& title, const QString& message, int timeout, int notificationCode) {
                // Without a host nothing is displayed, so no displayed notification is recorded
                // either.
                if (!m_webGui)
                    return;
                m_webGui->showErrorMessage(title, message, timeout);
                EventLogger::instance()->notificationDisplayed(notificationCode);
            });
    connect(m_refreshCycle, &RefreshCycle::clientUpdateNotification, this,
            [this](const QString& title, const QString& message) {
                // Someone working in the launcher's window needs no tray message; the false also
                // holds it back while game clients run.
                if (!isActiveWindow())
                    displaySystemTrayNotification(title, message, false);
            });

    connect(settings, &Settings::showServerList, this, [this] { showServerList(nullptr, QString()); });
    // This also reloads the page, while startRefreshCycle below runs the cycle and leaves the page
    // as it is.
    connect(settings, &Settings::refreshLauncher, this, &MainWindow::refreshAndReload);
    connect(settings, &Settings::startRefreshCycle, this, &MainWindow::refresh);
    connect(settings, &Settings::environmentChanged, m_refreshCycle, &RefreshCycle::onLauncherEnvironmentChanged);

    setState(QStringLiteral("mainwindow"));

    // With no web host nothing would emit loadFinished, so onLoadFinished is called directly to
    // show the window and start the first refresh.
    if (CommandLine::instance()->disableWebGui()) {
        qInfo() << "Disabling web gui by request";
        showServerList(menu, QString());
        onLoadFinished(false);
    } else {
        selectWebGui();
        connectWebGui();
    }

    // Clients of an earlier launcher are read in before processStarted is connected, so a start
    // signalled during the reading is not counted as one of this session.
    ClientProcesses* processes = ClientProcesses::instance();
    processes->readFromFile();
    connect(processes, &ClientProcesses::processStarted, this, &MainWindow::onProcessStarted);
}

MainWindow::~MainWindow()
{
    qDebug() << "MainWindow destructor";
    // The server list is made without a parent, so it has to be deleted here. If it was never
    // opened or is already gone the pointer is null, which delete accepts.
    delete m_simpleGui.data();
    if (m_webGui)
        m_webGui->deleteLater();
    m_webGui = nullptr;
}

void MainWindow::refresh()
{
    m_refreshCycle->refresh();
}

void MainWindow::refreshAndReload()
{
    // The cycle runs even with no web host, as when the window is in the tray; only the reload is
    // left out then.
    refresh();
    if (m_webGui)
        m_webGui->reload();
}

void MainWindow::requestExit()
{
    // The way out has begun, and a second request must not start it again.
    if (m_refreshCycle->isClosing())
        return;
    // Set before close, because closeEvent reads it to pass over the tray and really quit.
    m_exitRequested = true;
    close();
}

// --- title, menu and tray ---------------------------------------------------

void MainWindow::updateWindowTitle()
{
    // Locked versions win over the channel, but only when both the app and the UI version are set.
    // A beta channel with just the app version set still reads "BETA".
    const Settings* settings = Settings::instance();
    QString title = settings->getLauncherTitle();
    const LauncherVersionType channel = Config::instance()->getLauncherVersionType();
    if (!settings->getUserProvidedVersion().getVersion().isEmpty() && !settings->getStaticUIVersion().isEmpty())
        title += QStringLiteral(" - ") + tr("App & UI locked");
    else if (channel == LAUNCHER_BETA)
        title += QStringLiteral(" - ") + tr("BETA");
    else if (channel == LAUNCHER_DEVELOPMENT)
        title += QStringLiteral(" - ") + tr("Development");
    setWindowTitle(title);
}

// Each call returns a new menu owned by the window. When the web interface has its own settings
// page the menu holds that one entry, and the other entries are left out.
QMenu* MainWindow::setupMenu()
{
    auto* menu = new QMenu(this);
    Settings* settings = Settings::instance();
    if (settings->hasWebUiSettingSupport()) {
        menu->addAction(tr("Se&ttings..."), settings, &Settings::triggerWebUiSettings);
        return menu;
    }
    menu->addAction(tr("Start Scrivet"), this, [] {
        qInfo() << "startScrivet";
        connectScrivet();
    });
    QMenu* reveal = menu->addMenu(tr("Show in file manager"));
    reveal->addAction(tr("Launcher logs"), this, &MainWindow::onShowLauncherLogsFolder);
    reveal->addAction(tr("Shared cache"), this, &MainWindow::onShowSharedCacheFolder);
    menu->addSeparator();
    menu->addAction(tr("&Refresh"), this, &MainWindow::refreshAndReload);
    menu->addSeparator();
    menu->addAction(tr("E&xit"), this, &MainWindow::requestExit);
    return menu;
}

void MainWindow::setupTrayIcon(QMenu* menu)
{
    m_trayIcon = new QSystemTrayIcon(this);
    m_trayIcon->setIcon(QIcon(QStringLiteral("://images/trayicon.png")));
    m_trayIcon->setContextMenu(menu);
    m_trayIcon->setVisible(true);
    // A single and a double click both open the window; other reasons, such as the request for the
    // context menu, do nothing here.
    connect(m_trayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::Trigger)
            showFromTray();
    });
    connect(m_trayIcon, &QSystemTrayIcon::messageClicked, this, [this] {
        // A minimized window still has its web host and only needs restoring. One hidden in the
        // tray has lost it, so it goes through showFromTray.
        if (isMinimized())
            showNormal();
        if (!isVisible())
            showFromTray();
        qDebug() << "Moving launcher window to foreground";
    });
}

void MainWindow::showFromTray()
{
    // After a close to the tray this makes a new host. Its loadFinished must be connected again,
    // and it leads through onLoadFinished once more, which restores the geometry and starts a
    // refresh.
    selectWebGui();
    connectWebGui();
    showNormal();
}

void MainWindow::displaySystemTrayNotification(const QString& title, const QString& message,
                                               bool showWhileClientsRun)
{
    if (!m_trayIcon)
        return;
    // Keeps messages off the screen of a running game unless the caller insists.
    if (!showWhileClientsRun && ClientProcesses::instance()->count() != 0)
        return;
    m_trayIcon->showMessage(title, message, QSystemTrayIcon::NoIcon, trayMessageMs);
}

// --- the central widget -----------------------------------------------------

void MainWindow::setCentralWidget(QWidget* widget)
{
    // The old widget is taken out and hidden but not deleted; its owner decides that. A null
    // widget leaves the window without a central widget, and passing the current one just inserts
    // it again.
    if (m_currentWidget) {
        m_layout->removeWidget(m_currentWidget);
        m_currentWidget->hide();
    }
    if (widget) {
        m_layout->insertWidget(0, widget);
        widget->show();
    }
    m_currentWidget = widget;
}

bool MainWindow::selectWebGui()
{
    // The relays are connected only on creation, so calling this again for an existing host does
    // not make it receive signals twice.
    if (!m_webGui) {
        m_webGui = new WebGui();
        // Every host gets the relays, also one made when the window comes
        // back from the tray: else its page would miss the version check's
        // result and the login codes of links.
        connect(this, &MainWindow::launcherVersionCheckFinished, m_webGui.data(),
                &WebGui::launcherVersionCheckFinished);
        connect(Settings::instance(), &Settings::ssoCodeReceived, m_webGui.data(), &WebGui::ssoCodeReceived);
    }
    setCentralWidget(m_webGui);
    return true;
}

void MainWindow::connectWebGui()
{
    // Needs an existing host, so selectWebGui has to be called first.
    connect(m_webGui.data(), &WebGui::loadFinished, this, &MainWindow::onLoadFinished);
}

void MainWindow::showServerList(QMenu* menu, const QString& message)
{
    // Made on first use and then reused with the new menu and message, until closeEvent drops it.
    // The menu may be null, as it is when the request comes from Settings.
    if (!m_simpleGui)
        m_simpleGui = new SimpleGui();
    m_simpleGui->setMenu(menu);
    m_simpleGui->setMessage(message);
    m_simpleGui->showNormal();
}

// --- first show and geometry ------------------------------------------------

QList<QRect> MainWindow::availableScreenGeometries()
{
    // Available geometry leaves out the space that panels and docks reserve, where a title bar
    // could not be reached.
    QList<QRect> geometries;
    for (const QScreen* screen : QGuiApplication::screens())
        geometries.append(screen->availableGeometry());
    return geometries;
}

int MainWindow::titleBarVisibility(const QRect& rect) const
{
    return WindowGeometry::titleBarVisibility(rect, availableScreenGeometries());
}

// The load result is not looked at: a page that failed to load must still bring up the window, or
// the user would see nothing but the splash screen.
void MainWindow::onLoadFinished(bool)
{
    qDebug() << "Device pixel ratio:" << devicePixelRatioF();
    // Placed before show, so the window does not appear in one spot and jump to another.
    placeWindow();
    update();
    show();
    activateWindow();
    raise();
    setState(QStringLiteral("webgui"));
    qDebug() << "Closing splash screen";
    if (m_splashScreen) {
        m_splashScreen->close();
        qDebug() << "Moving launcher window to foreground";
    }
    // The delay lets the event loop show the window before the refresh starts; tied to this, the
    // timer does nothing if the window is gone by then.
    QTimer::singleShot(firstRefreshDelayMs, this, &MainWindow::refresh);
}

// Works in layers: the default geometry, the stored one over it, then a check of the result
// against the present screens. The stored geometry may come from a monitor that is no longer
// connected, so it is never taken unchecked.
void MainWindow::placeWindow()
{
    for (const QScreen* screen : QGuiApplication::screens())
        qDebug().noquote() << "Screen" << screen->name() << "Available geometry:" << screen->availableGeometry();
    const QList<QRect> screens = availableScreenGeometries();
    const Settings* settings = Settings::instance();
    const QSize minimumSize = settings->getMinimumLauncherSize();
    const QSize defaultSize = settings->getDefaultLauncherSize();
    setMinimumSize(minimumSize);

    const QRect defaultRect = WindowGeometry::defaultRect(defaultSize, screens);
    // Set first, so that stored bytes which restoreGeometry rejects leave the window at the
    // default and not at an arbitrary place.
    setGeometry(defaultRect);
    const QByteArray stored = Config::instance()->getMainWindowGeometry();
    if (!stored.isEmpty()) {
        qDebug().noquote() << "Setting geometry from registry value:" << QString::fromLatin1(stored.toHex());
        restoreGeometry(stored);
        if (geometry() == defaultRect)
            qDebug() << "Geometry is still default, either the window has not been moved nor resized or available "
                        "screen area has changed (fewer monitor or lower resolution)";
    }
    qDebug() << "Geometry before visibility test:" << geometry();

    // Judges the geometry as it stands after restoring, not the stored bytes.
    const WindowGeometry::Choice choice = WindowGeometry::choose(geometry(), screens, minimumSize, defaultSize,
                                                                 Config::instance()->getEnableHighDpiScaling());
    if (choice.tooSmall)
        qDebug() << "Main window is lower/narrower than minimum. Resetting the window geometry to default.";
    if (choice.titleBarHidden)
        qDebug().noquote() << "Less than 4000 pixels of the top 14 pixels of the window are visible. Resetting the "
                              "window geometry to default. Number or visible pixels: "
                           << choice.titleBarPixels;
    if (choice.minimumSize)
        qDebug() << "Default size is taller than tallest available screen area, Resizing to minimum size";
    // Only these two findings replace the geometry; otherwise the restored position and size stay,
    // whatever else was found.
    if (choice.tooSmall || choice.titleBarHidden)
        setGeometry(choice.geometry);
    // The switch is stored before the box appears, since it takes a restart to show its effect,
    // which is what the text asks for.
    if (choice.turnOffHighDpiScaling) {
        qDebug() << "Minimum size is taller than tallest available screen area. Turning High DPI setting off";
        Config::instance()->setEnableHighDpiScaling(false);
        Settings::instance()->save();
        MessageBoxes::Request request;
        request.title = settings->getLauncherTitle();
        request.text = tr("High DPI scaling disabled");
        request.informativeText =
            tr("Because of high DPI scaling, the launcher is larger than the available screen space, so we "
               "disabled high DPI scaling within the launcher. Please restart the launcher to display it properly.");
        request.buttons = QMessageBox::Ok;
        request.defaultButton = QMessageBox::Ok;
        MessageBoxes::ask(request);
    }
}

void MainWindow::onScreenAddedOrRemoved(QScreen*)
{
    qWarning() << "Forcing resize of window to fix scaling issue";
    const QSize size = this->size();
    // Resizing to the present size would change nothing, so the width goes up by one pixel and
    // back, for example 1280, 1281, 1280, to force a new layout.
    resize(size.width() + 1, size.height());
    resize(size);
}

// --- game clients -------------------------------------------------------------

void MainWindow::onProcessRequested(ServerManager*)
{
    // Override cursors are stacked, so each one set here needs exactly one restore, from
    // onProcessStarted or onClientLaunchFailed.
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
}

void MainWindow::onProcessStarted(AttachedProcess*)
{
    // Reported in the shutdown event; clients that fail to launch do not count.
    ++m_startedClientCount;
    QGuiApplication::restoreOverrideCursor();
}

void MainWindow::onClientLaunchFailed(ServerManager*)
{
    QGuiApplication::restoreOverrideCursor();
}

void MainWindow::onShowSharedCacheFolder()
{
    UrlOpener::open(QUrl::fromLocalFile(Paths::getSharedCacheFolder()));
}

void MainWindow::onShowLauncherLogsFolder()
{
    UrlOpener::open(QUrl::fromLocalFile(Paths::getLauncherLogsFolder()));
}

// --- closing --------------------------------------------------------------------

void MainWindow::changeEvent(QEvent* event)
{
    // The title holds translated words, so it is put together again when the language changes.
    if (event->type() == QEvent::LanguageChange) {
        updateWindowTitle();
        return;
    }
    QWidget::changeEvent(event);
}

// Both ways of closing share the middle part: the widgets are taken down, and running clients and
// geometry are stored. They part at toTray, where the event is ignored to keep the launcher alive
// or accepted to end it.
void MainWindow::closeEvent(QCloseEvent* event)
{
    // Closed for good already: the way out is under way.
    if (m_refreshCycle->isClosing()) {
        // Accepted without repeating the work, so a second close event during the exit cannot log
        // the shutdown twice.
        event->accept();
        return;
    }
    // Without a tray there would be no way back to a hidden window.
    const bool toTray =
        !m_exitRequested && Config::instance()->getMinimizeToTray() && QSystemTrayIcon::isSystemTrayAvailable();
    // Has to run while the web host is still open, because shutdownUsers asks its page for the
    // users.
    if (!toTray)
        logShutdown();
    qDebug() << "Closing main window";
    setState(QStringLiteral("closing"));

    // The pointer is cleared along with the removal: the host may be deleted below, and
    // setCentralWidget would otherwise reach for it when the window returns.
    if (m_currentWidget) {
        m_layout->removeWidget(m_currentWidget);
        m_currentWidget->hide();
        m_currentWidget = nullptr;
    }
    if (m_simpleGui) {
        m_simpleGui->close();
        // Forgotten here, so it goes too: a later request opens a new one.
        m_simpleGui->deleteLater();
        // Null makes showServerList build a new window instead of using the one about to be
        // deleted.
        m_simpleGui = nullptr;
    }
    // Running clients are left running; the next launcher re-attaches to them.
    ClientProcesses::instance()->writeToFile();

    // Taken before the window is hidden, on both ways, so placeWindow finds it at the next start
    // or on the return from the tray.
    const QByteArray geometryBytes = saveGeometry();
    qDebug().noquote() << "Saving launcher geometry," << geometry() << ", to registry. Data:"
                       << QString::fromLatin1(geometryBytes.toHex());
    Config::instance()->setMainWindowGeometry(geometryBytes);

    if (m_webGui)
        m_webGui->close();

    // Dropping the host ends its page while the launcher waits in the tray. The null pointer is
    // what makes selectWebGui build a new one on return.
    if (toTray) {
        qDebug() << "Minimizing to tray rather than closing fully";
        if (m_webGui)
            m_webGui->deleteLater();
        m_webGui = nullptr;
        hide();
        // Explained once only: the flag is stored in Config, so later closes to the tray are
        // silent.
        if (!Config::instance()->getHasShownMinimizeToTrayInstructions()) {
            if (m_trayIcon)
                m_trayIcon->showMessage(tr("Still running..."),
                                        tr("Vyr Online Launcher will keep running in the system tray. You can "
                                           "change this behavior in the Launcher settings."),
                                        QSystemTrayIcon::NoIcon, trayMessageMs);
            Config::instance()->setHasShownMinimizeToTrayInstructions();
        }
        // An ignored close event keeps the window object, and with it the tray icon and the
        // refresh cycle.
        event->ignore();
        return;
    }

    if (m_trayIcon)
        m_trayIcon->deleteLater();
    event->accept();
    // Closed before quit, so close events that arrive while the application ends meet the
    // isClosing test at the top.
    m_refreshCycle->close();
    QCoreApplication::quit();
}

bool MainWindow::shutdownUsers(UserList* users)
{
    // Gives false and leaves users untouched when there is no host or it has no page, as when the
    // exit is chosen while the window is in the tray.
    const QPointer<CustomWebPage> page = m_webGui ? m_webGui->page() : nullptr;
    if (!page)
        return false;
    *users = page->runWebShutdownProcess();
    return true;
}

void MainWindow::logShutdown()
{
    const int clientsRunning = ClientProcesses::instance()->count();
    qDebug().noquote() << "Vyr Launcher closing," << clientsRunning << "client(s) still running";

    const Settings* settings = Settings::instance();
    const float speed = settings->getDownloadSpeed();
    // A negative speed means there is no download to report; zero still counts as an interrupted
    // one.
    if (speed >= 0) {
        const qint64 bytes = settings->getDownloadedBytes();
        const QString build = settings->getDownloadedBuild();
        qDebug().noquote() << QStringLiteral(
                                  "Download interrupted. Download speed: %1 || Downloaded bytes: %2 || Build number: %3")
                                  .arg(double(speed), 0, 'f', 1)
                                  .arg(bytes)
                                  .arg(build);
        EventLogger::instance()->downloadInterrupted(speed, build, quint64(bytes));
    }

    const int secondsSinceStart = int(m_startTime.secsTo(QDateTime::currentDateTime()));
    UserList users;
    // The shutdown event needs the page's user list. Without a page an exception record is logged
    // in its place, so the shutdown still leaves a trace.
    if (shutdownUsers(&users)) {
        EventLogger::instance()->launcherShutdown(clientsRunning, m_startedClientCount, secondsSinceStart, users);
        return;
    }
    ExceptionLogger::instance()->logException(QStringLiteral("RuntimeError"),
                                              QStringLiteral("Failed to send launcher shutdown event"),
                                              QStringLiteral("logShutdown"), QStringLiteral(__FILE__), __LINE__);
}
