#include "launcheraddress.h"

#include "urls.h"

namespace {

const QLatin1String https("https");

int defaultPort(const QUrl& url)
{
    return url.port(url.scheme().toLower() == https ? 443 : 80);
}

// Two addresses of one web origin. Hosts compare as QUrl keeps them:
// registered names in lower case, so a name with a trailing dot or in another
// spelling is another host.
bool isSameOrigin(const QUrl& first, const QUrl& second)
{
    return LauncherAddress::isWebAddress(first) && LauncherAddress::isWebAddress(second)
        && first.scheme().toLower() == second.scheme().toLower() && first.host() == second.host()
        && defaultPort(first) == defaultPort(second);
}

} // namespace

bool LauncherAddress::isLauncherPage(const QUrl& url)
{
    const QUrl site(Urls::launcherSiteBase());
    return site.scheme().toLower() == https && url.userInfo().isEmpty() && isSameOrigin(url, site);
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
