// The event methods of EventLogger: one message per call, built from the
// arguments and the common blocks, then handed to the queue.

#include "eventlogger.h"

#include "config.h"
#include "eventblocks.h"
#include "eventloggercategory.h"
#include "loggableurl.h"
#include "settings.h"

#include <QUrl>

#include "vyr_launcher/launcher.pb.h"

#include <memory>

using namespace EventBlocks;

// --- Launcher life cycle -------------------------------------------------

void EventLogger::launcherInstalled(qint64 installTime)
{
    Q_UNUSED(installTime)
    queueAllocatedEvent(std::make_unique<vyr_launcher::Installed>());
}

// Takes a snapshot at the time of the call: Config, Settings and m_systemInformation are read
// here, not when the event leaves the queue. They must hold their values before this runs, and
// both instance() pointers must be non-null, since they are dereferenced without a check.
void EventLogger::launcherStarted(const QDateTime& processStart, bool startedByUpdater)
{
    auto event = std::make_unique<vyr_launcher::Started>();

    // The address is looked up once and kept, so the text printed below and the one handed to
    // fillHost are the same even if the interfaces change in between.
    const QString hardwareAddress = reportedHardwareAddress(systemInterfaces());
    if (!hardwareAddress.isEmpty())
        qCDebug(lcEventLogger).noquote() << "Hardware address:" << hardwareAddress;
    // This runs for an empty address too. mutable_host() creates the block inside the event, so a
    // started event has a host block whether or not an address was found.
    fillHost(event->mutable_host(), hardwareAddress, Settings::instance()->getMachineHash());

    // The helper is given milliseconds since the epoch, which do not depend on the time zone
    // processStart is expressed in. launcherUpdateAppliedBeforeStartup, by contrast, writes whole
    // seconds straight into its timestamp.
    setTimestamp(event->mutable_process_start_time(), processStart.toMSecsSinceEpoch());
    // The same helper fills the block in settingsSaved, so the settings at startup and those after
    // a save have the same layout and can be compared field by field.
    fillSettings(event->mutable_settings(), *Config::instance());
    event->set_no_installer_provider(true);
    event->set_started_by_updater(startedByUpdater);
    *event->mutable_system_information() = m_systemInformation;
    // The array is held in a local because constData() points into it: the bytes must stay alive
    // until set_device has copied them, and the pointer and the size must come from the same
    // array.
    const QByteArray device = Config::instance()->getDeviceId();
    // The length is passed explicitly so that a zero byte does not end the value early. An ID of
    // the three bytes 41 00 42 is stored as three bytes, where a plain C string would stop after
    // the first.
    event->set_device(device.constData(), std::size_t(device.size()));
    event->set_running_elevated(false);
    // Ownership moves to the queue and the local pointer is null afterwards, so every field has to
    // be set before this call. The same holds for the other methods that build an event in a
    // local.
    queueAllocatedEvent(std::move(event));
}

// Records the details as the caller passes them. For the ownership token it is the path text that
// goes into the event; the file is not opened or read here.
void EventLogger::epicLauncherInitialized(const QString& applicationName, const QString& environment,
                                          const QString& displayName, const QString& userId, const QString& locale,
                                          const QString& ownershipTokenPath)
{
    auto event = std::make_unique<vyr_launcher::EpicGamesInitialized>();
    event->set_application_name(utf8(applicationName));
    event->set_environment(utf8(environment));
    event->set_epic_display_name(utf8(displayName));
    event->set_epic_user_id(utf8(userId));
    event->set_locale(utf8(locale));
    event->set_ownership_verification_token_path(utf8(ownershipTokenPath));
    queueAllocatedEvent(std::move(event));
}

// No field is set: the message type alone tells what happened. The warning events and
// loginCancelled work the same way.
void EventLogger::firstTimeSteamStarted()
{
    queueAllocatedEvent(std::make_unique<vyr_launcher::FirstTimeSteamStarted>());
}

// --- Launcher self-update ------------------------------------------------

