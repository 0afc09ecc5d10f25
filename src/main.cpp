#include "launcherlifecycle.h"
#include "layerwiring.h"

#include <QDateTime>

int main(int argc, char** argv)
{
    LauncherLifecycle::setApplicationIdentity();
    const QDateTime startTime = QDateTime::currentDateTime();
    if (LauncherLifecycle::handUrlToRunningLauncher(argc, argv))
        return 0;
    LauncherLifecycle::checkRuntimeLibraries();
    LayerWiring::install();
    LauncherLifecycle::readSettings();
    if (LauncherLifecycle::updaterIsRunning())
        return 1;
    LauncherLifecycle::chooseRenderingAttributes();

    LauncherLifecycle launcher(argc, argv, startTime);
    launcher.resolveUpdateAttempt();
    if (launcher.installPendingUpdate())
        return 1;
    launcher.startCrashReporting();
    launcher.showSplashScreen();
    launcher.sendAnalyticsHit();
    launcher.loadDialogStyleSheet();
    launcher.startTelemetry();
    launcher.initializeSettingsModel();
    launcher.reportUpdateAppliedBeforeStart();
    launcher.receiveLoginLinks();
    launcher.sizeThreadPool();
    launcher.createMainWindow();
    launcher.tagStore();
    launcher.crashIfAsked();
    launcher.queueUserInformationLoad();
    const int exitCode = launcher.runEventLoop();
    launcher.shutDown();
    return exitCode;
}
