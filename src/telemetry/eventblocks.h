#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QUuid>

#include "vyr_launcher/launcher.pb.h"
#include "vyr_launcher/user.pb.h"

#include <google/protobuf/repeated_field.h>
#include <google/protobuf/timestamp.pb.h>

#include <string>

class Config;
class LauncherVersion;

// The conversions and common blocks that the event methods share. Each
// builder fills a sub-message that its event already owns, from the values
// current at the moment of the call: nothing is cached between events.
namespace EventBlocks {

std::string utf8(const QString& text);

// One user id: the identifier is always there; a negative id (the fallback
// server list passes -1) leaves its number unset.
void setUserId(vyr_launcher::user::Identifier* target, int userId);

// A list of user ids: one identifier per id, in order, each id taken as an
// unsigned 32-bit number whatever its sign.
void addUserIds(google::protobuf::RepeatedPtrField<vyr_launcher::user::Identifier>* target, const QList<int>& userIds);

// The 16 bytes of the update id in RFC 4122 order; empty for a null id, which
// leaves the event's field out.
std::string updateUuidBytes(const QUuid& updateId);

// Milliseconds since the epoch as a point in time.
void setTimestamp(google::protobuf::Timestamp* target, qint64 milliseconds);

void fillUpdate(vyr_launcher::Update* target, const LauncherVersion& version, bool elevated);
void fillOs(vyr_launcher::OS* target);
void fillSettings(vyr_launcher::Settings* target, const Config& config);

// IPv4 as its 32-bit number; IPv6 as the bytes of its text form, which is
// what the gateway expects in that field; anything else leaves both out.
void fillAddress(vyr_launcher::IPAddress* target, const QHostAddress& address);

// One network interface as far as telemetry looks at it.
struct InterfaceFacts {
    QString hardwareAddress; // as the system writes it, "52:54:00:12:34:56"
    bool loopback = false;
};
QList<InterfaceFacts> systemInterfaces();

// The hardware address the run digest and the start event report: that of
// the first interface that has one and is not the loopback interface (which
// comes first on most systems and has none, only zeros); empty when there is
// no such interface.
QString reportedHardwareAddress(const QList<InterfaceFacts>& interfaces);

// The machine as the start event describes it. interfaceAddress is the
// reported hardware address, empty when there is none.
void fillHost(vyr_launcher::Host* target, const QString& interfaceAddress, const QByteArray& machineHash);

} // namespace EventBlocks
