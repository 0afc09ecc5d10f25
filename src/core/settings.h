#pragma once

#include "launcherversion.h"

#include <QObject>
#include <QString>
#include <QUrl>

// The launcher's settings model: the one object through which the start-up
// code, the windows, the page bridge and the update pipelines reach run-time
// settings that are not stored values of Config.
class Settings : public QObject
{
    Q_OBJECT

public:
    static Settings* instance();

    // Developer machines are those on the maker's or the partner's internal
    // network; "dev-mode" unlocks the same features anywhere.
    bool isOnZykDomain() const;
    bool isOnVeskDomain() const;
    bool areDevFeaturesEnabled() const;
    static bool isOnInternalDomain(const QString& internalDomain, const QString& localDomainName,
                                   const QString& localHostName);

    QString getStaticUIVersion() const;
    LauncherVersion getUserProvidedVersion() const;
    void clearUserProvidedVersion();

    void saveSharedCacheFolder(const QString& folder);

    // The launcher web site's page of one web-interface version.
    QString getLandingPageUrl(const QString& version) const;
    // Whether the address lies on one of the launcher's own hosts.
    bool isLauncherDomain(QUrl url) const;

private:
    explicit Settings(QObject* parent = nullptr);
};
