#include "settings.h"

#include "commandline.h"
#include "config.h"
#include "paths.h"
#include "productsettings.h"
#include "urls.h"

#include <QHostInfo>
#include <QStringList>

namespace {

Settings* settingsInstance = nullptr;

QString hostOf(const QString& address)
{
    return QUrl(address).host(QUrl::FullyDecoded);
}

QStringList exactLauncherHosts()
{
    QStringList hosts{hostOf(Urls::binariesBase()), hostOf(Urls::protectedBinariesBase()),
                      hostOf(Urls::resourcesBase()), hostOf(Urls::clientVersionBase())};
    hosts += ProductSettings::instance().launcherHosts();
    return hosts;
}

// A suffix is a domain below which every host belongs to the launcher; it must
// start with "." so that "evilvizazore.example" never passes for
// "vizazore.example".
QString asDomainSuffix(const QString& domain)
{
    return domain.startsWith(QLatin1Char('.')) ? domain : QLatin1Char('.') + domain;
}

} // namespace

Settings::Settings(QObject* parent)
    : QObject(parent)
{
}

Settings* Settings::instance()
{
    if (!settingsInstance)
        settingsInstance = new Settings;
    return settingsInstance;
}

bool Settings::isOnInternalDomain(const QString& internalDomain, const QString& localDomainName,
                                  const QString& localHostName)
{
    // An unset domain would match every host name.
    if (internalDomain.isEmpty())
        return false;
    return localDomainName == internalDomain || localHostName.endsWith(internalDomain);
}

bool Settings::isOnZykDomain() const
{
    return isOnInternalDomain(ProductSettings::instance().makerInternalDomain(), QHostInfo::localDomainName(),
                              QHostInfo::localHostName());
}

bool Settings::isOnVeskDomain() const
{
    return isOnInternalDomain(ProductSettings::instance().partnerInternalDomain(), QHostInfo::localDomainName(),
                              QHostInfo::localHostName());
}

bool Settings::areDevFeaturesEnabled() const
{
    return isOnZykDomain() || isOnVeskDomain() || CommandLine::instance()->developmentMode();
}

QString Settings::getStaticUIVersion() const
{
    return areDevFeaturesEnabled() ? CommandLine::instance()->staticUiVersion() : QString();
}

LauncherVersion Settings::getUserProvidedVersion() const
{
    return areDevFeaturesEnabled() ? CommandLine::instance()->userProvidedVersion() : LauncherVersion();
}

void Settings::clearUserProvidedVersion()
{
    CommandLine::instance()->clearuserProvidedVersion();
}

void Settings::saveSharedCacheFolder(const QString& folder)
{
    Paths::setSharedCacheFolder(folder);
    Config::instance()->setSharedCacheFolder(folder);
}

QString Settings::getLandingPageUrl(const QString& version) const
{
    return Urls::launcherSiteBase() + version + QLatin1Char('/');
}

bool Settings::isLauncherDomain(QUrl url) const
{
    const QString host = url.host(QUrl::FullyDecoded);
    if (host.isEmpty())
        return false;

    for (const QString& exact : exactLauncherHosts()) {
        if (!exact.isEmpty() && host.compare(exact, Qt::CaseInsensitive) == 0)
            return true;
    }
    for (const QString& domain : ProductSettings::instance().launcherDomains()) {
        if (!domain.isEmpty() && host.endsWith(asDomainSuffix(domain), Qt::CaseInsensitive))
            return true;
    }
    return false;
}
