// The start of a server's game client: the checks before it, the client's
// command line, and the hand-over to the process tracking.

#include "servermanager.h"

#include "attachedprocess.h"
#include "clientintegrity.h"
#include "clientprocesses.h"
#include "commandline.h"
#include "config.h"
#include "copier.h"
#include "eventlogger.h"
#include "hashedcopy.h"
#include "indexentry.h"
#include "logging.h"
#include "paths.h"
#include "processspawner.h"
#include "settings.h"
#include "steamauth.h"
#include "steamworks.h"
#include "task.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QUuid>
#include <QtDebug>

#include <utility>

namespace {

const QString directX12Argument = QStringLiteral("/triplatform=dx12");
// The error code of the not-ready refusal, in the numbering of the notices.
constexpr int notReadyError = 3;
constexpr int launchFailureTimeout = 10;

QString checkingFilesText()
{
    return ServerManager::tr("Checking files…");
}

QString launchFailureTitle()
{
    return ServerManager::tr("Client launch failure");
}

// Arguments that carry the user's session; they never reach a log line.
bool carriesToken(const QString& argument)
{
    return argument.startsWith(QLatin1String("/ssoToken"), Qt::CaseInsensitive)
           || argument.startsWith(QLatin1String("/refreshToken"), Qt::CaseInsensitive);
}

// "/a=b" has the key a, "/noconsole" the key noconsole, "/x/y" the key x.
QString userArgumentKey(const QString& part)
{
    const int end = part.indexOf(QLatin1Char('/'), 1);
    const QString key = part.mid(1, end < 0 ? -1 : end - 1);
    return key.section(QLatin1Char('='), 0, 0);
}

// The user's extra arguments ("client-args") replace the first argument with
// the same key, else are added at the end. The key is used as a pattern as
// it stands, so a user can aim at several arguments with one part.
void mergeUserArguments(QStringList& arguments, const QString& clientArgs)
{
    const QStringList parts = clientArgs.split(QLatin1Char(' '), Qt::KeepEmptyParts);
    for (const QString& part : parts) {
        if (!part.startsWith(QLatin1Char('/')))
            continue;
        const QRegularExpression pattern(
            QRegularExpression::anchoredPattern(QStringLiteral("/(%1).*").arg(userArgumentKey(part))));
        int match = -1;
        for (int i = 0; i < arguments.size() && match < 0; ++i) {
            if (pattern.match(arguments.at(i)).hasMatch())
                match = i;
        }
        if (match >= 0) {
            if (!carriesToken(arguments.at(match)) && !carriesToken(part))
                qDebug().noquote() << "Replacing " + arguments.at(match) + " with user provided " + part;
            arguments[match] = part;
        } else {
            if (!carriesToken(part))
                qDebug().noquote() << "Adding user provided " + part;
            arguments.append(part);
        }
    }
}

QStringList loggableArguments(const QStringList& arguments)
{
    QStringList loggable;
    for (const QString& argument : arguments) {
        if (!carriesToken(argument))
            loggable.append(argument);
    }
    return loggable;
}

bool steamUserPresent()
{
    return SteamAuth::initialized() && Steamworks::instance().hasUser();
}

} // namespace

void ServerManager::play(const QString& ssoToken, const QString& settingsProfile, QString username, int userId,
                         const QString& refreshToken)
{
    const ClientStart start{ssoToken, settingsProfile, username, userId, refreshToken};
    switch (m_state) {
    case State::Checking:
    case State::CheckingRefreshWaits:
    case State::CheckingStopped:
    case State::CheckingStoppedRefreshWaits:
        // One check answers every start asked for while it runs.
        qDebug().noquote() << "Start on" << m_displayName << "waits for the running check of its installed client";
        m_waitingStarts.append(start);
        return;
    case State::Idle:
    case State::Updating:
    case State::Repairing:
    case State::Syncing:
        refuseStart(username);
        return;
    case State::Ready:
        if (ClientIntegrity::passRuns()) {
            // The check reads and copies cache files the pass deletes or moves.
            qDebug().noquote() << "Start on" << m_displayName << "refused: the shared cache is being maintained";
            refuseStart(username);
            return;
        }
        break;
    }

    IndexPtr index = getIndex();
    if (!index) {
        index = getCurrentIndex();
        setIndex(index);
    }
    if (!index) {
        qDebug().noquote() << "play called before index was parsed - can't verify binaries for " + m_displayName;
        launchClient(start, index, false);
        return;
    }
    m_waitingStarts = {start};
    startClientCheck(index);
}

void ServerManager::refuseStart(const QString& username)
{
    emit updateFailed(this, notReadyError,
                      tr("We are currently patching the game client. Please try again once the installation is "
                         "complete."));
    emit processFailedToStart(username, true);
    EventLogger::instance()->notificationDisplayed(15);
}

