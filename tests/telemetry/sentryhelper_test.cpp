/*
 * Drives the crash reporting functions from start to close against a test HTTPS server and reads
 * back the envelopes it received. The fixture clears stored data, sets the machine values and
 * points both DSNs at the server; each test then calls initializeSentry itself, once its own
 * settings are in place. Reports travel in the background, so tests wait for the requests and
 * flush the client before they look at results. Two groups need no server: the filter for command
 * line arguments and the bridge from the client's logger to Qt's. A real crash is produced in a
 * child process, and its reports are sent by the parent.
 */
#include "sentryhelper.h"

#include "client.h"
#include "config.h"
#include "envelope.h"
#include "telemetryinputs.h"

#include "httpstestserver.h"
#include "leveledlogcapture.h"
#include "testcertificates.h"
#include "testenvironment.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QStandardPaths>
#include <QUuid>

#include <gtest/gtest.h>

namespace {

const int guardMs = 60000;
const QString osUuid = QStringLiteral("3f2504e0-4f89-11d3-9a0c-0305e82c3301");

// The project number ends the path and decides which envelope path the client posts to; the key
// before the '@' is the one expected in the X-Sentry-Auth header.
QString dsnFor(quint16 port, int project)
{
    return QStringLiteral("https://0123456789abcdef0123456789abcdef@127.0.0.1:%1/%2").arg(port).arg(project);
}

QString envelopePath(int project)
{
    return QStringLiteral("/api/%1/envelope/").arg(project);
}

// Lies below the folder that SetUp deletes, so a test starts without reports stored by an earlier
// one.
QString crashFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + QStringLiteral("/Launcher/Crashes");
}

TelemetryInputs::Values inputsFor(const QString& launcherVersion)
{
    TelemetryInputs::Values values;
    values.launcherVersion = launcherVersion;
    values.operatingSystemUuid = osUuid;
    values.operatingSystemName = QStringLiteral("Linux");
    values.bitnessText = QStringLiteral("64 bit");
    values.systemInformationLibraryVersion = QStringLiteral("2.1.4");
    return values;
}

// A missing key gives an empty object, so calls can be nested freely; a gap shows up as a failed
// comparison at the end.
QJsonObject object(const QJsonObject& parent, const char* key)
{
    return parent.value(QString::fromLatin1(key)).toObject();
}

// Anything but a JSON string reads as empty text, so a number sent in place of text fails the
// comparison.
QString text(const QJsonObject& parent, const char* key)
{
    return parent.value(QString::fromLatin1(key)).toString();
}

// Stands in for the sleep of the crash test, so the child process doesn't wait.
void noSleep(int) {}

// sentry_logger takes a va_list, which only a variadic function can build.
void callLogger(int level, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    sentry_logger(level, format, arguments, nullptr);
    va_end(arguments);
}

class SentryHelper : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TestEnvironment::resetSettings();
        Config::instance()->initialize();
        // Comes before any initializeSentry call, since reports left on disk would be sent at the
        // next start and upset the request counts.
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)).removeRecursively();
        TelemetryInputs::overrideForTests(inputsFor(QStringLiteral("2377803")));
        TestCertificates::trustTestCa();
        pointAt(server.port());
        server.serve(envelopePath(42), HttpsTestServer::ok({}));
        server.serve(envelopePath(43), HttpsTestServer::ok({}));
    }

    void TearDown() override
    {
        // Closes the client while the server member still exists and the test inputs still apply.
        closeSentry();
        TelemetryInputs::resetForTests();
    }

    // Sets project 42 for the normal DSN and 43 for the development one, so the request path tells
    // which was chosen. Tests call it again to move the client to another port, which has to
    // happen before initializeSentry.
    static void pointAt(quint16 port)
    {
        TestCertificates::setProductSetting(QStringLiteral("CrashReportDsn"), dsnFor(port, 42));
        TestCertificates::setProductSetting(QStringLiteral("CrashReportDevDsn"), dsnFor(port, 43));
    }

    QList<QJsonObject> receivedEvents() const
    {
        QList<QJsonObject> events;
        for (const HttpsTestServer::Request& request : server.requests()) {
            const crashreport::Envelope::Parsed envelope = crashreport::Envelope::parse(request.body);
            // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that
            // returns a value; a broken envelope still fails the test.
            EXPECT_TRUE(envelope.ok) << envelope.error.toStdString();
            events << envelope.payload;
        }
        return events;
    }

    HttpsTestServer server;
};

} // namespace

