#include "protocolutilities.h"

QUrlQuery ProtocolUtilities::extractLoginQuery(const QUrl& url)
{
    if (url.scheme().toLower() != QLatin1String("zeduredur")
        || url.host(QUrl::FullyDecoded).toLower() != QLatin1String("callback"))
        return QUrlQuery();
    return QUrlQuery(url);
}

bool ProtocolUtilities::isLoginCallback(const QUrlQuery& query)
{
    return !query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded).isEmpty()
        && !query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded).isEmpty();
}
