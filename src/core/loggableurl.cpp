#include "loggableurl.h"

#include <QRegularExpression>

QString loggableUrl(const QUrl& url)
{
    return url.toDisplayString(QUrl::RemoveQuery | QUrl::RemoveUserInfo | QUrl::RemoveFragment);
}

QString loggableUrl(const QString& address)
{
    return loggableUrl(QUrl(address));
}

QString withoutSecrets(QString text, const QUrl& url)
{
    const QString safe = loggableUrl(url);
    const QString spellings[] = {url.toString(), url.toString(QUrl::FullyEncoded), url.toDisplayString()};
    // An empty spelling has to be skipped, because replacing an empty string would insert the
    // replacement between all characters of the text.
    for (const QString& spelling : spellings)
        if (!spelling.isEmpty() && spelling != safe)
            text.replace(spelling, safe);
    return text;
}

QString withoutAddressSecrets(QString text)
{
    if (!text.contains(QLatin1String("://")))
        return text;
    static const QRegularExpression address(QStringLiteral("[A-Za-z][A-Za-z0-9+.\\-]*://[^\\s\"'<>]*"));
    QString result;
    int copied = 0;
    QRegularExpressionMatchIterator found = address.globalMatch(text);
    while (found.hasNext()) {
        const QRegularExpressionMatch match = found.next();
        const QString whole = match.captured();
        const int schemeEnd = whole.indexOf(QLatin1String("://")) + 3;
        // Query and fragment first: a "@" or "/" inside them says nothing
        // about where the user information ends.
        QString rest = whole.mid(schemeEnd);
        const int queryOrFragment = rest.indexOf(QRegularExpression(QStringLiteral("[?#]")));
        if (queryOrFragment >= 0)
            rest.truncate(queryOrFragment);
        const int pathStart = rest.indexOf(QLatin1Char('/'));
        // The search runs backwards from the first "/", so an "@" in the path is left alone:
        // "user:pw@host/a@b" has its path at 12 and the "@" at 7, which leaves "host/a@b". Without
        // a path, -1 starts the search at the last character.
        const int userInfoEnd = rest.lastIndexOf(QLatin1Char('@'), pathStart < 0 ? -1 : pathStart);
        if (userInfoEnd >= 0 && (pathStart < 0 || userInfoEnd < pathStart))
            rest.remove(0, userInfoEnd + 1);
        result += text.midRef(copied, match.capturedStart() - copied);
        result += whole.leftRef(schemeEnd) + rest;
        copied = match.capturedEnd();
    }
    result += text.midRef(copied);
    return result;
}
