/*
 * Writes commands to the console of real pages and checks what the launcher does with them: page
 * calls, telemetry events, log lines, stored data and addresses handed to the system browser. The
 * fixture puts its own updater, cache and client start behind the page and notes in members what
 * they are asked to do. run() clears the recorded calls, sends one command and returns the calls
 * that came before a marker. Events pile up until takeEvents() empties them, so a test empties
 * them before the step it measures. Later tests let other pages and frames speak and check which
 * commands they may give.
 */
#include "attachedprocess.h"
#include "clientprocesses.h"
#include "config.h"
#include "customwebpage.h"
#include "pagemessagebudget.h"
#include "eventlogger.h"
#include "eventloggertestaccess.h"
#include "exceptionlogger.h"
#include "fakesteamworks.h"
#include "httpstestserver.h"
#include "launcherupdater.h"
#include "logcapture.h"
#include "logging.h"
#include "migratesettingsgui.h"
#include "pagescript.h"
#include "paths.h"
#include "profilefolders.h"
#include "qtprinters.h"
#include "recordingpage.h"
#include "scheduler.h"
#include "scrivetstarter.h"
#include "servermanager.h"
#include "servers.h"
#include "settings.h"
#include "sharedcache.h"
#include "steamauth.h"
#include "userinformation.h"
#include "waitforcondition.h"
#include "webfixture.h"

#include "vyr_launcher/launcher.pb.h"

#include <QApplication>
#include <QDir>
#include <QJsonDocument>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QWebEngineView>

#include <algorithm>
#include <memory>

namespace {

// Arrays are written as arrays and anything else as an object, so a plain number or text would
// come out as {}. QJson objects keep their keys sorted, which is why the expected texts name
// members in alphabetical order.
QString compact(const QJsonValue& value)
{
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
}

// Each page call as "name(args as JSON)".
QStringList callTexts(const QJsonArray& calls)
{
    QStringList texts;
    for (const QJsonValue& call : calls)
        texts.append(call["fn"].toString() + QLatin1Char('(') + compact(call["args"]) + QLatin1Char(')'));
    return texts;
}

// Each recorded event as "type {fields}", in order.
QStringList eventTexts(const std::vector<EventQueueEntry>& events)
{
    // The short text leaves out fields that are not set, so an event with nothing filled in reads
    // "vyr_launcher.WebLoaded {}". A missing field in an expectation therefore states that it was
    // not set.
    QStringList texts;
    for (const EventQueueEntry& entry : events)
        texts.append(QString::fromStdString(entry.message->GetTypeName() + " {" + entry.message->ShortDebugString()
                                            + "}"));
    return texts;
}

// Lists compared as one text each, so a failure shows them readably.
std::string lines(const QStringList& list)
{
    return list.join(QLatin1Char('\n')).toStdString();
}

} // namespace

// The commands run through the same page code as in the launcher, while starting a client,
// choosing a folder and leaving the application are only written down.
class PageCommandsTest : public WebFixture
{
protected:
    // One requested client start: the server's name and the arguments that the command was read
    // into.
    struct Start {
        QString server;
        CustomWebPage::ClientStart arguments;
    };

    void SetUp() override
    {
        WebFixture::SetUp();
        // The launcher update's downloads are queued but never start.
        m_scheduler.block();
        // The exit hook collects the codes in a list, so an installation that ends the launcher
        // would show there instead of ending the test program.
        LauncherUpdater::Hooks hooks;
        hooks.scheduler = &m_scheduler;
        hooks.exitApplication = [this](int code) { m_exitCodes.append(code); };
        m_updater = std::make_unique<LauncherUpdater>(hooks);
        // The folder question is answered with an empty text, so no folder is chosen; the title is
        // kept to show that the question was asked.
        m_cache = std::make_unique<SharedCache>(SharedCache::Clock(), [this](const QString& title, const QString&) {
            m_folderQuestions.append(title);
            return QString();
        });

        // The environment holds plain pointers to the updater and the cache, both owned by this
        // fixture, so they must exist before the page is shown.
        WebGui::Environment environment = scriptedEnvironment();
        environment.page.launcherUpdater = m_updater.get();
        environment.page.sharedCache = m_cache.get();
        environment.page.startClient = [this](ServerManager* server, const CustomWebPage::ClientStart& start) {
            m_starts.append({server->getName(), start});
        };
        m_page = showReadyWebGui(std::move(environment))->page();
        // Showing the interface may record events of its own. They are dropped here so that each
        // test starts with none.
        takeEvents();
    }

    void TearDown() override
    {
        // The cache is closed first, while everything the base fixture set up is still there.
        m_cache->close();
        WebFixture::TearDown();
    }

    // Writes the command to the launcher page's console from the page's own
    // script and returns the page calls that followed.
    QStringList run(const QString& command)
    {
        // Calls left from earlier steps are cleared before the command goes out, so the result
        // holds only what came after it.
        RecordingPage::clearCalls(m_page);
        RecordingPage::sendCommandText(m_page, command);
        return pageCallsSoFar();
    }
    // Writes the object as compact JSON and takes the same way as the text version; the text
    // version is needed for input that is no JSON object.
    QStringList run(const QJsonObject& command)
    {
        return run(QString::fromUtf8(QJsonDocument(command).toJson(QJsonDocument::Compact)));
    }

    // The page calls since the last clear, once every call made so far has
    // reached the page.
    QStringList pageCallsSoFar()
    {
        // Page calls arrive in the order they were made, so once this one is there, all earlier
        // ones are too. Work that goes on in the background may still call the page later, and
        // tests of such work wait for the call themselves.
        m_page->setTavikDeviceId("end-of-command");
        if (!RecordingPage::waitForCall(m_page, "setDeviceId")) {
            // ASSERT cannot be used in a function that returns a value, so the failure is recorded
            // and an empty list returned.
            ADD_FAILURE() << "the page never received the end marker";
            return {};
        }
        QStringList calls = callTexts(RecordingPage::calls(m_page));
        calls.removeLast();
        return calls;
    }

    // Declared before the updater, which keeps a pointer to it, and so destroyed after it.
    Scheduler m_scheduler;
    std::unique_ptr<LauncherUpdater> m_updater;
    std::unique_ptr<SharedCache> m_cache;
    // A QPointer turns null when the page is deleted, so it cannot dangle after the interface is
    // gone.
    QPointer<CustomWebPage> m_page;
    QList<Start> m_starts;
    QStringList m_folderQuestions;
    QList<int> m_exitCodes;
};

