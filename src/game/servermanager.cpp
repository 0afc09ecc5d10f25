#include "servermanager.h"

#include "clientprocesses.h"
#include "config.h"
#include "paths.h"
#include "urls.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QtDebug>

ServerManager::ServerManager(const QString& name, const QJsonObject& entry, QObject* parent)
    : QObject(parent)
    , m_name(name)
    , m_displayName(entry.value(QStringLiteral("displayName")).toString())
    , m_server(entry.value(QStringLiteral("server")).toString())
{
    m_lastDownloaded = Config::instance()->getLastDownloadedBuild(m_name);
    m_lastBuild = getStagingFolderBuild();
    m_patchInfo = patchInfoAddress(m_name);
}

QString ServerManager::patchInfoAddress(const QString& serverKey)
{
    // This cluster runs the main cluster's build and so reads its document.
    const QString documentKey = serverKey == QLatin1String("pellow") ? QStringLiteral("KAL") : serverKey.toUpper();
    return QStringLiteral("%1vyrclient_%2.json").arg(Urls::clientVersionBase(), documentKey);
}

void ServerManager::reset()
{
    m_build.clear();
    m_ready = false;
}

void ServerManager::resetLastDownloaded()
{
    m_lastDownloaded.clear();
    saveLastDownloadedBuild();
}

void ServerManager::saveLastDownloadedBuild()
{
    qDebug().noquote() << "Saving last downloaded build to registry: " << m_lastDownloaded;
    Config::instance()->setLastDownloadedBuild(m_name, m_lastDownloaded);
}

bool ServerManager::isRunningProcesses() const
{
    return ClientProcesses::instance()->any(m_name);
}

QString ServerManager::getStagingFolderBuild() const
{
    const QString path = QDir::cleanPath(Paths::getClientStartIniFile(m_name));
    if (!QFileInfo::exists(path)) {
        qDebug().noquote() << path + QStringLiteral(" not found, cannot read staging-folder build");
        return QString();
    }
    const QSettings startIni(path, QSettings::IniFormat);
    if (startIni.status() != QSettings::NoError) {
        qDebug().noquote() << QStringLiteral("Invalid INI format of ") + path;
        return QString();
    }
    return startIni.value(QStringLiteral("main/build")).toString();
}
