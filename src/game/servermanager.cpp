#include "servermanager.h"

#include "clientprocesses.h"
#include "config.h"
#include "indexparser.h"
#include "paths.h"
#include "urls.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSettings>
#include <QtDebug>

ServerManager::ServerManager(const QString& name, const QJsonObject& entry, QObject* parent)
    : QObject(parent)
    , m_name(name)
    , m_displayName(entry.value(QStringLiteral("displayName")).toString())
    , m_server(entry.value(QStringLiteral("server")).toString())
{
    m_lastDownloaded = Config::instance()->getLastDownloadedBuild(m_name);
    m_currentIndex = loadIndex(Paths::getClientBinaryIndexFile(m_name));
    m_currentPrefetchIndex = loadIndex(Paths::getClientPrefetchIndexFile(m_name));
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

IndexPtr ServerManager::getIndex() const
{
    QMutexLocker lock(&m_indexMutex);
    return m_index;
}

IndexPtr ServerManager::getCurrentIndex() const
{
    QMutexLocker lock(&m_indexMutex);
    return m_currentIndex;
}

IndexPtr ServerManager::getPrefetchIndex() const
{
    QMutexLocker lock(&m_indexMutex);
    return m_prefetchIndex;
}

IndexPtr ServerManager::getCurrentPrefetchIndex() const
{
    QMutexLocker lock(&m_indexMutex);
    return m_currentPrefetchIndex;
}

IndexPtr ServerManager::getResourceIndex() const
{
    QMutexLocker lock(&m_indexMutex);
    return m_resourceIndex;
}

void ServerManager::setIndex(const IndexPtr& index)
{
    QMutexLocker lock(&m_indexMutex);
    m_index = index;
}

void ServerManager::setCurrentIndex(const IndexPtr& index)
{
    QMutexLocker lock(&m_indexMutex);
    m_currentIndex = index;
}

void ServerManager::setPrefetchIndex(const IndexPtr& index)
{
    QMutexLocker lock(&m_indexMutex);
    m_prefetchIndex = index;
}

void ServerManager::setCurrentPrefetchIndex(const IndexPtr& index)
{
    QMutexLocker lock(&m_indexMutex);
    m_currentPrefetchIndex = index;
}

void ServerManager::setResourceIndex(const IndexPtr& index)
{
    QMutexLocker lock(&m_indexMutex);
    m_resourceIndex = index;
}

IndexPtr ServerManager::loadIndex(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return IndexPtr();
    const QByteArray contents = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        qWarning().noquote() << "Could not read index file" << path << ":" << file.errorString();
        return IndexPtr();
    }
    IndexParser parser;
    if (!parser.parse(contents.constData(), static_cast<unsigned long>(contents.size()))) {
        qWarning().noquote() << "Index file" << path << "refused:" << parser.errorString();
        return IndexPtr();
    }
    return parser.getIndex();
}

IndexPtr ServerManager::readResourceIndexFromDisk() const
{
    const QString commonFile = Paths::getClientResourceIndexFile(m_name);
    qDebug().noquote() << QStringLiteral("Loading %1 resource index from file %2").arg(m_displayName, commonFile);
    const IndexPtr common = loadIndex(commonFile);

    const QString platformFile = Paths::getClientPlatformSpecificResourceIndexFile(m_name);
    qDebug().noquote()
        << QStringLiteral("Loading %1 platform specific resource index from file %2").arg(m_displayName, platformFile);
    const IndexPtr platform = loadIndex(platformFile);

    if (common && platform) {
        const int commonCount = common->entries.size();
        const int conflicts = common->combine(platform);
        qDebug().noquote() << QStringLiteral("Combined common resource index (%1 entries) with platform specific "
                                             "resource index (%2 entries), conflicts: %3")
                                  .arg(commonCount)
                                  .arg(platform->entries.size())
                                  .arg(conflicts);
    }
    return common;
}
