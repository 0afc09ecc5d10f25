/*
 * Feeds argument lists to CommandLine and checks the values its getters return, what reaches the
 * log, and the error text it keeps. Many cases sit in tables whose rows go through one loop, with
 * the row's arguments printed on failure. The launcher version type in Config is shared by the
 * whole process and decides whether the parser's error is kept, so tests that expect an error set
 * the type before they parse. The last two tests call static functions only and do without the
 * fixture.
 */
#include "commandline.h"

#include "config.h"
#include "logcapture.h"
#include "qtprinters.h"
#include "testenvironment.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// This path holds no dash, since one in the program path counts towards the two that make the
// argument line be logged.
const QString program = QStringLiteral("/opt/vyr/vyrlauncher");

class CommandLineTest : public ::testing::Test
{
protected:
    // Reset on both sides, so that no test here starts with settings left by another or leaves its
    // own behind.
    void SetUp() override { TestEnvironment::resetSettings(); }
    void TearDown() override { TestEnvironment::resetSettings(); }

    static CommandLine parse(const QStringList& arguments)
    {
        CommandLine commandLine;
        commandLine.readFromArgumentList(QStringList{program} + arguments);
        return commandLine;
    }
};

struct OptionCase {
    QStringList arguments;
    std::function<bool(const CommandLine&)> check;
};

} // namespace

TEST_F(CommandLineTest, NoArgumentsLogNothingAndGiveEmptyValues)
{
    LogCapture log;
    const CommandLine commandLine = parse({});
    EXPECT_TRUE(log.messages().isEmpty()) << log.joined().toStdString();

    EXPECT_TRUE(commandLine.argumentParsingError().isEmpty());
    EXPECT_TRUE(commandLine.userProvidedVersion().isEmpty());
    EXPECT_FALSE(commandLine.developmentMode() || commandLine.crashAndBurnMode() || commandLine.skipTestServers()
                 || commandLine.exitAfterRefresh() || commandLine.disableWebGui()
                 || commandLine.verifyAndPurgeAfterRefresh() || commandLine.startedFromUpdater()
                 || commandLine.telemetry());
    EXPECT_TRUE(commandLine.serversFromArgs().isEmpty());
    EXPECT_TRUE(commandLine.extraTestServersFromArgs().isEmpty());
    EXPECT_TRUE(commandLine.clientArgs().isEmpty());
    EXPECT_TRUE(commandLine.epicSingleUseToken().isEmpty());
}

