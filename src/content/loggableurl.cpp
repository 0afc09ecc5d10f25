#include "loggableurl.h"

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
    for (const QString& spelling : spellings)
        if (!spelling.isEmpty() && spelling != safe)
            text.replace(spelling, safe);
    return text;
}
