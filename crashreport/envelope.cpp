/*
 * Writes and reads an envelope: a header line, an item header line and a JSON payload whose size
 * in bytes the item header declares. parse() accepts exactly one item of type event and refuses
 * anything else with an error text.
 */
#include "envelope.h"

#include <QJsonDocument>

#include <cmath>

namespace crashreport {

namespace {

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

bool readObject(const QByteArray& line, QJsonObject* object)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    *object = document.object();
    return true;
}

// Starts from a fresh Parsed, so a header that was already read is not handed out along with an
// error.
Envelope::Parsed failure(const QString& error)
{
    Envelope::Parsed parsed;
    parsed.error = error;
    return parsed;
}

} // namespace

QByteArray Envelope::serialize(const QString& eventId, const QString& dsn, const QString& sentAt,
                               const QByteArray& payload)
{
    const QJsonObject header{
        {QStringLiteral("event_id"), eventId},
        {QStringLiteral("dsn"), dsn},
        {QStringLiteral("sent_at"), sentAt},
    };
    const QJsonObject itemHeader{
        {QStringLiteral("type"), QStringLiteral("event")},
        {QStringLiteral("length"), payload.size()},
    };
    // Compact JSON escapes line breaks inside strings, so the first two newlines always end the
    // two headers. The payload {"a":1} is declared as 7 bytes, and the newline after it is not
    // counted.
    return compact(header) + '\n' + compact(itemHeader) + '\n' + payload + '\n';
}

Envelope::Parsed Envelope::parse(const QByteArray& bytes)
{
    const int headerEnd = bytes.indexOf('\n');
    if (headerEnd < 0)
        return failure(QStringLiteral("no header line"));
    const int itemEnd = bytes.indexOf('\n', headerEnd + 1);
    if (itemEnd < 0)
        return failure(QStringLiteral("no item header line"));

    Parsed parsed;
    if (!readObject(bytes.left(headerEnd), &parsed.header))
        return failure(QStringLiteral("header is not a JSON object"));
    if (!readObject(bytes.mid(headerEnd + 1, itemEnd - headerEnd - 1), &parsed.itemHeader))
        return failure(QStringLiteral("item header is not a JSON object"));
    if (parsed.itemHeader.value(QStringLiteral("type")).toString() != QLatin1String("event"))
        return failure(QStringLiteral("item is not an event"));

    // A stored envelope is read back from disk: its length is checked as a
    // double, since converting one no integer can hold is undefined.
    const double declared = parsed.itemHeader.value(QStringLiteral("length")).toDouble(-1);
    const int payloadStart = itemEnd + 1;
    const double room = double(bytes.size() - payloadStart);
    // With a 7-byte payload and its newline, room is 8 and a declared 7 fits; 9 or 6.5 is refused.
    // The check has to come before the conversions to integers.
    if (!(declared >= 0 && declared <= room) || std::trunc(declared) != declared)
        return failure(QStringLiteral("length does not fit the envelope"));
    const qint64 length = qint64(declared);
    const QByteArray rest = bytes.mid(payloadStart + int(length));
    // The closing newline is optional, but a second item or other trailing data is an error.
    if (!rest.isEmpty() && rest != "\n")
        return failure(QStringLiteral("bytes after the payload"));
    // The payload is cut by its length, not at a newline, so it may span several lines.
    if (!readObject(bytes.mid(payloadStart, int(length)), &parsed.payload))
        return failure(QStringLiteral("payload is not a JSON object"));
    parsed.ok = true;
    return parsed;
}

} // namespace crashreport
