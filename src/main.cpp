/*
 * Takes the launcher from its command line to its exit code. A help or version request is answered
 * first and ends the program. Otherwise static LauncherLifecycle steps run before any launcher
 * object exists, and two of them can end the program early: a URL handed to a running launcher
 * gives 0, a running updater gives 1. After that a single launcher object is led through its
 * start-up steps, the event loop and the shut-down.
 */
#include "commandline.h"
#include "launcherlifecycle.h"
#include "layerwiring.h"

#include <QDateTime>
#include <QFileInfo>
#include <QStringList>

#include <cstdio>

namespace {

// A terminal user asking for help or the version gets the answer and
// nothing else: no window, log file or setting.
bool answeredInformationRequest(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    QString answer;
    switch (CommandLine::informationRequest(arguments)) {
    case CommandLine::InformationRequest::None:
        return false;
    case CommandLine::InformationRequest::Usage:
        // value(0) gives an empty string when argc is 0, where at(0) would be out of range.
        answer = CommandLine::usageText(QFileInfo(arguments.value(0)).fileName());
        break;
    case CommandLine::InformationRequest::Version:
        answer = CommandLine::versionText();
        break;
    }
    std::fputs(answer.toLocal8Bit().constData(), stdout);
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (answeredInformationRequest(argc, argv))
        return 0;
    LauncherLifecycle::setApplicationIdentity();
    // Read before the steps below, so the launcher object gets a time that precedes them.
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
    // The code is kept so that shutDown() still runs between the event loop and the return.
    const int exitCode = launcher.runEventLoop();
    launcher.shutDown();
    return exitCode;
}