TEST_F(SentryHelper, ErrorReportArrivesWithUserTagsAndContexts)
{
    initializeSentry({QStringLiteral("/opt/vyr/vyrlauncher"), QStringLiteral("-p"), QStringLiteral("brontara")});
    // State and duration are set before the exception, because the report carries the values known
    // when it is made.
    setState(QStringLiteral("starting"));
    setSessionDuration(QStringLiteral("42"));
    sendException(QStringLiteral("DownloadFailed"), QStringLiteral("Could not download bundle.bin"),
                  QStringLiteral("onFinished"), QStringLiteral("src/content/download.cpp"), 120);
    ASSERT_TRUE(server.waitForRequests(1, guardMs));
    // The server may have the request before the client has dealt with the reply; the flush waits
    // for the client's side.
    ASSERT_TRUE(crashreport::Client::flush(guardMs));

    const HttpsTestServer::Request request = server.requests().at(0);
    EXPECT_EQ(request.path, envelopePath(42));
    EXPECT_TRUE(request.header("X-Sentry-Auth").contains("sentry_key=0123456789abcdef0123456789abcdef"));
    const QJsonObject event = receivedEvents().at(0);
    EXPECT_EQ(text(event, "release"), QStringLiteral("vyr-launcher@2377803"));
    EXPECT_EQ(text(event, "environment"), QStringLiteral("release"));

    const QJsonArray exceptions = object(event, "exception").value(QStringLiteral("values")).toArray();
    ASSERT_EQ(exceptions.size(), 1);
    const QJsonObject exception = exceptions.at(0).toObject();
    EXPECT_EQ(text(exception, "type"), QStringLiteral("DownloadFailed"));
    EXPECT_EQ(text(exception, "value"), QStringLiteral("Could not download bundle.bin"));
    const QJsonArray frames = object(exception, "stacktrace").value(QStringLiteral("frames")).toArray();
    ASSERT_EQ(frames.size(), 1);
    const QJsonObject frame = frames.at(0).toObject();
    EXPECT_EQ(text(frame, "filename"), QStringLiteral("src/content/download.cpp"));
    EXPECT_EQ(text(frame, "function"), QStringLiteral("onFinished"));
    EXPECT_TRUE(frame.value(QStringLiteral("lineno")).isDouble());
    EXPECT_EQ(frame.value(QStringLiteral("lineno")).toInt(), 120);
    // The flag is the text "true", not a JSON boolean.
    EXPECT_EQ(frame.value(QStringLiteral("stack_start")), QJsonValue(QStringLiteral("true")));

    const QJsonObject user = object(event, "user");
    EXPECT_EQ(text(user, "id"), QString::fromLatin1(Config::instance()->getDeviceId().toBase64()));
    // The device id is 16 raw bytes, sent as Base64 text.
    EXPECT_EQ(QByteArray::fromBase64(text(user, "id").toLatin1()).size(), 16);
    EXPECT_EQ(text(user, "ip_address"), QStringLiteral("{{auto}}"));
    // The UUID is sent as Base64 of its 16 bytes in the order they are written, not of its text
    // with dashes.
    EXPECT_EQ(text(user, "OS Uuid"), QString::fromLatin1(QByteArray::fromHex("3f2504e04f8911d39a0c0305e82c3301").toBase64()));
    EXPECT_EQ(text(user, "Journey ID"), QString::fromLatin1(Config::instance()->getJourneyId().toBase64()));
    EXPECT_EQ(text(user, "Session"), QStringLiteral("ls"));

    const QJsonObject tags = object(event, "tags");
    EXPECT_EQ(text(tags, "region"), QStringLiteral("World"));
    EXPECT_EQ(text(tags, "platform"), QStringLiteral("unknown"));

    const QJsonObject contexts = object(event, "contexts");
    const QJsonObject versions = object(contexts, "Library versions");
    // keys() returns sorted names, with capitals before small letters, so "gRPC" comes after
    // "QtKeychain" whatever order they were added in.
    EXPECT_EQ(versions.keys(), (QStringList{"Chromium", "Crypto++", "Orbel", "Protobuf", "Qt", "QtKeychain", "gRPC",
                                            "gRPC C++ API"}));
    EXPECT_EQ(text(versions, "Qt"), QString::fromLatin1(qVersion()));
    EXPECT_EQ(text(versions, "Orbel"), QStringLiteral("2.1.4"));
    EXPECT_FALSE(text(versions, "Chromium").isEmpty());
    // These versions depend on the libraries linked in, so only a dotted form is required.
    for (const char* library : {"gRPC", "gRPC C++ API", "Protobuf", "Crypto++", "QtKeychain"})
        EXPECT_TRUE(text(versions, library).contains(QLatin1Char('.'))) << library;

    const QJsonObject application = object(contexts, "Application");
    EXPECT_EQ(text(application, "Application"), QStringLiteral("Launcher"));
    EXPECT_EQ(text(application, "Version"), QStringLiteral("2377803"));
    EXPECT_EQ(text(application, "Environment"), QStringLiteral("release"));
    EXPECT_EQ(text(application, "Region"), QStringLiteral("World"));
    EXPECT_TRUE(application.contains(QStringLiteral("Branch")));
    EXPECT_EQ(object(contexts, "System Information").size(), 6);
    // The keys are the positions in the argument list; position 0, the program path, is left out.
    EXPECT_EQ(object(contexts, "Command Line Arguments"),
              (QJsonObject{{QStringLiteral("1"), QStringLiteral("-p")}, {QStringLiteral("2"), QStringLiteral("brontara")}}));
    EXPECT_EQ(text(object(contexts, "Application State"), "State"), QStringLiteral("starting"));
    EXPECT_EQ(text(object(contexts, "Session Duration"), "Duration"), QStringLiteral("42"));
}

