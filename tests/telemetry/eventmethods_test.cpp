/*
 * Checks that calls on EventLogger turn their arguments into the expected protobuf events. A
 * fixture gives each test a recorder that captures its queue; a test makes calls, takes the
 * captured entries and inspects the messages. The largest test runs a table of calls and compares
 * each message with one parsed from text. Further tests look at settings and machine data read at
 * the time of the call, and at content reports that reach the recorder through installed sinks,
 * partly from pool threads. Two plain tests cover pure helpers and need no recorder. Config is a
 * process-wide singleton, so its settings are reset around each fixture test.
 */
#include "config.h"
#include "contenteventsinks.h"
#include "contenttelemetry.h"
#include "copiertelemetry.h"
#include "eventblocks.h"
#include "eventlogger.h"
#include "helpers.h"
#include "testenvironment.h"
#include "unpackingtelemetry.h"

#include <QNetworkInterface>
#include <QSysInfo>
#include <QtConcurrent>
#include <QTimeZone>

#include "vyr_launcher/launcher.pb.h"
#include "vyr_launcher/orbel.pb.h"

#include <google/protobuf/stubs/strutil.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using google::protobuf::Message;

// A recorder that keeps what it queues: nothing reaches a network.
std::unique_ptr<EventLogger> capturingRecorder(const std::string& systemSnapshot = {})
{
    // The snapshot and clocks are handed over through the setup at construction, so a test that
    // needs another snapshot has to build a new recorder instead of changing the existing one.
    EventLogger::Setup setup;
    setup.endpoint = QStringLiteral("127.0.0.1:9");
    setup.systemSnapshot = systemSnapshot;
    // Both clocks return constants, so the time the recorder sees does not differ between runs.
    // The table's expected texts contain only times that were passed as arguments.
    setup.currentTime = [] { return qint64(1700000000123); };
    setup.steadyTime = [] { return qint64(0); };
    auto recorder = std::make_unique<EventLogger>(std::move(setup));
    // Capturing is switched on before the recorder is handed out, so the first event a test queues
    // is already kept for takeCapturedEventsForTests().
    recorder->captureEventsForTests();
    return recorder;
}

// Holds the recorder and the clean settings that a test starts from. Tests either go through
// only() for a single event, or call the recorder directly and take the captured entries
// themselves when several are expected.
class EventMethodsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The settings are cleared before Config reads them, and the recorder is built last, so
        // values left behind by an earlier test cannot show up in an event's settings block.
        TestEnvironment::resetSettings();
        Config::instance()->initialize();
        recorder = capturingRecorder();
    }

    void TearDown() override
    {
        // The recorder is destroyed before the settings are reset, so it does not outlive the
        // state its test worked with.
        recorder.reset();
        TestEnvironment::resetSettings();
    }

    // The one message a call queued.
    std::unique_ptr<Message> only(const std::function<void(EventLogger&)>& call)
    {
        // The table test calls this once per row on the same recorder, so it relies on taking the
        // entries to empty the buffer as well. If entries stayed behind, the second row would see
        // two and fail.
        call(*recorder);
        std::vector<EventQueueEntry> captured = recorder->takeCapturedEventsForTests();
        EXPECT_EQ(captured.size(), 1u);
        // EXPECT_EQ records the failure but carries on, and the ASSERT macros cannot be used in a
        // function that returns a value. Returning null avoids calling front() on an empty vector
        // and leaves it to the caller to stop.
        if (captured.size() != 1)
            return nullptr;
        // Ownership of the message moves to the caller, because the vector and its entry end with
        // this function.
        return std::move(captured.front().message);
    }

    // A test may replace this with a recorder built from a different setup, as the start event
    // test does.
    std::unique_ptr<EventLogger> recorder;
};

// A message of the same type as `like`, read from its text form.
std::unique_ptr<Message> parsed(const Message& like, const std::string& text)
{
    // New() creates an empty message of the dynamic type behind the reference and passes ownership
    // to the caller, so one helper serves every row without naming the generated classes.
    std::unique_ptr<Message> message(like.New());
    // A field name unknown to that type makes parsing fail, and the text is printed with the
    // failure. An empty text is valid and gives a message with no fields set, which the
    // "installed" row uses.
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, message.get())) << text;
    return message;
}

