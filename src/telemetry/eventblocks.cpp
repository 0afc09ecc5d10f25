/*
 * Translates Qt values and launcher state into the protobuf messages of telemetry events. The
 * small converters handle text, ids, times and addresses, and the fill functions use them to write
 * whole blocks into a message the caller owns. For the hardware address the path is
 * systemInterfaces(), then reportedHardwareAddress(), then fillHost(), which keeps the choice of
 * interface apart from the system query.
 */
#include "eventblocks.h"

#include "config.h"
#include "helpers.h"
#include "launcherversion.h"
#include "operatingsysteminformation.h"

#include <QNetworkInterface>
#include <QSysInfo>

namespace EventBlocks {

std::string utf8(const QString& text)
{
    return text.toStdString();
}

void setUserId(vyr_launcher::user::Identifier* target, int userId)
{
    // Zero is a valid id and is written; only negative ids are left out.
    if (userId >= 0)
        target->set_sequential(quint32(userId));
}

void addUserIds(google::protobuf::RepeatedPtrField<vyr_launcher::user::Identifier>* target, const QList<int>& userIds)
{
    // Unlike setUserId(), nothing is skipped, so the list keeps its length and order: -1 goes out
    // as 4294967295.
    for (int id : userIds)
        target->Add()->set_sequential(quint32(id));
}

std::string updateUuidBytes(const QUuid& updateId)
{
    if (updateId.isNull())
        return {};
    return updateId.toRfc4122().toStdString();
}

void setTimestamp(google::protobuf::Timestamp* target, qint64 milliseconds)
{
    // 1700000000123 ms becomes 1700000000 s and 123000000 ns.
    target->set_seconds(milliseconds / 1000);
    target->set_nanos(int(milliseconds % 1000) * 1000000);
}

void fillUpdate(vyr_launcher::Update* target, const LauncherVersion& version, bool elevated)
{
    target->set_target_version(utf8(version.getVersion()));
    // The cast takes the number over unchecked, so the values behind getType() and the Reason enum
    // must stay in step.
    target->set_reason(vyr_launcher::Update::Reason(version.getType()));
    target->set_elevated(elevated);
}

void fillOs(vyr_launcher::OS* target)
{
    const OperatingSystemInformation* os = OperatingSystemInformation::Instance();
    target->set_kind(os->GetOperatingSystem());
    target->set_version(utf8(QSysInfo::productVersion()));
    target->set_buildversion(utf8(QSysInfo::kernelVersion()));
    target->set_prettyproductname(utf8(QSysInfo::prettyProductName()));
    target->set_bitness(os->GetBitness());
    target->set_processorarchitecture(utf8(QSysInfo::currentCpuArchitecture()));
}

void fillSettings(vyr_launcher::Settings* target, const Config& config)
{
    target->set_language(utf8(config.getLanguage()));
    target->set_download_everything(config.getDownloadEverything());
    target->set_run_clients_with_logging(config.getRunClientsWithLogging());
    // Not read from Config: this field is false whatever the user has set.
    target->set_run_clients_with_dx9(false);
    target->set_minimize_to_tray_on_close(config.getMinimizeToTray());
    target->set_ignore_certification_errors(config.getIgnoreCertErrors());
    target->set_use_system_configuration_for_proxy(config.getUseProxy());
    target->set_enable_high_dpi_scaling(config.getEnableHighDpiScaling());
    target->set_enable_hardware_rendering(config.getEnableHardwareRendering());
    target->set_thread_count_for_resource_download_in_client(config.getResManThreadCount());
    target->set_startup_delay_seconds(config.getClientLaunchDelay());
    target->set_remember_accounts(config.getAutoPinAccounts());
    target->set_debug_logs_enabled(config.getEnableDebugLogging());
    target->set_pvp_consented(config.getHasConsentedToPvp());
    target->set_start_client_on_startup(config.getAutoLaunchClientOnStartup());
    target->set_start_client_on_login(config.getAutoLaunchClientOnLogin());
}

void fillAddress(vyr_launcher::IPAddress* target, const QHostAddress& address)
{
    switch (address.protocol()) {
    case QAbstractSocket::IPv4Protocol:
        target->set_v4(address.toIPv4Address());
        break;
    case QAbstractSocket::IPv6Protocol:
        target->set_v6(address.toString().toStdString());
        break;
    default:
        break;
    }
}

QList<InterfaceFacts> systemInterfaces()
{
    QList<InterfaceFacts> facts;
    // The loopback mark comes from the system's interface flags, not from the look of the address.
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces())
        facts.append({interface.hardwareAddress(), interface.flags().testFlag(QNetworkInterface::IsLoopBack)});
    return facts;
}

QString reportedHardwareAddress(const QList<InterfaceFacts>& interfaces)
{
    for (const InterfaceFacts& interface : interfaces) {
        if (interface.loopback)
            continue;
        const QByteArray bytes = ParseHardwareAddress(interface.hardwareAddress);
        // True as soon as one byte is not zero. An address that parses to no bytes has 0 zeros in
        // 0 bytes and is passed over just like an all-zero one.
        if (bytes.count('\0') != bytes.size())
            return interface.hardwareAddress;
    }
    return QString();
}

void fillHost(vyr_launcher::Host* target, const QString& interfaceAddress, const QByteArray& machineHash)
{
    fillOs(target->mutable_os());
    // Without an address the field stays unset rather than being written as empty bytes.
    if (!interfaceAddress.isEmpty()) {
        const QByteArray bytes = ParseHardwareAddress(interfaceAddress);
        target->set_mac_address(bytes.constData(), std::size_t(bytes.size()));
    }
    // The explicit length keeps zero bytes inside the hash from cutting it short.
    target->set_md5_hash(machineHash.constData(), std::size_t(machineHash.size()));
}

} // namespace EventBlocks