// Version 9999999 selects the development DSN, the "local" environment and the client's own log
// lines, even on the release channel. For the other version the channel only changes the
// environment name, and project 42 stays.
TEST_F(SentryHelper, DsnAndEnvironmentFollowTheBuildAndChannel)
{
    struct Case {
        const char* version;
        LauncherVersionType channel;
        int project;
        const char* environment;
        bool libraryLogs;
        const char* osUuid;
        const char* reportedOsUuid;
    };
    // Has to outlive the table below, which keeps bare pointers into its data.
    const QByteArray expectedUuid = QByteArray::fromHex("3f2504e04f8911d39a0c0305e82c3301").toBase64();
    const Case cases[] = {
        {"2377803", LAUNCHER_RELEASE, 42, "release", false, "3f2504e0-4f89-11d3-9a0c-0305e82c3301", expectedUuid.constData()},
        {"2377803", LAUNCHER_BETA, 42, "beta", false, "{3F2504E0-4F89-11D3-9A0C-0305E82C3301}", expectedUuid.constData()},
        // A text that is not a UUID is reported as the null UUID's sixteen zero bytes.
        {"2377803", LAUNCHER_DEVELOPMENT, 42, "development", false, "not-a-uuid", "AAAAAAAAAAAAAAAAAAAAAA=="},
        {"9999999", LAUNCHER_RELEASE, 43, "local", true, "", "AAAAAAAAAAAAAAAAAAAAAA=="},
    };
    for (const Case& c : cases) {
        server.resetCounters();
        // Each case starts with no stored reports, so the first request belongs to this case.
        QDir(crashFolder()).removeRecursively();
        TelemetryInputs::Values inputs = inputsFor(QString::fromLatin1(c.version));
        inputs.operatingSystemUuid = QString::fromLatin1(c.osUuid);
        TelemetryInputs::overrideForTests(inputs);
        // Version, UUID and channel are set before initializeSentry, so that the client starts
        // with the values of this case.
        Config::instance()->setLauncherVersionType(c.channel);
        LeveledLogCapture log;
        initializeSentry({QStringLiteral("vyrlauncher")});
        sendException(QStringLiteral("RuntimeError"), QStringLiteral("m"), QStringLiteral("f"), QStringLiteral("x.cpp"), 1);
        ASSERT_TRUE(server.waitForRequests(1, guardMs)) << c.environment;
        // Ends the client so that the next round can start it with other settings, and before the
        // log is checked for its lines.
        closeSentry();

        EXPECT_EQ(server.requests().at(0).path, envelopePath(c.project)) << c.environment;
        const QJsonObject event = receivedEvents().at(0);
        EXPECT_EQ(text(event, "environment"), QString::fromLatin1(c.environment));
        EXPECT_EQ(text(object(object(event, "contexts"), "Application"), "Environment"), QString::fromLatin1(c.environment));
        // Braces and capitals make no difference: the second case gives the same 16 bytes as the
        // first.
        EXPECT_EQ(text(object(event, "user"), "OS Uuid"), QString::fromLatin1(c.reportedOsUuid)) << c.osUuid;
        // Compares two truth values: lines with the "sentry | " prefix must exist exactly when the
        // case expects them.
        EXPECT_EQ(!log.linesStartingWith(QStringLiteral("sentry | ")).isEmpty(), c.libraryLogs) << c.environment;
        EXPECT_FALSE(object(event, "contexts").contains(QStringLiteral("Command Line Arguments")))
            << "the program path alone gives no context";
    }
}