TEST_F(CommandLineTest, EveryOptionWorksAfterOneOrTwoDashes)
{
    // Rows mix short and long names with either number of dashes, and values after an equals sign
    // or as the next argument. A repeated -x replaces the earlier value instead of adding to it,
    // so a and then b leave only b. The server list is split at commas and keeps empty parts, so
    // kal,,vant gives three items, but an empty value gives no items rather than one empty name.
    const OptionCase cases[] = {
        {{"-v"}, [](const CommandLine& c) { return c.verifyAndPurgeAfterRefresh(); }},
        {{"--verify-after-refresh"}, [](const CommandLine& c) { return c.verifyAndPurgeAfterRefresh(); }},
        {{"-e"}, [](const CommandLine& c) { return c.exitAfterRefresh(); }},
        {{"--t"}, [](const CommandLine& c) { return c.telemetry(); }},
        {{"-skip-test-servers"}, [](const CommandLine& c) { return c.skipTestServers(); }},
        {{"-u"}, [](const CommandLine& c) { return c.startedFromUpdater(); }},
        {{"--disable-web-gui"}, [](const CommandLine& c) { return c.disableWebGui(); }},
        {{"-dev"}, [](const CommandLine& c) { return c.developmentMode(); }},
        {{"--dev-mode"}, [](const CommandLine& c) { return c.developmentMode(); }},
        {{"-crash"}, [](const CommandLine& c) { return c.crashAndBurnMode(); }},
        {{"-main-server=vant"}, [](const CommandLine& c) { return c.mainServer() == "vant"; }},
        {{"-c", "/a /b"}, [](const CommandLine& c) { return c.clientArgs() == "/a /b"; }},
        {{"--startup-server", "vant"}, [](const CommandLine& c) { return c.startupServer() == "vant"; }},
        {{"-i=2.0.1"}, [](const CommandLine& c) { return c.staticUiVersion() == "2.0.1"; }},
        {{"-epicuserid=42"}, [](const CommandLine& c) { return c.epicUserId() == "42"; }},
        {{"-epicuserid", "42"}, [](const CommandLine& c) { return c.epicUserId() == "42"; }},
        {{"-epicapp=Vyr", "-epicenv=Prod", "-epicusername=Ann", "-epiclocale=de", "-epicovt=/t/ovt"},
         [](const CommandLine& c) {
             return c.epicApp() == "Vyr" && c.epicEnv() == "Prod" && c.epicUsername() == "Ann"
                    && c.epicLocale() == "de" && c.epicOvt() == "/t/ovt";
         }},
        {{"-EpicPortal", "-epicsandboxid"}, [](const CommandLine& c) { return c.argumentParsingError().isEmpty(); }},
        {{"-x", "a", "-x", "b"}, [](const CommandLine& c) { return c.extraTestServersFromArgs() == QStringList{"b"}; }},
        {{"-servers=kal,,vant"},
         [](const CommandLine& c) { return c.serversFromArgs() == QStringList({"kal", "", "vant"}); }},
        {{"-servers="}, [](const CommandLine& c) { return c.serversFromArgs().isEmpty(); }},
    };
    for (const OptionCase& c : cases) {
        // Release and beta launchers drop the parser's error, as a later test shows. With either
        // type the row that expects no error for -EpicPortal and -epicsandboxid would pass even if
        // both were refused.
        Config::instance()->setLauncherVersionType(LAUNCHER_DEVELOPMENT);
        EXPECT_TRUE(c.check(parse(c.arguments))) << c.arguments.join(' ').toStdString();
    }
}

TEST_F(CommandLineTest, ForcedVersionBeatsOptionalVersion)
{
    // The first two rows differ only in order, so the forced version wins by its kind and not by
    // its place. A version that is no number keeps its text with the number -1: abc is still an
    // optional version chosen by the user. An empty forced value counts as no version and leaves
    // the type unspecified.
    struct Case {
        QStringList arguments;
        QString version;
        int number;
        LauncherVersionUpdateType type;
    } cases[] = {
        {{"-f", "2400000", "-o", "2500000"}, "2400000", 2400000, REQUIRED_BY_USER},
        {{"-o", "2500000", "-f", "2400000"}, "2400000", 2400000, REQUIRED_BY_USER},
        {{"--optional-version", "2500000"}, "2500000", 2500000, OPTIONAL_BY_USER},
        {{"-o", "abc"}, "abc", -1, OPTIONAL_BY_USER},
        {{"-f="}, "", -1, UNKNOWN_UNSPECIFIED},
    };
    for (const Case& c : cases) {
        const LauncherVersion version = parse(c.arguments).userProvidedVersion();
        EXPECT_EQ(version.getVersion(), c.version) << c.arguments.join(' ').toStdString();
        EXPECT_EQ(version.getVersionNumber(), c.number) << c.arguments.join(' ').toStdString();
        EXPECT_EQ(version.getType(), c.type) << c.arguments.join(' ').toStdString();
    }
}

TEST_F(CommandLineTest, NamesAreNeverRunTogetherAndAreCaseSensitive)
{
    // -ve is looked up as one name, which does not exist; it is not split into -v and -e.
    const CommandLine combined = parse({"-ve"});
    EXPECT_FALSE(combined.verifyAndPurgeAfterRefresh());
    EXPECT_FALSE(combined.exitAfterRefresh());

    const CommandLine separate = parse({"-v", "-e"});
    EXPECT_TRUE(separate.verifyAndPurgeAfterRefresh());
    EXPECT_TRUE(separate.exitAfterRefresh());

    EXPECT_FALSE(parse({"-Dev"}).developmentMode());
}

