#include "serverline.h"

#include "clientsettingsprofiles.h"
#include "servermanager.h"
#include "settings.h"

#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTextDocument>

namespace {

// The fallback list plays without a login.
constexpr int userIdWithoutLogin = -1;

enum Column { NameColumn, VersionColumn, ProgressColumn, ProfileColumn, PlayColumn };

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
    // The status gets a line of its own under the row: a download's status
    // carries its rate and the time left, more than any column holds.
    auto* layout = new QGridLayout(this);
    layout->addWidget(fixedWidth(new QLabel(server->getDisplayName()), 100, "name"), 0, NameColumn);

    m_versionLabel = fixedWidth(new QLabel(server->getBuild()), 80, "version");
    layout->addWidget(m_versionLabel, 0, VersionColumn);

    m_progressBar = fixedWidth(new QProgressBar, 200, "progress");
    m_progressBar->setRange(0, 100);
    if (server->isReady())
        m_progressBar->setValue(100);
    layout->addWidget(m_progressBar, 0, ProgressColumn);

    m_profileBox = fixedWidth(new QComboBox, 160, "profiles");
    layout->addWidget(m_profileBox, 0, ProfileColumn);
    refreshClientSettingsProfiles();

    m_playButton = new QPushButton(tr("Play on %1").arg(server->getDisplayName()));
    m_playButton->setObjectName(QStringLiteral("play"));
    layout->addWidget(m_playButton, 0, PlayColumn);

    m_statusLabel = new QLabel;
    m_statusLabel->setObjectName(QStringLiteral("status"));
    // Progress messages can carry what a server sent: never read as markup.
    m_statusLabel->setTextFormat(Qt::PlainText);
    m_statusLabel->setWordWrap(true);
    m_statusLabel->installEventFilter(this);
    layout->addWidget(m_statusLabel, 1, VersionColumn, 1, PlayColumn - VersionColumn + 1);
    showStatus(server->isReady() ? tr("Ready") : tr("Status not verified"));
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
    m_statusLabel->setText(status);
    // A tooltip takes whatever looks like markup as markup; the escaped form
    // shows the text as it is.
    m_statusLabel->setToolTip(status.isEmpty() ? QString() : Qt::convertFromPlainText(status));
    fitStatusHeight();
}

bool ServerLine::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_statusLabel && event->type() == QEvent::Resize)
        fitStatusHeight();
    return QWidget::eventFilter(watched, event);
}

void ServerLine::fitStatusHeight()
{
    // A window sizes itself by its minimum size and never asks how tall a
    // wrapped text is at its width: made the label's minimum, the wrapped
    // status makes the window grow and keeps it from being cut. Until the
    // layout has placed the label its width means nothing.
    if (!m_statusLabel->testAttribute(Qt::WA_Resized))
        return;
    m_statusLabel->setMinimumHeight(m_statusLabel->heightForWidth(m_statusLabel->width()));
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
