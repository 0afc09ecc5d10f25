/*
 * Composes service addresses from the product settings, read anew on each call. Bases pass through
 * endWithSlash, so file names can be appended directly.
 */
#include "urls.h"

#include "config.h"
#include "paths.h"
#include "productsettings.h"
#include "settings.h"

QString Urls::binariesBase()
{
    return endWithSlash(ProductSettings::instance().binariesBase());
}

QString Urls::protectedBinariesBase()
{
    return endWithSlash(ProductSettings::instance().protectedBinariesBase());
}

QString Urls::resourcesBase()
{
    return endWithSlash(ProductSettings::instance().resourcesBase());
}

QString Urls::clientVersionBase()
{
    return binariesBase();
}

QString Urls::launcherSiteBase()
{
    return endWithSlash(ProductSettings::instance().launcherSiteBase());
}

QString Urls::launcherVersion(const QString& channelId)
{
    const QString channel = channelId.isEmpty() ? Config::instance()->getLauncherVersionTypeId() : channelId;
    // The two-argument arg() fills both markers in one pass, so a "%" sequence inside the base is
    // not taken for a marker. Channel "beta" gives the base followed by
    // "vyrlauncher_mac_beta.json".
    return QStringLiteral("%1vyrlauncher_mac_%2.json").arg(binariesBase(), channel);
}

QString Urls::guiVersion()
{
    return launcherSiteBase() + QStringLiteral("version.json");
}

QString Urls::launcherIndex(const QString& version)
{
    return QStringLiteral("%1vyrlauncher_mac_%2.txt").arg(binariesBase(), version);
}

QString Urls::eventLoggerHost()
{
    const ProductSettings& product = ProductSettings::instance();
    const bool development = Config::instance()->getLauncherVersionType() == LAUNCHER_DEVELOPMENT;
    // Either condition alone selects the development gateway, so a user-provided version does so
    // even on another channel.
    if (development || !Settings::instance()->getUserProvidedVersion().isEmpty())
        return product.eventGatewayDevHost();
    return product.eventGatewayLiveHost();
}
