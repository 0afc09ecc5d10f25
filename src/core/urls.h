#pragma once

#include <QString>

// Base addresses of the content and version services, and the launcher's own
// version and index documents built from them. The hosts are product settings;
// the paths and file-name templates are fixed. Nothing is cached, so a reloaded
// product.ini takes effect at once.
class Urls
{
public:
    Urls() = delete;

    static QString binariesBase();
    static QString protectedBinariesBase();
    static QString resourcesBase();
    static QString clientVersionBase();
    static QString launcherSiteBase();

    // An empty channel id means the configured channel.
    static QString launcherVersion(const QString& channelId = QString());
    static QString guiVersion();
    static QString launcherIndex(const QString& version);

    // The live gateway, unless the development channel is chosen or a launcher
    // version was forced from the command line.
    static QString eventLoggerHost();
};