void EventLogger::launcherUpdateFound(const LauncherVersion& version, bool elevated)
{
    auto event = std::make_unique<vyr_launcher::LauncherUpdateFound>();
    // fillUpdate writes through the pointer into the block owned by the event, so nothing has to
    // be assigned back. The other self-update events use the same helper, which keeps their update
    // block uniform from discovery to installation.
    fillUpdate(event->mutable_update(), version, elevated);
    queueAllocatedEvent(std::move(event));
}

void EventLogger::launcherUpdateDownloadStarted(const LauncherVersion& version, bool elevated)
{
    auto event = std::make_unique<vyr_launcher::LauncherUpdateDownloadStarted>();
    fillUpdate(event->mutable_update(), version, elevated);
    queueAllocatedEvent(std::move(event));
}

// The version is used twice, once for the event's own target version and once for the shared
// update block. Both must come from the same argument, or the two parts of one event would
// disagree.
void EventLogger::launcherUpdateDownloaded(const LauncherVersion& version, bool elevated, float downloadSpeed)
{
    auto event = std::make_unique<vyr_launcher::LauncherUpdateDownloaded>();
    event->set_target_version(utf8(version.getVersion()));
    // The speed is stored without conversion, so the unit is whatever the caller measured in.
    // Callers of the events with a download speed need to agree on one unit for the figures to be
    // comparable.
    event->set_download_speed(downloadSpeed);
    fillUpdate(event->mutable_update(), version, elevated);
    queueAllocatedEvent(std::move(event));
}

// The message is called LauncherUpdateCancelled, without the word download. It has the same fields
// as the downloaded event, so the message type is what separates a cancelled download from a
// finished one.
void EventLogger::launcherUpdateDownloadCancelled(const LauncherVersion& version, bool elevated, float downloadSpeed)
{
    auto event = std::make_unique<vyr_launcher::LauncherUpdateCancelled>();
    event->set_target_version(utf8(version.getVersion()));
    event->set_download_speed(downloadSpeed);
    fillUpdate(event->mutable_update(), version, elevated);
    queueAllocatedEvent(std::move(event));
}

// Mind the names: a failed download is sent as LauncherUpdateFailed, while the method
// launcherUpdateFailed sends LauncherUpdateFailedToStart. Swapping the two would report a download
// problem as an updater that did not start.
void EventLogger::launcherUpdateDownloadFailed(const LauncherVersion& version, bool elevated, int errorCode,
                                               float downloadSpeed)
{
    auto event = std::make_unique<vyr_launcher::LauncherUpdateFailed>();
    // The cast keeps the 32 bits but drops the sign: 5 stays 5, while -1 becomes 4294967295. A
    // reader gets a negative code back by treating the value as a signed 32-bit number.
    event->set_error_code(quint32(errorCode));
    event->set_target_version(utf8(version.getVersion()));
    event->set_download_speed(downloadSpeed);
    fillUpdate(event->mutable_update(), version, elevated);
    queueAllocatedEvent(std::move(event));
}

void EventLogger::launcherUpdateDisplayed(const LauncherVersion& version, bool elevated)
{
    auto event = std::make_unique<vyr_launcher::LauncherUpdateDisplayed>();
    fillUpdate(event->mutable_update(), version, elevated);
    queueAllocatedEvent(std::move(event));
}

void EventLogger::launcherUpdateDeferred(const LauncherVersion& version, bool elevated)
{
    auto event = std::make_unique<vyr_launcher::LauncherUpdateDeferred>();
    fillUpdate(event->mutable_update(), version, elevated);
    queueAllocatedEvent(std::move(event));
}

// The two flags are independent and neither is derived from the other. An accepted update whose
// updater did not start is therefore still recorded here, with updaterStarted false.
void EventLogger::launcherUpdateAccepted(const LauncherVersion& version, bool elevated, bool automatic,
                                         bool updaterStarted)
{
    auto event = std::make_unique<vyr_launcher::LauncherUpdateAccepted>();
    event->set_target_version(utf8(version.getVersion()));
    event->set_automatic(automatic);
    event->set_updater_started(updaterStarted);
    fillUpdate(event->mutable_update(), version, elevated);
    queueAllocatedEvent(std::move(event));
}

