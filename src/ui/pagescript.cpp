/*
 * Turns C++ values into JavaScript source: literals first, then arrays, objects and calls joined
 * from them. Strings and object keys go through text, which does the escaping, and json walks
 * nested values recursively down to the same functions. The joining functions insert what they are
 * given unchanged, so their input must already be literals made here; a raw string passed to them
 * would become code.
 */
#include "pagescript.h"

#include <QtDebug>

#include <QLocale>

#include <algorithm>
#include <cmath>

namespace {

// Below 2^53 every integer is a JavaScript number of its own.
constexpr double largestExactInteger = 9007199254740992.0;
// The largest number of 15 digits, 999999999999999, is below 2^53, while some of 16 digits are
// not.
constexpr int longestExactBuild = 15;

void appendEscaped(QString& out, ushort unit)
{
    static const char digits[] = "0123456789abcdef";
    out += QLatin1String("\\u");
    for (int shift = 12; shift >= 0; shift -= 4)
        out += QLatin1Char(digits[(unit >> shift) & 0xf]);
}

QString checkedFunction(const QString& function)
{
    if (!PageScript::isFunctionName(function)) {
        qCritical() << "Refusing a page call to a function name that is no identifier";
        // With this name a plain call throws in the page, while a guarded call tests
        // window.undefined and does nothing.
        return QStringLiteral("undefined");
    }
    return function;
}

} // namespace

QString PageScript::text(const QString& value)
{
    QString out;
    out.reserve(value.size() + 2);
    out += QLatin1Char('"');
    for (const QChar character : value) {
        const ushort unit = character.unicode();
        switch (unit) {
        case '"': out += QLatin1String("\\\""); break;
        case '\\': out += QLatin1String("\\\\"); break;
        case '\n': out += QLatin1String("\\n"); break;
        case '\r': out += QLatin1String("\\r"); break;
        case '\t': out += QLatin1String("\\t"); break;
        case '\b': out += QLatin1String("\\b"); break;
        case '\f': out += QLatin1String("\\f"); break;
        // Markup delimiters too, so the literal stays inert should it ever be
        // placed inside a document.
        case '<':
        case '>':
        case '&': appendEscaped(out, unit); break;
        default:
            // Keeps the output pure ASCII. That also covers U+2028 and U+2029, which older
            // JavaScript rules treat as line ends that break a string literal.
            if (unit < 0x20 || unit >= 0x7f)
                appendEscaped(out, unit);
            else
                out += character;
        }
    }
    out += QLatin1Char('"');
    return out;
}

QString PageScript::flag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

QString PageScript::count(qint64 value)
{
    return QString::number(value);
}

QString PageScript::number(double value)
{
    if (std::isnan(value))
        return QStringLiteral("NaN");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
    // Six significant digits: 1234567 becomes 1.23457e+06. Values that must stay exact need count
    // or json.
    return QString::number(value, 'g', 6);
}

QString PageScript::build(const QString& value)
{
    // Only text that survives as a number is left unquoted: "12345" gives 12345, but "007" and
    // "1.2" become string literals. A leading zero would make JavaScript read some numbers as
    // octal, 010 as 8.
    const bool plainDecimal = !value.isEmpty() && value.size() <= longestExactBuild
        && (value == QLatin1String("0") || value.front() != QLatin1Char('0'))
        && std::all_of(value.begin(), value.end(), [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); });
    return plainDecimal ? value : text(value);
}

QString PageScript::json(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Bool: return flag(value.toBool());
    case QJsonValue::String: return text(value.toString());
    case QJsonValue::Array: return json(value.toArray());
    case QJsonValue::Object: return json(value.toObject());
    case QJsonValue::Double: {
        const double number = value.toDouble();
        // JSON has no notation for NaN or infinity.
        if (!std::isfinite(number))
            return QStringLiteral("null");
        // Whole numbers are written without an exponent, so 1e6 gives 1000000. The size test also
        // keeps the conversion to qint64 within range.
        if (std::trunc(number) == number && std::fabs(number) < largestExactInteger)
            return QString::number(qint64(number));
        // The shortest form that reads back as the same double, so 0.1 stays 0.1.
        return QString::number(number, 'g', QLocale::FloatingPointShortest);
    }
    case QJsonValue::Null:
    // Undefined becomes null as well, so an array keeps its length and positions.
    case QJsonValue::Undefined: break;
    }
    return QStringLiteral("null");
}

QString PageScript::json(const QJsonObject& value)
{
    Members members;
    for (auto it = value.begin(); it != value.end(); ++it)
        members.append({it.key(), json(it.value())});
    return object(members);
}

QString PageScript::json(const QJsonArray& value)
{
    QStringList items;
    for (const QJsonValue& item : value)
        items.append(json(item));
    return QLatin1Char('[') + items.join(QLatin1Char(',')) + QLatin1Char(']');
}

QString PageScript::textArray(const QStringList& values)
{
    QStringList items;
    for (const QString& value : values)
        items.append(text(value));
    return QLatin1Char('[') + items.join(QLatin1Char(',')) + QLatin1Char(']');
}

QString PageScript::object(const Members& members)
{
    QStringList items;
    // Only the key is quoted here; the second part must already be a literal, so the pair of a and
    // 1 gives "a":1.
    for (const auto& member : members)
        items.append(text(member.first) + QLatin1Char(':') + member.second);
    return QLatin1Char('{') + items.join(QLatin1Char(',')) + QLatin1Char('}');
}

QString PageScript::arguments(const QStringList& literals)
{
    return literals.join(QLatin1Char(','));
}

QString PageScript::call(const QString& function, const QString& arguments)
{
    // Both values go into one arg call, which substitutes in a single pass. With chained calls, a
    // "%2" inside the first value would be replaced too.
    return QStringLiteral("%1(%2);").arg(checkedFunction(function), arguments);
}

QString PageScript::guardedCall(const QString& function, const QString& arguments)
{
    const QString name = checkedFunction(function);
    // The test on window skips the call when the page has not defined the function, where a plain
    // call would throw.
    return QStringLiteral("if (window.%1) %1(%2);").arg(name, arguments);
}

bool PageScript::isFunctionName(const QString& name)
{
    if (name.isEmpty())
        return false;
    for (int i = 0; i < name.size(); ++i) {
        const QChar c = name.at(i);
        const bool letter = (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
            || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || c == QLatin1Char('_') || c == QLatin1Char('$');
        const bool digit = c >= QLatin1Char('0') && c <= QLatin1Char('9');
        // Dots are refused as well, so a path such as "app.run" does not pass; "f1" does, "1f"
        // does not.
        if (!letter && !(digit && i > 0))
            return false;
    }
    return true;
}
