/*
 * Opens a non-blocking listening socket on the loopback address and lets a Qt socket notifier turn
 * its readiness into connectionsWaiting. listen() sets the descriptor, the port and the notifier
 * together and close() takes them down together, so a descriptor of -1 means that nothing is
 * listening. Connections are taken one at a time with accept(), whose error number the two static
 * tests sort.
 */
#include "loopbacklistener.h"

#include <QSocketNotifier>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

QString systemError(const char* what, int error)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(error)));
}

} // namespace

LoopbackListener::LoopbackListener(QObject* parent) : QObject(parent) {}

LoopbackListener::~LoopbackListener()
{
    close();
}

bool LoopbackListener::listen(quint16 port)
{
    // A second call replaces the old socket; if it then fails, the listener stays closed with port
    // 0.
    close();
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        m_errorString = systemError("socket", errno);
        return false;
    }
    // A port the last relay left in TIME_WAIT can be taken again at once.
    const int reuse = 1;
    ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0
        || ::listen(descriptor, SOMAXCONN) != 0) {
        // errno is read before the descriptor is closed, since close() may overwrite it.
        m_errorString = systemError("listen", errno);
        ::close(descriptor);
        return false;
    }
    // For port 0 the system picks the number at bind, so the real one is read back.
    socklen_t length = sizeof(address);
    ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
    m_descriptor = descriptor;
    m_port = ntohs(address.sin_port);
    m_errorString.clear();
    m_notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &LoopbackListener::connectionsWaiting);
    return true;
}

void LoopbackListener::close()
{
    // The notifier goes first, so it never watches a closed descriptor or a number the system has
    // given out again.
    delete m_notifier;
    m_notifier = nullptr;
    if (m_descriptor >= 0)
        ::close(m_descriptor);
    m_descriptor = -1;
    m_port = 0;
}

LoopbackListener::Accepted LoopbackListener::accept()
{
    Accepted accepted;
    if (m_descriptor < 0) {
        accepted.error = EBADF;
        return accepted;
    }
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so both flags
    // are asked for again.
    accepted.descriptor = ::accept4(m_descriptor, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted.descriptor < 0)
        accepted.error = errno;
    return accepted;
}

void LoopbackListener::setWatching(bool watching)
{
    if (m_notifier)
        m_notifier->setEnabled(watching);
}

bool LoopbackListener::isNothingQueued(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

bool LoopbackListener::isConnectionLost(int error)
{
    return error == ECONNABORTED || error == EINTR || error == EPROTO;
}
