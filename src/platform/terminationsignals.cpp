/*
 * Turns SIGTERM, SIGINT and SIGHUP into one Qt signal. The handler only writes the signal's number
 * into a pipe; a notifier on the read end then has the event loop call onSignalReady(), which
 * empties the pipe and emits terminationRequested for the first request. The pipe and the handlers
 * belong to the whole process and outlive the object that installed them.
 */
#include "terminationsignals.h"

#include <QSocketNotifier>
#include <QtDebug>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// [0] read by the event loop, [1] written by the handler.
int signalPipe[2] = {-1, -1};

constexpr int handledSignals[] = {SIGTERM, SIGINT, SIGHUP};

void onSignal(int signalNumber)
{
    // write() may change errno, which the interrupted code may be about to read.
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    // A full pipe already holds a request: losing this byte loses nothing.
    [[maybe_unused]] const ssize_t written = write(signalPipe[1], &byte, 1);
    errno = savedErrno;
}

bool installHandlers()
{
    // Already installed by an earlier object: the same pipe is used again.
    if (signalPipe[0] >= 0)
        return true;
    // Non-blocking at both ends: the handler cannot hang on a full pipe, and the reading loop ends
    // when the pipe is empty.
    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        signalPipe[0] = signalPipe[1] = -1;
        return false;
    }
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // The pipe exists before the first handler is set, so the handler has a descriptor to write
    // to.
    for (const int signalNumber : handledSignals)
        sigaction(signalNumber, &action, nullptr);
    return true;
}

const char* signalName(int signalNumber)
{
    switch (signalNumber) {
    case SIGTERM:
        return "SIGTERM";
    case SIGINT:
        return "SIGINT";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "signal";
    }
}

} // namespace

TerminationSignals::TerminationSignals(QObject* parent)
    : QObject(parent)
{
    if (!installHandlers()) {
        qWarning() << "Termination signals cannot be caught:" << std::strerror(errno);
        return;
    }
    m_notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::onSignalReady);
}

TerminationSignals::~TerminationSignals() = default;

void TerminationSignals::onSignalReady()
{
    // 0 means no new request, as signal numbers start at 1.
    int requestedBy = 0;
    unsigned char bytes[16];
    ssize_t count;
    while ((count = read(signalPipe[0], bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < count; ++i) {
            // With SIGINT and then SIGTERM in the pipe, SIGINT is kept for the emit and SIGTERM is
            // only logged.
            if (m_requested) {
                qInfo().noquote() << signalName(bytes[i]) << "ignored: the launcher is already shutting down";
                continue;
            }
            m_requested = true;
            requestedBy = bytes[i];
            qInfo().noquote() << signalName(requestedBy) << "received: shutting down";
        }
    }
    // Emitted once the pipe is empty: the exit path may run event loops of
    // its own, in which this notifier fires again.
    if (requestedBy != 0)
        emit terminationRequested(requestedBy);
}