// The message type is plain UpdateStarted, without the launcher prefix its neighbours have. It
// concerns the launcher itself; an update of the game client is reported by clientUpdateStarted.
void EventLogger::launcherUpdateStarted(const LauncherVersion& version, bool elevated)
{
    auto event = std::make_unique<vyr_launcher::UpdateStarted>();
    event->set_target_version(utf8(version.getVersion()));
    fillUpdate(event->mutable_update(), version, elevated);
    queueAllocatedEvent(std::move(event));
}

void EventLogger::launcherUpdateFailed(const LauncherVersion& version, bool elevated, LauncherUpdateErrors error)
{
    auto event = std::make_unique<vyr_launcher::LauncherUpdateFailedToStart>();
    fillUpdate(event->mutable_update(), version, elevated);
    // The enumerator's number is what gets sent, so renumbering LauncherUpdateErrors would change
    // the meaning of codes in events recorded before and after the change.
    event->set_error_code(quint32(error));
    queueAllocatedEvent(std::move(event));
}

// Takes the time as an argument because the update was applied before this run could record it;
// the event would otherwise not tell when that happened.
void EventLogger::launcherUpdateAppliedBeforeStartup(const LauncherVersion& version, bool elevated, qint64 appliedAt)
{
    auto event = std::make_unique<vyr_launcher::LauncherUpdateAppliedBeforeStartup>();
    fillUpdate(event->mutable_update(), version, elevated);
    // appliedAt has to be in seconds since the epoch. 1700000000 is stored as it is, with a zero
    // fraction below; a millisecond value such as 1700000000000 would be read as a date tens of
    // thousands of years ahead.
    event->mutable_timestamp()->set_seconds(appliedAt);
    event->mutable_timestamp()->set_nanos(0);
    queueAllocatedEvent(std::move(event));
}

void EventLogger::launcherUpdateAppliedOnShutdown(const LauncherVersion& version, bool elevated)
{
    auto event = std::make_unique<vyr_launcher::LauncherUpdateAppliedOnShutdown>();
    fillUpdate(event->mutable_update(), version, elevated);
    queueAllocatedEvent(std::move(event));
}

// --- Web interface update ------------------------------------------------

void EventLogger::launcherUiUpdateFound(const QString& version)
{
    // Web interface updates are identified by a version string alone. There is no LauncherVersion
    // and no elevation flag, so these four events have no shared update block and differ only in
    // their message type.
    auto event = std::make_unique<vyr_launcher::LauncherUiUpdateFound>();
    event->set_target_version(utf8(version));
    queueAllocatedEvent(std::move(event));
}

void EventLogger::launcherUiUpdateDisplayed(const QString& version)
{
    auto event = std::make_unique<vyr_launcher::LauncherUiUpdateDisplayed>();
    event->set_target_version(utf8(version));
    queueAllocatedEvent(std::move(event));
}

void EventLogger::launcherUiUpdateDeferred(const QString& version)
{
    auto event = std::make_unique<vyr_launcher::LauncherUiUpdateDeferred>();
    event->set_target_version(utf8(version));
    queueAllocatedEvent(std::move(event));
}

void EventLogger::launcherUiUpdateAccepted(const QString& version)
{
    auto event = std::make_unique<vyr_launcher::LauncherUiUpdateAccepted>();
    event->set_target_version(utf8(version));
    queueAllocatedEvent(std::move(event));
}

// --- Game client ---------------------------------------------------------

void EventLogger::clientInitiallyLaunched(const QString& server, qint64 launchedAt)
{
    Q_UNUSED(launchedAt)
    auto event = std::make_unique<vyr_launcher::ClientInitiallyLaunched>();
    event->set_target_server(utf8(server));
    queueAllocatedEvent(std::move(event));
}

void EventLogger::clientLaunched(const QString& server, int userId, const QString& settingsProfile, DirectxMode mode)
{
    auto event = std::make_unique<vyr_launcher::ClientLaunched>();
    event->set_target_server(utf8(server));
    // The cast carries the number across, so DX12, which is 3, arrives as 3.
    // mutable_client_options() creates the options block even for UNKNOWN, so a launch event has
    // that block whatever the mode.
    event->mutable_client_options()->set_directx_mode(vyr_launcher::graphics::DirectXMode(mode));
    setUserId(event->mutable_user_id(), userId);
    event->set_settings_profile(utf8(settingsProfile));
    queueAllocatedEvent(std::move(event));
}

