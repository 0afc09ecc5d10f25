#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

// The one way values get into a script that runs in a web page. Every value
// becomes a JavaScript literal; nothing from a page, a user, a server or the
// operating system is ever pasted into a script as it came. Texts are written
// in JSON string encoding with everything outside printable ASCII escaped, so
// a text can neither end its literal nor smuggle in a line terminator, a
// markup delimiter or a lone surrogate that a UTF-8 round trip would change.
namespace PageScript {

// A JSON string literal of any text, ASCII only.
QString text(const QString& value);
QString flag(bool value);
// A decimal integer.
QString count(qint64 value);
// General format with at most six significant digits (12.345678 gives
// 12.3457); NaN and the infinities as their JavaScript names.
QString number(double value);
// A build is handed over as a number when it is a plain decimal number that a
// JavaScript number holds exactly (no sign, no leading zero, at most 15
// digits); anything else as a text, so it never becomes script.
QString build(const QString& value);
// Composite values as JSON, their texts encoded like text().
QString json(const QJsonValue& value);
QString json(const QJsonObject& value);
QString json(const QJsonArray& value);
QString textArray(const QStringList& values);

// An object literal whose members keep the given order; the values are
// literals made by the functions above.
using Members = QList<QPair<QString, QString>>;
QString object(const Members& members);

// Literals joined into an argument list.
QString arguments(const QStringList& literals);

// "name(arguments);" for a page function the page must define.
QString call(const QString& function, const QString& arguments = QString());
// The same, made only when the page defines the function.
QString guardedCall(const QString& function, const QString& arguments = QString());

// Function names come from the launcher's own code; anything but a plain
// identifier is a programming error.
bool isFunctionName(const QString& name);

} // namespace PageScript
