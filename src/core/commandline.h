#pragma once

#include "launcherversion.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVector>

class QCoreApplication;

// The launcher's command-line options for the whole run. Every name works
// after one dash or two; an unknown or malformed argument is logged and never
// stops the launcher. "--help" and "--version" answer on standard output
// and end the program before anything else starts.
class CommandLine
{
public:
    CommandLine() = default;
    static CommandLine* instance();

    // What a terminal user asked for in place of a run.
    enum class InformationRequest { None, Usage, Version };
    static InformationRequest informationRequest(const QStringList& arguments);
    // Every option with its value and description, then the exit codes.
    static QString usageText(const QString& program);
    static QString versionText();

    // How a run ends, so that a script can tell. Start-up that hands over
    // to the launcher updater ends with 1.
    static constexpr int exitReady = 0;
    static constexpr int exitHandedToUpdater = 1;
    static constexpr int exitUpdateFailed = 2;
    static constexpr int exitCheckFailed = 3;
    // The meaning of each exit code, for the usage text.
    static QString exitCodesText();

    void readFromArguments(const QCoreApplication& application);
    // The same from a given list, program path first.
    void readFromArgumentList(const QStringList& arguments);

    // The one filter for everything that shows the arguments (the log line,
    // the crash-report context, the parser's error text): each argument with
    // its position, program path included, without the store credentials
    // (any argument holding "AUTH_", in any letter case, and the separate
    // value after AUTH_LOGIN, AUTH_PASSWORD or AUTH_TYPE) and without
    // "zeduredur://" addresses, which carry login codes.
    static QList<QPair<int, QString>> argumentsWithoutCredentials(const QStringList& arguments);

    // The command-line log line's selection: the arguments above that hold a
    // "-" not followed by "AUTH_".
    static QStringList argumentsWithoutSecrets(const QStringList& arguments);
    // The same list with every store-login value (AUTH_* options, given after
    // "=" or as the next argument) and every "zeduredur://" address replaced
    // by "OMITTED", for log lines that must show the list as it was passed on.
    static QStringList argumentsWithSecretsMasked(const QStringList& arguments);

    // A text about the arguments (the parser's error text) with every argument
    // the filter leaves out replaced by "OMITTED".
    static QString withoutCredentials(QString text, const QStringList& arguments);

    QString argumentParsingError() const { return m_argumentParsingError; }
    void resetArgumentParsingError() { m_argumentParsingError.clear(); }
    QString staticUiVersion() const { return m_staticUiVersion; }
    LauncherVersion userProvidedVersion() const { return m_userProvidedVersion; }
    void clearuserProvidedVersion() { m_userProvidedVersion = LauncherVersion(); }

    bool developmentMode() const { return m_developmentMode; }
    bool crashAndBurnMode() const { return m_crashAndBurnMode; }
    bool skipTestServers() const { return m_skipTestServers; }
    bool exitAfterRefresh() const { return m_exitAfterRefresh; }
    bool disableWebGui() const { return m_disableWebGui; }
    bool verifyAndPurgeAfterRefresh() const { return m_verifyAndPurgeAfterRefresh; }
    bool startedFromUpdater() const { return m_startedFromUpdater; }
    bool telemetry() const { return m_telemetry; }

    QString mainServer() const { return m_mainServer; }
    QString clientArgs() const { return m_clientArgs; }
    QString startupServer() const { return m_startupServer; }
    QStringList extraTestServersFromArgs() const { return m_extraTestServers; }
    QStringList serversFromArgs() const { return m_servers; }

    QString epicSingleUseToken() const { return m_epicSingleUseToken; }
    void resetEpicSingleUseToken() { m_epicSingleUseToken.clear(); }
    QString epicApp() const { return m_epicApp; }
    QString epicEnv() const { return m_epicEnv; }
    QString epicUsername() const { return m_epicUsername; }
    QString epicUserId() const { return m_epicUserId; }
    QString epicLocale() const { return m_epicLocale; }
    QString epicOvt() const { return m_epicOvt; }

    // The first process argument that is a "zeduredur://" address, else empty.
    static QString protocolUrl();

private:
    static QVector<bool> keptPositions(const QStringList& arguments);

    QString m_argumentParsingError;
    QString m_staticUiVersion;
    LauncherVersion m_userProvidedVersion;
    bool m_developmentMode = false;
    bool m_crashAndBurnMode = false;
    bool m_skipTestServers = false;
    bool m_exitAfterRefresh = false;
    bool m_disableWebGui = false;
    bool m_verifyAndPurgeAfterRefresh = false;
    QString m_mainServer;
    QStringList m_extraTestServers;
    QStringList m_servers;
    bool m_startedFromUpdater = false;
    QString m_clientArgs;
    QString m_startupServer;
    bool m_telemetry = false;
    QString m_epicSingleUseToken;
    QString m_epicApp;
    QString m_epicEnv;
    QString m_epicUsername;
    QString m_epicUserId;
    QString m_epicLocale;
    QString m_epicOvt;
};