void EventLogger::clientShutdown(const QString& server, int userId)
{
    auto event = std::make_unique<vyr_launcher::ClientShutdown>();
    event->set_server(utf8(server));
    setUserId(event->mutable_user_id(), userId);
    queueAllocatedEvent(std::move(event));
}

// Has the same server and user as clientShutdown plus the exit code. The caller decides which of
// the two to send; the code is not examined here, so a zero would still be recorded as a crash.
void EventLogger::clientCrashed(const QString& server, int userId, int exitCode)
{
    auto event = std::make_unique<vyr_launcher::ClientCrashed>();
    event->set_server(utf8(server));
    setUserId(event->mutable_user_id(), userId);
    // The code is passed as a signed int, unlike the error codes that are cast to quint32. A
    // process result of 4294967295 held in an int is -1 at this point.
    event->set_exit_code(exitCode);
    queueAllocatedEvent(std::move(event));
}

// Opens the series of events for one client update. The caller must pass the same updateId to the
// later file, unpacking, copier, completed and failed events, because that ID is what ties them
// together.
void EventLogger::clientUpdateStarted(const QString& server, const QString& targetVersion,
                                      const QString& previousVersion, const QUuid& updateId, const QString& platform)
{
    auto event = std::make_unique<vyr_launcher::ClientUpdateStarted>();
    event->set_target_server(utf8(server));
    event->set_target_version(utf8(targetVersion));
    // An empty string means there is no earlier version to name, and the setter is then not called
    // at all.
    if (!previousVersion.isEmpty())
        event->set_previous_version(utf8(previousVersion));
    event->set_client_update_uuid(updateUuidBytes(updateId));
    event->set_platform(utf8(platform));
    queueAllocatedEvent(std::move(event));
}

void EventLogger::clientUpdateCompleted(const QString& server, float downloadSpeed, const QString& targetVersion,
                                        quint64 bytesDownloaded, const QUuid& updateId)
{
    auto event = std::make_unique<vyr_launcher::ClientUpdateCompleted>();
    event->set_target_server(utf8(server));
    event->set_download_speed(downloadSpeed);
    event->set_target_version(utf8(targetVersion));
    event->set_bytes_downloaded(bytesDownloaded);
    event->set_client_update_uuid(updateUuidBytes(updateId));
    queueAllocatedEvent(std::move(event));
}

// Has no version argument. The target version of a failed update has to be looked up in the
// started event with the same update ID, which is why that ID must match.
void EventLogger::clientUpdateFailed(const QString& server, quint32 errorCode, float downloadSpeed,
                                     quint64 bytesDownloaded, const QUuid& updateId)
{
    auto event = std::make_unique<vyr_launcher::ClientUpdateFailed>();
    event->set_target_server(utf8(server));
    event->set_error_code(errorCode);
    event->set_download_speed(downloadSpeed);
    event->set_bytes_downloaded(bytesDownloaded);
    event->set_client_update_uuid(updateUuidBytes(updateId));
    queueAllocatedEvent(std::move(event));
}

// --- Content delivery ----------------------------------------------------

void EventLogger::downloadInterrupted(float downloadSpeed, const QString& targetVersion, quint64 bytesDownloaded)
{
    // This event takes no update ID, unlike the other download and unpacking events. The target
    // version and the byte count are all it offers for relating it to a particular update.
    auto event = std::make_unique<vyr_launcher::DownloadInterrupted>();
    event->set_download_speed(downloadSpeed);
    event->set_target_version(utf8(targetVersion));
    event->set_bytes_downloaded(bytesDownloaded);
    queueAllocatedEvent(std::move(event));
}

