/*
 * Recognises a login callback in two steps: extractLoginQuery filters an address by scheme and
 * host, and isLoginCallback judges the resulting query.
 */
#include "protocolutilities.h"

bool ProtocolUtilities::isLoginCallbackScheme(const QUrl& url)
{
    return url.scheme().toLower() == QLatin1String("zeduredur");
}

QUrlQuery ProtocolUtilities::extractLoginQuery(const QUrl& url)
{
    // Any other address yields an empty query, which isLoginCallback rejects for lacking both
    // items.
    if (!isLoginCallbackScheme(url)
        || url.host(QUrl::FullyDecoded).toLower() != QLatin1String("callback"))
        return QUrlQuery();
    return QUrlQuery(url);
}

bool ProtocolUtilities::isLoginCallback(const QUrlQuery& query)
{
    return !query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded).isEmpty()
        && !query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded).isEmpty();
}