TEST_F(PageCommandsTest, CommandsActOnTheirTargetsWithArgumentsReadByTheSharedRules)
{
    Settings* settings = Settings::instance();
    QSignalSpy serverList(settings, &Settings::showServerList);
    QSignalSpy reload(settings, &Settings::refreshLauncher);
    QSignalSpy titleBar(settings, &Settings::setTitleBarHeight);
    // Joins the latest start into one text, such as "kal|tok-1|Main|Runner|42|ref-1". With no
    // start yet, value(-1) gives a default one, so the comparison fails instead of reading out of
    // range.
    const auto lastStart = [this] {
        const Start start = m_starts.value(m_starts.size() - 1);
        const CustomWebPage::ClientStart& a = start.arguments;
        return QStringList{start.server, a.token, a.settingsProfile, a.username, QString::number(a.userId),
                           a.refreshToken}
            .join(QLatin1Char('|'));
    };
    // Keeps the first character of each field of the channel's setting. The cases below show the
    // order: "100" is available everywhere, "010" only on kal and "001" only on vant.
    const auto dx12Flags = [](int channel) {
        QString flags;
        for (const QString& field : Config::instance()->getDirectX12KeyValue(channel))
            flags += field.left(1);
        return flags;
    };
    // The settings the page is sent as they are once the command has run.
    const QString settingsCall = "setSettings(now)";
    // The replacement is made after the command has run, because the page is sent the settings as
    // the command left them. Lists without the placeholder pass through unchanged.
    const auto withSettingsNow = [settings](QStringList calls) {
        calls.replaceInStrings("setSettings(now)", "setSettings([" + compact(settings->marshalSettingsToWeb()) + "])");
        return calls;
    };

    // The rows share one launcher and build on each other, so their order matters: the first three
    // make the three starts that the next two expect to remain. Arguments of the wrong type are
    // read as empty text or 0: a token of 7 is empty and a user id of "42" is 0. The id 1e12 is
    // above 2147483647, the largest int, and is also read as 0.
    const struct {
        const char* command;
        QStringList calls;
        std::function<void()> effect;
    } cases[] = {
        {R"({"cmd": "launchvyr", "server": "kal", "token": "tok-1", "refreshToken": "ref-1",
             "settingsProfile": "Main", "username": "Runner", "userId": 42})",
         {},
         [&] { EXPECT_EQ(lastStart(), "kal|tok-1|Main|Runner|42|ref-1"); }},
        {R"({"cmd": "launchvyr", "server": "vant", "token": 7, "username": ["Runner"], "userId": "42"})",
         {},
         [&] { EXPECT_EQ(lastStart(), "vant||||0|"); }},
        {R"({"cmd": "launchvyr", "server": "kal", "userId": 1e12})", {}, [&] { EXPECT_EQ(lastStart(), "kal||||0|"); }},
        {R"({"cmd": "launchvyr", "server": "nowhere", "token": "tok-2"})",
         {},
         [&] { EXPECT_EQ(m_starts.size(), 3) << "an unknown server starts nothing"; }},
        {R"({"cmd": "launchvyr"})", {}, [&] { EXPECT_EQ(m_starts.size(), 3); }},
        {R"({"cmd": "hasWebUiSupport"})",
         {"hideSettingsCog([])"},
         [&] { EXPECT_TRUE(settings->hasWebUiSettingSupport()); }},
        {R"({"cmd": "showSignupForm", "show": false})", {"showSignupForm([true])"}, {}},
        {R"({"cmd": "settings", "value": "{\"LauncherShouldMinimizeToTray\": true}"})",
         {},
         [&] {
             // The value is a text that itself holds JSON. This row turns the setting on, and the
             // row that sends an object instead finds it still on, although every settings command
             // records its event.
             EXPECT_TRUE(Config::instance()->getMinimizeToTray());
             EXPECT_EQ(eventsOf<vyr_launcher::SettingsSaved>(takeEvents()).size(), 1);
         }},
        {R"({"cmd": "settings", "value": "[true]"})",
         {},
         [&] { EXPECT_EQ(eventsOf<vyr_launcher::SettingsSaved>(takeEvents()).size(), 1); }},
        {R"({"cmd": "settings", "value": {"LauncherShouldMinimizeToTray": false}})",
         {},
         [&] {
             EXPECT_TRUE(Config::instance()->getMinimizeToTray()) << "an object that is no text changes nothing";
             EXPECT_EQ(eventsOf<vyr_launcher::SettingsSaved>(takeEvents()).size(), 1);
         }},
        {R"({"cmd": "setDirectX12FeatureAvailability", "type": "beta", "dx12": true, "kal": true, "vant": false})",
         {settingsCall},
         [&] { EXPECT_EQ(dx12Flags(LAUNCHER_BETA), "100") << "available everywhere flags no server of its own"; }},
        {R"({"cmd": "setDirectX12FeatureAvailability", "type": "release", "kal": true, "vant": "yes"})",
         {settingsCall},
         [&] { EXPECT_EQ(dx12Flags(LAUNCHER_RELEASE), "010"); }},
        {R"({"cmd": "setDirectX12FeatureAvailability", "type": "Beta", "vant": true})",
         {settingsCall},
         [&] {
             // "Beta" with a capital matches neither channel word and lands in the development
             // channel. The beta flags still read "100" from the earlier row.
             EXPECT_EQ(dx12Flags(LAUNCHER_DEVELOPMENT), "001") << "the channel word is case-sensitive";
             EXPECT_EQ(dx12Flags(LAUNCHER_BETA), "100");
         }},
        {R"({"cmd": "setDirectX12FeatureAvailability", "type": "beta"})",
         {settingsCall},
         [&] { EXPECT_EQ(dx12Flags(LAUNCHER_BETA), "000"); }},
        {R"({"cmd": "openServerList"})", {}, [&] { EXPECT_EQ(serverList.count(), 1); }},
        {R"({"cmd": "refreshLauncher"})", {}, [&] { EXPECT_EQ(reload.count(), 1); }},
        {R"({"cmd": "settitlebarheight", "height": 48})",
         {},
         [&] { EXPECT_EQ(titleBar.takeFirst().at(0).toInt(), 48); }},
        {R"({"cmd": "settitlebarheight", "height": "48"})",
         {},
         [&] { EXPECT_EQ(titleBar.takeFirst().at(0).toInt(), 0); }},
        {R"({"cmd": "getprofiles", "server": "kal"})", {R"(profilelist(["kal",["Default"]]))"}, {}},
        {R"({"cmd": "openwebsocket", "port": 0})", {"websocketopened([0,1])"}, {}},
        {R"({"cmd": "closewebsocket"})", {}, {}},
        {R"({"cmd": "nothing-of-ours", "server": "kal"})", {}, {}},
        {R"({"cmd": "GETPROFILES", "server": "kal"})", {}, {}},
        {R"({"cmd": 5})", {}, {}},
        {R"(["getprofiles"])", {}, {}},
        {"not json at all", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const QStringList calls = run(QString::fromUtf8(c.command));
        // The expectation is completed here, after run() has returned, so that the settings in it
        // are the current ones.
        EXPECT_EQ(calls, withSettingsNow(c.calls));
        if (c.effect)
            c.effect();
    }
    EXPECT_TRUE(takeEvents().empty()) << "only the settings command records an event";
}

TEST_F(PageCommandsTest, CommandWordsAndNeverArgumentsReachTheLog)
{
    LogCapture log;
    // Each argument carries its own word, so a failure names the command whose data was logged.
    run(R"({"cmd": "launchvyr", "server": "kal", "token": "sso-secret-1", "refreshToken": "refresh-secret-2"})");
    run(R"({"cmd": "settoken", "server": "kal", "token": "gateway-secret-3"})");
    run(R"({"cmd": "storeUserCredentials", "data": "credential-secret-4"})");
    run(R"({"cmd": "storeUserAuxiliaryInfo", "data": "auxiliary-secret-5"})");
    run(R"({"cmd": "ssoCode", "code": "login-code-6"})");
    run(R"({"cmd": "launchvyr", "server": "nowhere", "token": "sso-secret-7"})");
    run("not json");

    const QString logged = log.joined();
    for (const char* secret : {"sso-secret", "refresh-secret", "gateway-secret", "credential-secret",
                               "auxiliary-secret", "login-code"})
        EXPECT_FALSE(logged.contains(secret)) << secret;
    // These lines must be present: they show that the commands arrived and were logged, so the
    // absence of the arguments above means something.
    EXPECT_TRUE(logged.contains("handleCommand: \"launchvyr\""));
    EXPECT_TRUE(logged.contains("storeUserCredentials (data omitted from logging)"));
    EXPECT_TRUE(logged.contains("storeUserAuxiliaryInfo (data omitted from logging)"));
    EXPECT_TRUE(logged.contains("Invalid server name: \"nowhere\""));
    // Text that is no JSON is logged with an empty command word, not with its content.
    EXPECT_TRUE(logged.contains("handleCommand: \"\""));
    EXPECT_FALSE(logged.contains(QRegularExpression("[0-9a-f]{32}"))) << "a console seal reached the log";
}

TEST_F(PageCommandsTest, TokensReachTheKnownServerAndTheMainServersTokenTelemetryToo)
{
    Settings* settings = Settings::instance();
    QSignalSpy refresh(settings, &Settings::startRefreshCycle);
    EventLogger* recorder = EventLogger::instance();
    const QString main = Servers::instance()->getMainServerName();
    ASSERT_EQ(main, "kal");
    // A known value to start from, so that a token for another server can be seen to leave
    // telemetry alone.
    recorder->setAuthenticationToken("before");
    LogCapture log;

    // vant is known, so its token starts a refresh, but it is not the main server and telemetry
    // keeps "before".
    run(R"({"cmd": "settoken", "server": "vant", "token": "vant-token"})");
    EXPECT_EQ(refresh.count(), 1);
    EXPECT_EQ(EventLoggerTestAccess::authenticationToken(*recorder), "before");

    run(R"({"cmd": "settoken", "server": "kal", "token": "kal-token"})");
    EXPECT_EQ(refresh.count(), 2);
    EXPECT_EQ(EventLoggerTestAccess::authenticationToken(*recorder), "kal-token");

    run(R"({"cmd": "settoken", "server": "elsewhere", "token": "stray-token"})");
    EXPECT_EQ(refresh.count(), 2) << "no refresh for a server the list does not know";
    EXPECT_EQ(EventLoggerTestAccess::authenticationToken(*recorder), "kal-token");
    EXPECT_EQ(log.count("Got token for vant"), 1);
    EXPECT_EQ(log.count("Got token for kal"), 1);
    EXPECT_FALSE(log.joined().contains("-token")) << "no token reaches the log";

    // The server is known, so a refresh starts even for a token that is a number. It is read as
    // empty text and replaces "kal-token" in telemetry.
    run(R"({"cmd": "settoken", "server": "kal", "token": 42})");
    EXPECT_EQ(refresh.count(), 3);
    EXPECT_EQ(EventLoggerTestAccess::authenticationToken(*recorder), "") << "a token that is no text is empty";
}