// Describes one file, not the whole update, so several of these can share an updateId. The
// rescheduled flag keeps a failure that will be tried again apart from a final one.
void EventLogger::fileUpdateFailed(quint32 errorCode, bool rescheduled, const QString& url, DownloadType type,
                                   float downloadSpeed, const QUuid& updateId)
{
    auto event = std::make_unique<vyr_launcher::FileUpdateFailed>();
    event->set_error_code(errorCode);
    event->set_rescheduled(rescheduled);
    event->set_url(utf8(url));
    // The conversion is by number and checks nothing, so the values of DownloadType must stay
    // equal to those of the schema's enumeration.
    event->set_download_type(vyr_launcher::FileUpdateFailed::DownloadType(type));
    event->set_download_speed(downloadSpeed);
    event->set_client_update_uuid(updateUuidBytes(updateId));
    queueAllocatedEvent(std::move(event));
}

void EventLogger::unpackingBundlesStarted(quint32 bundleCount, quint32 fileCount, const QUuid& updateId)
{
    auto event = std::make_unique<vyr_launcher::UnpackingBundlesStarted>();
    event->set_bundle_count(bundleCount);
    event->set_file_count(fileCount);
    event->set_client_update_uuid(updateUuidBytes(updateId));
    queueAllocatedEvent(std::move(event));
}

// Names the file and the stage in place of the counts. The counts for the same run are in the
// started event with the same update ID.
void EventLogger::unpackingBundlesFailed(const QString& fileName, UnpackingStage stage, const QUuid& updateId)
{
    auto event = std::make_unique<vyr_launcher::UnpackingBundlesFailed>();
    event->set_file_name(utf8(fileName));
    // A failure at CHECKSUM is sent as 4. A new stage needs the same number in the schema before
    // it is used here, or the reader will not recognise it.
    event->set_stage(vyr_launcher::UnpackingBundlesFailed::UnpackingStage(stage));
    event->set_client_update_uuid(updateUuidBytes(updateId));
    queueAllocatedEvent(std::move(event));
}

// Repeats both counts from the started event, so the two can be compared, and adds the extracted
// size. That size is 64 bits wide because a 32-bit count would wrap just past 4 GB.
void EventLogger::unpackingBundlesCompleted(quint32 bundleCount, quint32 fileCount, quint64 extractedBytes,
                                            const QUuid& updateId)
{
    auto event = std::make_unique<vyr_launcher::UnpackingBundlesCompleted>();
    event->set_bundle_count(bundleCount);
    event->set_file_count(fileCount);
    event->set_extracted_byte_size(extractedBytes);
    event->set_client_update_uuid(updateUuidBytes(updateId));
    queueAllocatedEvent(std::move(event));
}

void EventLogger::copierFailed(quint32 errorCode, const QString& fileName, const QUuid& updateId)
{
    auto event = std::make_unique<vyr_launcher::CopierFailed>();
    event->set_error_code(errorCode);
    event->set_file_name(utf8(fileName));
    event->set_client_update_uuid(updateUuidBytes(updateId));
    queueAllocatedEvent(std::move(event));
}

void EventLogger::certificateErrorOccurred(const QString& url, const QHostAddress& host, int errorCode,
                                           bool userPrompted, bool userIgnored)
{
    auto event = std::make_unique<vyr_launcher::CertificateErrorOccurred>();
    // The failing address can be the token gateway's, whose query carries the
    // access token; the event is logged when queued and leaves the machine.
    event->set_url(utf8(url));
    fillAddress(event->mutable_host_ip(), host);
    event->set_error_code(errorCode);
    event->set_user_prompted(userPrompted);
    event->set_user_ignored(userIgnored);
    queueAllocatedEvent(std::move(event));
}

// --- Users and login -----------------------------------------------------

void EventLogger::userAdded(const QString& server, int userId, RememberType rememberType)
{
    auto event = std::make_unique<vyr_launcher::UserAdded>();
    // setUserId writes into the event through the pointer it receives. Using it for each single
    // user ID here keeps the way an ID is stored in one place.
    setUserId(event->mutable_user_id(), userId);
    event->set_server(utf8(server));
    event->set_remember_type(vyr_launcher::UserAdded::RememberType(rememberType));
    queueAllocatedEvent(std::move(event));
}