// Turns raw bytes into something that can stand inside a quoted string of the protobuf text
// format. Unprintable bytes become octal escapes and printable ones stay: the first four bytes of
// updateId, 0f 1e 2d 3c, become \017\036-<.
std::string bytesText(const QByteArray& bytes)
{
    return google::protobuf::CEscape(bytes.toStdString());
}

// A fixed, non-null id. Its namespace scope lets lambdas use it without a capture, including those
// that run on a pool thread.
const QUuid updateId = QUuid::fromString(QStringLiteral("{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}"));

// One table row: a label for failure output, the call to make, the full name of the expected
// message type and the expected content.
struct Case {
    const char* what;
    std::function<void(EventLogger&)> call;
    const char* type;
    std::string fields; // text form of every field that must be set, and nothing else
};

} // namespace

// Every row: the call queues exactly one message of the given type, and the
// message holds exactly the given fields. Presence counts: an attached but
// empty sub-message is not the same as a missing one.
TEST_F(EventMethodsTest, EachMethodQueuesItsMessageWithTheConvertedFields)
{
    // The quotes are part of the value, so a row can append it directly after "client_update_uuid:
    // ".
    const std::string uuid = "\"" + bytesText(updateId.toRfc4122()) + "\"";
    // The two versions differ in both number and reason, so a row fails if either is mixed up.
    // Rows that use them capture by reference, which holds because the table is run before this
    // function returns.
    const LauncherVersion required(QStringLiteral("2377900"), REQUIRED_BY_ZYK);
    const LauncherVersion offered(QStringLiteral("2377901"), OPTIONAL_BY_ZYK);

    // A plain number or flag that is zero or false does not appear in the expected text: the
    // native menu row passes false for opened and lists only qt. That is also why user 0 and user
    // -1 both expect an empty user_id. Where a negative value goes into an unsigned 32-bit field
    // it wraps: -1 becomes 4294967295 and -2 becomes 4294967294.
    const std::vector<Case> cases = {
        // One user id: always an identifier; a negative id leaves it empty.
        {"unknown user", [](EventLogger& r) { r.clientLaunched("tq", -1, "pvp", DirectxMode::DX11); },
         "vyr_launcher.ClientLaunched",
         R"(target_server: "tq" client_options { directx_mode: DX11 } user_id {} settings_profile: "pvp")"},
        {"user zero", [](EventLogger& r) { r.clientShutdown("tq", 0); }, "vyr_launcher.ClientShutdown",
         R"(server: "tq" user_id {})"},
        {"known user", [](EventLogger& r) { r.clientCrashed("sisi", 42, -11); }, "vyr_launcher.ClientCrashed",
         R"(server: "sisi" user_id { sequential: 42 } exit_code: -11)"},
        {"user added", [](EventLogger& r) { r.userAdded("tq", -1, RememberType::SSO_REMEMBER); },
         "vyr_launcher.UserAdded", R"(user_id {} server: "tq" remember_type: SSO_REMEMBER)"},
        {"remember toggled", [](EventLogger& r) { r.userRememberToggled("tq", 9, true); },
         "vyr_launcher.UserRememberToggled", R"(user_id { sequential: 9 } server: "tq" remember_enabled: true)"},
        // A list of ids: every id taken as unsigned, without a test.
        {"ids removed", [](EventLogger& r) { r.usersRemoved("tq", {5, -1}); }, "vyr_launcher.UsersRemoved",
         R"(user_ids { sequential: 5 } user_ids { sequential: 4294967295 } server: "tq")"},
        {"users shown",
         [](EventLogger& r) { r.webLoaded({{"tq", {}}, {"sisi", {1, -2}}}, Platform::STEAM); },
         "vyr_launcher.WebLoaded",
         R"(users { server: "tq" }
            users { server: "sisi" user_ids { sequential: 1 } user_ids { sequential: 4294967294 } }
            launcher_started_from: STEAM)"},
        // The menu alternatives: 1 is the page's menu, any other value the native one.
        {"web menu", [](EventLogger& r) { r.settingsMenuToggled(true, SettingsMenuType::WEB); },
         "vyr_launcher.SettingsMenuToggled", "opened: true web: true"},
        {"native menu", [](EventLogger& r) { r.settingsMenuToggled(false, SettingsMenuType::NATIVE); },
         "vyr_launcher.SettingsMenuToggled", "qt: true"},
        {"other menu", [](EventLogger& r) { r.settingsMenuToggled(true, SettingsMenuType(7)); },
         "vyr_launcher.SettingsMenuToggled", "opened: true qt: true"},
        // Addresses: IPv4 as its number, IPv6 as its text, anything else neither;
        // the failing address without its query, where the gateway's token travels.
        {"ipv4 host",
         [](EventLogger& r) {
             // The IPv4 number has the first octet as its highest byte: 10 * 16777216 + 1 * 65536
             // + 2 * 256 + 3 = 167838211.
             r.certificateErrorOccurred("https://a.test/x?server=tq&token=secret", QHostAddress("10.1.2.3"), 11,
                                        true, false);
         },
         "vyr_launcher.CertificateErrorOccurred",
         R"(url: "https://a.test/x" host_ip { v4: 167838211 } error_code: 11 user_prompted: true)"},
        {"ipv6 host",
         [](EventLogger& r) {
             // The address goes in with upper-case digits and is expected in lower case, the form
             // QHostAddress prints. The two flags are the reverse of the IPv4 row, so swapping
             // them in the conversion would fail both rows.
             r.certificateErrorOccurred("https://b.test", QHostAddress("2001:DB8::1"), 6, false, true);
         },
         "vyr_launcher.CertificateErrorOccurred",
         R"(url: "https://b.test" host_ip { v6: "2001:db8::1" } error_code: 6 user_ignored: true)"},
        {"no host",
         [](EventLogger& r) { r.certificateErrorOccurred("https://c.test", QHostAddress(), 1, false, false); },
         "vyr_launcher.CertificateErrorOccurred", R"(url: "https://c.test" host_ip {} error_code: 1)"},
        // Update ids and optional texts: left out when null or empty.
        {"first update",
         [](EventLogger& r) { r.clientUpdateStarted("tq", "2900100", "", QUuid(), "macOS"); },
         "vyr_launcher.ClientUpdateStarted", R"(target_server: "tq" target_version: "2900100" platform: "macOS")"},
        {"next update",
         [](EventLogger& r) { r.clientUpdateStarted("tq", "2900101", "2900100", updateId, "macOS"); },
         "vyr_launcher.ClientUpdateStarted",
         R"(target_server: "tq" target_version: "2900101" previous_version: "2900100" platform: "macOS"
            client_update_uuid: )" + uuid},
        {"file failed",
         [](EventLogger& r) {
             // The null id must leave client_update_uuid out altogether. Speeds in this table,
             // such as 1.5, 2.5 and 0.5, have exact binary forms, so comparing them for equality
             // does not suffer from rounding.
             r.fileUpdateFailed(2, true, "https://r.test/ab/cd", DownloadType::ClientPrefetch, 1.5f, QUuid());
         },
         "vyr_launcher.FileUpdateFailed",
         R"(error_code: 2 rescheduled: true url: "https://r.test/ab/cd" download_type: CLIENT_PREFETCH
            download_speed: 1.5)"},
        {"bundle stage",
         [](EventLogger& r) { r.unpackingBundlesFailed("B.bundle.3", UnpackingStage::SIZE_VALIDATION, updateId); },
         "vyr_launcher.UnpackingBundlesFailed",
         R"(file_name: "B.bundle.3" stage: SIZE_VALIDATION client_update_uuid: )" + uuid},
        {"copier", [](EventLogger& r) { r.copierFailed(6, "ab/cd_1", updateId); }, "vyr_launcher.CopierFailed",
         R"(error_code: 6 file_name: "ab/cd_1" client_update_uuid: )" + uuid},
        // Launcher update: the block carries the version and its reason unchanged.
        {"update failed",
         [&](EventLogger& r) { r.launcherUpdateFailed(required, false, UPDATE_UPDATER_NOT_STARTED); },
         "vyr_launcher.LauncherUpdateFailedToStart",
         R"(update { target_version: "2377900" reason: REQUIRED_BY_ZYK } error_code: 7)"},
        {"download failed",
         [&](EventLogger& r) { r.launcherUpdateDownloadFailed(offered, true, 3, 2.5f); },
         "vyr_launcher.LauncherUpdateFailed",
         R"(error_code: 3 target_version: "2377901" download_speed: 2.5
            update { target_version: "2377901" reason: OPTIONAL_BY_ZYK elevated: true })"},
        {"update cancelled", [&](EventLogger& r) { r.launcherUpdateDownloadCancelled(offered, false, 0.5f); },
         "vyr_launcher.LauncherUpdateCancelled",
         R"(target_version: "2377901" download_speed: 0.5
            update { target_version: "2377901" reason: OPTIONAL_BY_ZYK })"},
        {"updater started", [&](EventLogger& r) { r.launcherUpdateStarted(required, false); },
         "vyr_launcher.UpdateStarted",
         R"(target_version: "2377900" update { target_version: "2377900" reason: REQUIRED_BY_ZYK })"},
        {"applied before start",
         [&](EventLogger& r) { r.launcherUpdateAppliedBeforeStartup(required, false, 1699999999); },
         "vyr_launcher.LauncherUpdateAppliedBeforeStartup",
         R"(update { target_version: "2377900" reason: REQUIRED_BY_ZYK } timestamp { seconds: 1699999999 })"},
        // Times that are arguments but not part of the event.
        {"installed", [](EventLogger& r) { r.launcherInstalled(1699999999); }, "vyr_launcher.Installed", ""},
        {"first client", [](EventLogger& r) { r.clientInitiallyLaunched("tq", 1699999999); },
         "vyr_launcher.ClientInitiallyLaunched", R"(target_server: "tq")"},
        // Signed counts into unsigned fields.
        {"ui settings", [](EventLogger& r) { r.uiSettings(true, false, -1, true, false); }, "vyr_launcher.UiSettings",
         "settings_changed: true startup_delay_seconds: 4294967295 remember_accounts: true"},
        {"page loaded", [](EventLogger& r) { r.webPageLoaded("https://l.test/", "https://l.test/a", 850, true); },
         "vyr_launcher.WebPageLoaded",
         R"(start_url: "https://l.test/" finish_url: "https://l.test/a" load_duration_milliseconds: 850
            success: true)"},
        // Argument order that differs from the message's.
        {"reauthentication", [](EventLogger& r) { r.reauthenticationRequested("tq", "pilot"); },
         "vyr_launcher.ReauthenticationRequested", R"(username: "pilot" server: "tq")"},
        {"play button", [](EventLogger& r) { r.playButtonClicked("tq", PlayButton::LAUNCH_GROUP); },
         "vyr_launcher.PlayButtonClicked", R"(source_button: LAUNCH_GROUP server: "tq")"},
        {"login flow", [](EventLogger& r) { r.loginFlowStarted(DisplayMethod::POPUP_WINDOW); },
         "vyr_launcher.LoginFlowStarted", "display_method: POPUP_WINDOW"},
        {"login failed", [](EventLogger& r) { r.loginFailed("tq", LoginErrorType::TIMEOUT); },
         "vyr_launcher.LoginFailed", R"(server: "tq" error_type: TIMEOUT)"},
        {"unicode text",
         [](EventLogger& r) { r.systemBrowserOpened(QStringLiteral("https://x.test/\u00e9"), "unknown"); },
         "vyr_launcher.SystemBrowserOpened", R"(url: "https://x.test/\303\251" medium: "unknown")"},
        // Every address of every event leaves without query, fragment and user
        // information: the launcher page's address carries the store ticket.
        {"page with ticket",
         [](EventLogger& r) {
             // One address has a query and the other a fragment, so each of the two fields has to
             // be cut on its own; both end up as the same text. The false success flag is absent
             // from the expected fields.
             r.webPageLoaded("https://l.test/kal/?steamticket=14000000ab&lang=en", "https://l.test/kal/#login", 90,
                             false);
         },
         "vyr_launcher.WebPageLoaded",
         R"(start_url: "https://l.test/kal/" finish_url: "https://l.test/kal/" load_duration_milliseconds: 90)"},
        {"download with credentials",
         [](EventLogger& r) {
             // User information before the host and the query after the path are both expected to
             // go, while host and path stay. The speed of 0, the false flag and the null id leave
             // no fields.
             r.fileUpdateFailed(7, false, "https://user:pw@r.test/ab/cd?token=t", DownloadType::ClientBinaries, 0,
                                QUuid());
         },
         "vyr_launcher.FileUpdateFailed", R"(error_code: 7 url: "https://r.test/ab/cd" download_type: CLIENT_BINARIES)"},
        {"browser with query",
         [](EventLogger& r) { r.systemBrowserOpened("https://x.test/help?session=s#part", "news"); },
         "vyr_launcher.SystemBrowserOpened", R"(url: "https://x.test/help" medium: "news")"},
        {"address inside a text",
         [](EventLogger& r) { r.copierFailed(4, "see https://x.test/f?sig=abc for ab/cd", QUuid()); },
         "vyr_launcher.CopierFailed", R"(error_code: 4 file_name: "see https://x.test/f for ab/cd")"},
    };

    // A wrong type or wrong fields let the loop go on, so one run can report several faulty rows.
    // A row without exactly one message ends the whole test.
    for (const Case& c : cases) {
        // Adds the row's label to failures raised inside this iteration, including those from
        // only() and parsed().
        SCOPED_TRACE(c.what);
        const std::unique_ptr<Message> message = only(c.call);
        // The lines below dereference the message, so a null result from only() has to stop here.
        ASSERT_TRUE(message);
        // The type needs its own check because the expected message is created from the actual one
        // and therefore shares its type. Without it, the "installed" row with its empty text would
        // accept an empty message of another type.
        EXPECT_EQ(message->GetDescriptor()->full_name(), c.type);
        const std::unique_ptr<Message> expected = parsed(*message, c.fields);
        // Equality works in both directions: a listed field that is missing fails, and so does a
        // set field that the row does not list.
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*message, *expected))
            << "got:      " << message->ShortDebugString() << "\nexpected: " << expected->ShortDebugString();
    }
}

// Queues two settings events with changes in between and looks at both only afterwards. This shows
// that each event holds the values of its own moment: a block cached from the first call would
// break the second event, and one filled in late would break the first.
TEST_F(EventMethodsTest, SettingsBlockIsReadAtEachCall)
{
    Config* config = Config::instance();
    config->setLanguage(QStringLiteral("de"));
    config->setClientLaunchDelay(2);
    config->setDownloadEverything(false);

    // This event must be queued before the setters below run; it is the one expected to keep "de",
    // 2 and false.
    recorder->settingsSaved();
    config->setLanguage(QStringLiteral("fr"));
    config->setClientLaunchDelay(9);
    config->setDownloadEverything(true);
    // Reported as remember_accounts. It is set only between the two saves, so the first event
    // shows the value after the reset, which is false.
    config->setAutoPinAccounts(true);
    recorder->settingsSaved();

    std::vector<EventQueueEntry> captured = recorder->takeCapturedEventsForTests();
    // Stops the test before the indexing below if an entry is missing.
    ASSERT_EQ(captured.size(), 2u);
    // The cast does not check the type; it relies on settingsSaved() queueing a SettingsSaved
    // message. Both references point into messages owned by captured, so that vector has to stay
    // alive until the last check.
    const auto& before = static_cast<const vyr_launcher::SettingsSaved&>(*captured[0].message).settings();
    const auto& after = static_cast<const vyr_launcher::SettingsSaved&>(*captured[1].message).settings();

    EXPECT_EQ(before.language(), "de");
    EXPECT_EQ(before.startup_delay_seconds(), 2);
    EXPECT_FALSE(before.download_everything());
    EXPECT_FALSE(before.remember_accounts());

    EXPECT_EQ(after.language(), "fr");
    EXPECT_EQ(after.startup_delay_seconds(), 9);
    EXPECT_TRUE(after.download_everything());
    EXPECT_TRUE(after.remember_accounts());
    EXPECT_FALSE(after.run_clients_with_dx9());
    // Compared with what Config returns instead of a literal, so these two checks hold whatever
    // the default values are.
    EXPECT_EQ(after.enable_hardware_rendering(), config->getEnableHardwareRendering());
    EXPECT_EQ(after.use_system_configuration_for_proxy(), config->getUseProxy());
}

// Compares the start event with facts gathered from the host at run time. The operating system and
// bitness are literals, so the test passes only on 64-bit Linux.
TEST_F(EventMethodsTest, StartEventDescribesThisMachineTruthfully)
{
    // The snapshot travels as serialized bytes. Setting one recognisable number, 7, and finding it
    // again in system_information shows that the bytes were parsed into the event.
    platform::Information snapshot;
    snapshot.mutable_version()->set_major(7);
    // Replaces the fixture's recorder, which was built with an empty snapshot.
    recorder = capturingRecorder(snapshot.SerializeAsString());

    // The milliseconds are there to test the split of the timestamp: the whole seconds go into
    // seconds, and 456 ms * 1000000 gives nanos 456000000.
    const QDateTime processStart(QDate(2026, 12, 17), QTime(1, 2, 3, 456), QTimeZone::utc());
    recorder->launcherStarted(processStart, true);
    std::vector<EventQueueEntry> captured = recorder->takeCapturedEventsForTests();
    ASSERT_EQ(captured.size(), 1u);
    const auto& started = static_cast<const vyr_launcher::Started&>(*captured.front().message);

    const vyr_launcher::OS& os = started.host().os();
    EXPECT_EQ(os.kind(), vyr_launcher::OS::LINUX);
    EXPECT_EQ(os.bitness(), vyr_launcher::BITNESS_64);
    EXPECT_EQ(os.version(), QSysInfo::productVersion().toStdString());
    EXPECT_EQ(os.buildversion(), QSysInfo::kernelVersion().toStdString());
    EXPECT_EQ(os.prettyproductname(), QSysInfo::prettyProductName().toStdString());
    EXPECT_EQ(os.processorarchitecture(), QSysInfo::currentCpuArchitecture().toStdString());

    // The first interface with an address of its own: never the loopback's zeros.
    QByteArray mac;
    // Works out the expected address independently of the recorder. An interface is skipped if it
    // is a loopback or if all its bytes are zero; an empty address is skipped too, since 0 zeros
    // equal a size of 0. An address such as 52:54:00:12:34:56 has one zero in six bytes and
    // counts. If no interface qualifies, mac stays empty and the event must report an empty
    // address.
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        const QByteArray bytes = ParseHardwareAddress(interface.hardwareAddress());
        if (!(interface.flags() & QNetworkInterface::IsLoopBack) && bytes.count('\0') != bytes.size()) {
            mac = bytes;
            break;
        }
    }
    EXPECT_EQ(started.host().mac_address(), mac.toStdString());
    EXPECT_TRUE(started.host().md5_hash().empty());

    EXPECT_EQ(started.process_start_time().seconds(), processStart.toSecsSinceEpoch());
    EXPECT_EQ(started.process_start_time().nanos(), 456000000);
    // The provider is a oneof, so the case is checked as well as the value: it shows which
    // alternative was chosen.
    EXPECT_EQ(started.provider_case(), vyr_launcher::Started::kNoInstallerProvider);
    EXPECT_TRUE(started.no_installer_provider());
    EXPECT_TRUE(started.started_by_updater());
    EXPECT_FALSE(started.running_elevated());
    EXPECT_TRUE(started.has_settings());
    EXPECT_EQ(started.system_information().version().major(), 7u);

    const QByteArray device = Config::instance()->getDeviceId();
    // Without the size check, the comparison below would also pass if both sides were empty.
    EXPECT_EQ(device.size(), 16);
    EXPECT_EQ(started.device(), device.toStdString());
}

// Needs no fixture, because the conversion is a static function of its text alone.
TEST(EventMethodsRememberType, PageWordsInAnyCase)
{
    // Case is ignored, but otherwise the whole word must match: a leading space already gives
    // UNKNOWN. An empty text gives UNKNOWN as well, not NONE.
    const std::vector<std::pair<QString, RememberType>> cases = {
        {"none", RememberType::NONE},
        {"SSO", RememberType::SSO_REMEMBER},
        {"Ui-Setting", RememberType::UI_ALWAYS_REMEMBER},
        {"remember", RememberType::UNKNOWN},
        {"", RememberType::UNKNOWN},
        {" sso", RememberType::UNKNOWN},
    };
    for (const auto& [text, type] : cases)
        EXPECT_EQ(EventLogger::stringToRememberType(text), type) << text.toStdString();
}

// Content delivery reaches the recorder only through its sinks; once they are
// installed, each content report arrives as the recorder's event, also from a
// pool thread, and after removal nothing arrives.
TEST_F(EventMethodsTest, ContentSinksFeedTheRecorder)
{
    // The sinks receive a plain pointer and the fixture keeps ownership, so remove() is called
    // below before TearDown destroys the recorder.
    ContentEventSinks::install(recorder.get());
    ContentTelemetry::certificateErrorOccurred("https://a.test/i", QHostAddress("::1"), 12, true, true);
    // Waiting for the pool task fixes the order of events, which the indexes below depend on, and
    // makes sure the report has been made before the next one.
    QtConcurrent::run([] { CopierTelemetry::copierFailed(5, "ab/cd_2", updateId); }).waitForFinished();
    ContentTelemetry::fileUpdateFailed(2, true, "https://c.test/ab/cd", DownloadType::ClientPrefetch, 1.5f, QUuid());
    // The three reports share one task, so they arrive in call order as entries 3, 4 and 5.
    QtConcurrent::run([] {
        UnpackingTelemetry::unpackingBundlesStarted(2, 30, updateId);
        // The stage is the content side's own enum here; the check on entry 4 shows that it is
        // translated to the message's CHECKSUM value.
        UnpackingTelemetry::unpackingBundlesFailed("ef/gh", UnpackingTelemetry::Stage::Checksum, updateId);
        UnpackingTelemetry::unpackingBundlesCompleted(2, 30, 4096, QUuid());
    }).waitForFinished();
    ContentEventSinks::remove();
    // The four reports after removal must be dropped without failing. If they still arrived, the
    // count below would be 10 instead of 6.
    ContentTelemetry::certificateErrorOccurred("https://a.test/late", QHostAddress(), 1, false, false);
    CopierTelemetry::copierFailed(3, "late", QUuid());
    ContentTelemetry::fileUpdateFailed(3, false, "https://c.test/late", DownloadType::ClientBinaries, 0, QUuid());
    UnpackingTelemetry::unpackingBundlesStarted(1, 1, QUuid());

    std::vector<EventQueueEntry> captured = recorder->takeCapturedEventsForTests();
    ASSERT_EQ(captured.size(), 6u);
    // Compares the printed form, so it also depends on the order in which protobuf prints fields.
    // The null id passed to this report must not appear.
    EXPECT_EQ(captured[2].message->ShortDebugString(),
              R"(error_code: 2 rescheduled: true url: "https://c.test/ab/cd" download_type: CLIENT_PREFETCH download_speed: 1.5)");
    EXPECT_EQ(captured[3].message->GetDescriptor()->name(), "UnpackingBundlesStarted");
    const auto& failed = static_cast<const vyr_launcher::UnpackingBundlesFailed&>(*captured[4].message);
    EXPECT_EQ(failed.file_name(), "ef/gh");
    EXPECT_EQ(failed.stage(), vyr_launcher::UnpackingBundlesFailed::CHECKSUM);
    EXPECT_EQ(captured[5].message->ShortDebugString(), "bundle_count: 2 file_count: 30 extracted_byte_size: 4096");
    EXPECT_EQ(captured[0].message->ShortDebugString(),
              R"(url: "https://a.test/i" host_ip { v6: "::1" } error_code: 12 user_prompted: true user_ignored: true)");
    const auto& copier = static_cast<const vyr_launcher::CopierFailed&>(*captured[1].message);
    EXPECT_EQ(copier.error_code(), 5u);
    EXPECT_EQ(copier.file_name(), "ab/cd_2");
    // The id is carried as its 16 raw bytes, not as the usual text with dashes.
    EXPECT_EQ(copier.client_update_uuid(), updateId.toRfc4122().toStdString());
}

// Runs the selection rule on hand-written interface lists, so cases the test machine may not have,
// such as tunnels or no interfaces at all, are covered as well.
TEST(EventBlocksTest, TheReportedHardwareAddressIsTheFirstThatIsNotLoopback)
{
    using Facts = QList<EventBlocks::InterfaceFacts>;
    // Each interface is an address text and a loopback flag. The flag alone rules an entry out,
    // even with a usable address. Without the flag, an empty text or one made of zeros is passed
    // over, whatever its length. The chosen text is returned as it was given, upper case included.
    const struct {
        const char* what;
        Facts interfaces;
        QString reported;
    } cases[] = {
        {"loopback first", {{"00:00:00:00:00:00", true}, {"52:54:00:12:34:56", false}}, "52:54:00:12:34:56"},
        {"loopback with an address", {{"02:00:00:00:00:01", true}, {"52:54:00:12:34:56", false}}, "52:54:00:12:34:56"},
        {"tunnels have none",
         {{"00:00:00:00:00:00", true}, {"", false}, {"00:00:00:00", false}, {"AA:BB:CC:DD:EE:FF", false}},
         "AA:BB:CC:DD:EE:FF"},
        {"first of several", {{"52:54:00:00:00:01", false}, {"52:54:00:00:00:02", false}}, "52:54:00:00:00:01"},
        {"only loopback", {{"00:00:00:00:00:00", true}}, QString()},
        {"nothing listed", {}, QString()},
    };
    // If nothing qualifies, an empty text is expected; QString equality does not distinguish a
    // null string from an empty one.
    for (const auto& c : cases)
        EXPECT_EQ(EventBlocks::reportedHardwareAddress(c.interfaces), c.reported) << c.what;
}
