#include "attachedprocess.h"

#include <QDebug>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>

#include <unistd.h>

// This C library's header forgets its C linkage block.
extern "C" {
#include <sys/pidfd.h>
}

AttachedProcess::AttachedProcess(qint64 pid, const QString& serverName, const QString& username, int userId)
    : m_serverName(serverName)
    , m_username(username)
    , m_userId(userId)
    , m_pid(pid)
{
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) {
        qWarning() << "Cannot follow process" << pid << ": not a process id";
        return;
    }
    m_pidfd = ::pidfd_open(static_cast<pid_t>(pid), 0);
    if (m_pidfd < 0)
        qWarning() << "Cannot follow process" << pid << ":" << std::strerror(errno);
}

AttachedProcess::~AttachedProcess()
{
    if (m_pidfd >= 0)
        ::close(m_pidfd);
}

void AttachedProcess::close()
{
    qDebug().nospace() << "Terminating process " << m_pid;
    if (m_pidfd < 0)
        return;
    // ESRCH only says the client has ended already, which is what was asked.
    if (::pidfd_send_signal(m_pidfd, SIGTERM, nullptr, 0) != 0 && errno != ESRCH)
        qWarning() << "Cannot terminate process" << m_pid << ":" << std::strerror(errno);
}

void AttachedProcess::onFinished(int exitCode)
{
    emit finished(this, exitCode);
}