// One event covers the whole list, but it has a single server field, so users of different servers
// need separate calls. An empty list is not filtered out and still queues an event.
void EventLogger::usersRemoved(const QString& server, const QList<int>& userIds)
{
    auto event = std::make_unique<vyr_launcher::UsersRemoved>();
    addUserIds(event->mutable_user_ids(), userIds);
    event->set_server(utf8(server));
    queueAllocatedEvent(std::move(event));
}

void EventLogger::userRememberToggled(const QString& server, int userId, bool rememberEnabled)
{
    auto event = std::make_unique<vyr_launcher::UserRememberToggled>();
    setUserId(event->mutable_user_id(), userId);
    event->set_server(utf8(server));
    event->set_remember_enabled(rememberEnabled);
    queueAllocatedEvent(std::move(event));
}

// The account is named by its username here, where the user events above take a numeric ID.
// Matching this event with those needs a link between the two from elsewhere.
void EventLogger::reauthenticationRequested(const QString& server, const QString& username)
{
    auto event = std::make_unique<vyr_launcher::ReauthenticationRequested>();
    event->set_username(utf8(username));
    event->set_server(utf8(server));
    queueAllocatedEvent(std::move(event));
}

void EventLogger::playButtonClicked(const QString& server, PlayButton button)
{
    auto event = std::make_unique<vyr_launcher::PlayButtonClicked>();
    event->set_source_button(vyr_launcher::PlayButtonClicked::PlayButton(button));
    event->set_server(utf8(server));
    queueAllocatedEvent(std::move(event));
}

void EventLogger::loginButtonClicked(const QString& server)
{
    auto event = std::make_unique<vyr_launcher::LoginButtonClicked>();
    event->set_server(utf8(server));
    queueAllocatedEvent(std::move(event));
}

void EventLogger::loginFlowStarted(DisplayMethod method)
{
    auto event = std::make_unique<vyr_launcher::LoginFlowStarted>();
    event->set_display_method(vyr_launcher::LoginFlowStarted::DisplayMethod(method));
    queueAllocatedEvent(std::move(event));
}

// Takes no server, unlike loginFailed, so a cancelled login cannot be assigned to a server from
// this event alone.
void EventLogger::loginCancelled()
{
    queueAllocatedEvent(std::make_unique<vyr_launcher::LoginCancelled>());
}

void EventLogger::loginFailed(const QString& server, LoginErrorType errorType)
{
    auto event = std::make_unique<vyr_launcher::LoginFailed>();
    event->set_server(utf8(server));
    event->set_error_type(vyr_launcher::LoginFailed::LoginErrorType(errorType));
    queueAllocatedEvent(std::move(event));
}

void EventLogger::webLoaded(const QList<UsersOnServer>& users, Platform startedFrom)
{
    auto event = std::make_unique<vyr_launcher::WebLoaded>();
    // add_users() appends an empty element owned by the event and returns it for filling. Two
    // entries give two elements in the order of the list; an empty list gives none, and the event
    // is still queued.
    for (const UsersOnServer& entry : users)
        setUsersOnServerValues(event->add_users(), entry);
    event->set_launcher_started_from(vyr_launcher::WebLoaded::Platform(startedFrom));
    queueAllocatedEvent(std::move(event));
}

// --- Web interface and settings ------------------------------------------

void EventLogger::bitnessWarningShown()
{
    queueAllocatedEvent(std::make_unique<vyr_launcher::BitnessWarningShown>());
}

void EventLogger::bitnessWarningClosed()
{
    queueAllocatedEvent(std::make_unique<vyr_launcher::BitnessWarningClosed>());
}

void EventLogger::unsupportedOsWarningShown()
{
    queueAllocatedEvent(std::make_unique<vyr_launcher::UnsupportedOSWarningShown>());
}

void EventLogger::unsupportedDirectXWarningShown()
{
    queueAllocatedEvent(std::make_unique<vyr_launcher::UnsupportedDirectXWarningShown>());
}

// Reads Config when called, so the new values must already be in it. A call made before they are
// stored would report the old settings as the saved ones.
void EventLogger::settingsSaved()
{
    auto event = std::make_unique<vyr_launcher::SettingsSaved>();
    fillSettings(event->mutable_settings(), *Config::instance());
    queueAllocatedEvent(std::move(event));
}

