#pragma once

#include "launcherversion.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <memory>
#include <optional>

class LauncherUpdater;
class MainWindow;
class QApplication;
class QSplashScreen;
class TerminationSignals;
class UrlHandOver;

// The launcher process from its first line to its exit code. main() calls
// these steps in their fixed order: start-up brings the parts of the system
// up on the main thread, the one event loop runs around the main window, and
// shut-down takes everything down again in its own order.
class LauncherLifecycle
{
public:
    // --- before the application object ----------------------------------------

    // Fixes where settings and per-user data live; before anything else.
    static void setApplicationIdentity();
    // A second launcher started with a login link hands it to the running
    // one; true when it did, and this process then ends at once, before it
    // opens a log or a setting.
    static bool handUrlToRunningLauncher(int argc, char** argv);
    static void checkRuntimeLibraries();
    static void readSettings();
    // True when the updater still replaces the launcher: start-up stops.
    static bool updaterIsRunning();
    static void chooseRenderingAttributes();

    // --- with the application object --------------------------------------------

    // Creates the application object, installs the log handler, reads the
    // command line and starts catching termination signals.
    LauncherLifecycle(int& argc, char** argv, const QDateTime& startTime);
    ~LauncherLifecycle();

    LauncherLifecycle(const LauncherLifecycle&) = delete;
    LauncherLifecycle& operator=(const LauncherLifecycle&) = delete;

    void resolveUpdateAttempt();
    // True when a downloaded launcher update is being installed: start-up
    // stops and the process ends with 1.
    bool installPendingUpdate();
    void startCrashReporting();
    void showSplashScreen();
    void sendAnalyticsHit();
    void loadDialogStyleSheet();
    // Plugs the recorder into every telemetry sink; before anything can send
    // a one-time event (first run, first client launch), or it is lost.
    void startTelemetry();
    void initializeSettingsModel();
    void reportUpdateAppliedBeforeStart();
    void receiveLoginLinks();
    void sizeThreadPool();
    void createMainWindow();
    void tagStore();
    void crashIfAsked();
    void queueUserInformationLoad();
    int runEventLoop();
    void shutDown();

    MainWindow* mainWindow() const { return m_mainWindow; }

    // --- the decisions, for tests ---------------------------------------------------

    // A stored update attempt: cleared when it names the running build,
    // reported as failed when it names another, kept in a development build.
    static void resolveUpdateAttempt(LauncherUpdater* updater, const QString& runningVersion);

    struct AppliedUpdate {
        LauncherVersion version;
        qint64 appliedAt = 0;
    };
    // The update an updated-before-splash value ("version:type:seconds")
    // reports: only one with all three fields, the running version and a
    // readable time.
    static std::optional<AppliedUpdate> appliedUpdate(const QString& value, const QString& runningVersion);

private:
    void onTerminationRequested();

    QDateTime m_startTime;
    QByteArray m_urlArgument;
    QApplication* m_application = nullptr;
    std::unique_ptr<QSplashScreen> m_splashScreen;
    MainWindow* m_mainWindow = nullptr;
    TerminationSignals* m_terminationSignals = nullptr;
    UrlHandOver* m_urlHandOver = nullptr;
    bool m_terminationRequested = false;
    bool m_shuttingDown = false;
};