void ServerManager::startClientCheck(const IndexPtr& index)
{
    enter(State::Checking);
    m_checkedIndex = index;
    m_clientCheck = new Copier(index, m_name, QUuid(), this);
    m_clientCheck->setTrustInstallRecord(true, clientBinaryEntryName());
    connect(m_clientCheck, &Copier::progressUpdate, this,
            [this](float percentage, const QString&) { emit updateProgress(this, percentage, checkingFilesText()); });
    connect(m_clientCheck, &Task::finished, this, &ServerManager::onClientCheckFinished);
    emit updateProgress(this, 0.0f, checkingFilesText());
    m_clientCheck->go();
}

void ServerManager::stopClientCheck(State next)
{
    enter(next);
    if (m_clientCheck)
        m_clientCheck->cancel();
}

void ServerManager::onClientCheckFinished(Task* check)
{
    check->deleteLater();
    m_clientCheck = nullptr;
    const int result = check->getErrorCode();
    const QList<ClientStart> starts = std::exchange(m_waitingStarts, {});
    const IndexPtr index = std::exchange(m_checkedIndex, {});

    switch (m_state) {
    case State::Checking:
    case State::CheckingRefreshWaits:
        answerClientCheck(result, starts, index, m_state == State::CheckingRefreshWaits);
        return;
    case State::CheckingStopped:
    case State::CheckingStoppedRefreshWaits: {
        const bool refreshWaits = m_state == State::CheckingStoppedRefreshWaits;
        qDebug().noquote() << "The check of the client of" << m_displayName << "was stopped";
        enter(State::Idle);
        for (const ClientStart& start : starts)
            emit processFailedToStart(start.username, true);
        if (refreshWaits)
            runWaitingRefresh();
        return;
    }
    case State::Idle:
    case State::Updating:
    case State::Repairing:
    case State::Syncing:
    case State::Ready:
        qWarning().noquote() << "A check of the client of" << m_displayName << "ended while none ran";
        return;
    }
}

void ServerManager::answerClientCheck(int result, const QList<ClientStart>& starts, const IndexPtr& index,
                                      bool refreshWaits)
{
    switch (result) {
    case TaskError::None:
        enter(State::Ready);
        emit updateProgress(this, 1.0f, tr("Ready"));
        for (const ClientStart& start : starts)
            launchClient(start, index, true);
        if (refreshWaits)
            runWaitingRefresh();
        return;
    case TaskError::CopySourceMissing: {
        const QString message = tr("We found game files that needed an update.");
        qDebug().noquote() << message;
        for (const ClientStart& start : starts)
            emit processFailedToStart(start.username, true);
        emit showUiNotification(QString(), message, 0);
        EventLogger::instance()->notificationDisplayed(6);
        // A waiting refresh joins the repair, whose end is its end.
        startRepair();
        return;
    }
    case TaskError::ClientsRunning:
        // The installed files are only verified while a client runs; the
        // notice is also the end of a waiting refresh.
        enter(State::Ready);
        notifyError(result, 5, noticeMessage(5));
        break;
    default:
        // The installed client is broken and could not be mended: no later
        // refresh may find the build installed and call it ready unchecked.
        enter(State::Idle);
        m_lastBuild.clear();
        resetLastDownloaded();
        notifyError(result, 7,
                    tr("Could not copy files for %1. Please make sure that your drive has sufficient space, and that "
                       "you have permissions to write into the shared cache folder.\n\nFolder permissions can be "
                       "verified from the settings menu under Shared Cache.")
                        .arg(m_displayName));
        break;
    }
    for (const ClientStart& start : starts)
        emit processFailedToStart(start.username, false);
}

void ServerManager::runWaitingRefresh()
{
    // The refresh counted as begun when it came: the cycle waits for its end
    // even when the server has left the list meanwhile.
    if (!m_active) {
        qDebug().noquote() << "The refresh that waited for the check of" << m_displayName
                           << "ends: the server is not enabled any more";
        emit updateEnded(this, false);
        return;
    }
    refresh();
}

void ServerManager::startRepair()
{
    // An update like any other: a refresh meanwhile waits for its end rather
    // than run a second chain beside it.
    enter(State::Repairing);
    emit updateStarted(this);
    if (endIfSchedulerBlocked())
        return;
    forecastUpdate();
}

