/*
 * Builds event JSON in steps: create() supplies the common fields, message() overrides and extends
 * them, and setException() adds an exception object to an event the caller already holds. Nothing
 * is stored between calls.
 */
#include "event.h"

#include <QUuid>

namespace crashreport {

QJsonObject Event::create()
{
    return QJsonObject{
        {QStringLiteral("event_id"), newEventId()},
        {QStringLiteral("timestamp"), timestamp(QDateTime::currentDateTimeUtc())},
        {QStringLiteral("level"), levelName(Level::Error)},
        {QStringLiteral("platform"), QStringLiteral("native")},
    };
}

QJsonObject Event::message(Level level, const QString& logger, const QString& text)
{
    QJsonObject event = create();
    // Inserting an existing key replaces its value, so the default "error" from create() gives way
    // to the caller's level.
    event.insert(QStringLiteral("level"), levelName(level));
    event.insert(QStringLiteral("logger"), logger);
    event.insert(QStringLiteral("message"), QJsonObject{{QStringLiteral("formatted"), text}});
    return event;
}

QJsonObject Event::exception(const QString& type, const QString& value)
{
    return QJsonObject{{QStringLiteral("type"), type}, {QStringLiteral("value"), value}};
}

// A second call replaces the earlier exception; the list holds one entry.
void Event::setException(QJsonObject& event, const QJsonObject& exception)
{
    event.insert(QStringLiteral("exception"), QJsonObject{{QStringLiteral("values"), QJsonArray{exception}}});
}

QString Event::newEventId()
{
    // Id128 gives 32 hex digits without braces or hyphens.
    return QUuid::createUuid().toString(QUuid::Id128);
}

QString Event::levelName(Level level)
{
    switch (level) {
    case Level::Debug:
        return QStringLiteral("debug");
    case Level::Info:
        return QStringLiteral("info");
    case Level::Warning:
        return QStringLiteral("warning");
    case Level::Error:
        return QStringLiteral("error");
    case Level::Fatal:
        return QStringLiteral("fatal");
    }
    // Reached only by a number cast to Level that matches no enumerator.
    return QStringLiteral("error");
}

QString Event::timestamp(const QDateTime& time)
{
    // Converting first makes local times end in "Z" too, with milliseconds kept.
    return time.toUTC().toString(Qt::ISODateWithMs);
}

} // namespace crashreport
