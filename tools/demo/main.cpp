// vyrdemo: runs the launcher against the local demo service.
//
//   vyrdemo [--headless] [--folder DIR] [--launcher PATH] [--timeout SECONDS] [-- LAUNCHER ARGUMENTS]
//
// The demo's folder (default: vyr-demo in the user's cache folder) keeps the
// sample build and the service's certificates between runs; the launcher's
// own folders below it start empty each time, so every run shows the whole
// road. With a display the user drives the launcher and the demo ends when
// the launcher does (or on Ctrl-C, which ends the launcher the orderly way).
// --headless lets the demo page press Play once the server is ready, prints
// the road, ends the launcher through SIGTERM and exits 0 only when the whole
// road happened.
#include "demoroad.h"
#include "demoservice.h"
#include "demolauncher.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTimer>

#include <csignal>
#include <cstdio>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void onStopSignal(int)
{
    stopRequested = 1;
}

struct Options {
    bool headless = false;
    QString folder;
    QString launcher = QStringLiteral(VYR_LAUNCHER_PROGRAM);
    int timeoutSeconds = 300;
    QStringList launcherArguments;
};

bool parse(const QStringList& arguments, Options* options)
{
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        const bool hasValue = i + 1 < arguments.size();
        if (argument == QLatin1String("--")) {
            options->launcherArguments = arguments.mid(i + 1);
            return true;
        }
        if (argument == QLatin1String("--headless"))
            options->headless = true;
        else if (argument == QLatin1String("--folder") && hasValue)
            options->folder = arguments.at(++i);
        else if (argument == QLatin1String("--launcher") && hasValue)
            options->launcher = arguments.at(++i);
        else if (argument == QLatin1String("--timeout") && hasValue)
            options->timeoutSeconds = arguments.at(++i).toInt();
        else
            return false;
    }
    return true;
}

QString defaultFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QStringLiteral("/vyr-demo");
}

class Printer
{
public:
    Printer() { m_clock.start(); }
    void operator()(const QString& text) const
    {
        std::printf("[%6.1f s] %s\n", m_clock.elapsed() / 1000.0, qPrintable(text));
        std::fflush(stdout);
    }

private:
    QElapsedTimer m_clock;
};

int fail(const Printer& print, const QString& text)
{
    print(QStringLiteral("FAILED: ") + text);
    return 1;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    Options options;
    if (!parse(application.arguments().mid(1), &options)) {
        std::fprintf(stderr, "usage: vyrdemo [--headless] [--folder DIR] [--launcher PATH] [--timeout SECONDS]"
                             " [-- LAUNCHER ARGUMENTS]\n");
        return 2;
    }
    const QString folder = QDir(options.folder.isEmpty() ? defaultFolder() : options.folder).absolutePath();
    const Printer print;

    print(QStringLiteral("demo folder %1 (the sample build is made once and kept)").arg(folder));
    DemoService service(folder, folder + QStringLiteral("/service"));
    const QString serviceError = service.start();
    if (!serviceError.isEmpty())
        return fail(print, serviceError);
    print(QStringLiteral("demo service on %1 (nginx, HTTPS with the demo CA), telemetry stand-in on port %2")
              .arg(service.baseUrl())
              .arg(service.gateway().port()));

    // The protected build: the page's sign-in gives the pipeline the token
    // that the token gateway asks for. The fallback list signs nobody in.
    const bool withPage = !options.launcherArguments.contains(QStringLiteral("--disable-web-gui"))
                          && !options.launcherArguments.contains(QStringLiteral("-disable-web-gui"))
                          && !options.launcherArguments.contains(QStringLiteral("-d"))
                          && !options.launcherArguments.contains(QStringLiteral("--d"));
    QString error = service.publishClient(DemoContent::Build::A, withPage);
    QJsonObject page{{QStringLiteral("username"), QStringLiteral("demo")}};
    if (options.headless)
        page.insert(QStringLiteral("autoplay"), DemoContent::serverKey());
    if (error.isEmpty())
        error = service.publishPageConfig(page);

    const QString launcherFolder = folder + QStringLiteral("/launcher");
    QDir(launcherFolder).removeRecursively();
    DemoLauncher run(options.launcher, launcherFolder);
    if (error.isEmpty())
        error = service.writeProductIni(run.configHome());
    if (!error.isEmpty())
        return fail(print, error);

    // The fake client stays a moment (headless) or until the page's Quit,
    // then exits with 0.
    const QString clientArgs = options.headless ? QStringLiteral("/testSleep=2 /testExitCode=0")
                                                : QStringLiteral("/testSleep=3600 /testExitCode=0");
    // The test servers the demo serves are switched on, so every row the
    // page lists is refreshed and reaches "Ready".
    const QStringList testServers = DemoContent::listedServerKeys().mid(1);
    const QStringList arguments = QStringList{QStringLiteral("--client-args"), clientArgs,
                                              QStringLiteral("--extra-test-servers"),
                                              testServers.join(QLatin1Char(','))}
                                  + options.launcherArguments;
    DemoRoad road(service, run, DemoContent::Build::A, print);
    error = run.start(arguments);
    if (!error.isEmpty())
        return fail(print, error);
    print(QStringLiteral("launcher started (pid %1) with its own folders in %2").arg(run.pid()).arg(launcherFolder));

    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
    const auto stop = [&] { return stopRequested != 0 || (options.headless && road.ended()); };
    const bool ended = run.waitFor(stop, options.headless ? options.timeoutSeconds * 1000 : INT_MAX);
    if (run.logFile().isEmpty())
        print(QStringLiteral("the launcher wrote no log"));
    else
        print(QStringLiteral("launcher log: %1").arg(run.logFile()));

    bool orderly = true;
    if (run.isRunning()) {
        print(QStringLiteral("ending the launcher through SIGTERM (its orderly exit)"));
        orderly = run.terminate(90000);
        if (!orderly) {
            run.kill();
            print(QStringLiteral("the launcher did not end within 90 s and was killed"));
        }
    }
    if (orderly && run.exitStatus() == QProcess::CrashExit)
        print(QStringLiteral("the launcher crashed (signal %1)").arg(run.exitCode()));
    else if (orderly)
        print(QStringLiteral("launcher ended with exit code %1").arg(run.exitCode()));
    run.endClients();
    service.stop();
    print(QStringLiteral("demo service stopped (%1 telemetry events received)").arg(service.gateway().eventsReceived()));

    if (!options.headless)
        return orderly && run.exitStatus() == QProcess::NormalExit ? 0 : 1;
    if (!ended)
        print(QStringLiteral("the road did not end within %1 s; the launcher's last lines:\n%2")
                  .arg(options.timeoutSeconds)
                  .arg(run.logTail()));
    const QStringList missing = road.missing();
    if (!missing.isEmpty())
        return fail(print, QStringLiteral("not reached: ") + missing.join(QStringLiteral(", ")));
    if (!orderly || run.exitStatus() != QProcess::NormalExit || run.exitCode() != 0)
        return fail(print, QStringLiteral("the launcher did not end cleanly"));
    print(QStringLiteral("the whole road happened"));
    return 0;
}
