#include "launcherupdater.h"

#include "indexparser.h"
#include "paths.h"

#include <QFile>
#include <QRegularExpression>
#include <QtDebug>

LauncherUpdater* LauncherUpdater::instance()
{
    static LauncherUpdater updater;
    return &updater;
}

LauncherUpdater::LauncherUpdater(QObject* parent) : QObject(parent)
{
    checkForPendingUpdates();
}

QString LauncherUpdater::statusFilePath()
{
    return Paths::getSharedCacheFolder() + QStringLiteral("/update_status.txt");
}

QString LauncherUpdater::getStatusFileContents()
{
    const QString path = statusFilePath();
    qDebug() << "statusfile" << path << "cacheFolder" << Paths::getSharedCacheFolder();
    QFile file(path);
    if (!file.exists()) {
        qDebug() << "No update status file found";
        return QString();
    }
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    QByteArray contents = file.readAll();
    const int nul = contents.indexOf('\0');
    if (nul >= 0)
        contents.truncate(nul);
    return QString::fromUtf8(contents);
}

void LauncherUpdater::checkForPendingUpdates()
{
    qDebug() << "Check for pending updates";
    m_pendingVersion = LauncherVersion();
    const QString contents = getStatusFileContents();
    if (contents.isEmpty()) {
        qDebug() << "No status file - nothing to install";
        return;
    }
    const LauncherVersion version = LauncherVersion::fromSerialized(contents);
    qDebug() << "Found status file:" << version.getSerialized();
    // The version names files in the shared cache: digits only.
    static const QRegularExpression buildNumber(QStringLiteral("^\\d{7,}$"));
    if (buildNumber.match(version.getVersion()).hasMatch())
        m_pendingVersion = version;
    else
        qDebug() << "Provided version in invalid format:" << version.getSerialized();
}

IndexPtr LauncherUpdater::getIndex(const LauncherVersion& version)
{
    if (!version.isValidLauncherVersionNumber())
        return {};
    const QString path = Paths::getLauncherBinaryIndexFile(version.getVersion());
    if (!QFile::exists(path)) {
        qDebug().nospace().noquote() << "Index file (" << path << ") is missing!";
        return {};
    }
    return getIndexFromFile(path);
}