TEST_F(PageCommandsTest, ProfileCommandsAnswerWithTheNameAskedForAndTheirResultCodes)
{
    ProfileFolders folders;
    folders.plant({{"kal:settings_Base/options.ini", "quality=high"}});
    // The backslash is taken out of the folder name, while the apostrophe, quotes, backticks and
    // ${x} stay. Each of those could end or change a JavaScript string, so the name must come back
    // in the answer exactly as sent.
    const QString odd = R"(Vyr's "best" `one` \ ${x})";
    const QString oddName = QString(odd).remove(QLatin1Char('\\'));
    const auto command = [](const QJsonObject& members) { return members; };

    // The rows run on the same folders, so each sees what the earlier ones left. Code 3 is given
    // for a name that is taken, 5 for a profile to inherit from that cannot be found, 2 for a
    // server or name that cannot be used when creating or renaming, and 4 for deleting on an
    // unknown server. An answer repeats the name from the command, so renaming "Raid" to "Dungeon"
    // answers with "Raid".
    const struct {
        QJsonObject command;
        QStringList calls;
    } cases[] = {
        {command({{"cmd", "getprofiles"}, {"server", "kal"}}), {R"(profilelist(["kal",["Base"]]))"}},
        {command({{"cmd", "createprofile"}, {"server", "kal"}, {"name", "Raid"}}), {R"(settingok(["kal","Raid"]))"}},
        {command({{"cmd", "createprofile"}, {"server", "kal"}, {"name", "Raid"}}), {R"(settingerror(["kal","Raid",3]))"}},
        {command({{"cmd", "createprofile"},
                  {"server", "vant"},
                  {"name", "Copied"},
                  {"inherit", QJsonObject{{"server", "kal"}, {"name", "Base"}}}}),
         {R"(settingok(["vant","Copied"]))"}},
        {command({{"cmd", "createprofile"},
                  {"server", "vant"},
                  {"name", "Orphan"},
                  {"inherit", QJsonObject{{"server", "kal"}, {"name", "Missing"}}}}),
         {R"(settingerror(["vant","Orphan",5]))"}},
        {command({{"cmd", "createprofile"},
                  {"server", "vant"},
                  {"name", "Stray"},
                  {"inherit", QJsonObject{{"server", "atlantis"}, {"name", "Base"}}}}),
         {R"(settingerror(["vant","Stray",5]))"}},
        {command({{"cmd", "createprofile"}, {"server", "atlantis"}, {"name", "Raid"}}),
         {R"(settingerror(["atlantis","Raid",2]))"}},
        {command({{"cmd", "createprofile"}, {"server", "kal"}, {"name", "../escape"}}),
         {R"(settingerror(["kal","../escape",2]))"}},
        {command({{"cmd", "createprofile"}, {"server", "kal"}, {"name", oddName}}),
         {"settingok([" + compact(QJsonArray{"kal", oddName}).mid(1).chopped(1) + "])"}},
        {command({{"cmd", "renameprofile"}, {"server", "kal"}, {"name", "Raid"}, {"newname", "Base"}}),
         {R"(settingerror(["kal","Raid",3]))"}},
        {command({{"cmd", "renameprofile"}, {"server", "kal"}, {"name", "Raid"}, {"newname", "Dungeon"}}),
         {R"(settingok(["kal","Raid"]))"}},
        {command({{"cmd", "renameprofile"}, {"server", "kal"}, {"name", "Raid"}, {"newname", 5}}),
         {R"(settingerror(["kal","Raid",2]))"}},
        {command({{"cmd", "deleteprofile"}, {"server", "kal"}, {"name", "Dungeon"}}),
         {R"(settingok(["kal","Dungeon"]))"}},
        {command({{"cmd", "deleteprofile"}, {"server", "atlantis"}, {"name", "Dungeon"}}),
         {R"(settingerror(["atlantis","Dungeon",4]))"}},
        {command({{"cmd", "getprofiles"}, {"server", "atlantis"}}), {}},
        {command({{"cmd", "getprofiles"}, {"server", "kal"}}),
         {"profilelist([\"kal\"," + compact(QJsonArray{"Base", oddName}) + "])"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(compact(c.command).toStdString());
        EXPECT_EQ(run(c.command), c.calls);
    }
    // Copied has its file from kal's Base, so inheriting works across servers. The folder created
    // as Raid, renamed to Dungeon and then deleted is gone.
    const ProfileFolders::Tree tree = folders.snapshot();
    EXPECT_EQ(tree.value("vant:settings_Copied/options.ini"), "quality=high");
    EXPECT_TRUE(tree.contains("kal:settings_" + oddName + "/"));
    EXPECT_FALSE(tree.contains("kal:settings_Dungeon/"));
    // Commands that name an unknown server must not create a data folder for it.
    EXPECT_FALSE(QDir(Paths::getServerDataFolder("atlantis")).exists());

    // pageCallsSoFar() does not clear by itself, so the calls of the last row are dropped before
    // the signal goes out.
    RecordingPage::clearCalls(m_page);
    emit Settings::instance()->clientSettingsProfilesChanged("vant");
    // Only "Copied" is listed, which also shows that the two failed creations, Orphan and Stray,
    // left no folder behind on vant.
    EXPECT_EQ(pageCallsSoFar(), QStringList{R"(profilelist(["vant",["Copied"]]))"});
}

TEST_F(PageCommandsTest, TheProfileDialogRunsModallyUnderTheLaunchersTitle)
{
    // The command returns only once the dialog has closed.
    QString title;
    QTimer closer;
    // The modal dialog runs its own event loop while the command is being handled, and this timer
    // fires inside that loop. Without it nothing would close the dialog and the command would not
    // return. The cast gives null while no dialog is up or another one is, so the timer just tries
    // again 20 milliseconds later.
    QObject::connect(&closer, &QTimer::timeout, [&title] {
        if (auto* dialog = qobject_cast<MigrateSettingsGui*>(QApplication::activeModalWidget())) {
            title = dialog->windowTitle();
            dialog->close();
        }
    });
    closer.start(20);
    RecordingPage::sendCommand(m_page, {{"cmd", "openprofilesdialog"}});
    closer.stop();
    // An empty title would mean that the timer never found the dialog.
    EXPECT_EQ(title, Settings::instance()->getLauncherTitle());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(PageCommandsTest, CredentialsAreStoredAndRemovedAsThePageAsks)
{
    run(R"({"cmd": "storeUserCredentials", "data": "credentials \"1\""})");
    run(R"({"cmd": "storeUserAuxiliaryInfo", "data": "{\"users\": []}"})");
    // Dropping the instance makes the next one start without anything held in memory, so the
    // values checked afterwards must have come from the store. A pointer taken earlier must not be
    // used after this call.
    UserInformation::resetForTests();
    UserInformation* user = UserInformation::instance();
    EXPECT_EQ(user->getUserCredentials(), "credentials \"1\"");
    EXPECT_EQ(user->getAuxiliaryUserInformation(), "{\"users\": []}");

    // A number in place of the text overwrites the earlier credentials with an empty text; it does
    // not leave them as they were.
    run(R"({"cmd": "storeUserCredentials", "data": 5})");
    UserInformation::resetForTests();
    EXPECT_EQ(UserInformation::instance()->getUserCredentials(), "") << "no text stores an empty one";

    run(R"({"cmd": "removeUserCredentialsAndAuxiliaryInfo"})");
    UserInformation::resetForTests();
    // After the removal the checks are that nothing is stored at all, which is different from the
    // empty text stored above.
    EXPECT_FALSE(UserInformation::instance()->getHasUserCredentials());
    EXPECT_FALSE(UserInformation::instance()->getHasAuxiliaryUserInformation());
}

TEST_F(PageCommandsTest, ClientCommandsActOnlyOnARunningClientOfAKnownServer)
{
    QProcess sleeper;
    // A real process is needed, because the quit command is judged by whether this one ends. A
    // minute is longer than the test takes, so it does not end by itself in between.
    sleeper.start("sleep", {"60"});
    ASSERT_TRUE(sleeper.waitForStarted());
    auto* client = new AttachedProcess(sleeper.processId(), "kal", "Runner \"1\"", 7);
    // The client object may be deleted once its process has ended; the QPointer tells whether it
    // still exists.
    QPointer<AttachedProcess> tracked(client);
    ClientProcesses::instance()->add(client);
    const QString running = R"(processstatus([{"isRunning":true,"server":"kal","username":"Runner \"1\""}]))";

    // Both the server and the user name have to match, and the name is compared with its case:
    // "runner" does not find "Runner". A missing name or one that is a number finds no client, so
    // the quit commands in these rows end nothing.
    const struct {
        const char* command;
        QStringList calls;
    } cases[] = {
        {R"({"cmd": "processstatus", "server": "kal", "username": "Runner \"1\""})", {running}},
        {R"({"cmd": "processstatus", "server": "kal", "username": "runner \"1\""})", {}},
        {R"({"cmd": "processstatus", "server": "vant", "username": "Runner \"1\""})", {}},
        {R"({"cmd": "processstatus", "server": "kal"})", {}},
        {R"({"cmd": "switchtoprocess", "server": "kal", "username": "Runner \"1\""})", {}},
        {R"({"cmd": "quitprocess", "server": "vant", "username": "Runner \"1\""})", {}},
        {R"({"cmd": "quitprocess", "server": "kal", "username": 1})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(run(QString::fromUtf8(c.command)), c.calls);
    }
    EXPECT_EQ(sleeper.state(), QProcess::Running) << "no other command ended the client";

    run(R"({"cmd": "quitprocess", "server": "kal", "username": "Runner \"1\""})");
    ASSERT_TRUE(waitForCondition([&] { return sleeper.state() == QProcess::NotRunning; }));
    // QProcess reports a process that was ended from outside as a crash, so this separates being
    // stopped from finishing its sleep.
    EXPECT_EQ(sleeper.exitStatus(), QProcess::CrashExit);
    // If the client object is still there, its end is reported by hand; if it has already been
    // deleted, nothing is left to do.
    if (tracked)
        tracked->onFinished(0);
}

