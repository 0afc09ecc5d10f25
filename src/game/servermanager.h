#pragma once

#include "index.h"

#include <QJsonObject>
#include <QMutex>
#include <QObject>
#include <QString>

// The update pipeline of one game server cluster, created by the server list
// at start-up and kept for the whole run, so a pointer to it stays valid.
class ServerManager : public QObject
{
    Q_OBJECT

public:
    // `entry` is the server's record of the server list: "displayName" and
    // "server" are read from it.
    ServerManager(const QString& name, const QJsonObject& entry, QObject* parent = nullptr);

    QString getName() const { return m_name; }
    QString getDisplayName() const { return m_displayName; }
    QString getPatchInfo() const { return m_patchInfo; }
    // The game-server address handed to the client: a bare name or a host name.
    QString getServer() const { return m_server; }
    // The build being installed or the one the server is ready with; empty
    // before the patch information arrived.
    QString getBuild() const { return m_build; }

    bool isReady() const { return m_ready; }
    bool isActive() const { return m_active; }
    void setActive(bool active) { m_active = active; }

    // Bytes per second of the last report; -1 while no download runs.
    float getDownloadSpeed() const { return m_downloadSpeed; }
    qint64 getDownloadedBytes() const { return m_downloadedBytes; }

    void reset();
    // Forgets, also in the settings, which build was downloaded last, so the
    // next update checks every file again.
    void resetLastDownloaded();

    // True while a game client of this server runs. Main thread only.
    bool isRunningProcesses() const;

    // The index getters copy their pointer under the manager's lock: the
    // combined index of a verify-and-purge run reads them from pool threads.
    IndexPtr getIndex() const;
    IndexPtr getCurrentIndex() const;
    IndexPtr getPrefetchIndex() const;
    IndexPtr getCurrentPrefetchIndex() const;
    IndexPtr getResourceIndex() const;
    // The pipeline replaces them on the main thread, under the same lock.
    void setIndex(const IndexPtr& index);
    void setCurrentIndex(const IndexPtr& index);
    void setPrefetchIndex(const IndexPtr& index);
    void setCurrentPrefetchIndex(const IndexPtr& index);
    void setResourceIndex(const IndexPtr& index);

    // The installed client's resource index, common and platform-specific
    // merged; null when the common file cannot be read. Any thread.
    IndexPtr readResourceIndexFromDisk() const;

    // The installed client's build from its start.ini; empty when unknown.
    QString getStagingFolderBuild() const;

    // One index file parsed on the calling thread; null when the file cannot
    // be opened or its index is refused.
    static IndexPtr loadIndex(const QString& path);

    static QString patchInfoAddress(const QString& serverKey);

signals:
    void updateStarted(ServerManager* server);
    void updateEnded(ServerManager* server, bool changesMade);
    void updateFailed(ServerManager* server, int error, QString msg);
    void ready(ServerManager* server);
    void versionUpdated(ServerManager* server, QString version);
    void updateProgress(ServerManager* server, float percentage, QString msg);
    void processRequested(ServerManager* server);
    void showErrorMessage(QString title, QString message, int timeout);
    void showUiNotification(QString title, QString message, int timeout);
    void processFailedToStart(QString username, bool shouldRequeue);

private:
    void saveLastDownloadedBuild();

    mutable QMutex m_indexMutex;
    IndexPtr m_index;
    IndexPtr m_currentIndex;
    IndexPtr m_prefetchIndex;
    IndexPtr m_currentPrefetchIndex;
    IndexPtr m_resourceIndex;

    QString m_build;
    QString m_lastBuild;
    QString m_lastDownloaded;
    QString m_name;
    QString m_displayName;
    QString m_patchInfo;
    QString m_server;
    bool m_ready = false;
    bool m_active = false;
    float m_downloadSpeed = -1.0f;
    qint64 m_downloadedBytes = 0;
};