TEST_F(CommandLineTest, UnknownArgumentsAreLoggedAndNeverStopTheOthers)
{
    // The two options with an effect, -v and -x, stand behind -help, which the parser refuses, so
    // reading must go on after a refusal. -help is unknown here, although informationRequest()
    // answers --help and -h.
    const QStringList arguments{"-help", "-v", "-epicsandboxid=s1", "-x", "vant", "positional", "-"};
    struct Case {
        LauncherVersionType channel;
        bool errorKept;
    } cases[] = {{LAUNCHER_RELEASE, false}, {LAUNCHER_BETA, false}, {LAUNCHER_DEVELOPMENT, true}};
    for (const Case& c : cases) {
        Config::instance()->setLauncherVersionType(c.channel);
        LogCapture log;
        const CommandLine commandLine = parse(arguments);
        // One message covers the whole list, however many arguments were refused, and it is logged
        // for all three types.
        EXPECT_EQ(log.count("Unknown arguments were provided when starting the launcher."), 1);
        EXPECT_TRUE(commandLine.verifyAndPurgeAfterRefresh());
        EXPECT_EQ(commandLine.extraTestServersFromArgs(), QStringList{"vant"});
        EXPECT_EQ(!commandLine.argumentParsingError().isEmpty(), c.errorKept) << c.channel;
        if (c.errorKept) {
            EXPECT_TRUE(
                commandLine.argumentParsingError().startsWith("Unknown arguments provided at launcher startup. "));
        }
    }

    CommandLine commandLine;
    // Without this type no error would be kept, and the check after the reset would pass with
    // nothing to clear.
    Config::instance()->setLauncherVersionType(LAUNCHER_DEVELOPMENT);
    commandLine.readFromArgumentList({program, "-nonsense"});
    commandLine.resetArgumentParsingError();
    EXPECT_TRUE(commandLine.argumentParsingError().isEmpty());
}

TEST_F(CommandLineTest, StoreCredentialsNeverReachTheLog)
{
    const QStringList forms[] = {
        {"-AUTH_PASSWORD=ab-cd"},
        {"--AUTH_PASSWORD=ab-cd"},
        {"-AUTH_PASSWORD", "ab-cd"},
    };
    for (const QStringList& form : forms) {
        LogCapture log;
        // -epicuserid=42 and -EpicPortal are harmless and each hold a dash, so enough is left for
        // the argument line to be logged once the store login is gone.
        const QStringList arguments = form + QStringList{"-AUTH_LOGIN", "user-name", "-AUTH_TYPE", "exchange-code",
                                                        "-epicuserid=42", "-EpicPortal"};
        const CommandLine commandLine = parse(arguments);
        const QString logged = log.joined();
        EXPECT_EQ(commandLine.epicSingleUseToken(), "ab-cd") << form.join(' ').toStdString();
        EXPECT_FALSE(logged.contains("ab-cd")) << logged.toStdString();
        EXPECT_FALSE(logged.contains("user-name")) << logged.toStdString();
        EXPECT_FALSE(logged.contains("exchange-code")) << logged.toStdString();
        EXPECT_FALSE(logged.contains("AUTH_LOGIN")) << logged.toStdString();
        // Shows that the line was logged at all; on an empty log the checks above would pass
        // without proving anything.
        EXPECT_TRUE(logged.contains("-epicuserid=42")) << logged.toStdString();
        EXPECT_TRUE(logged.contains("AUTH_PASSWORD was provided")) << logged.toStdString();
    }

    // Removal ignores letter case, though option names are case-sensitive: a misspelt
    // -auth_password still carries the secret. The option, its value and the program path are all
    // left out, so only -v remains.
    EXPECT_EQ(CommandLine::argumentsWithoutSecrets({program, "-auth_password", "se-cret", "-v"}),
              QStringList{"-v"});
}

