#include "launcheraddress.h"

#include "settings.h"

bool LauncherAddress::isLauncherPage(const QUrl& url)
{
    return url.scheme() == QLatin1String("https") && Settings::instance()->isLauncherDomain(url);
}

bool LauncherAddress::isBuiltInPage(const QUrl& url)
{
    return url.scheme() == QLatin1String("qrc");
}

bool LauncherAddress::isLauncherOrigin(const QString& origin)
{
    // "null" and the like name no site.
    const QUrl url(origin, QUrl::StrictMode);
    return url.isValid() && url.path().isEmpty() && !url.hasQuery() && !url.hasFragment() && isLauncherPage(url);
}

bool LauncherAddress::isWebAddress(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty()
        && (scheme == QLatin1String("https") || scheme == QLatin1String("http"));
}