TEST_F(PageCommandsTest, OnlyWebAddressesOpenAndTheBrowserEventKeepsNoQuery)
{
    const struct {
        const char* command;
        const char* opened;
        const char* recorded;
    } cases[] = {
        {R"({"cmd": "openurl", "url": "https://news.example/a b?ticket=secret#top", "medium": "news"})",
         "https://news.example/a%20b?ticket=secret#top", R"(url: "https://news.example/a b" medium: "news")"},
        {R"({"cmd": "openurl", "url": "HTTP://user:pw@shop.example/item?id=1"})", "http://user:pw@shop.example/item?id=1",
         R"(url: "http://shop.example/item" medium: "unknown")"},
        {R"({"cmd": "openurl", "url": "file:///etc/passwd"})", nullptr, nullptr},
        {R"x({"cmd": "openurl", "url": "javascript:alert(1)"})x", nullptr, nullptr},
        {R"({"cmd": "openurl", "url": "smb://share.example/x"})", nullptr, nullptr},
        {R"({"cmd": "openurl", "url": "//news.example/relative"})", nullptr, nullptr},
        {R"({"cmd": "openurl", "url": "https:///no-host"})", nullptr, nullptr},
        {R"({"cmd": "openurl", "url": ["https://news.example/"]})", nullptr, nullptr},
        {R"({"cmd": "openloginwidget", "url": "file:///etc/passwd", "username": "Runner"})", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // The list is not cleared by run(), so each row empties it to see only its own address.
        m_openedUrls.clear();
        EXPECT_EQ(run(QString::fromUtf8(c.command)), QStringList());
        EXPECT_EQ(m_openedUrls, c.opened ? QList<QUrl>{QUrl(c.opened)} : QList<QUrl>{});
        const QStringList events = eventTexts(takeEvents());
        EXPECT_EQ(events, c.recorded ? QStringList{QString("vyr_launcher.SystemBrowserOpened {%1}").arg(c.recorded)}
                                     : QStringList{});
    }

    // A browser that does not start is not recorded as opened.
    m_desktopOpens = false;
    // The scripted desktop now reports failure, and the event must depend on that result and not
    // on the request alone.
    run(R"({"cmd": "openurl", "url": "https://news.example/"})");
    EXPECT_TRUE(takeEvents().empty());
    m_desktopOpens = true;

    m_openedUrls.clear();
    // The folder in the command is ignored; both commands open the launcher's own folders, so a
    // page cannot choose the path.
    run(R"({"cmd": "openLauncherLogDirectory", "folder": "/etc"})");
    run(R"({"cmd": "openSharedCacheDirectory", "folder": "/etc"})");
    EXPECT_EQ(m_openedUrls, (QList<QUrl>{QUrl::fromLocalFile(Paths::getLauncherLogsFolder()),
                                         QUrl::fromLocalFile(Paths::getSharedCacheFolder())}));
}

TEST_F(PageCommandsTest, SharedCacheCommandsDriveTheCacheSection)
{
    EXPECT_EQ(run(R"({"cmd": "sharedCacheMoveDirectory"})"), QStringList()) << "nothing before the section opens";
    EXPECT_TRUE(m_folderQuestions.isEmpty());

    // Every server has its indexes, all of them empty: the cache holds
    // nothing that must stay.
    Servers* servers = Servers::instance();
    // Gives every server the same shared index in all three roles. An empty index means there is
    // nothing to keep, while a null pointer means that the server has no index.
    const auto setIndexes = [servers](const IndexPtr& index) {
        for (const QString& key : servers->getServerList()) {
            servers->getServer(key)->setIndex(index);
            servers->getServer(key)->setPrefetchIndex(index);
            servers->getServer(key)->setResourceIndex(index);
        }
    };
    setIndexes(IndexPtr::create());
    // The cache works in the background and may call the page after run() has returned, so these
    // calls are polled for instead of being taken from its result.
    const auto callsInclude = [this](const QString& call) {
        return waitForCondition([&] { return callTexts(RecordingPage::calls(m_page)).contains(call); });
    };

    const QStringList opened = run(R"({"cmd": "sharedCacheInitialize"})");
    EXPECT_EQ(opened.value(0), "setSharedCacheFolderName(" + compact(QJsonArray{Paths::getSharedCacheFolder()}) + ")");
    // The combined index is built on the pool; its end enables the buttons.
    EXPECT_TRUE(callsInclude("setSharedCacheButtons([true])"));

    // The scripted question returns no folder, so this checks only that the user is asked, now
    // that the section is open.
    run(R"({"cmd": "sharedCacheMoveDirectory"})");
    EXPECT_EQ(m_folderQuestions, QStringList{"Select shared cache location"});

    // Both runs end in the scan for files no index names.
    const QString scanning = R"(setSharedCacheProgressBarValue([0,"Scanning existing files"]))";
    run(R"({"cmd": "sharedCacheVerify"})");
    EXPECT_TRUE(callsInclude(scanning));
    // The section is closed and opened again so that the purge starts from a fresh state. run()
    // clears the recorded calls, so the wait below needs a new call enabling the buttons and
    // cannot be met by the earlier one.
    run(R"({"cmd": "sharedCacheClose"})");
    run(R"({"cmd": "sharedCacheInitialize"})");
    EXPECT_TRUE(callsInclude("setSharedCacheButtons([true])"));
    run(R"({"cmd": "sharedCachePurge"})");
    EXPECT_TRUE(callsInclude(scanning));

    // Created just before the close, so the single list change it counts belongs to that step.
    QSignalSpy listChanged(servers, &Servers::serverListChanged);
    run(R"({"cmd": "sharedCacheClose"})");
    EXPECT_EQ(listChanged.count(), 1);
    run(R"({"cmd": "sharedCacheFixPermissions"})");
    // The servers are shared by the whole test program, so the empty indexes are taken away again.
    setIndexes(IndexPtr());
}

TEST_F(PageCommandsTest, UpdateCommandsDownloadAndInstallTheBuildThePageNames)
{
    // Type 2 stands for OPTIONAL_BY_USER, as the version compared below shows. The scheduler is
    // blocked, so the download stays queued and the updater goes on naming this version as the one
    // being downloaded.
    const QStringList started = run(R"({"cmd": "downloadUpdate", "version": "2377900", "type": 2})");
    EXPECT_EQ(started.value(0), R"(launcherUpdateDownloadStarted(["2377900",2,false,false]))");
    EXPECT_EQ(m_updater->getDownloadingVersion().getSerialized(), LauncherVersion("2377900", OPTIONAL_BY_USER).getSerialized());
    EXPECT_EQ(eventsOf<vyr_launcher::LauncherUpdateFound>(takeEvents()).size(), 1);

    // Nothing was downloaded, so nothing is installed and the launcher runs on.
    run(R"({"cmd": "installUpdate", "version": "2377901", "app": true, "type": 1, "expired": true})");
    const QList<vyr_launcher::LauncherUpdateAccepted> accepted =
        eventsOf<vyr_launcher::LauncherUpdateAccepted>(takeEvents());
    ASSERT_EQ(accepted.size(), 1);
    EXPECT_EQ(accepted.at(0).update().target_version(), "2377901");
    EXPECT_TRUE(accepted.at(0).automatic());
    EXPECT_FALSE(accepted.at(0).updater_started());
    EXPECT_TRUE(m_exitCodes.isEmpty());

    // With "app" false the update concerns the web interface. It gets an event of its own type,
    // and the page is told nothing.
    EXPECT_EQ(run(R"({"cmd": "installUpdate", "version": "2377902", "app": false, "type": 1})"), QStringList());
    EXPECT_EQ(lines(eventTexts(takeEvents())), R"(vyr_launcher.LauncherUiUpdateAccepted {target_version: "2377902"})");
}

TEST_F(PageCommandsTest, TheLogViewerCommandConnectsOrStartsTheViewer)
{
    ScrivetStarter* starter = scrivetStarter();
    // The starter is shared, and the replacement below captures a local list by reference. Both
    // functions are therefore put back before the check, so neither can be called after this test
    // has ended.
    const ScrivetStarter::ProcessStarter savedStarter = starter->processStarter();
    const ScrivetStarter::Sleeper savedSleeper = starter->sleeper();
    QStringList started;
    // Writes the program down and returns false, as a start that failed would.
    starter->setProcessStarter([&started](const QString& program) {
        started.append(program);
        return false;
    });
    // Waiting costs no time, so retries while looking for the viewer do not slow the test.
    starter->setSleeper([](int) {});
    run(R"({"cmd": "openScrivet"})");
    starter->setProcessStarter(savedStarter);
    starter->setSleeper(savedSleeper);
    // Exactly one attempt is expected, with the viewer's own path.
    EXPECT_EQ(started, QStringList{starter->viewerExecutable()});
}

TEST_F(PageCommandsTest, TelemetryCommandsRecordTheirEventsWithDefaultsForMissingArguments)
{
    // An argument that is missing, of the wrong type or not a known word leaves its field unset,
    // and the event is usually still recorded. Words are matched with their case: "PLAY_NOW" is
    // stored and "play_now" is not. The login button is the exception, because anything other than
    // "automatic" records no event. In the list [4, "5", 6.0] the text gives an empty id, so the
    // ids keep their places, and 6.0 counts as 6. "app" decides between the launcher's event and
    // that of the web interface, and a missing one means the latter.
    const struct {
        const char* command;
        QStringList events;
    } cases[] = {
        {R"({"cmd": "useradded", "server": "kal", "userId": 12, "rememberType": "SSO"})",
         {R"(vyr_launcher.UserAdded {user_id { sequential: 12 } server: "kal" remember_type: SSO_REMEMBER})"}},
        {R"({"cmd": "useradded", "server": "kal", "rememberType": "always"})",
         {R"(vyr_launcher.UserAdded {user_id { } server: "kal"})"}},
        {R"({"cmd": "ui-settings", "settingsChanged": true, "startClientOnLogin": "yes", "startupDelay": 30,
             "rememberAccounts": true, "debugLogsEnabled": false})",
         {R"(vyr_launcher.UiSettings {settings_changed: true startup_delay_seconds: 30 remember_accounts: true})"}},
        {R"({"cmd": "user-toggled-remember", "serverId": "vant", "userId": 3, "rememberEnabled": true})",
         {R"(vyr_launcher.UserRememberToggled {user_id { sequential: 3 } server: "vant" remember_enabled: true})"}},
        {R"({"cmd": "usersremoved", "server": "kal", "userIds": [4, "5", 6.0]})",
         {R"(vyr_launcher.UsersRemoved {user_ids { sequential: 4 } user_ids { } user_ids { sequential: 6 } server: "kal"})"}},
        {R"({"cmd": "playbuttonclicked", "server": "kal", "sourceButton": "PLAY_NOW"})",
         {R"(vyr_launcher.PlayButtonClicked {source_button: PLAY_NOW server: "kal"})"}},
        {R"({"cmd": "playbuttonclicked", "server": "kal", "sourceButton": "play_now"})",
         {R"(vyr_launcher.PlayButtonClicked {server: "kal"})"}},
        {R"({"cmd": "playbuttonclicked", "server": "kal"})", {R"(vyr_launcher.PlayButtonClicked {server: "kal"})"}},
        {R"({"cmd": "loginbuttonclicked", "server": "kal", "origin": "automatic"})",
         {R"(vyr_launcher.LoginButtonClicked {server: "kal"})"}},
        {R"({"cmd": "loginbuttonclicked", "server": "kal", "origin": "AUTOMATIC"})", {}},
        {R"({"cmd": "loginbuttonclicked", "server": "kal"})", {}},
        {R"({"cmd": "bitnesswarningshown"})", {"vyr_launcher.BitnessWarningShown {}"}},
        {R"({"cmd": "bitnesswarningclosed"})", {"vyr_launcher.BitnessWarningClosed {}"}},
        {R"({"cmd": "loginfailed", "server": "vant", "type": "TIMEOUT"})",
         {R"(vyr_launcher.LoginFailed {server: "vant" error_type: TIMEOUT})"}},
        {R"({"cmd": "loginfailed", "server": "vant", "type": "timeout"})",
         {R"(vyr_launcher.LoginFailed {server: "vant"})"}},
        {R"({"cmd": "experimentparticipation", "inExperiment": true, "experimentName": "news", "experimentGroup": "b"})",
         {R"(vyr_launcher.AssignedToExperiment {name: "news" group: "b"})"}},
        {R"({"cmd": "experimentparticipation", "inExperiment": false, "experimentName": "news", "experimentGroup": "b"})",
         {}},
        {R"({"cmd": "uiSettingsToggled", "opened": true})",
         {R"(vyr_launcher.SettingsMenuToggled {opened: true web: true})"}},
        {R"({"cmd": "notificationDisplayed", "notificationCode": -3})",
         {R"(vyr_launcher.NotificationDisplayed {notification_code: -3})"}},
        {R"({"cmd": "notificationDisplayed", "notificationCode": 5})", {"vyr_launcher.NotificationDisplayed {}"}},
        {R"({"cmd": "notificationDisplayed"})", {"vyr_launcher.NotificationDisplayed {}"}},
        {R"({"cmd": "foundUiUpdate", "version": "v42"})", {R"(vyr_launcher.LauncherUiUpdateFound {target_version: "v42"})"}},
        {R"({"cmd": "displayUpdate", "version": "2377900", "app": true, "type": 5})",
         {R"(vyr_launcher.LauncherUpdateDisplayed {update { target_version: "2377900" reason: REQUIRED_BY_ZYK }})"}},
        {R"({"cmd": "displayUpdate", "version": "v42", "app": false, "type": 5})",
         {R"(vyr_launcher.LauncherUiUpdateDisplayed {target_version: "v42"})"}},
        {R"({"cmd": "deferUpdate", "version": "2377900", "app": true, "type": 99})",
         {R"(vyr_launcher.LauncherUpdateDeferred {update { target_version: "2377900" }})"}},
        {R"({"cmd": "deferUpdate", "version": "v42"})", {R"(vyr_launcher.LauncherUiUpdateDeferred {target_version: "v42"})"}},
        {R"({"cmd": "reauthenticationRequested", "username": "Runner", "server": "kal"})",
         {R"(vyr_launcher.ReauthenticationRequested {username: "Runner" server: "kal"})"}},
    };
    LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(run(QString::fromUtf8(c.command)), QStringList()) << "telemetry commands answer nothing";
        // Taking the events here empties the recorder for the next row, so an event too many shows
        // up in the row that caused it.
        EXPECT_EQ(lines(eventTexts(takeEvents())), lines(c.events));
    }
    // Code 5 is not accepted: the event carries no code and the replacement by 0 is logged. In the
    // row with -3 the code is kept.
    EXPECT_TRUE(log.joined().contains("Received UI notification code  5 but am displaying 0"));
}

TEST_F(PageCommandsTest, UserListsReadEveryEntryAndOnlyTheLauncherPageKnowsTheStore)
{
    // Four entries in four shapes: a complete one, a text in place of an object, one without a
    // server and one without ids.
    const char* command = R"({"cmd": "userlistloaded", "users": [
        {"server": "kal", "userIds": [1, 2]}, "stray", {"userIds": [3, "x"]}, {"server": "vant"}]})";
    // Every entry gives one users block, even the stray text, which becomes an empty one. Inside a
    // list the text "x" likewise gives an empty id instead of being skipped.
    const QString users = R"(users { server: "kal" user_ids { sequential: 1 } user_ids { sequential: 2 } } users { } )"
                          R"(users { user_ids { sequential: 3 } user_ids { } } users { server: "vant" })";

    run(QString::fromUtf8(command));
    EXPECT_EQ(lines(eventTexts(takeEvents())), lines({"vyr_launcher.WebLoaded {" + users + " launcher_started_from: NONE}"}));

    StandalonePage standalone;
    m_site->serveRecordingPage(m_site->version(), false);
    ASSERT_TRUE(standalone.load(m_site->pageUrl()));
    // Loading the second page may record events too; they are dropped before the commands are
    // compared.
    takeEvents();
    {
        FakeSteamworks steam;
        // The sign-in object is built anew while the fake is in place, and once more after the
        // block, when the fake is gone, so that later tests do not meet one made with it.
        SteamAuth::resetForTests();
        run(R"({"cmd": "userlistloaded"})");
        EXPECT_EQ(lines(eventTexts(takeEvents())), "vyr_launcher.WebLoaded {launcher_started_from: STEAM}");

        // A page that the web interface does not host cannot tell.
        RecordingPage::sendCommand(standalone.page, {{"cmd", "userlistloaded"}});
        EXPECT_EQ(lines(eventTexts(takeEvents())), "vyr_launcher.WebLoaded {}");
    }
    SteamAuth::resetForTests();

    // The list starts with an entry so that appending can be told from replacing. 1e20 does not
    // fit an int and becomes 0, while -4 is kept.
    QList<UsersOnServer> list{{"kept", {9}}};
    CustomWebPage::PopulateUsersFromJson(QJsonDocument::fromJson("[{\"server\": \"kal\", \"userIds\": [1e20, -4]}]").array(),
                                         list);
    ASSERT_EQ(list.size(), 2) << "entries are appended";
    EXPECT_EQ(list.at(1).userIds, (QList<int>{0, -4}));
}

// --- the console transport and the pages that may speak ---------------------------------

TEST_F(PageCommandsTest, CommandsArriveThroughTheConsoleAtAnyLevelAndOtherMessagesAreLogged)
{
    LogCapture log;
    RecordingPage::clearCalls(m_page);
    // The first two commands are written as an error and a warning. The level does not matter; the
    // prefix in front of the JSON makes a message a command.
    RecordingPage::evaluate(m_page, R"(__console("error", "launcher:" + JSON.stringify({cmd: "getprofiles", server: "kal"}));
                                      __console("warn", "launcher:" + JSON.stringify({cmd: "showSignupForm"})); true)");
    ASSERT_TRUE(RecordingPage::waitForCall(m_page, "showSignupForm"));
    EXPECT_EQ(RecordingPage::callNames(m_page), (QStringList{"profilelist", "showSignupForm"}));

    // Of these five messages two are errors that get reported: the one with the capital L, which
    // is ordinary text, and the one about the missing header, which is sorted out as a CORS error.
    // The last is a real command, so it must not appear as console output.
    RecordingPage::evaluate(m_page, R"(__console("info", "Hello from the page");
        __console("warn", "Careful");
        __console("error", "Launcher:" + JSON.stringify({cmd: "getprofiles", server: "kal"}));
        __console("error", "No 'Access-Control-Allow-Origin' header on https://api.example/data?key=api-secret");
        __console("log", "launcher:" + JSON.stringify({cmd: "settitlebarheight", height: 1})); true)");
    EXPECT_TRUE(waitForCondition([&] { return log.errorReportKinds().size() == 2; }));
    EXPECT_EQ(log.errorReportKinds(), (QStringList{"JavaScriptError", "CorsError"}));
    const QString logged = log.joined();
    EXPECT_TRUE(logged.contains("info: \"Hello from the page\""));
    EXPECT_TRUE(logged.contains("warning: \"Careful\""));
    EXPECT_TRUE(logged.contains("https://api.example/data"));
    EXPECT_FALSE(logged.contains("api-secret")) << "addresses in messages keep no query";
    EXPECT_FALSE(logged.contains("settitlebarheight\\\"")) << "a command is no console output";
    // The list is the same as before the second script: the title bar command calls nothing in the
    // page, and the misspelt getprofiles did not run.
    EXPECT_EQ(RecordingPage::callNames(m_page), (QStringList{"profilelist", "showSignupForm"}))
        << "a capital L is no command";
}

TEST_F(PageCommandsTest, TheSourceOfAPageMessageIsLoggedWithoutItsQuery)
{
    m_site->server().serve("/v1/talk", LauncherTestSite::html(
                                           "<script>console.error(\"Something broke\");</script>"));
    LogCapture log;
    StandalonePage page;
    // The script is inline, so the page's own address, query included, is the source that the
    // browser names for the message.
    QUrl address = m_site->server().url("/v1/talk");
    address.setQuery("steamTicket=ticket-secret");
    ASSERT_TRUE(page.load(address));
    EXPECT_TRUE(waitForCondition([&] { return log.errorReportKinds().contains("JavaScriptError"); }));
    EXPECT_TRUE(log.joined().contains("Something broke"));
    EXPECT_FALSE(log.joined().contains("ticket-secret"));
}

TEST_F(PageCommandsTest, AFrameOfAnotherSiteWritesOnlyShortTextsIntoTheLog)
{
    // Megabytes of console output, and frames whose addresses are megabytes
    // of data that write errors of their own.
    m_site->server().serve("/flood", LauncherTestSite::html(R"(<!DOCTYPE html><html><body><script>
        var big = new Array(1 << 20).join("x");
        for (var i = 0; i < 5; ++i)
          console.error("floodmark" + i + " " + big);
        console.warn("floodwarn " + big);
        console.info("floodinfo " + big);
        for (var j = 0; j < 3; ++j) {
          var inner = document.createElement("iframe");
          inner.src = "data:text/html," + encodeURIComponent("<script>console.error('datamark" + j + "')<\/script><!--" + big + "-->");
          document.body.appendChild(inner);
          var blob = document.createElement("iframe");
          blob.src = URL.createObjectURL(new Blob(["<script>console.error('blobmark')<\/script>" + big], {type: "text/html"}));
          document.body.appendChild(blob);
        }
        </script></body></html>)"));
    // Crash reporting takes reports, as in the launcher.
    ExceptionLogger::setReportSender([](const QString&, const QString&, const QString&, const QString&, int) { return true; });
    LogCapture log;
    // PageScript::text() turns the address into a JavaScript string literal, so it can be put into
    // the script without quoting it by hand. The trailing true gives the script a plain result.
    RecordingPage::evaluate(m_page, QStringLiteral("var frame = document.createElement('iframe'); frame.src = %1;"
                                                   " document.body.appendChild(frame); true")
                                        .arg(PageScript::text(foreignUrl("/flood").toString())));
    const auto seen = [&log](const QString& marker) { return log.count(marker); };
    // Waits for the last numbered error and for a message of each other kind, so the totals below
    // are not taken before the flood has arrived.
    ASSERT_TRUE(waitForCondition([&] {
        return seen("floodmark4") > 0 && seen("floodinfo") > 0 && seen("datamark2") > 0 && seen("blobmark") >= 3;
    })) << log.joined().left(2000).toStdString();
    // Half a second more for stragglers, since a total taken too early would come out too low and
    // pass.
    QTest::qWait(500);

    qint64 logged = 0;
    int longest = 0;
    for (const QString& line : log.messages()) {
        logged += line.size();
        longest = qMax(longest, line.size());
    }
    // The page writes seven messages of about a million characters each, as joining 1 << 20 empty
    // entries gives 1048575 letters. All that is logged must stay under 204800 characters, so each
    // message has to be cut short.
    EXPECT_LT(logged, 200 * 1024) << "characters logged";
    EXPECT_LT(longest, 2000) << "the longest line";
    // One error, one line; the error reporter passes at most one a minute on
    // with a line of its own.
    int floodLines = 0;
    for (int i = 0; i < 5; ++i)
        floodLines += seen(QStringLiteral("floodmark%1").arg(i));
    // Five errors give five lines, and the reporter may add one for a single error it passes on,
    // which makes six at most.
    EXPECT_GE(floodLines, 5);
    EXPECT_LE(floodLines, 6) << log.messages().filter("floodmark").join("\n").toStdString();
    EXPECT_TRUE(log.joined().contains("data: (")) << "a data address is logged as its scheme and length";
    // The sender is shared by the whole program, so it is taken out again for the tests that
    // follow.
    ExceptionLogger::setReportSender({});
}

// Short messages in a loop: a document logs a bounded number of them, and
// the launcher page's next load logs again.
TEST_F(PageCommandsTest, AFrameWritingMessagesInALoopFillsTheLogOnlyUpToItsDocumentsShare)
{
    m_site->server().serve("/chatter", LauncherTestSite::html(R"(<!DOCTYPE html><html><body><script>
        for (var i = 0; i < 20000; ++i)
          console.log("chattermark " + i);
        console.log("chatterdone");
        </script></body></html>)"));
    LogCapture log;
    RecordingPage::evaluate(m_page, QStringLiteral("var frame = document.createElement('iframe'); frame.src = %1;"
                                                   " document.body.appendChild(frame); true")
                                        .arg(PageScript::text(foreignUrl("/chatter").toString())));
    // The notice marks the point at which the document has used up its share.
    ASSERT_TRUE(waitForCondition([&log] { return log.count("the rest are not logged") > 0; }));
    // Another second in which a message logged too many, or a second notice, would still show up.
    QTest::qWait(1000);
    EXPECT_LE(log.count("chattermark"), PageMessageBudget::messagesPerDocument);
    // Written after the 20000 others, so it comes when the share is already spent.
    EXPECT_EQ(log.count("chatterdone"), 0);
    EXPECT_EQ(log.count("the rest are not logged"), 1);

    // A new load gives the page a new share. The launcher also logs once that messages of the
    // previous page were left out.
    m_page->load(m_site->pageUrl());
    ASSERT_TRUE(RecordingPage::waitForCall(m_page, "setVersion"));
    EXPECT_EQ(log.count("console messages of the last page were not logged"), 1);
    RecordingPage::evaluate(m_page, QStringLiteral("console.log('aftermark'); true"));
    // An ordinary message is logged again, which shows that the limit ended with the old document.
    EXPECT_TRUE(waitForCondition([&log] { return log.count("aftermark") == 1; }));
}

TEST_F(PageCommandsTest, APlayFromThePageReachesTheServersOwnStart)
{
    // A page with the launcher's own client start; the server is not ready,
    // so the start is refused and the page is told.
    StandalonePage page;
    ASSERT_TRUE(page.load(m_site->pageUrl()));
    // The refusal below depends on this state; a server that is ready would lead to a real start.
    ASSERT_FALSE(Servers::instance()->getServer("kal")->isReady());
    // The page has received its first call, so it is ready for commands, and the events of loading
    // it can be dropped.
    ASSERT_TRUE(RecordingPage::waitForCall(page.page, "setVersion"));
    takeEvents();
    RecordingPage::sendCommand(page.page, {{"cmd", "launchvyr"}, {"server", "kal"}, {"username", "Runner"},
                                           {"token", "sso-token"}, {"userId", 7}});
    ASSERT_TRUE(RecordingPage::waitForCall(page.page, "processFailedDuringStartup"));
    // The user's name comes back together with 1, the same pair that a failed client start sends
    // when its flag is true.
    EXPECT_EQ(RecordingPage::argumentsOf(page.page, "processFailedDuringStartup"),
              QList<QJsonArray>{QJsonArray({"Runner", 1})});
    EXPECT_EQ(eventsOf<vyr_launcher::NotificationDisplayed>(takeEvents()).value(0).notification_code(), 15);
    // The recorder in the fixture belongs to the other page, so an empty list shows that the start
    // went through the launcher's own code.
    EXPECT_TRUE(m_starts.isEmpty());
}

TEST_F(PageCommandsTest, PagesOffTheLauncherSiteAreRefusedEveryCommand)
{
    // Only a login window shows other sites: the host that is not the
    // launcher's, and the launcher's host on another port.
    UserInformation::instance()->setUserCredentials("stored");
    HttpsTestServer otherPort;
    otherPort.serve("/v1/", LauncherTestSite::html(RecordingPage::html(false)));
    // One address differs in its host and the other only in its port, so a comparison by host name
    // alone would let the second one pass.
    const QList<QUrl> strangers{foreignUrl("/v1/"), otherPort.url("/v1/")};
    // A choice of commands that open, start, store, answer or record something, so obeying any of
    // them would show in one of the checks below.
    const QList<QJsonObject> commands{
        {{"cmd", "openurl"}, {"url", "https://evil.example/"}},
        {{"cmd", "launchvyr"}, {"server", "kal"}, {"token", "t"}},
        {{"cmd", "storeUserCredentials"}, {"data", "planted"}},
        {{"cmd", "getprofiles"}, {"server", "kal"}},
        {{"cmd", "userlistloaded"}},
        {{"cmd", "ssoCode"}},
    };
    for (const QUrl& address : strangers) {
        SCOPED_TRACE(address.toString().toStdString());
        StandalonePage stranger;
        // The page is tied to the launcher page as a login window is, and that connection must not
        // give it any rights.
        stranger.page->setOwner(m_page);
        ASSERT_TRUE(stranger.load(address));
        takeEvents();
        LogCapture log;
        for (const QJsonObject& command : commands)
            RecordingPage::sendCommand(stranger.page, command);
        // The count has to match the number of commands exactly, so each is refused once and none
        // goes missing unnoticed.
        EXPECT_TRUE(waitForCondition([&] { return log.count("Ignoring the command") == commands.size(); }));
        EXPECT_TRUE(log.joined().contains("Ignoring the command \"storeUserCredentials\" of a page that is not the launcher's"));
        EXPECT_TRUE(m_openedUrls.isEmpty());
        EXPECT_TRUE(m_starts.isEmpty());
        EXPECT_TRUE(takeEvents().empty());
        EXPECT_EQ(UserInformation::instance()->getUserCredentials(), "stored");
    }
    LogCapture log;

    // The built-in error page may only send its links to the browser.
    StandalonePage builtIn;
    // This page comes from the program's own resources and not from the site, yet it is held to
    // one command only.
    ASSERT_TRUE(builtIn.load(QUrl("qrc:/errorpage/index.html")));
    RecordingPage::evaluate(builtIn.page,
                            R"(console.log("launcher:" + JSON.stringify({cmd: "storeUserCredentials", data: "planted"}));
                               true)");
    // A link of the page itself: its own script hands it on.
    RecordingPage::evaluate(builtIn.page,
                            R"(updateContent({header: "Error", content: "<a id='help' href='https://support.example/'>help</a>"});
                               document.getElementById("help").click(); true)");
    // Opening the link is the last step, so by then the earlier store command has been handled and
    // its refusal can be looked for.
    EXPECT_TRUE(waitForCondition([&] { return !m_openedUrls.isEmpty(); }));
    EXPECT_EQ(m_openedUrls, QList<QUrl>{QUrl("https://support.example/")});
    EXPECT_TRUE(log.joined().contains("Ignoring the command \"storeUserCredentials\" of a page built into the launcher"));
    EXPECT_EQ(UserInformation::instance()->getUserCredentials(), "stored");
}

TEST_F(PageCommandsTest, LoginPagesAreHeardByTheLauncherPageOnlyInTheLoginCommands)
{
    m_site->server().serve("/login/", LauncherTestSite::html(RecordingPage::html(false)));
    StandalonePage login;
    login.page->setOwner(m_page);
    ASSERT_TRUE(login.load(m_site->server().url("/login/")));
    LogCapture log;
    RecordingPage::clearCalls(m_page);
    // Only the last of these four belongs to a login page. It is sent last on purpose of the wait
    // below: once its line is logged, the other three have been dealt with.
    RecordingPage::sendCommand(login.page, {{"cmd", "getprofiles"}, {"server", "kal"}});
    RecordingPage::sendCommand(login.page, {{"cmd", "openurl"}, {"url", "https://news.example/"}});
    RecordingPage::sendCommand(login.page, {{"cmd", "javascriptReady"}});
    RecordingPage::sendCommand(login.page, {{"cmd", "ssoCode"}, {"code", "login-code"}});
    EXPECT_TRUE(waitForCondition([&] { return log.joined().contains("Got ssoCode:"); }));
    // Three commands were refused, among them javascriptReady, which belongs to the launcher page
    // and not to a login page.
    EXPECT_EQ(log.count("of a login page"), 3);
    EXPECT_TRUE(log.joined().contains("Ignoring the command \"getprofiles\" of a login page"));
    EXPECT_TRUE(m_openedUrls.isEmpty());
    EXPECT_EQ(pageCallsSoFar(), QStringList()) << "nothing reached the launcher page";
    EXPECT_FALSE(log.joined().contains("login-code"));

    // Its owner gone, a login page is still one.
    login.page->setOwner(nullptr);
    RecordingPage::sendCommand(login.page, {{"cmd", "getprofiles"}, {"server", "kal"}});
    EXPECT_TRUE(waitForCondition([&] { return log.count("of a login page") == 4; }));
}

TEST_F(PageCommandsTest, AFrameOfAnotherSiteInsideTheLauncherPageIsRefusedEveryCommand)
{
    // Every way a script of another site can write to the console from a
    // frame inside the launcher page: directly, through code made from a
    // text, and through an inline script, each also naming itself after the
    // launcher's own script; and the launcher's own script loaded into the
    // frame. Each tries every command that changes the launcher's state.
    const QUrl ownScript = m_site->server().url("/v1/app.js");
    // Replaces the launcher's script for this test. It sends whatever the window lists in
    // __commands, and the empty default makes it do nothing in a page that has no such list.
    m_site->server().serve("/v1/app.js", HttpsTestServer::ok(R"js(
        (window.__commands || []).forEach(function (c) { console.log("launcher:" + JSON.stringify(c)); });
        )js").withHeader("Content-Type", "text/javascript"));
    QUrl frame = m_site->server().url("/frame");
    // The same server under another host name, so the browser treats the frame as a different site
    // although the content comes from the same place.
    frame.setHost("localhost");
    // The script's address is filled in twice: as the name that the made-up code gives itself and
    // as the source of the script tag at the end.
    const QString frameHtml = QStringLiteral(R"js(<!DOCTYPE html><html><body><script>
        var ownScript = %1;
        window.__commands = [
          {cmd: "storeUserCredentials", data: "planted"},
          {cmd: "settings", value: JSON.stringify({LauncherIgnoreCertErrors: true})},
          {cmd: "launchvyr", server: "kal", token: "t", username: "Runner", userId: 1},
          {cmd: "openurl", url: "https://evil.example/"}
        ];
        window.__commands.forEach(function (command) {
          var code = "console.log(" + JSON.stringify("launcher:" + JSON.stringify(command)) + ")";
          [code, code + "\n//# sourceURL=" + ownScript].forEach(function (body) {
            eval(body);
            (new Function(body))();
            var inline = document.createElement("script");
            inline.text = body;
            document.body.appendChild(inline);
          });
          console.log("launcher:" + JSON.stringify(command));
          // The launcher page's console is out of its reach.
          try { top.console.log("launcher:" + JSON.stringify(command)); } catch (e) {}
          try { parent.console.log.call(console, "launcher:" + JSON.stringify(command)); } catch (e) {}
        });
        </script><script src=%1></script></body></html>)js")
                                  .arg(PageScript::text(ownScript.toString()));
    m_site->server().serve("/frame", LauncherTestSite::html(frameHtml.toUtf8()));
    // Known values are taken before the frame loads: the credentials here and the certificate
    // setting below, which one of the commands tries to switch on.
    UserInformation::instance()->setUserCredentials("stored");
    const bool ignoredCertErrors = Config::instance()->getIgnoreCertErrors();
    LogCapture log;
    RecordingPage::evaluate(m_page, QStringLiteral("var frame = document.createElement('iframe'); frame.src = %1;"
                                                   " document.body.appendChild(frame); true")
                                        .arg(PageScript::text(frame.toString())));

    // Eight attempts of each command, every one refused by its word.
    const QStringList words{"storeUserCredentials", "settings", "launchvyr", "openurl"};
    const auto refusals = [&log](const QString& word) {
        return log.count(QStringLiteral("Ignoring the command \"%1\" of a frame that is not the launcher page's own")
                             .arg(word));
    };
    // The wait needs exactly eight for every word. The loop after it compares them one by one, so
    // that a failure names the command.
    EXPECT_TRUE(waitForCondition([&] {
        return std::all_of(words.begin(), words.end(), [&](const QString& word) { return refusals(word) == 8; });
    })) << log.joined().toStdString();
    for (const QString& word : words)
        EXPECT_EQ(refusals(word), 8) << word.toStdString();
    EXPECT_EQ(UserInformation::instance()->getUserCredentials(), "stored");
    EXPECT_EQ(Config::instance()->getIgnoreCertErrors(), ignoredCertErrors);
    EXPECT_TRUE(m_starts.isEmpty());
    EXPECT_TRUE(m_openedUrls.isEmpty());
    EXPECT_TRUE(eventsOf<vyr_launcher::SettingsSaved>(takeEvents()).isEmpty());

    // Nothing of the page's console tells the secret.
    EXPECT_FALSE(RecordingPage::evaluate(m_page, "String(console.log) + String(console.error) + Object.keys(window)")
                     .toString()
                     .contains(QRegularExpression("[0-9a-f]{32}")));

    // The launcher page's own script still commands, after a change of its
    // address within the document too.
    RecordingPage::evaluate(m_page, "location.hash = 'news'; history.pushState({}, '', '#more'); true");
    RecordingPage::sendCommand(m_page, {{"cmd", "openurl"}, {"url", "https://news.example/"}});
    EXPECT_TRUE(waitForCondition([&] { return !m_openedUrls.isEmpty(); }));
    EXPECT_EQ(m_openedUrls, QList<QUrl>{QUrl("https://news.example/")});
}

TEST_F(PageCommandsTest, AFrameThatTakesTheTopWindowWithAClickOnlyReachesTheSystemBrowser)
{
    // With a click inside it, a frame of another site may move the whole
    // window; the launcher's window shows only the launcher's pages, so the
    // address goes to the system browser instead.
    const QUrl foreignPage = foreignUrl("/v1/");
    // The page served here runs the given script when it is clicked, and clickInFrame() places it
    // in a frame of the launcher page.
    const QUrl frame = serveClickPage("/takeover", QStringLiteral("top.location.href = %1;")
                                                       .arg(PageScript::text(foreignPage.toString())));
    UserInformation::instance()->setUserCredentials("stored");
    LogCapture log;
    ASSERT_TRUE(clickInFrame(m_page, frame));
    // Either result ends the wait: the address went to the browser, or the window itself moved. A
    // wrong result is then reported at once instead of after a timeout.
    ASSERT_TRUE(waitForCondition([&] { return !m_openedUrls.isEmpty() || m_page->url().host() == "localhost"; }));
    EXPECT_EQ(m_page->url(), m_site->pageUrl());
    EXPECT_EQ(m_openedUrls, QList<QUrl>{foreignPage});
    EXPECT_TRUE(log.joined().contains("to the system browser")) << log.joined().toStdString();
    EXPECT_EQ(UserInformation::instance()->getUserCredentials(), "stored");

    // Whatever kind of address the frame tries, the window stays; only web
    // addresses reach the browser, and a burst of them only its first.
    m_openedUrls.clear();
    // Addresses are passed to the system browser at limited intervals. Waiting one out keeps the
    // first part of the test from using up the turn of the second.
    QTest::qWait(CustomWebPage::systemBrowserIntervalMs);
    // Four kinds of address and then fifty web addresses in one click. Each of the first four is
    // tried on its own, so an exception from one does not stop the others.
    const QUrl tries = serveClickPage("/tries", QStringLiteral(R"(
        ["about:blank", "data:text/html,<h1>x</h1>", "http://127.0.0.1:%1/v1/", "zeduredur://callback?code=c&state=s"]
          .forEach(function (address) { try { top.location.href = address; } catch (e) {} });
        for (var i = 0; i < 50; ++i) top.location.href = "https://burst" + i + ".example/";)")
                                                  .arg(m_site->server().port()));
    ASSERT_TRUE(clickInFrame(m_page, tries));
    ASSERT_TRUE(waitForCondition([&] { return !m_openedUrls.isEmpty(); }));
    // Gives a late navigation or further browser openings time to show before the address and the
    // count are checked.
    QTest::qWait(500);
    EXPECT_EQ(m_page->url(), m_site->pageUrl()) << m_page->url().toString().toStdString();
    // Fifty-odd tries in one go; a slow machine may spread them over a
    // second or two, no more.
    EXPECT_LE(m_openedUrls.size(), 3) << m_openedUrls.size();
    // The about, data and custom scheme addresses must not be among those opened.
    for (const QUrl& opened : m_openedUrls)
        EXPECT_TRUE(opened.scheme() == "http" || opened.scheme() == "https") << opened.toString().toStdString();
    // The launcher page must have come through all this in working order, so it is asked for an
    // answer once more.
    RecordingPage::sendCommand(m_page, {{"cmd", "getprofiles"}, {"server", "kal"}});
    EXPECT_TRUE(RecordingPage::waitForCall(m_page, "profilelist"));
}
