#include "loggableenvironment.h"

#include <QRegularExpression>
#include <QVector>

namespace {

const QString omitted = QStringLiteral("OMITTED");

bool nameHoldsSecret(const QString& name)
{
    static const char* const markers[] = {"TOKEN",  "SECRET",  "PASS",    "KEY",       "AUTH",
                                          "CREDENTIAL", "COOKIE", "SESSION", "PRIVATE", "SIGNATURE"};
    for (const char* marker : markers) {
        if (name.contains(QLatin1String(marker), Qt::CaseInsensitive))
            return true;
    }
    // Short enough to be part of harmless names (PATH, OLDPWD): words only.
    static const QRegularExpression wordSeparators(QStringLiteral("[^A-Za-z0-9]+"));
    for (const QString& word : name.split(wordSeparators, Qt::SkipEmptyParts)) {
        if (word.compare(QLatin1String("PWD"), Qt::CaseInsensitive) == 0
            || word.compare(QLatin1String("PAT"), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

bool isProxyVariable(const QString& name)
{
    return name.contains(QLatin1String("PROXY"), Qt::CaseInsensitive);
}

bool isListSeparator(QChar c)
{
    return c.isSpace() || c == QLatin1Char(',') || c == QLatin1Char(';');
}

// One address of a value: where its user information would begin, and where
// the address ends (before the separators that lead to the next one).
struct Address {
    int userInfoStart;
    int end;
};

int endBefore(const QString& value, int nextStart)
{
    while (nextStart > 0 && isListSeparator(value.at(nextStart - 1)))
        --nextStart;
    return nextStart;
}

// An address runs until the next "scheme://" that follows a separator, and
// its user information up to the last "@" within it: a password may hold
// "/", ";", "," or blanks unencoded, so nothing before that "@" can be told
// apart from it. Proxy variables also take addresses without a scheme
// ("user:pass@proxy:3128").
QVector<Address> addressesIn(const QString& value, bool withoutSchemeToo)
{
    static const QRegularExpression schemeStart(QStringLiteral("(?:^|(?<=[\\s,;]))[A-Za-z][A-Za-z0-9+.\\-]*://"));
    QVector<QPair<int, int>> schemes; // start, end of "scheme://"
    QRegularExpressionMatchIterator found = schemeStart.globalMatch(value);
    while (found.hasNext()) {
        const QRegularExpressionMatch match = found.next();
        schemes.append({match.capturedStart(), match.capturedEnd()});
    }
    QVector<Address> addresses;
    const int firstScheme = schemes.isEmpty() ? value.size() : schemes.first().first;
    if (withoutSchemeToo && endBefore(value, firstScheme) > 0)
        addresses.append({0, endBefore(value, firstScheme)});
    for (int i = 0; i < schemes.size(); ++i) {
        const int end = i + 1 < schemes.size() ? endBefore(value, schemes.at(i + 1).first) : value.size();
        addresses.append({schemes.at(i).second, end});
    }
    return addresses;
}

QString withoutUrlCredentials(QString value, bool withoutSchemeToo)
{
    const QVector<Address> addresses = addressesIn(value, withoutSchemeToo);
    // From the last, so that earlier positions stay valid.
    for (auto address = addresses.crbegin(); address != addresses.crend(); ++address) {
        if (address->end <= address->userInfoStart)
            continue;
        const int at = value.lastIndexOf(QLatin1Char('@'), address->end - 1);
        if (at >= address->userInfoStart)
            value.replace(address->userInfoStart, at - address->userInfoStart, omitted);
    }
    return value;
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
    return name + QLatin1Char('=') + withoutUrlCredentials(entry.mid(separator + 1), isProxyVariable(name));
}

QStringList loggableEnvironment(const QStringList& entries)
{
    QStringList lines;
    lines.reserve(entries.size());
    for (const QString& entry : entries)
        lines.append(loggableEnvironmentEntry(entry));
    return lines;
}