void EventLogger::uiSettings(bool settingsChanged, bool startClientOnLogin, int startupDelaySeconds,
                             bool rememberAccounts, bool debugLogsEnabled)
{
    auto event = std::make_unique<vyr_launcher::UiSettings>();
    event->set_settings_changed(settingsChanged);
    event->set_start_client_on_login(startClientOnLogin);
    // The delay must be zero or more. 30 is stored as 30, but -1 would turn into 4294967295
    // seconds.
    event->set_startup_delay_seconds(quint32(startupDelaySeconds));
    event->set_remember_accounts(rememberAccounts);
    event->set_debug_logs_enabled(debugLogsEnabled);
    queueAllocatedEvent(std::move(event));
}

void EventLogger::settingsMenuToggled(bool opened, SettingsMenuType menuType)
{
    auto event = std::make_unique<vyr_launcher::SettingsMenuToggled>();
    event->set_opened(opened);
    // One flag is set for the chosen menu and the other is left untouched, so a reader finds the
    // menu by seeing which flag is true. The opened flag is written in both cases, so closing a
    // menu is recorded too.
    if (menuType == SettingsMenuType::WEB)
        event->set_web(true);
    else
        event->set_qt(true);
    queueAllocatedEvent(std::move(event));
}

// A failed load is recorded with the same fields as a good one, and only success tells them apart.
// Statistics on load time have to check it first. The duration is cast to unsigned, so it must not
// be negative.
void EventLogger::webPageLoaded(const QString& startUrl, const QString& finishUrl, int loadMilliseconds,
                                bool success)
{
    auto event = std::make_unique<vyr_launcher::WebPageLoaded>();
    event->set_start_url(utf8(startUrl));
    event->set_finish_url(utf8(finishUrl));
    event->set_load_duration_milliseconds(quint32(loadMilliseconds));
    event->set_success(success);
    queueAllocatedEvent(std::move(event));
}

void EventLogger::errorPageDisplayed(quint32 errorCode)
{
    auto event = std::make_unique<vyr_launcher::ErrorPageDisplayed>();
    event->set_error_code(errorCode);
    queueAllocatedEvent(std::move(event));
}

// The code stays a signed int here, unlike the unsigned one of errorPageDisplayed, and is passed
// on without being checked against a list.
void EventLogger::notificationDisplayed(int notificationCode)
{
    auto event = std::make_unique<vyr_launcher::NotificationDisplayed>();
    event->set_notification_code(notificationCode);
    queueAllocatedEvent(std::move(event));
}

void EventLogger::assignedToExperiment(const QString& name, const QString& group)
{
    auto event = std::make_unique<vyr_launcher::AssignedToExperiment>();
    event->set_name(utf8(name));
    event->set_group(utf8(group));
    queueAllocatedEvent(std::move(event));
}

void EventLogger::systemBrowserOpened(const QString& url, const QString& medium)
{
    auto event = std::make_unique<vyr_launcher::SystemBrowserOpened>();
    event->set_url(utf8(url));
    event->set_medium(utf8(medium));
    queueAllocatedEvent(std::move(event));
}

// Turns a setting's text into the value userAdded expects. Letter case does not matter, but spaces
// do: "SSO" gives SSO_REMEMBER, while "sso" with a leading space gives UNKNOWN.
RememberType EventLogger::stringToRememberType(const QString& text)
{
    // QString::toLower() does not follow the user's locale, so "UI-SETTING" becomes "ui-setting"
    // on a Turkish system as well.
    const QString word = text.toLower();
    if (word == QLatin1String("none"))
        return RememberType::NONE;
    if (word == QLatin1String("sso"))
        return RememberType::SSO_REMEMBER;
    if (word == QLatin1String("ui-setting"))
        return RememberType::UI_ALWAYS_REMEMBER;
    // Empty and unfamiliar text ends here. It is kept apart from NONE, which is returned only when
    // the text says so, and so a misspelt setting does not look like a deliberate choice.
    return RememberType::UNKNOWN;
}
