#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace crashreport {

// The wire form of one event: a header line, an item header line and the
// JSON payload, each line ending in "\n".
//   {"event_id":...,"dsn":...,"sent_at":...}
//   {"type":"event","length":<payload bytes>}
//   <payload>
class Envelope
{
public:
    static QByteArray serialize(const QString& eventId, const QString& dsn, const QString& sentAt,
                                const QByteArray& payload);

    struct Parsed {
        bool ok = false;
        QString error;
        QJsonObject header;
        QJsonObject itemHeader;
        QJsonObject payload;
    };
    // Checks the structure strictly: both headers are JSON objects, the item is
    // an event, its length matches the payload bytes and the payload is JSON.
    static Parsed parse(const QByteArray& bytes);
};

} // namespace crashreport
