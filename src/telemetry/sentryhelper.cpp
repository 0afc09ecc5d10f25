/*
 * Sets up the process-wide crash-report client and feeds it. initializeSentry reads the telemetry
 * inputs once, builds the client's options from them, starts the client and then fills in the
 * user, tags and contexts that describe the run. Later calls update the state, duration and tags,
 * or capture exceptions, through the same client. At exit stopSendingCrashReports has to come
 * before closeSentry, while the network can still be used. crashApplication exercises a message,
 * an exception and an abort in turn.
 */
#include "sentryhelper.h"

#include "client.h"
#include "commandline.h"
#include "config.h"
#include "event.h"
#include "exceptionlogger.h"
#include "loggableurl.h"
#include "productsettings.h"
#include "protobufruntime.h"
#include "telemetryinputs.h"

#include <crypto++/cryptlib.h>
#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QStandardPaths>
#include <QSysInfo>
#include <QThread>
#include <QUuid>
#include <QWebEngineProfile>
#include <QtDebug>

#include <cstdio>
#include <cstdlib>

namespace {

using ContextValues = QList<QPair<const char*, QString>>;

// Goes out twice, as the "region" tag and in the "Application" context, so both agree.
const char* const region = "World";

void realSleep(int milliseconds)
{
    QThread::msleep(static_cast<unsigned long>(milliseconds));
}

// crashApplication waits through this pointer, so that a test can replace the real sleep.
void (*crashTestSleep)(int) = realSleep;

QString base64(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

// A text that is not a UUID gives the null UUID's sixteen zero bytes.
QString base64(const QUuid& uuid)
{
    // Sixteen bytes in RFC 4122 order, which become 24 Base64 characters; the same UUID gives the
    // same text on every platform.
    return base64(uuid.toRfc4122());
}

void setSentryContext(const char* name, const QJsonObject& context)
{
    if (context.isEmpty())
        qDebug().nospace() << "Context '" << name << "' supplied with an empty map. Not populating";
    crashreport::Client::setContext(QString::fromLatin1(name), context);
}

void setSentryContext(const char* name, const ContextValues& values)
{
    // A JSON object does not keep the order of the list, and of two equal names the last value
    // wins.
    QJsonObject context;
    for (const auto& value : values)
        context.insert(QString::fromLatin1(value.first), value.second);
    setSentryContext(name, context);
}

void setSentryContext(const char* name, const char* key, const QString& value)
{
    setSentryContext(name, ContextValues{{key, value}});
}

QString environmentFor(const TelemetryInputs::Values& inputs)
{
    // Decided from the launcher version, before the configuration is asked, so a development build
    // reports "local" whatever version type is configured.
    if (TelemetryInputs::isLocalDevelopmentBuild(inputs))
        return QStringLiteral("local");
    return Config::instance()->getLauncherVersionTypeName();
}

void addUser(const TelemetryInputs::Values& inputs)
{
    const Config* config = Config::instance();
    // "{{auto}}" is Sentry's placeholder that has the server fill in the address the report came
    // from; the launcher does not look up its own.
    crashreport::Client::setUser(QJsonObject{
        {QStringLiteral("id"), base64(config->getDeviceId())},
        {QStringLiteral("ip_address"), QStringLiteral("{{auto}}")},
        {QStringLiteral("OS Uuid"), base64(QUuid(inputs.operatingSystemUuid))},
        {QStringLiteral("Journey ID"), base64(config->getJourneyId())},
        {QStringLiteral("Session"), QStringLiteral("ls") + QString::fromLatin1(inputs.machineHash.toHex())},
    });
}

// The last "Chrome/<version>" part of the browser's user agent.
QString chromiumVersion()
{
    // For an agent ending in "Chrome/108.0.5359.220 Safari/537.36" the split on spaces yields
    // "108.0.5359.220". The result is empty when no part has the prefix.
    const QString agent = QWebEngineProfile::defaultProfile()->httpUserAgent();
    const QString prefix = QStringLiteral("Chrome/");
    QString version;
    for (const QString& part : agent.split(QLatin1Char(' '))) {
        if (part.startsWith(prefix))
            version = part.mid(prefix.size());
    }
    return version;
}

QString cryptoPlusPlusVersion()
{
    // Crypto++ packs its version into one decimal number: 870 gives 870 / 100 = 8, 870 / 10 % 10 =
    // 7 and 870 % 10 = 0, so "8.7.0".
    const int version = CryptoPP::LibraryVersion();
    return QStringLiteral("%1.%2.%3").arg(version / 100).arg(version / 10 % 10).arg(version % 10);
}

void addVersions(const TelemetryInputs::Values& inputs)
{
    const ContextValues versions{
        {"Orbel", inputs.systemInformationLibraryVersion},
        {"Qt", QString::fromLatin1(qVersion())},
        {"gRPC", QString::fromLatin1(grpc_version_string())},
        {"gRPC C++ API", QString::fromStdString(grpc::Version())},
        {"Protobuf", ProtobufRuntime::version()},
        {"Chromium", chromiumVersion()},
        {"Crypto++", cryptoPlusPlusVersion()},
        {"QtKeychain", QStringLiteral(VYR_QTKEYCHAIN_VERSION)},
    };
    setSentryContext("Library versions", versions);
    qDebug() << "Library versions: ";
    // Logs from the list and not from the JSON object, which keeps the order written above.
    for (const auto& version : versions)
        qDebug().noquote() << "--" << version.first << version.second;
    qDebug().noquote() << "-- Sentry Native SDK:" << crashreport::Client::version;
}

void addApplicationContext(const TelemetryInputs::Values& inputs)
{
    // Uses the inputs that initializeSentry also built the options from, so version and
    // environment match the release and environment of the events.
    setSentryContext("Application", ContextValues{
                                         {"Application", QStringLiteral("Launcher")},
                                         {"Version", inputs.launcherVersion},
                                         {"Environment", environmentFor(inputs)},
                                         {"Region", QString::fromLatin1(region)},
                                         {"Branch", QString()},
                                     });
}

void addSystemInformation()
{
    // Asks QSysInfo directly, so values posed through TelemetryInputs for a test do not change
    // this context.
    setSentryContext("System Information", ContextValues{
                                                {"Current CPU Architecture", QSysInfo::currentCpuArchitecture()},
                                                {"Kernel Type", QSysInfo::kernelType()},
                                                {"Kernel Version", QSysInfo::kernelVersion()},
                                                {"OS Pretty Name", QSysInfo::prettyProductName()},
                                                {"Product Type", QSysInfo::productType()},
                                                {"Product Version", QSysInfo::productVersion()},
                                            });
}

void setCommandLineArguments(const QStringList& arguments)
{
    // With fewer than two entries there is at most the program path, which is not reported, so no
    // context is set.
    if (arguments.size() < 2)
        return;
    QJsonObject values;
    // The keys are positions in the full command line, so an omitted argument shows as a gap: if
    // the second of three is withheld, the keys are "1" and "3".
    for (const auto& argument : reportedCommandLineArguments(arguments))
        values.insert(QString::number(argument.first), argument.second);
    setSentryContext("Command Line Arguments", values);
}

void verifySentryMessage()
{
    crashreport::Client::capture(crashreport::Event::message(crashreport::Level::Info, QStringLiteral("SentryTesting"),
                                                             QStringLiteral("Sentry setup verified!")));
}

void verifySentryException()
{
    // Takes the route through ExceptionLogger instead of calling sendException, so the test covers
    // the error reporter as well.
    ExceptionLogger::instance()->logException(QStringLiteral("SentryTestException"),
                                              QStringLiteral("Sentry exception setup verified!"),
                                              QStringLiteral("verifySentryException"), QStringLiteral(__FILE__), __LINE__);
}

[[noreturn]] void verifySentryCrash()
{
    // Ends the process with SIGABRT; no destructors and no exit handlers run.
    std::abort();
}

} // namespace

QList<QPair<int, QString>> reportedCommandLineArguments(const QStringList& arguments)
{
    QList<QPair<int, QString>> reported = CommandLine::argumentsWithoutCredentials(arguments);
    // Looks at the recorded position, not just at the first entry: were the program path already
    // missing, a plain removeFirst would drop a real argument.
    if (!reported.isEmpty() && reported.first().first == 0)
        reported.removeFirst(); // the program path
    return reported;
}

void sentry_logger(int level, const char* format, va_list arguments, void*)
{
    char message[1024] = {};
    // Longer messages are cut to 1023 characters and the terminator. The finished text is then
    // passed as an argument to "%s", so percent signs in it are not read as formats again.
    std::vsnprintf(message, sizeof message, format, arguments);
    switch (level) {
    case -1:
        qDebug("sentry | %s", message);
        break;
    case 0:
        qInfo("sentry | %s", message);
        break;
    case 1:
        qWarning("sentry | %s", message);
        break;
    case 2:
        qCritical("sentry | %s", message);
        break;
    case 3:
        // A fatal message of the client must not take the launcher down.
        qCritical("sentry | %s", message);
        break;
    default:
        break;
    }
}

// Needs the application object, since the application's folder and the web engine's profile are
// asked for here. The arguments are the full list, program path included, because their positions
// are reported.
void initializeSentry(const QStringList& arguments)
{
    qDebug() << "Initialize Sentry";
    const QString database =
        QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + QStringLiteral("/Launcher/Crashes");
    // Creates missing parent folders too, and succeeds when the folder is already there.
    QDir().mkpath(database);
    qDebug().noquote() << QStringLiteral("applicationFolder: ") + QCoreApplication::applicationDirPath();

    // One reading serves the options, the user and the contexts, so they cannot disagree within a
    // run.
    const TelemetryInputs::Values inputs = TelemetryInputs::current();
    const bool localDevelopment = TelemetryInputs::isLocalDevelopmentBuild(inputs);
    const ProductSettings& product = ProductSettings::instance();

    crashreport::Options options;
    // Development builds report to a destination of their own, which keeps their events out of the
    // released launcher's.
    options.dsn = localDevelopment ? product.crashReportDevDsn() : product.crashReportDsn();
    options.release = QStringLiteral("vyr-launcher@%1").arg(inputs.launcherVersion);
    options.environment = environmentFor(inputs);
    options.databasePath = database;
    options.caCertificates = product.extraCaCertificates();
    options.textFilter = withoutAddressSecrets;
    // Everything sentry_logger writes therefore shows up in local development builds only; other
    // builds leave the client's logger at its default.
    if (localDevelopment) {
        options.debug = true;
        options.logger = sentry_logger;
    }
    // The handler runs inside the launcher, so where a separate handler
    // executable used to be looked for, the client's own start is the check.
    if (!crashreport::Client::init(options)) {
        qDebug() << "Crash-report client could not start, can't initialize Sentry";
        // Leaves the user, tags and contexts unset; the launcher carries on without crash
        // reporting.
        return;
    }

    addUser(inputs);
    crashreport::Client::setTag(QStringLiteral("region"), QString::fromLatin1(region));
    addVersions(inputs);
    addApplicationContext(inputs);
    addSystemInformation();
    setCommandLineArguments(arguments);
    crashreport::Client::setTag(QStringLiteral("platform"), QStringLiteral("unknown"));
}

void setState(const QString& state)
{
    setSentryContext("Application State", "State", state);
}

void setSessionDuration(const QString& duration)
{
    setSentryContext("Session Duration", "Duration", duration);
}

void setTag(const QString& key, const QString& value)
{
    crashreport::Client::setTag(key, value);
}

bool sendException(const QString& type, const QString& message, const QString& function, const QString& file,
                   int line)
{
    const QJsonObject frame{
        {QStringLiteral("filename"), file},
        {QStringLiteral("function"), function},
        {QStringLiteral("lineno"), line},
        {QStringLiteral("stack_start"), QStringLiteral("true")},
    };
    QJsonObject exception = crashreport::Event::exception(type, message);
    // The stack trace has to be in the exception before setException puts it into the event: JSON
    // objects are values, and a later change would not reach the event's copy.
    exception.insert(QStringLiteral("stacktrace"), QJsonObject{{QStringLiteral("frames"), QJsonArray{frame}}});
    QJsonObject event = crashreport::Event::create();
    crashreport::Event::setException(event, exception);
    // An empty result from capture means that the event was not queued.
    return !crashreport::Client::capture(event).isEmpty();
}

// The order matters, as nothing runs after the abort. The pauses of 100 ms and 1000 ms are the
// time the message and the exception have to be sent before the process ends.
void crashApplication()
{
    verifySentryMessage();
    crashTestSleep(100);
    verifySentryException();
    crashTestSleep(1000);
    verifySentryCrash();
}

void stopSendingCrashReports(int waitMs)
{
    crashreport::Client::stopSending(waitMs);
}

void closeSentry()
{
    qDebug() << "Close Sentry";
    crashreport::Client::close();
}

void setCrashTestSleepForTests(void (*sleep)(int milliseconds))
{
    // Null brings back the real sleep.
    crashTestSleep = sleep ? sleep : realSleep;
}
