/*
 * Keeps the gRPC connection to the event gateway and the one client stream that events are written
 * to. setup() creates the channel if needed, waits until it is ready and opens the stream; write()
 * then sends envelopes, and finish() ends the stream and returns the server's verdict. cleanup()
 * also gives up the channel, so that the next setup() starts from a new one. These calls block,
 * while cancel() may come from another thread: the mutex guards the context it reaches for.
 * waitForLibraryEnd() serves the process exit and touches no channel object.
 */
#include "eventgatewaychannel.h"

#include "eventloggercategory.h"
#include "mycustomauthenticator.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QtDebug>

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <pthread.h>

namespace {

// The thread the library's last shut-down runs on, when it is not the
// caller's, is named for it; it still returns through the library after its
// clean-up has released the library.
bool libraryCleanUpThreadRunning()
{
    // Linux lists each thread of the process as a folder here, with its name in "comm" followed by
    // a line break, hence the trimming.
    const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& task : tasks) {
        QFile name(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (name.open(QIODevice::ReadOnly) && name.readAll().trimmed() == "grpc_shutdown")
            return true;
    }
    return false;
}

std::chrono::system_clock::time_point after(std::chrono::milliseconds interval)
{
    return std::chrono::system_clock::now() + interval;
}

void logState(grpc_connectivity_state state)
{
    switch (state) {
    case GRPC_CHANNEL_IDLE:
        qCDebug(lcEventLogger) << "Channel state: Idle";
        break;
    case GRPC_CHANNEL_CONNECTING:
        qCDebug(lcEventLogger) << "Channel state: Connecting";
        break;
    default:
        qCDebug(lcEventLogger) << "Channel state:" << int(state);
        break;
    }
}

} // namespace

// Tells failures that may pass on a later try from those that would repeat. Any code not listed
// gives false, OK included.
bool isRetryableStatus(grpc::StatusCode code)
{
    switch (code) {
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::INTERNAL:
    case grpc::StatusCode::UNKNOWN:
        return true;
    default:
        return false;
    }
}

EventGatewayChannel::EventGatewayChannel(Options options)
    : m_options(std::move(options))
{
}

EventGatewayChannel::~EventGatewayChannel()
{
    if (m_writer)
        closeStream();
}

const char* EventGatewayChannel::cipherSuites()
{
    return "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
           "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384";
}

void EventGatewayChannel::configureProcessEnvironment()
{
    // The 1 overwrites a value inherited from the environment. The call has to come before gRPC
    // first reads the variable.
    setenv("GRPC_SSL_CIPHER_SUITES", cipherSuites(), 1);
}