TEST_F(CommandLineTest, TheParserErrorTextIsRedactedLikeTheArgumentLine)
{
    Config::instance()->setLauncherVersionType(LAUNCHER_DEVELOPMENT);
    struct Case {
        QStringList arguments;
        const char* secret;
        QString errorText; // what the log line and the page are told after the fixed prefix
    };
    // A colon does not separate name and value, so in -AUTH_PASSWORD:secret1 the secret is part of
    // the unknown name and the whole name becomes OMITTED. With an equals sign the parser names
    // only auth_password, which may stay. In the third row the value starts with a dash and is
    // reported as an option of its own, so it is replaced too, while the known -v is not listed.
    const Case cases[] = {
        {{"-AUTH_PASSWORD:secret1"}, "secret1", "Unknown option 'OMITTED'."},
        {{"-auth_password=secret2"}, "secret2", "Unknown option 'auth_password'."},
        {{"-auth_password", "-secret3", "-v"}, "secret3", "Unknown options: auth_password, OMITTED."},
        {{"--AUTH_PASSWORD:x-secret4", "-help"}, "secret4", "Unknown options: OMITTED, help."},
        // Nothing secret: the text stays as the parser wrote it.
        {{"-help"}, nullptr, "Unknown option 'help'."},
        {{"-EpicPortal=7"}, nullptr, "Unexpected value after '-EpicPortal'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        LogCapture log;
        const CommandLine commandLine = parse(c.arguments);
        EXPECT_TRUE(log.joined().contains(QStringLiteral("Unknown arguments were provided when starting the launcher. ")
                                          + c.errorText))
            << log.joined().toStdString();
        EXPECT_EQ(commandLine.argumentParsingError(),
                  QStringLiteral("Unknown arguments provided at launcher startup. ") + c.errorText);
        // A null secret would turn into a search for the empty string, which every log contains.
        if (c.secret) {
            EXPECT_FALSE(log.joined().contains(QLatin1String(c.secret))) << log.joined().toStdString();
        }
    }
}

TEST_F(CommandLineTest, MaskedArgumentsKeepTheirPlacesWithoutTheStoreLogin)
{
    const QStringList arguments{"-AUTH_LOGIN",       "user-name", "--AUTH_PASSWORD=ab-cd", "-auth_type", "code",
                                "zeduredur://callback?code=x", "-v", "-p",                   "kal"};
    // Unlike argumentsWithoutSecrets(), which drops arguments, masking gives nine arguments for
    // nine. A separate value becomes OMITTED, a joined one keeps its option name up to the equals
    // sign, and the login address is replaced whole. Lower-case names are masked as well.
    EXPECT_EQ(CommandLine::argumentsWithSecretsMasked(arguments),
              QStringList({"-AUTH_LOGIN", "OMITTED", "--AUTH_PASSWORD=OMITTED", "-auth_type", "OMITTED", "OMITTED",
                           "-v", "-p", "kal"}));
}

TEST_F(CommandLineTest, LoginAddressNeverReachesTheLog)
{
    LogCapture log;
    // Both arguments hold a dash, so the two that the argument line asks for are there before
    // anything is taken out.
    parse({"zeduredur://callback?code=a-b&state=c-d", "-v"});
    EXPECT_FALSE(log.joined().contains("code=")) << log.joined().toStdString();
}

TEST_F(CommandLineTest, ArgumentLineNeedsTwoArgumentsWithADash)
{
    // The program path counts too: /opt/vyr-launcher/run and --telemetry make two, while
    // /opt/vyr/run leaves one and the line is not logged. The option works in either case.
    struct Case {
        QString program;
        bool logged;
    } cases[] = {{"/opt/vyr-launcher/run", true}, {"/opt/vyr/run", false}};
    for (const Case& c : cases) {
        LogCapture log;
        CommandLine commandLine;
        commandLine.readFromArgumentList({c.program, "--telemetry"});
        EXPECT_TRUE(commandLine.telemetry());
        EXPECT_EQ(log.count("Command line arguments:"), c.logged ? 1 : 0) << c.program.toStdString();
    }
}

TEST(CommandLineInformation, HelpAndVersionAreAskedForOnlyAsOptions)
{
    using Request = CommandLine::InformationRequest;
    // The usage wins over the version even when --version comes first, and an unknown option
    // before the request does not hide it. The list starts with the program's name.
    const struct {
        QStringList arguments;
        Request expected;
    } cases[] = {
        {{"vyrlauncher"}, Request::None},
        {{"vyrlauncher", "--help"}, Request::Usage},
        {{"vyrlauncher", "-h"}, Request::Usage},
        {{"vyrlauncher", "--version"}, Request::Version},
        {{"vyrlauncher", "--version", "--help"}, Request::Usage},
        {{"vyrlauncher", "--telemetry", "--unknown", "--version"}, Request::Version},
        // A value that reads like the option is still the value.
        {{"vyrlauncher", "--client-args", "--help"}, Request::None},
        {{"vyrlauncher", "-epicuserid=--version"}, Request::None},
        // After a lone double dash everything is positional.
        {{"vyrlauncher", "--", "--help"}, Request::None},
        // -v is verify-after-refresh, never the version.
        {{"vyrlauncher", "-v"}, Request::None},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CommandLine::informationRequest(c.arguments), c.expected) << c.arguments.join(' ').toStdString();
}

TEST(CommandLineInformation, TheUsageNamesEveryOptionAndTheExitCodes)
{
    const QString usage = CommandLine::usageText(QStringLiteral("vyrlauncher"));
    EXPECT_TRUE(usage.startsWith(QStringLiteral("Usage: vyrlauncher [options]"))) << usage.toStdString();
    // Each text pins a whole entry: the names with their dashes, and the value in angle brackets
    // for options that take one. Only containment is checked, so the order of the entries is free.
    for (const char* option :
         {"-v, --verify-after-refresh", "-e, --exit-after-refresh", "-t, --telemetry", "-k, --skip-test-servers",
          "-x, --extra-test-servers <extra-test-servers>", "--servers <servers>", "--main-server <main-server>",
          "-u, --updating", "-c, --client-args <client-args>", "-d, --disable-web-gui",
          "-p, --startup-server <startup-server>", "-i, --ui-version <ui-version>",
          "-f, --force-version <force-version>", "-o, --optional-version <optional-version>", "--dev, --dev-mode",
          "--crash, --crash-and-burn", "--AUTH_LOGIN <AUTH_LOGIN>", "--AUTH_PASSWORD <AUTH_PASSWORD>",
          "--AUTH_TYPE <AUTH_TYPE>", "--epicapp <epicapp>", "--epicenv <epicenv>", "--EpicPortal",
          "--epicusername <epicusername>", "--epicuserid <epicuserid>", "--epiclocale <epiclocale>",
          "--epicovt <epicovt>", "--epicsandboxid", "-h, --help", "--version"})
        EXPECT_TRUE(usage.contains(QLatin1String(option))) << option;
    for (const char* exitCode : {"  0  the run ended normally; with --exit-after-refresh: every refreshed server is ready",
                                 "  2  --exit-after-refresh: an update failed",
                                 "  3  --exit-after-refresh: a host or launcher version check failed"})
        EXPECT_TRUE(usage.contains(QLatin1String(exitCode))) << exitCode << "\n" << usage.toStdString();
    EXPECT_TRUE(CommandLine::versionText().startsWith(QStringLiteral("Vyr Launcher ")));
}
