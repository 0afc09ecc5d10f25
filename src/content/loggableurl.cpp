#include "loggableurl.h"

#include <QRegularExpression>

QString loggableUrl(const QUrl& url)
{
    return url.toDisplayString(QUrl::RemoveQuery | QUrl::RemoveUserInfo | QUrl::RemoveFragment);
}

QString withoutSecrets(QString text, const QUrl& url)
{
    const QString safe = loggableUrl(url);
    const QString spellings[] = {url.toString(), url.toString(QUrl::FullyEncoded), url.toDisplayString()};
    for (const QString& spelling : spellings)
        if (!spelling.isEmpty() && spelling != safe)
            text.replace(spelling, safe);
    return text;
}

QString withoutAddressSecrets(const QString& text)
{
    // An address runs from its scheme to the first blank, quote or angle
    // bracket, the characters that end one in messages and markup. Its query
    // and fragment start at the first "?" or "#", and user information ends
    // at the last "@" before the path.
    static const QRegularExpression address(
        QStringLiteral(R"(([A-Za-z][A-Za-z0-9+.\-]*://)(?:[^\s'"<>`/?#]*@)?([^\s'"<>`?#]*)(?:[?#][^\s'"<>`]*)?)"));
    QString result = text;
    return result.replace(address, QStringLiteral("\\1\\2"));
}