bool EventGatewayChannel::waitForLibraryEnd(std::chrono::milliseconds longest)
{
    struct Watch {
        std::mutex mutex;
        std::condition_variable changed;
        bool ended = false;
        // The exit went on without the answer: the watcher stops asking, so
        // it does not itself run on while the process's statics go.
        bool givenUp = false;
    };
    // Shared ownership, because the detached thread can outlive this call and still needs the
    // mutex and flags.
    const auto watch = std::make_shared<Watch>();
    // Asked on a thread of its own: the library answers under the lock that
    // its clean-up holds until it is done, and the exit waits only so long.
    std::thread([watch] {
        pthread_setname_np(pthread_self(), "Gateway end");
        // The second test covers the moment when the library already counts as released but its
        // clean-up thread has not yet returned.
        while (grpc_is_initialized() || libraryCleanUpThreadRunning()) {
            {
                const std::lock_guard<std::mutex> lock(watch->mutex);
                if (watch->givenUp)
                    return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const std::lock_guard<std::mutex> lock(watch->mutex);
        watch->ended = true;
        watch->changed.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(watch->mutex);
    // The predicate covers an end reported before the wait began as well as spurious wake-ups.
    if (watch->changed.wait_for(lock, longest, [&watch] { return watch->ended; }))
        return true;
    // The lock is held again after the wait, so the watcher sees the flag on its next round.
    watch->givenUp = true;
    return false;
}

bool EventGatewayChannel::setup(const TokenSource& currentToken, const AbortCheck& shouldAbort)
{
    QElapsedTimer stopwatch;
    stopwatch.start();
    qCDebug(lcEventLogger) << "Channel setup";

    // The token is asked for only here; a channel that is kept goes on with the token it was
    // created with until cleanup() drops it.
    if (!m_channel)
        createChannel(currentToken());

    for (;;) {
        // Passing true also makes an idle channel start to connect; without it the loop could wait
        // on a channel that never tries.
        const grpc_connectivity_state state = m_channel->GetState(true);
        if (state == GRPC_CHANNEL_READY) {
            qCDebug(lcEventLogger) << "Channel ready. Setup duration:" << stopwatch.elapsed() / 1000.0 << "seconds";
            openStream();
            return true;
        }
        if (state == GRPC_CHANNEL_SHUTDOWN) {
            qCDebug(lcEventLogger) << "Channel shutdown";
            // A channel that was shut down cannot recover, so it is released and the next setup()
            // creates another.
            m_channel.reset();
            return false;
        }
        // A failed connection attempt does not end the loop, only readiness, shutdown or this
        // check does. After cancel() the wait below returns at once, so the check must then answer
        // true. The channel is kept for a later setup().
        if (shouldAbort()) {
            qCDebug(lcEventLogger) << "Aborting channel state check";
            return false;
        }
        logState(state);
        waitForStateChange(state);
    }
}

void EventGatewayChannel::waitForStateChange(grpc_connectivity_state state)
{
    // In short slices: the library's wait cannot be woken, and a cancel (the
    // exit giving up on an unreachable gateway) must end it at once.
    constexpr std::chrono::milliseconds slice{20};
    const auto end = after(m_options.connectivityPoll);
    while (!m_cancelled) {
        const auto now = std::chrono::system_clock::now();
        // The library's call returns true once the state differs from the given one, and false
        // when the slice runs out, which leads to another round.
        if (now >= end || m_channel->WaitForStateChange(state, std::min(end, now + slice)))
            return;
    }
}

void EventGatewayChannel::createChannel(const std::string& token)
{
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = m_options.rootCertificates;
    // The TLS part secures the connection, while the plugin adds its metadata to each call made on
    // the channel.
    const std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::CompositeChannelCredentials(
        grpc::SslCredentials(tls),
        grpc::MetadataCredentialsFromPlugin(std::make_unique<MyCustomAuthenticator>(token)));
    m_channel = grpc::CreateChannel(m_options.endpoint, credentials);
    qCDebug(lcEventLogger) << "Channel created.";
}

void EventGatewayChannel::openStream()
{
    if (m_writer)
        closeStream();
    m_stub = vyr_launcher::gateway::GatewayService::NewStub(m_channel);
    auto context = std::make_unique<grpc::ClientContext>();
    // The deadline covers the stream's whole life, not a single write; once it passes, writes fail
    // and the stream has to be opened anew.
    context->set_deadline(after(m_options.streamDeadline));
    // Handed over before the call starts, so that cancel() can already reach it while
    // PublishEvent() runs.
    setContext(std::move(context));
    m_response = std::make_unique<vyr_launcher::gateway::DefaultResponse>();
    m_writer = m_stub->PublishEvent(m_context.get(), m_response.get());
}

bool EventGatewayChannel::write(const vyr_launcher::Event& envelope)
{
    // False means that no stream is open or that it has broken; the reason comes from finish().
    return m_writer && m_writer->Write(envelope);
}

grpc::Status EventGatewayChannel::finish()
{
    if (!m_writer)
        return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "no stream is open");
    // Tells the server that no more events follow; Finish() then blocks until its status arrives.
    m_writer->WritesDone();
    const grpc::Status status = m_writer->Finish();
    m_writer.reset();
    setContext(nullptr);
    m_response.reset();
    return status;
}

// Needs an open stream, which both callers check first. Unlike finish() it discards the status.
void EventGatewayChannel::closeStream()
{
    // The writer refers to its context and reply, so it goes first.
    m_writer->WritesDone();
    m_writer->Finish();
    m_writer.reset();
    setContext(nullptr);
    m_response.reset();
}

void EventGatewayChannel::cleanup()
{
    if (m_writer) {
        m_writer->Finish();
        m_writer.reset();
        qCDebug(lcEventLogger) << "Stub orphaned";
    }
    m_response.reset();
    setContext(nullptr);
    m_channel.reset();
    qCDebug(lcEventLogger) << "Channel orphaned";
}

// The lock keeps setContext() from destroying the context while TryCancel() runs on it.
// m_cancelled is not reset here, so the cancel outlasts the current stream.
void EventGatewayChannel::cancel()
{
    std::lock_guard<std::mutex> lock(m_contextMutex);
    m_cancelled = true;
    if (m_context)
        m_context->TryCancel();
}

void EventGatewayChannel::setContext(std::unique_ptr<grpc::ClientContext> context)
{
    std::lock_guard<std::mutex> lock(m_contextMutex);
    m_context = std::move(context);
    // Catches a cancel() that came before this context existed; without it the new stream would
    // run on uncancelled.
    if (m_context && m_cancelled)
        m_context->TryCancel();
}
