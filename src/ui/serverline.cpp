#include "serverline.h"

#include "clientsettingsprofiles.h"
#include "servermanager.h"
#include "settings.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

namespace {

// The fallback list plays without a login.
constexpr int userIdWithoutLogin = -1;

template<typename Widget>
Widget* fixedWidth(Widget* widget, int width, const char* name)
{
    widget->setFixedWidth(width);
    widget->setObjectName(QLatin1String(name));
    return widget;
}

} // namespace

ServerLine::ServerLine(ServerManager* server, QWidget* parent)
    : QWidget(parent)
    , m_server(server)
{
    auto* layout = new QHBoxLayout(this);
    layout->addWidget(fixedWidth(new QLabel(server->getDisplayName()), 100, "name"));

    m_versionLabel = fixedWidth(new QLabel(server->getBuild()), 80, "version");
    layout->addWidget(m_versionLabel);

    m_statusLabel = fixedWidth(new QLabel, 200, "status");
    layout->addWidget(m_statusLabel);
    showStatus(server->isReady() ? tr("Ready") : tr("Status not verified"));

    m_progressBar = fixedWidth(new QProgressBar, 200, "progress");
    m_progressBar->setRange(0, 100);
    if (server->isReady())
        m_progressBar->setValue(100);
    layout->addWidget(m_progressBar);

    m_profileBox = fixedWidth(new QComboBox, 160, "profiles");
    layout->addWidget(m_profileBox);
    refreshClientSettingsProfiles();

    m_playButton = new QPushButton(tr("Play on %1").arg(server->getDisplayName()));
    m_playButton->setObjectName(QStringLiteral("play"));
    layout->addWidget(m_playButton);
    connect(m_playButton, &QPushButton::clicked, this, &ServerLine::onPlay);
    // A start asked for while the server updates is refused with a notice
    // this window never shows; the button says so by being off instead.
    m_playButton->setEnabled(server->isReady());
    connect(server, &ServerManager::updateFailed, this, [this] { m_playButton->setEnabled(m_server->isReady()); });

    connect(server, &ServerManager::updateStarted, this, &ServerLine::onStartUpdate);
    connect(server, &ServerManager::versionUpdated, this, &ServerLine::onVersionUpdate);
    connect(server, &ServerManager::updateProgress, this, &ServerLine::onProgressUpdate);
    // A new build is announced before it is installed and "Checking..." is
    // shown while it installs; once ready, the row shows the build again.
    connect(server, &ServerManager::ready, this, &ServerLine::onReady);
    connect(Settings::instance(), &Settings::clientSettingsProfilesChanged, this,
            &ServerLine::onClientSettingsProfilesChanged);
}

void ServerLine::refreshClientSettingsProfiles()
{
    QStringList names = getSettingsProfiles(m_server->getName());
    if (names.isEmpty())
        names.append(tr("Default"));
    m_profileBox->clear();
    m_profileBox->addItems(names);
}

void ServerLine::onStartUpdate(ServerManager*)
{
    m_versionLabel->setText(tr("Checking..."));
    m_playButton->setEnabled(false);
}

void ServerLine::onVersionUpdate(ServerManager*, QString version)
{
    m_versionLabel->setText(version);
}

void ServerLine::onProgressUpdate(ServerManager*, float percentage, QString msg)
{
    m_progressBar->setValue(int(percentage * 100));
    showStatus(msg);
}

void ServerLine::showStatus(const QString& status)
{
    // The column keeps its width; a text longer than it is cut with an
    // ellipsis and shown whole in the tooltip.
    const QFontMetrics metrics(m_statusLabel->font());
    const int room = m_statusLabel->width() - 2 * m_statusLabel->margin() - metrics.horizontalAdvance(QLatin1Char(' '));
    m_statusLabel->setText(metrics.elidedText(status, Qt::ElideRight, room));
    m_statusLabel->setToolTip(status);
}

void ServerLine::onReady(ServerManager*)
{
    m_versionLabel->setText(m_server->getBuild());
    m_playButton->setEnabled(m_server->isReady());
}

void ServerLine::onPlay()
{
    m_server->play(QString(), m_profileBox->currentText(), QString(), userIdWithoutLogin, QString());
}

void ServerLine::onClientSettingsProfilesChanged(QString servername)
{
    if (servername == m_server->getName())
        refreshClientSettingsProfiles();
}
