#include "loggableenvironment.h"

#include <QRegularExpression>

namespace {

const QString omitted = QStringLiteral("OMITTED");

bool nameHoldsSecret(const QString& name)
{
    static const char* const markers[] = {"TOKEN", "SECRET", "PASSWORD", "KEY", "AUTH"};
    for (const char* marker : markers) {
        if (name.contains(QLatin1String(marker), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

bool isProxyVariable(const QString& name)
{
    return name.contains(QLatin1String("PROXY"), Qt::CaseInsensitive);
}

// The user-info runs from "://" to the last "@" before the path starts, so a
// password holding an unencoded "@", ":" or "?" is hidden as a whole.
QString withoutUrlCredentials(const QString& value)
{
    static const QRegularExpression credentials(
        QStringLiteral("([A-Za-z][A-Za-z0-9+.\\-]*://)[^/\\s,;]*@"));
    QString result = value;
    return result.replace(credentials, QStringLiteral("\\1") + omitted + QLatin1Char('@'));
}

// "user:pass@host:port", the form proxy variables accept without a scheme;
// also each item of a list.
QString withoutSchemelessCredentials(const QString& value)
{
    static const QRegularExpression credentials(QStringLiteral("(^|[\\s,;])(?![A-Za-z][A-Za-z0-9+.\\-]*://)[^/\\s,;]*@"));
    QString result = value;
    return result.replace(credentials, QStringLiteral("\\1") + omitted + QLatin1Char('@'));
}

} // namespace

QString loggableEnvironmentEntry(const QString& entry)
{
    const int separator = entry.indexOf(QLatin1Char('='));
    if (separator < 0)
        return entry;

    const QString name = entry.left(separator);
    if (nameHoldsSecret(name))
        return name + QLatin1Char('=') + omitted;

    QString value = withoutUrlCredentials(entry.mid(separator + 1));
    if (isProxyVariable(name))
        value = withoutSchemelessCredentials(value);
    return name + QLatin1Char('=') + value;
}

QStringList loggableEnvironment(const QStringList& entries)
{
    QStringList lines;
    lines.reserve(entries.size());
    for (const QString& entry : entries)
        lines.append(loggableEnvironmentEntry(entry));
    return lines;
}
