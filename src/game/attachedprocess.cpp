/*
 * Ties one client pid to a process handle for signalling and to the shared exit notifier for its
 * end: a matching exit notice passes through onProcessExited and onFinished and leaves as the
 * finished signal.
 */
#include "attachedprocess.h"

#include "maceventnotifier.h"

#include <QtDebug>

#include <csignal>

AttachedProcess::AttachedProcess(qint64 pid, const QString& serverName, const QString& username, int userId)
    : m_serverName(serverName), m_username(username), m_userId(userId), m_pid(pid), m_handle(pid)
{
    if (!m_handle.isValid() && !m_handle.processGone())
        qWarning().noquote() << "Cannot hold process" << pid << ":" << m_handle.openErrorString();
    // Connected before the pid is registered, so an exit announced during registration still
    // reaches this object.
    MacEventNotifier* notifier = MacEventNotifier::instance();
    connect(notifier, &MacEventNotifier::clientProcessExited, this, &AttachedProcess::onProcessExited);
    notifier->notifyWhenProcessExits(qulonglong(pid));
}

AttachedProcess::~AttachedProcess() = default;

void AttachedProcess::close()
{
    qDebug().nospace() << "Terminating process " << m_pid;
    QString error;
    if (!m_handle.sendSignal(SIGTERM, &error))
        qWarning().noquote() << "Cannot terminate process" << m_pid << ":" << error;
}

void AttachedProcess::onFinished(int exitCode)
{
    emit finished(this, exitCode);
}

void AttachedProcess::onProcessExited(qlonglong pid, int exitCode)
{
    // The notifier serves every tracked client, so other pids are filtered out.
    if (pid == m_pid)
        onFinished(exitCode);
}
