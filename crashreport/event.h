#pragma once

#include "options.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace crashreport {

// Builders of the JSON values an event is made of.
class Event
{
public:
    // A fresh event: its own id, the current time, level "error".
    static QJsonObject create();
    static QJsonObject message(Level level, const QString& logger, const QString& text);
    static QJsonObject exception(const QString& type, const QString& value);
    // Sets the event's exception; the service reads exceptions as a list.
    static void setException(QJsonObject& event, const QJsonObject& exception);

    static QString newEventId();
    static QString levelName(Level level);
    static QString timestamp(const QDateTime& time);
};

} // namespace crashreport
