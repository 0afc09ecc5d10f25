#pragma once

#include <QString>
#include <QWidget>

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class ServerManager;

// One row of the fallback server list: the server's name, its client build,
// a progress bar, its client settings profiles and a button that starts its
// client without a login; under them, the state of its update, whole.
class ServerLine : public QWidget
{
    Q_OBJECT

public:
    explicit ServerLine(ServerManager* server, QWidget* parent = nullptr);

    ServerManager* server() const { return m_server; }
    void refreshClientSettingsProfiles();

public slots:
    void onStartUpdate(ServerManager* server);
    void onVersionUpdate(ServerManager* server, QString version);
    // percentage is a fraction: 1 means done.
    void onProgressUpdate(ServerManager* server, float percentage, QString msg);
    void onReady(ServerManager* server);
    void onPlay();
    void onClientSettingsProfilesChanged(QString servername);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showStatus(const QString& status);
    void fitStatusHeight();

    ServerManager* m_server;
    QLabel* m_versionLabel = nullptr;
    QLabel* m_statusLabel = nullptr;
    QProgressBar* m_progressBar = nullptr;
    QComboBox* m_profileBox = nullptr;
    QPushButton* m_playButton = nullptr;
};