void ServerManager::launchClient(const ClientStart& start, const IndexPtr& index, bool checked)
{
    emit processRequested(this);

    QStringList arguments{QStringLiteral("/noconsole"), QStringLiteral("/server:") + m_server};
    if (Config::instance()->getRunClientsWithLogging())
        connectScrivet();
    if (Config::instance()->shouldRunWithDirectX12(m_name))
        arguments.append(directX12Argument);
    if (!start.ssoToken.isEmpty())
        arguments.append(QStringLiteral("/ssoToken=") + start.ssoToken);
    if (!start.refreshToken.isEmpty())
        arguments.append(QStringLiteral("/refreshToken=%1").arg(start.refreshToken));
    if (!start.settingsProfile.isEmpty())
        arguments.append(QStringLiteral("/settingsprofile=") + start.settingsProfile);
    if (steamUserPresent())
        arguments.append(QStringLiteral("/steamUser"));
    const QByteArray machineHash = Settings::instance()->getMachineHash();
    if (!machineHash.isEmpty())
        arguments.append(QStringLiteral("/machineHash=") + QString::fromLatin1(machineHash.toHex()));
    if (const int threads = Config::instance()->getResManThreadCount())
        arguments.append(QStringLiteral("/resManThreadCount=%1").arg(threads));
    arguments.append(QStringLiteral("/language=%1").arg(Settings::instance()->getLanguage()));
    mergeUserArguments(arguments, CommandLine::instance()->clientArgs());
    // Last, so no user argument can replace it: the search knows the client
    // by it.
    const QString trackingId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    arguments.append(QStringLiteral("/processTrackingId=%1").arg(trackingId));

    const QString executable = Paths::getClientBinaryFile(m_name);
    qDebug().noquote() << "Starting Vyr client process:" << executable << loggableArguments(arguments);

    if (!QFileInfo(executable).isFile()) {
        qDebug().noquote() << executable + QStringLiteral(" not found, cannot launch client. Staging folder was ")
                                  + Paths::getStagingFolder(m_name);
        emit showErrorMessage(launchFailureTitle(), tr("Could not find file %1").arg(executable),
                              launchFailureTimeout);
        EventLogger::instance()->notificationDisplayed(11);
        emit clientLaunchFailed(this);
        return;
    }
    if (!verifyClientBinary(index, executable, checked)) {
        emit clientLaunchFailed(this);
        return;
    }

    startProcess(executable, arguments, start.username, start.userId, start.settingsProfile, trackingId);
}

QString ServerManager::clientBinaryEntryName() const
{
    return QStringLiteral("app:") + Paths::getClientBinaryFile(m_name).mid(Paths::getStagingFolder(m_name).size());
}

bool ServerManager::verifyClientBinary(const IndexPtr& index, const QString& binary, bool checked)
{
    // Downloaded code runs only once its bytes are known to be the build's.
    const QString entryName = clientBinaryEntryName();
    // Index texts are held once: the name is found by its one copy, and the
    // walk over a large build compares no characters.
    const IndexText wanted = IndexText::find(entryName);
    QSharedDataPointer<IndexEntry> entry;
    if (index && !wanted.isEmpty()) {
        for (const QSharedDataPointer<IndexEntry>& candidate : qAsConst(index->entries)) {
            if (candidate->name == wanted) {
                entry = candidate;
                break;
            }
        }
    }
    if (!entry) {
        qWarning().noquote() << "Not starting" << binary << ": no index of" << m_name << "names it with a checksum";
        emit showErrorMessage(launchFailureTitle(), tr("Could not verify file %1").arg(binary), launchFailureTimeout);
        return false;
    }
    // The check reads the binary's file whatever its install record says;
    // only a binary that is a link is not read by it.
    if (checked && !entry->cachedName.startsWith(QLatin1String("sym:")))
        return true;
    const QString actual = HashedCopy::md5OfFile(binary);
    if (HashedCopy::sameMd5(actual, entry->md5))
        return true;
    qWarning().noquote() << "Not starting" << binary << ": its MD5 is" << actual << "where the index says"
                         << QString(entry->md5);
    emit showErrorMessage(launchFailureTitle(), tr("Could not verify file %1").arg(binary), launchFailureTimeout);
    return false;
}

void ServerManager::startProcess(QString executable, QStringList arguments, QString username, int userId,
                                 QString settingsProfile, QString processTrackingId)
{
    const ProcessSpawner::Result started = ProcessSpawner::instance().spawn(executable, arguments);
    if (!started.started()) {
        qWarning().noquote() << "Could not start" << executable << ":" << started.error;
        emit showErrorMessage(launchFailureTitle(),
                              tr("Could not start %1: %2").arg(executable, started.error), launchFailureTimeout);
        emit clientLaunchFailed(this);
        return;
    }

    // Tracked by the pid it was started as: the launcher is its parent, so
    // the pid names this client until its exit is collected, whatever the
    // client later calls its threads. The name search is for re-attach.
    qDebug().noquote() << "Client started as pid" << started.pid << "with tracking id" << processTrackingId;
    ClientProcesses::instance()->add(new AttachedProcess(started.pid, m_name, username, userId), true);

    Settings::instance()->checkIfFirstClientLaunch(m_name);
    const DirectxMode mode = arguments.contains(directX12Argument) ? DirectxMode::DX12 : DirectxMode::DX11;
    EventLogger::instance()->clientLaunched(m_name, userId, settingsProfile, mode);
}
