#include "huxmigration.h"

#include "paths.h"
#include "servers.h"
#include "settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtDebug>

HuxMigration::HuxMigration(const QString& serverName, QObject* parent) : Task(parent), m_serverName(serverName) {}

void HuxMigration::go()
{
    if (m_serverName == Servers::instance()->getMainServerName())
        moveResourceFiles();
    copyClientSettings();
    finish(0);
}

void HuxMigration::moveResourceFiles()
{
    const QString legacy = Paths::getWineResFilesFolder();
    const QString native = Paths::getResFilesFolder();
    if (!QFileInfo(legacy).isDir() || QFileInfo::exists(native))
        return;

    qDebug().noquote() << "Moving Wine resFiles folder" << legacy << "to Hux resFiles folder" << native;
    const QString cacheFolder = Paths::getSharedCacheFolder();
    if (!QFileInfo::exists(cacheFolder))
        QDir().mkdir(cacheFolder);
    // A rename moves the whole cache at once; across volumes it fails, and the
    // next update of the main server tries again, as nothing has changed.
    if (!QDir().rename(legacy, native)) {
        qWarning() << "Failed moving resFiles folder";
        return;
    }
    qDebug() << "Finished moving resFiles folder";
    // Files that moved have not been checked against any index of this layout.
    Settings::instance()->setShouldVerifyAndPurgeBecauseOfHuxMigration(true);
}

void HuxMigration::copyClientSettings()
{
    const QString legacy = Paths::getWineServerDataFolder(m_serverName);
    const QString native = Paths::getServerDataFolder(m_serverName);
    // An existing native folder means the user has played here already, or a
    // copy was begun: its profiles are never overwritten from the old layout.
    if (!QFileInfo(legacy).isDir() || QFileInfo::exists(native))
        return;

    qDebug().noquote() << "Migrating client settings for" << m_serverName;
    if (!QDir().mkdir(native)) {
        qWarning().noquote() << "Could not create client settings parent folder for Hux:"
                             << QFileInfo(native).absoluteFilePath();
        return;
    }
    const QStringList profiles =
        QDir(legacy).entryList({QStringLiteral("settings_*")}, QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& profile : profiles)
        copyProfileFolder(legacy + QLatin1Char('/') + profile, native + QLatin1Char('/') + profile);
}

void HuxMigration::copyProfileFolder(const QString& source, const QString& target)
{
    if (!QDir().mkdir(target)) {
        qWarning().noquote() << "Could not create client settings folder for Hux:" << target;
        return;
    }
    const QStringList files = QDir(source).entryList(QDir::Files | QDir::Hidden, QDir::Unsorted);
    for (const QString& file : files) {
        if (!QFile::copy(source + QLatin1Char('/') + file, target + QLatin1Char('/') + file))
            qWarning().noquote() << "Could not copy client settings file to Hux client settings folder:" + file;
    }
}
