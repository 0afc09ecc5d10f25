#include "launcherlifecycle.h"

#include "commandline.h"
#include "config.h"
#include "contenteventsinks.h"
#include "eventgatewaychannel.h"
#include "eventlogger.h"
#include "exceptionlogger.h"
#include "geturlhandler.h"
#include "googleanalyticseventlogger.h"
#include "launcherupdater.h"
#include "logging.h"
#include "mainwindow.h"
#include "paths.h"
#include "platformoperations.h"
#include "protobufruntime.h"
#include "sentryhelper.h"
#include "settings.h"
#include "steamauth.h"
#include "terminationsignals.h"
#include "urlhandover.h"
#include "userinformation.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QPixmap>
#include <QSplashScreen>
#include <QStringList>
#include <QTextStream>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QtDebug>

#include <chrono>

// How long an exit to the updater may wait for telemetry: the user waits for
// the update meanwhile.
static constexpr std::chrono::milliseconds updaterExitTelemetryLimit{2000};
// The one bound of the exit's waits: the telemetry worker, the event
// gateway's library and the crash reports being sent each go on by
// themselves on threads of their own, side by side, and the exit waits for
// all of them together no longer than this. Only a gateway that keeps
// answering is waited for longer.
static constexpr std::chrono::milliseconds exitWaitLimit{2000};

static std::chrono::milliseconds remaining(const QDeadlineTimer& deadline)
{
    return std::chrono::milliseconds(deadline.remainingTime());
}

// The resources live in the static library: they register only when asked.
static void initializeResources()
{
    Q_INIT_RESOURCE(launcher);
}

// --- before the application object ---------------------------------------------

void LauncherLifecycle::setApplicationIdentity()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Zyk"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("vizazore"));
    QCoreApplication::setApplicationName(QStringLiteral("Vyr"));
}

bool LauncherLifecycle::handUrlToRunningLauncher(int argc, char** argv)
{
    const QByteArray url = UrlHandOver::urlFromArguments(argc, argv);
    return !url.isEmpty() && UrlHandOver::sendToRunningLauncher(url);
}

void LauncherLifecycle::checkRuntimeLibraries()
{
    ProtobufRuntime::verifyVersion();
    // The TLS library reads its cipher list from the environment; set it
    // while this is the only thread.
    EventGatewayChannel::configureProcessEnvironment();
}

void LauncherLifecycle::readSettings()
{
    Config::instance()->initialize();
}

bool LauncherLifecycle::updaterIsRunning()
{
    if (!IsExecutableRunning(Paths::getLauncherUpdaterExecutableFile()))
        return false;
    installLogMessageHandler();
    qDebug() << "Updater is running, cancelling launcher start up";
    return true;
}

void LauncherLifecycle::chooseRenderingAttributes()
{
    // The embedded browser shares its OpenGL context with the windows; Qt
    // must know before the application object exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    const Config* config = Config::instance();
    if (config->getEnableHighDpiScaling())
        QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    if (qEnvironmentVariableIsSet("QT_OPENGL"))
        return;
    QCoreApplication::setAttribute(config->getEnableHardwareRendering() ? Qt::AA_UseOpenGLES
                                                                        : Qt::AA_UseSoftwareOpenGL);
}

// --- start-up ----------------------------------------------------------------------

LauncherLifecycle::LauncherLifecycle(int& argc, char** argv, const QDateTime& startTime)
    : m_startTime(startTime)
    , m_urlArgument(UrlHandOver::urlFromArguments(argc, argv))
{
    m_application = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    initializeResources();
    installLogMessageHandler();
    // Caught from here on, so a logout during start-up still ends in order.
    m_terminationSignals = new TerminationSignals(m_application);
    QObject::connect(m_terminationSignals, &TerminationSignals::terminationRequested, m_application,
                     [this] { onTerminationRequested(); });
    CommandLine::instance()->readFromArguments(*m_application);
    if (CommandLine::instance()->exitAfterRefresh())
        Paths::keepToStoredSharedCacheFolder();
}

LauncherLifecycle::~LauncherLifecycle()
{
    // Only an early exit leaves these: widgets must go before the application.
    m_splashScreen.reset();
    delete m_application;
}

void LauncherLifecycle::resolveUpdateAttempt()
{
    resolveUpdateAttempt(LauncherUpdater::instance(), Settings::getLauncherVersion());
}

