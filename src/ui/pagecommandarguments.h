#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

// The arguments of one page command, read by the rules every command shares:
// a member that is missing or of another JSON type reads as the empty text,
// 0, false, or an empty array or object. No command reports a missing
// argument; the page gets the default's effect instead.
class PageCommandArguments
{
public:
    explicit PageCommandArguments(QJsonObject command) : m_command(std::move(command)) {}

    QString text(const char* key) const;
    int integer(const char* key) const;
    bool boolean(const char* key) const;
    QJsonArray array(const char* key) const;
    PageCommandArguments object(const char* key) const;
    // One integer per element of an array argument, in order.
    QList<int> integers(const char* key) const;

    // A JSON number as an integer: fractions are cut off, and a number no
    // int can hold reads as 0 like any other value that is no number.
    static int toInteger(const QJsonValue& value);

private:
    QJsonValue value(const char* key) const { return m_command.value(QLatin1String(key)); }

    QJsonObject m_command;
};