TEST_F(SentryHelper, WithoutAUsableDatabaseNothingIsSentAndNothingFails)
{
    QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation));
    // A plain file takes the place of the Launcher folder, so the crash folder below it can't be
    // created. SetUp removed the parent folder, hence the mkpath first.
    QFile blocker(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + QStringLiteral("/Launcher"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    LeveledLogCapture log;
    initializeSentry({QStringLiteral("vyrlauncher"), QStringLiteral("-p"), QStringLiteral("brontara")});
    EXPECT_TRUE(log.contains(QStringLiteral("can't initialize Sentry")));
    EXPECT_FALSE(crashreport::Client::isRunning());
    // The calls from here to closeSentry must do nothing harmful while no client runs, since
    // callers don't check whether the start succeeded.
    setState(QStringLiteral("starting"));
    setTag(QStringLiteral("platform"), QStringLiteral("none"));
    setSessionDuration(QStringLiteral("1"));
    sendException(QStringLiteral("RuntimeError"), QStringLiteral("m"), QStringLiteral("f"), QStringLiteral("x.cpp"), 1);
    closeSentry();
    EXPECT_EQ(server.requestCount(), 0);
}

// Dropped arguments leave gaps: the others keep the positions they had on the command line, so a
// report still shows that something stood there without showing what.
TEST(SentryHelperArguments, StoreCredentialsAndLoginAddressesNeverReachTheContext)
{
    using Reported = QList<QPair<int, QString>>;
    struct Case {
        QStringList arguments;
        Reported reported;
    };
    const QString program = QStringLiteral("/opt/vyr/vyrlauncher");
    // In the third case the two options and their separate values fill positions 1 to 4 and are
    // all dropped, so "-p" is reported as 5 and "brontara" as 6. With "=" an option and its value
    // take one position, which is why the second case reports 3 and 4.
    const QList<Case> cases{
        {{program}, {}},
        {{program, "-AUTH_LOGIN=someone", "--AUTH_PASSWORD=ab-cd", "-p", "brontara"}, {{3, "-p"}, {4, "brontara"}}},
        {{program, "-AUTH_LOGIN", "someone", "--AUTH_PASSWORD", "ab-cd", "-p", "brontara"}, {{5, "-p"}, {6, "brontara"}}},
        {{program, "-AUTH_TYPE", "exchangecode", "-epicuserid=42"}, {{3, "-epicuserid=42"}}},
        // Other AUTH_ options are dropped, but only the three named ones take a separate value.
        {{program, "--AUTH_OTHER", "-p"}, {{2, "-p"}}},
        {{program, "zeduredur://login?code=secret&state=s", "-p"}, {{2, "-p"}}},
        {{program, "ZEDUREDUR://LOGIN?code=secret"}, {}},
        {{program, "--dev-mode", "--ui-version=5"}, {{1, "--dev-mode"}, {2, "--ui-version=5"}}},
        // The parser is case-sensitive, the filter is not: a misspelt option still carries the secret.
        {{program, "-auth_password", "s3cret", "-p", "brontara"}, {{3, "-p"}, {4, "brontara"}}},
        {{program, "--Auth_Login=someone", "-v"}, {{2, "-v"}}},
        {{program, "--client-args=-AUTH_PASSWORD=s3cret", "-v"}, {{2, "-v"}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(reportedCommandLineArguments(c.arguments), c.reported) << c.arguments.join(' ').toStdString();
}

// Levels -1 to 3 are passed on and those outside are dropped. Level 3 arrives as critical because
// Qt aborts the process after a fatal message.
TEST(SentryHelperLogBridge, LevelsMapAndLongMessagesAreCut)
{
    struct Case {
        int level;
        bool logged;
        QtMsgType type;
    };
    const Case cases[] = {
        {-1, true, QtDebugMsg}, {0, true, QtInfoMsg},    {1, true, QtWarningMsg}, {2, true, QtCriticalMsg},
        {3, true, QtCriticalMsg}, // a fatal message of the client never ends the launcher
        {-2, false, QtDebugMsg},  {4, false, QtDebugMsg},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so the count of lines covers this call alone.
        LeveledLogCapture log;
        callLogger(c.level, "envelope %s sent with status %d", "abc", 200);
        const QList<LeveledLogCapture::Line> lines = log.lines();
        ASSERT_EQ(lines.size(), c.logged ? 1 : 0) << c.level;
        if (c.logged) {
            EXPECT_EQ(lines.at(0).type, c.type) << c.level;
            EXPECT_EQ(lines.at(0).text, QStringLiteral("sentry | envelope abc sent with status 200"));
        }
    }

    LeveledLogCapture log;
    const std::string longMessage(3000, 'x');
    callLogger(0, "%s", longMessage.c_str());
    ASSERT_EQ(log.lines().size(), 1);
    // Of the 3000 characters 1023 are kept; the prefix is added on top and doesn't count towards
    // the limit.
    EXPECT_EQ(log.lines().at(0).text, QStringLiteral("sentry | ") + QString(1023, QLatin1Char('x')));
}

// A plain TEST without the fixture: SetUp would wipe the stored data and point the DSN at a server
// of its own, while this run has to use the address the parent chose.
TEST(SentryHelperCrashChild, DISABLED_CrashAndBurn)
{
    // Has to come before crashApplication, which doesn't return in the expected run.
    setCrashTestSleepForTests(noSleep);
    // The extra argument marks the reports of this run, so the parent can recognise them.
    initializeSentry({QStringLiteral("vyrlauncher"), QStringLiteral("--crash-and-burn")});
    crashApplication();
}

TEST_F(SentryHelper, CrashAndBurnReportsReachTheServiceAtTheNextRun)
{
    // The crashing run finds the service down, so everything it reports waits on disk.
    pointAt(HttpsTestServer::unusedPort());
    const TestEnvironment::ChildResult child =
        TestEnvironment::runInChild(QStringLiteral("SentryHelperCrashChild.DISABLED_CrashAndBurn"));
    EXPECT_TRUE(child.crashed) << child.output.toStdString();

    // The server must be reachable again before the client starts, because the start is what sends
    // the stored reports.
    pointAt(server.port());
    initializeSentry({QStringLiteral("vyrlauncher")});
    // Three reports are expected from the one child run: a message, an exception and the crash
    // itself.
    ASSERT_TRUE(server.waitForRequests(3, guardMs));
    ASSERT_TRUE(crashreport::Client::flush(guardMs));

    QStringList seen;
    for (const QJsonObject& event : receivedEvents()) {
        const QJsonObject exception =
            object(event, "exception").value(QStringLiteral("values")).toArray().at(0).toObject();
        // A message report has no exception; the lookup above then yields an empty object, which
        // this branch doesn't use.
        if (event.contains(QStringLiteral("message"))) {
            EXPECT_EQ(text(event, "logger"), QStringLiteral("SentryTesting"));
            EXPECT_EQ(text(event, "level"), QStringLiteral("info"));
            seen << text(object(event, "message"), "formatted");
        } else {
            seen << text(exception, "type");
        }
        // Proves that the report describes the crashed run: this process was started with the
        // program name alone and would have no such context.
        EXPECT_EQ(text(object(object(event, "contexts"), "Command Line Arguments"), "1"), QStringLiteral("--crash-and-burn"));
    }
    // The order of arrival isn't fixed, so the names are sorted before they are compared.
    seen.sort();
    EXPECT_EQ(seen, (QStringList{"SIGABRT", "Sentry setup verified!", "SentryTestException"}));
    // Delivered reports must be gone from disk, or they would be sent again at the next start. The
    // flush above has to come first.
    EXPECT_TRUE(QDir(crashFolder() + QStringLiteral("/pending")).entryList(QDir::Files).isEmpty());
}

// Puts addresses into an argument, a tag, the state and the exception text, since each takes its
// own way into the report. Scheme, host and path have to survive; what follows '?' or '#' and the
// part before '@' must not.
TEST_F(SentryHelper, AddressesReachTheReportWithoutQueryFragmentOrUserInformation)
{
    initializeSentry({QStringLiteral("/opt/vyr/vyrlauncher"), QStringLiteral("-p"),
                      QStringLiteral("https://l.test/kal/?steamticket=14000000ab")});
    setTag(QStringLiteral("page"), QStringLiteral("https://l.test/kal/#login"));
    setState(QStringLiteral("loading https://user:pw@l.test/kal/?steamticket=14000000ab"));
    sendException(QStringLiteral("PageLoadFailed"),
                  QStringLiteral("Could not load https://l.test/kal/?steamticket=14000000ab&lang=en"),
                  QStringLiteral("onLoadFinished"), QStringLiteral("src/ui/webgui.cpp"), 7);
    ASSERT_TRUE(server.waitForRequests(1, guardMs));
    ASSERT_TRUE(crashreport::Client::flush(guardMs));

    const HttpsTestServer::Request request = server.requests().at(0);
    // Searches the raw request body, so a secret is found in whatever field it ended up.
    for (const char* secret : {"steamticket", "14000000ab", "user:pw", "#login", "lang=en"})
        EXPECT_FALSE(request.body.contains(secret)) << secret << "\n" << request.body.constData();
    const QJsonObject event = receivedEvents().at(0);
    const QJsonObject exception = object(event, "exception").value(QStringLiteral("values")).toArray().at(0).toObject();
    EXPECT_EQ(text(exception, "value"), QStringLiteral("Could not load https://l.test/kal/"));
    EXPECT_EQ(text(object(event, "tags"), "page"), QStringLiteral("https://l.test/kal/"));
    // The words around an address stay as they are; only the address inside the text is shortened.
    EXPECT_EQ(text(object(object(event, "contexts"), "Application State"), "State"),
              QStringLiteral("loading https://l.test/kal/"));
    EXPECT_EQ(text(object(object(event, "contexts"), "Command Line Arguments"), "2"), QStringLiteral("https://l.test/kal/"));
}