void LauncherLifecycle::resolveUpdateAttempt(LauncherUpdater* updater, const QString& runningVersion)
{
    Config* config = Config::instance();
    const LauncherVersion attempt = config->getUpdateAttempt();
    if (attempt.isEmpty())
        return;
    if (runningVersion == QLatin1String(LauncherVersion::developmentBuild)) {
        qDebug() << "This is" << LauncherVersion::developmentBuild << "ignoring update attempts";
        return;
    }
    if (attempt.getVersion() == runningVersion) {
        config->clearUpdateAttempt();
        return;
    }
    qDebug().noquote() << "Previous Launcher seems to have tried to install" << attempt.getSerialized()
                       << ", however that appears to have failed";
    updater->setUpdaterFailed(attempt);
}

bool LauncherLifecycle::installPendingUpdate()
{
    if (!LauncherUpdater::instance()->installPendingUpdate(true))
        return false;
    qDebug() << "Found a pending install on startup - exiting Launcher to install update";
    EventLogger::instance()->waitForFinished(updaterExitTelemetryLimit);
    return true;
}

void LauncherLifecycle::startCrashReporting()
{
    initializeSentry(QCoreApplication::arguments());
    setState(QStringLiteral("starting"));
}

void LauncherLifecycle::showSplashScreen()
{
    qDebug() << "Displaying the splash screen";
    m_splashScreen = std::make_unique<QSplashScreen>(QPixmap(QStringLiteral("://images/splash_world.png")));
    m_splashScreen->show();
}

void LauncherLifecycle::sendAnalyticsHit()
{
    GoogleAnalyticsEventLogger::instance()->sendSystemInformation();
}

void LauncherLifecycle::loadDialogStyleSheet()
{
    QFile file(QStringLiteral(":/stylesheet-dialog.qss"));
    QString styleSheet;
    if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        QTextStream stream(&file);
        styleSheet = stream.readAll();
        file.close();
    }
    if (!styleSheet.isEmpty())
        m_application->setStyleSheet(styleSheet);
}

void LauncherLifecycle::startTelemetry()
{
    ContentEventSinks::install(EventLogger::instance());
}

void LauncherLifecycle::initializeSettingsModel()
{
    Settings::instance()->initialize();
    Settings::instance()->logStartup(m_startTime);
}

std::optional<LauncherLifecycle::AppliedUpdate> LauncherLifecycle::appliedUpdate(const QString& value,
                                                                                 const QString& runningVersion)
{
    const QStringList parts = value.split(QLatin1Char(':'), Qt::KeepEmptyParts);
    if (parts.size() < 3)
        return std::nullopt;
    bool timeRead = false;
    const qint64 appliedAt = parts.at(2).toLongLong(&timeRead);
    if (!timeRead || parts.at(0) != runningVersion)
        return std::nullopt;
    bool typeRead = false;
    const int type = parts.at(1).toInt(&typeRead);
    const bool known = typeRead && type >= UNKNOWN_UNSPECIFIED && type <= REQUIRED_BY_AGE;
    return AppliedUpdate{LauncherVersion(parts.at(0), known ? LauncherVersionUpdateType(type) : UNKNOWN_UNSPECIFIED),
                         appliedAt};
}

void LauncherLifecycle::reportUpdateAppliedBeforeStart()
{
    Config* config = Config::instance();
    const QString value = config->getUpdatedBeforeSplashScreen();
    if (value.isEmpty())
        return;
    if (const std::optional<AppliedUpdate> update = appliedUpdate(value, Settings::getLauncherVersion()))
        EventLogger::instance()->launcherUpdateAppliedBeforeStartup(update->version, false, update->appliedAt);
    config->clearUpdatedBeforeSplashScreen();
}

void LauncherLifecycle::receiveLoginLinks()
{
    m_urlHandOver = new UrlHandOver(m_application);
    QObject::connect(m_urlHandOver, &UrlHandOver::urlReceived, m_application,
                     [](const QByteArray& url) { GetUrlHandler::handle(url); });
    switch (m_urlHandOver->listen()) {
    case UrlHandOver::ListenResult::Listening:
        break;
    case UrlHandOver::ListenResult::ServedByAnotherLauncher:
        qInfo() << "Another launcher of this user receives the login links";
        break;
    case UrlHandOver::ListenResult::Failed: {
        const QString message =
            QStringLiteral("Error hooking up macCallbackGetUrl. Error code: %1").arg(m_urlHandOver->error());
        qDebug().noquote() << message << m_urlHandOver->errorString();
        ExceptionLogger::instance()->logException(QStringLiteral("RuntimeError"), message, QStringLiteral("main"),
                                                  QStringLiteral(__FILE__), __LINE__);
        break;
    }
    }
    // A link this process was started with arrives like one handed over,
    // once the event loop runs.
    if (!m_urlArgument.isEmpty()) {
        const QByteArray url = m_urlArgument;
        QTimer::singleShot(0, m_application, [url] { GetUrlHandler::handle(url); });
    }
}

