/*
 * Opens a process descriptor for a pid and uses it to send signals and collect the exit. The
 * constructor leaves either an open descriptor or the error number of the failed open, and the
 * other methods branch on that pair. A move hands the descriptor over, so one object at a time
 * closes it.
 */
#include "processhandle.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>
#include <utility>

#include <sys/wait.h>
#include <unistd.h>

// This C library's header forgets its C linkage block.
extern "C" {
#include <sys/pidfd.h>
}

namespace {

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

ProcessHandle::ProcessHandle(qint64 pid) : m_pid(pid)
{
    // Checked before the cast: with a 32-bit pid_t, 4294967297 would turn into 1 and name another
    // process. ESRCH makes processGone() true for such a pid.
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) {
        m_openError = ESRCH;
        return;
    }
    m_fd = ::pidfd_open(static_cast<pid_t>(pid), 0);
    if (m_fd < 0)
        m_openError = errno;
}

ProcessHandle::~ProcessHandle()
{
    close();
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : m_pid(other.m_pid), m_fd(std::exchange(other.m_fd, -1)), m_openError(other.m_openError)
{
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept
{
    if (this != &other) {
        close();
        m_pid = other.m_pid;
        // The source is left with -1, so its destructor closes nothing.
        m_fd = std::exchange(other.m_fd, -1);
        m_openError = other.m_openError;
    }
    return *this;
}

void ProcessHandle::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool ProcessHandle::processGone() const
{
    // A default-constructed handle has no open error, so it does not count as gone.
    return m_fd < 0 && m_openError == ESRCH;
}

QString ProcessHandle::openErrorString() const
{
    return m_openError ? errnoText(m_openError) : QString();
}

bool ProcessHandle::sendSignal(int signal, QString* error) const
{
    if (m_fd < 0) {
        if (error)
            *error = openErrorString();
        // Without a descriptor this succeeds only if the process was gone at the open; the error
        // text is filled in either way.
        return processGone();
    }
    if (::pidfd_send_signal(m_fd, signal, nullptr, 0) == 0 || errno == ESRCH)
        return true;
    if (error)
        *error = errnoText(errno);
    return false;
}

ProcessHandle::Exit ProcessHandle::takeExit() const
{
    Exit exit;
    if (m_fd < 0) {
        exit.detail = QStringLiteral("no process descriptor: ") + openErrorString();
        return exit;
    }
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(m_fd), &info, WEXITED | WNOHANG) != 0) {
        if (errno == ECHILD) {
            exit.kind = Exit::Kind::NotAChild;
            return exit;
        }
        exit.detail = errnoText(errno);
        return exit;
    }
    // With WNOHANG, waitid also returns 0 when the process still runs; si_pid then stays at the
    // zero set above.
    if (info.si_pid == 0) {
        exit.detail = QStringLiteral("the process has not ended");
        return exit;
    }
    // Killed or dumped: si_status holds the signal instead of a code.
    exit.kind = info.si_code == CLD_EXITED ? Exit::Kind::Exited : Exit::Kind::Signalled;
    exit.value = info.si_status;
    return exit;
}
