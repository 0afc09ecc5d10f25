/*
 * Turns the process arguments into the launcher's settings for the run, answers help and version
 * requests, and takes secrets out of whatever shows the arguments. launcherOptions() is the one
 * vocabulary behind the parsing, the information request and the usage text.
 * argumentsWithoutCredentials() decides which arguments may be shown; the log selection, the
 * masked list and the cleaned parser message all start from its result. readFromArgumentList()
 * logs the filtered list, parses, and copies the option values into the members that the getters
 * return.
 */
#include "commandline.h"

#include "config.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QRegularExpression>
#include <QVector>
#include <QtDebug>

#include <algorithm>

namespace {

CommandLine* commandLineInstance = nullptr;

const QString protocolScheme = QStringLiteral("zeduredur://");
const QString credentialPrefix = QStringLiteral("AUTH_");

QCommandLineOption flag(const QStringList& names, const QString& description)
{
    return QCommandLineOption(names, description);
}

// A non-empty value name is what makes the parser expect a value. The last spelling serves as that
// name, so the usage text shows "-p, --startup-server <startup-server>".
QCommandLineOption valued(const QStringList& names, const QString& description)
{
    return QCommandLineOption(names, description, names.last());
}

// The whole vocabulary, in the order it is registered.
QList<QCommandLineOption> launcherOptions()
{
    using L = QStringList;
    return {
        flag(L{"v", "verify-after-refresh"}, "Verifies cache contents and purges extra files after refresh"),
        flag(L{"e", "exit-after-refresh"}, "Exit as soon as the first refresh is done"),
        flag(L{"t", "telemetry"}, "Run with Telemetry"),
        flag(L{"k", "skip-test-servers"}, "Skip updates for any test servers"),
        valued(L{"x", "extra-test-servers"}, "Additional test servers"),
        valued(L{"servers"}, "Overrides server list with comma separated test servers"),
        valued(L{"main-server"}, "Overrides which server is the main one."),
        flag(L{"u", "updating"}, "Used by updater"),
        valued(L{"c", "client-args"}, "Arguments to be passed to the Vyr client"),
        flag(L{"d", "disable-web-gui"}, "Disable the web gui"),
        valued(L{"p", "startup-server"}, "Server landing page to load on startup"),
        valued(L{"i", "ui-version"}, "Hardcode which UI version the launcher uses from the launcher URI"),
        valued(L{"f", "force-version"},
               "Force the launcher application to try and update to a specific version using the required update flow"),
        valued(L{"o", "optional-version"},
               "Force the launcher application to try and update to a specific version using the optional update flow"),
        flag(L{"dev", "dev-mode"}, "Allow users to choose the development branch outisde our domain"),
        flag(L{"crash", "crash-and-burn"}, "Send test messages to Sentry, and then crash the Launcher on startup"),
        valued(L{"AUTH_LOGIN"}, QString()),
        valued(L{"AUTH_PASSWORD"}, "Authentication for Epic Games launcher"),
        valued(L{"AUTH_TYPE"}, "Authentication type"),
        valued(L{"epicapp"}, "Application name"),
        valued(L{"epicenv"}, "Environment"),
        flag(L{"EpicPortal"}, "Identifying the launcher started from Epic"),
        valued(L{"epicusername"}, "Epic displayname"),
        valued(L{"epicuserid"}, "Epic user ID"),
        valued(L{"epiclocale"}, "Preferred locale"),
        valued(L{"epicovt"}, "OVT"),
        flag(L{"epicsandboxid"}, "Sandbox identity"),
    };
}

// Help and version stay out of launcherOptions(): only informationRequest() and usageText() add
// them, so readFromArgumentList() would report either as unknown.
QCommandLineOption helpOption()
{
    return flag(QStringList{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help and exit"));
}

QCommandLineOption versionOption()
{
    return flag(QStringList{QStringLiteral("version")}, QStringLiteral("Show the launcher version and exit"));
}

// One line of the usage text: every spelling the parser takes, long names
// after two dashes.
QString usageLine(const QCommandLineOption& option)
{
    QStringList spellings;
    for (const QString& name : option.names())
        spellings.append((name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name);
    QString left = QStringLiteral("  ") + spellings.join(QStringLiteral(", "));
    if (!option.valueName().isEmpty())
        left += QStringLiteral(" <%1>").arg(option.valueName());
    if (option.description().isEmpty())
        return left + QLatin1Char('\n');
    // The two-argument arg() fills both markers in one pass, so a "%" sequence inside the option's
    // own texts is not taken for a marker.
    return QStringLiteral("%1\n      %2\n").arg(left, option.description());
}

// An argument without a dash gives an empty string, not itself: namesCredentialOption() tests for
// the dash first, and spellingsOf() skips the empty result.
QString withoutLeadingDashes(const QString& argument)
{
    if (argument.startsWith(QLatin1String("--")))
        return argument.mid(2);
    if (argument.startsWith(QLatin1Char('-')))
        return argument.mid(1);
    return QString();
}

// Letter case is ignored here although the parser is case-sensitive: a
// misspelt "-auth_password" still carries the secret, and so does an option
// that only holds the word ("--client-args=-AUTH_PASSWORD=x").
bool isCredentialArgument(const QString& argument)
{
    return argument.contains(credentialPrefix, Qt::CaseInsensitive);
}

// Compares the whole name: "--auth_type" and "AUTH_TYPE" match, "AUTH_TYPE=x" does not. A match
// therefore means a bare name with no value in it, and a "=" form has to be cut before asking.
bool namesCredentialOption(const QString& argument)
{
    const QString name = argument.startsWith(QLatin1Char('-')) ? withoutLeadingDashes(argument) : argument;
    for (const char* option : {"AUTH_LOGIN", "AUTH_PASSWORD", "AUTH_TYPE"}) {
        if (name.compare(QLatin1String(option), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// Only the bare form claims the next argument: "-AUTH_LOGIN" is followed by its value,
// "-AUTH_LOGIN=x" already holds it.
bool takesSeparateCredentialValue(const QString& argument)
{
    return !argument.contains(QLatin1Char('=')) && namesCredentialOption(argument);
}

// How a left-out argument can appear in a text about the arguments: as given,
// without its dashes, or cut at its "=" (the parser names an option so). A
// bare option name holds no secret and stays readable.
QStringList spellingsOf(const QString& argument)
{
    QStringList spellings;
    const QString bare = withoutLeadingDashes(argument);
    for (const QString& form : {argument, bare}) {
        // "--AUTH_PASSWORD=abc" yields itself and "AUTH_PASSWORD=abc"; both forms cut at "=" are
        // bare option names and drop out. A separate value "abc" yields only itself, since its
        // dashless form is empty.
        for (const QString& spelling : {form, form.section(QLatin1Char('='), 0, 0)}) {
            if (!spelling.isEmpty() && !namesCredentialOption(spelling) && !spellings.contains(spelling))
                spellings << spelling;
        }
    }
    return spellings;
}

// True for "--exit-after-refresh", false for a path without a dash. It is also true for
// "--AUTH_TYPE", whose first dash is followed by "-" and not by "AUTH_": this test alone hides no
// credential and has to run on an already filtered list.
bool hasDashNotStartingCredential(const QString& argument)
{
    for (int i = argument.indexOf(QLatin1Char('-')); i >= 0; i = argument.indexOf(QLatin1Char('-'), i + 1)) {
        if (!argument.midRef(i + 1).startsWith(credentialPrefix))
            return true;
    }
    return false;
}

QStringList splitServerKeys(const QString& value)
{
    // Splitting an empty string would give a list with one empty key; an option that was not given
    // has to give no keys at all.
    return value.isEmpty() ? QStringList() : value.split(QLatin1Char(','));
}

} // namespace

CommandLine* CommandLine::instance()
{
    // Creation takes no lock, so the first call has to come before a second thread can ask.
    if (!commandLineInstance)
        commandLineInstance = new CommandLine;
    return commandLineInstance;
}

QList<QPair<int, QString>> CommandLine::argumentsWithoutCredentials(const QStringList& arguments)
{
    QList<QPair<int, QString>> kept;
    // Set when the argument just dropped was a bare credential option, whose value comes next. For
    // "launcher", "-AUTH_LOGIN", "abc", "-e" the loop keeps positions 0 and 3.
    bool nextIsCredentialValue = false;
    for (int position = 0; position < arguments.size(); ++position) {
        const QString& argument = arguments.at(position);
        // Tested before anything else, so the value is dropped whatever it looks like, and one
        // that resembles an option does not claim the argument after it.
        if (nextIsCredentialValue) {
            nextIsCredentialValue = false;
            continue;
        }
        if (isCredentialArgument(argument)) {
            nextIsCredentialValue = takesSeparateCredentialValue(argument);
            continue;
        }
        if (argument.contains(protocolScheme, Qt::CaseInsensitive))
            continue;
        kept.append(qMakePair(position, argument));
    }
    return kept;
}

QStringList CommandLine::argumentsWithoutSecrets(const QStringList& arguments)
{
    QStringList selected;
    for (const auto& argument : argumentsWithoutCredentials(arguments)) {
        // Plain values go too: "--servers" followed by "a,b" leaves only "--servers", and the
        // program path stays only when it holds a dash.
        if (hasDashNotStartingCredential(argument.second))
            selected.append(argument.second);
    }
    return selected;
}

// Per position: whether the one filter keeps the argument there.
QVector<bool> CommandLine::keptPositions(const QStringList& arguments)
{
    // As long as the argument list and false to begin with, so both callers can index it by
    // argument position and a position the filter skipped reads as left out.
    QVector<bool> kept(arguments.size(), false);
    for (const auto& argument : argumentsWithoutCredentials(arguments))
        kept[argument.first] = true;
    return kept;
}

QString CommandLine::withoutCredentials(QString text, const QStringList& arguments)
{
    const QVector<bool> kept = keptPositions(arguments);
    QStringList spellings;
    for (int position = 0; position < arguments.size(); ++position) {
        if (!kept.at(position))
            spellings += spellingsOf(arguments.at(position));
    }
    // The longest first, so that no part of a longer spelling survives.
    std::sort(spellings.begin(), spellings.end(),
              [](const QString& a, const QString& b) { return a.size() > b.size(); });
    // The negated classes in the pattern also hold where the text begins or ends and there is no
    // neighbour to test. A full stop may follow as well, so "abc" is replaced in "'abc'." and in
    // "abc, d" but not inside "abcd". The spelling is escaped because an argument can hold
    // characters with a meaning in patterns.
    for (const QString& spelling : spellings) {
        // Whole items only: the parser quotes names or lists them with commas.
        const QRegularExpression item(QStringLiteral("(?<![^'\\s,])") + QRegularExpression::escape(spelling)
                                      + QStringLiteral("(?![^'\\s,.])"));
        text.replace(item, QStringLiteral("OMITTED"));
    }
    return text;
}

QStringList CommandLine::argumentsWithSecretsMasked(const QStringList& arguments)
{
    const QString omitted = QStringLiteral("OMITTED");
    const QVector<bool> kept = keptPositions(arguments);
    QStringList masked;
    // Length and order stay as given: "launcher", "--AUTH_LOGIN=u", "-AUTH_TYPE", "t" becomes
    // "launcher", "--AUTH_LOGIN=OMITTED", "-AUTH_TYPE", "OMITTED". An argument that only holds a
    // credential further in, such as "--client-args=-AUTH_PASSWORD=x", is replaced whole, since
    // the part before its first "=" names no credential option.
    for (int position = 0; position < arguments.size(); ++position) {
        const QString& argument = arguments.at(position);
        const int equals = argument.indexOf(QLatin1Char('='));
        if (kept.at(position) || namesCredentialOption(argument))
            masked.append(argument);
        else if (equals > 0 && namesCredentialOption(argument.left(equals)))
            masked.append(argument.left(equals + 1) + omitted);
        else
            masked.append(omitted);
    }
    return masked;
}

QString CommandLine::exitCodesText()
{
    // Each arg() call fills the lowest marker still there, so the calls have to stand in the order
    // of the lines: %1 becomes 0 and %4 becomes 3.
    return QStringLiteral("Exit codes:\n"
                          "  %1  the run ended normally; with --exit-after-refresh: every refreshed server is ready\n"
                          "  %2  start-up, or an --exit-after-refresh run held by a required launcher update, handed over\n"
                          "      to the launcher updater to install it\n"
                          "  %3  --exit-after-refresh: an update failed (download, disk write, unusable cache folder,\n"
                          "      a required launcher update that could not be downloaded or handed over)\n"
                          "  %4  --exit-after-refresh: a host or launcher version check failed\n")
        .arg(exitReady)
        .arg(exitHandedToUpdater)
        .arg(exitUpdateFailed)
        .arg(exitCheckFailed);
}

void CommandLine::readFromArguments(const QCoreApplication& application)
{
    readFromArgumentList(application.arguments());
}

// After a parsing error the options that were recognised still take effect. Each call sets every
// option member afresh, to empty or false when the option is missing; only the parsing error keeps
// an earlier text when nothing fails.
void CommandLine::readFromArgumentList(const QStringList& arguments)
{
    const QStringList loggable = argumentsWithoutSecrets(arguments);
    if (loggable.size() >= 2)
        qInfo() << "Command line arguments:" << loggable;

    QCommandLineParser parser;
    // Makes "-dev" the one option "dev"; by default the parser would read it as the short options
    // "d", "e" and "v".
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOptions(launcherOptions());

    if (!parser.parse(arguments)) {
        // The parser quotes what it did not understand, a misspelt credential
        // option with its value too.
        const QString errorText = withoutCredentials(parser.errorText(), arguments);
        qWarning().noquote() << "Unknown arguments were provided when starting the launcher." << errorText;
        // Only a development launcher keeps the text for argumentParsingError(). The type comes
        // from Config, which has to be loaded before this call for the stored type to count.
        if (Config::instance()->getLauncherVersionType() == LAUNCHER_DEVELOPMENT)
            m_argumentParsingError =
                QStringLiteral("Unknown arguments provided at launcher startup. %1").arg(errorText);
    }

    // The store's authentication type is a store-login argument like the
    // token itself, so only the token's presence is logged.
    if (parser.isSet(QStringLiteral("AUTH_PASSWORD")))
        qDebug() << "AUTH_PASSWORD was provided";

    m_staticUiVersion = parser.value(QStringLiteral("ui-version"));

    // A required version wins: "optional-version" is read only when "force-version" is missing or
    // empty. The last step puts back a default LauncherVersion, since the member would otherwise
    // stay marked OPTIONAL_BY_USER with no version in it.
    m_userProvidedVersion = LauncherVersion(parser.value(QStringLiteral("force-version")), REQUIRED_BY_USER);
    if (m_userProvidedVersion.getVersion().isEmpty())
        m_userProvidedVersion = LauncherVersion(parser.value(QStringLiteral("optional-version")), OPTIONAL_BY_USER);
    if (m_userProvidedVersion.getVersion().isEmpty())
        m_userProvidedVersion = LauncherVersion();

    m_crashAndBurnMode = parser.isSet(QStringLiteral("crash-and-burn"));
    m_developmentMode = parser.isSet(QStringLiteral("dev-mode"));
    m_exitAfterRefresh = parser.isSet(QStringLiteral("exit-after-refresh"));
    m_verifyAndPurgeAfterRefresh = parser.isSet(QStringLiteral("verify-after-refresh"));
    m_skipTestServers = parser.isSet(QStringLiteral("skip-test-servers"));
    m_disableWebGui = parser.isSet(QStringLiteral("disable-web-gui"));

    m_mainServer = parser.value(QStringLiteral("main-server"));
    m_startedFromUpdater = parser.isSet(QStringLiteral("updating"));
    m_clientArgs = parser.value(QStringLiteral("client-args"));
    m_startupServer = parser.value(QStringLiteral("startup-server"));
    m_telemetry = parser.isSet(QStringLiteral("telemetry"));

    m_extraTestServers = splitServerKeys(parser.value(QStringLiteral("extra-test-servers")));
    m_servers = splitServerKeys(parser.value(QStringLiteral("servers")));

    m_epicSingleUseToken = parser.value(QStringLiteral("AUTH_PASSWORD"));
    m_epicApp = parser.value(QStringLiteral("epicapp"));
    m_epicEnv = parser.value(QStringLiteral("epicenv"));
    m_epicUsername = parser.value(QStringLiteral("epicusername"));
    m_epicUserId = parser.value(QStringLiteral("epicuserid"));
    m_epicLocale = parser.value(QStringLiteral("epiclocale"));
    m_epicOvt = parser.value(QStringLiteral("epicovt"));
}

CommandLine::InformationRequest CommandLine::informationRequest(const QStringList& arguments)
{
    // The launcher's own options take part, so a value such as
    // "--client-args --help" stays the value it is.
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOptions(launcherOptions());
    parser.addOption(helpOption());
    parser.addOption(versionOption());
    // An unknown argument makes parse() return false but leaves the recognised options set, so
    // "--help --nonsense" still gives the usage text. With both requests present, help wins.
    parser.parse(arguments);
    if (parser.isSet(QStringLiteral("help")))
        return InformationRequest::Usage;
    if (parser.isSet(QStringLiteral("version")))
        return InformationRequest::Version;
    return InformationRequest::None;
}

QString CommandLine::usageText(const QString& program)
{
    QString text = QStringLiteral("Usage: %1 [options] [zeduredur://address]\n\n"
                                  "Every option works after one dash or two; a value follows \"=\" or comes as the "
                                  "next argument.\n\nOptions:\n")
                       .arg(program);
    QList<QCommandLineOption> options = launcherOptions();
    options << helpOption() << versionOption();
    for (const QCommandLineOption& option : qAsConst(options))
        text += usageLine(option);
    text += QLatin1Char('\n') + exitCodesText();
    return text;
}

QString CommandLine::versionText()
{
    // QStringLiteral works at compile time, so VYR_LAUNCHER_BUILD has to be a string literal and
    // not a variable.
    return QStringLiteral("Vyr Launcher %1\n").arg(QStringLiteral(VYR_LAUNCHER_BUILD));
}

QString CommandLine::protocolUrl()
{
    for (const QString& argument : QCoreApplication::arguments()) {
        if (argument.startsWith(protocolScheme))
            return argument;
    }
    return QString();
}