void LauncherLifecycle::sizeThreadPool()
{
    QThreadPool* pool = QThreadPool::globalInstance();
    if (QThread::idealThreadCount() == 1) {
        pool->setMaxThreadCount(2);
        qDebug() << "Processor single-core or not recognised, maximum threads forced to 2";
    }
    qDebug() << "Global QThreadPool thread-counts:"
             << "ideal" << QThread::idealThreadCount() << " max" << pool->maxThreadCount() << " active"
             << pool->activeThreadCount();
}

void LauncherLifecycle::createMainWindow()
{
    qDebug() << "Creating main window";
    m_mainWindow = new MainWindow(m_splashScreen.get(), nullptr);
    if (m_terminationRequested)
        QTimer::singleShot(0, m_mainWindow, &MainWindow::requestExit);
}

void LauncherLifecycle::tagStore()
{
    QString store = QStringLiteral("none");
    if (SteamAuth::initialized())
        store = QStringLiteral("steam");
    else if (Settings::instance()->startedFromEpicGames())
        store = QStringLiteral("epic_games");
    setTag(QStringLiteral("platform"), store);
}

void LauncherLifecycle::crashIfAsked()
{
    if (!CommandLine::instance()->crashAndBurnMode())
        return;
    qDebug() << "Crash and burn mode, send to sentry";
    crashApplication();
}

void LauncherLifecycle::queueUserInformationLoad()
{
    // The first use decrypts the stored login and may wait on the key ring:
    // the window is on screen before that.
    QTimer::singleShot(0, [] {
        QElapsedTimer timer;
        timer.start();
        UserInformation::instance();
        qDebug() << "User information initialisation took" << timer.elapsed() << "ms";
    });
}

int LauncherLifecycle::runEventLoop()
{
    qDebug() << "Entering main event loop";
    const int exitCode = QApplication::exec();
    qDebug() << "Exited main event loop";
    return exitCode;
}

void LauncherLifecycle::onTerminationRequested()
{
    if (m_shuttingDown)
        return;
    if (!m_mainWindow) {
        m_terminationRequested = true;
        return;
    }
    m_mainWindow->requestExit();
}

// --- shut-down ---------------------------------------------------------------------

void LauncherLifecycle::shutDown()
{
    m_shuttingDown = true;
    // No page takes a login any more. A launcher the user starts while this
    // one still waits below must receive the links itself, not hand them here.
    delete m_urlHandOver;
    m_urlHandOver = nullptr;
    if (LauncherUpdater::instance()->installPendingUpdate(false))
        qDebug() << "Found a pending install on shutdown and installing it now";

    // Telemetry and crash reports keep going out meanwhile, on their own
    // threads: the window is taken down inside the exit's bound, not after it.
    const QDeadlineTimer waits(exitWaitLimit);
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 200)
        QCoreApplication::processEvents();
    setState(QStringLiteral("exiting"));
    delete m_mainWindow;
    m_mainWindow = nullptr;
    m_splashScreen.reset();

    // An exit the updater asked for has no shutdown event to wait for, but
    // its update events must still leave.
    if (LauncherUpdater::instance()->hasHandedOver())
        EventLogger::instance()->waitForFinished(remaining(waits));
    else
        EventLogger::instance()->waitForFinished();
    // The recorder's worker has gone, and with it the last channel; the
    // library may still be cleaning up on a thread of its own, which must
    // not run on while the process's statics go.
    if (!EventGatewayChannel::waitForLibraryEnd(remaining(waits)))
        qDebug() << "The event gateway's library is still shutting down, not waiting for it any longer";
    // Every network manager ends on its own thread while the application
    // object still delivers its calls.
    stopSendingCrashReports(int(remaining(waits).count()));
    delete m_application;
    m_application = nullptr;
    setState(QStringLiteral("terminating"));
    closeSentry();
}
