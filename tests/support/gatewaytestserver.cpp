/*
 * Runs a gRPC server whose handler threads and the test's thread meet in one set of fields under
 * m_mutex. A test sets counters and rules there; each call reads its events into a local Stream,
 * takes the lock, stalls if told to, picks its answer and appends the record. Changes that a
 * waiter looks for are announced through m_changed, so the wait methods check their condition
 * again without polling.
 */
#include "gatewaytestserver.h"

#include "testcertificates.h"

#include <QFile>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

// Aborts the whole process on failure, since no server can be started without its key and
// certificate.
std::string readText(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "GatewayTestServer: cannot read %s\n", qPrintable(path));
        std::abort();
    }
    return file.readAll().toStdString();
}

} // namespace

class GatewayTestServer::Service final : public vyr_launcher::gateway::GatewayService::Service
{
public:
    explicit Service(GatewayTestServer& server)
        : m_server(server)
    {
    }

    grpc::Status PublishEvent(grpc::ServerContext* context, grpc::ServerReader<vyr_launcher::Event>* reader,
                              vyr_launcher::gateway::DefaultResponse* response) override
    {
        // The client gets this message only when the status is OK; with an error, gRPC sends the
        // status alone.
        response->set_message("ok");
        return m_server.publish(context, reader);
    }

private:
    GatewayTestServer& m_server;
};

std::string GatewayTestServer::Stream::header(const std::string& key) const
{
    const auto found = metadata.find(key);
    return found == metadata.end() ? std::string() : found->second;
}

GatewayTestServer::GatewayTestServer(Certificate certificate)
    : m_service(std::make_unique<Service>(*this))
{
    const TestCertificates::Pair pair = certificate == Certificate::Trusted ? TestCertificates::trustedServer()
                                                                            : TestCertificates::untrustedServer();
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({readText(pair.keyPath), readText(pair.certificatePath)});

    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port, which BuildAndStart() stores in m_port; a value
    // still at 0 means that binding failed.
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &m_port);
    builder.RegisterService(m_service.get());
    m_server = builder.BuildAndStart();
    if (!m_server || m_port == 0) {
        std::fprintf(stderr, "GatewayTestServer: cannot listen on 127.0.0.1\n");
        std::abort();
    }
}

GatewayTestServer::~GatewayTestServer()
{
    {
        // Stalled handlers leave their loop once they see this flag. Shutdown then gives running
        // calls five seconds before cancelling them, and Wait returns after the handlers are done,
        // so none of them uses the mutex or the records after they are destroyed.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closing = true;
    }
    m_changed.notify_all();
    m_server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    m_server->Wait();
}

std::string GatewayTestServer::endpoint() const
{
    return "127.0.0.1:" + std::to_string(m_port);
}

void GatewayTestServer::failStreams(int count, grpc::StatusCode code)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Replaces what is left of an earlier count and does not add to it.
    m_failuresLeft = count;
    m_failureCode = code;
}

void GatewayTestServer::stallStreams(int count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stallsLeft = count;
}

void GatewayTestServer::endStreamsAfterFirstEvent(int count, grpc::StatusCode code)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_earlyEndsLeft = count;
    m_earlyEndCode = code;
}

void GatewayTestServer::release()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A counter and not a flag: a stall ends when the number differs from the one it saw at
        // its start, so a release made beforehand does not free a later stall.
        ++m_releases;
    }
    m_changed.notify_all();
}

void GatewayTestServer::refuseEvents(EventMatch match, grpc::StatusCode code)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_refused = std::move(match);
    m_refusalCode = code;
}

void GatewayTestServer::readSlowly(std::chrono::microseconds pause)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_readPause = pause;
}

grpc::Status GatewayTestServer::publish(grpc::ServerContext* context, grpc::ServerReader<vyr_launcher::Event>* reader)
{
    Stream stream;
    // The metadata refers to memory of the call and is not NUL-terminated, so it is copied by
    // length to outlive the call.
    for (const auto& [key, value] : context->client_metadata())
        stream.metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));

    bool endEarly = false;
    std::chrono::microseconds readPause{0};
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Claimed before the first read, whereas stalls and failures are claimed after reading.
        // When streams overlap, those therefore go to whichever finishes reading first.
        if (m_earlyEndsLeft > 0) {
            --m_earlyEndsLeft;
            endEarly = true;
        }
        // Copied once, so a later readSlowly() affects only streams that begin after it.
        readPause = m_readPause;
    }
    vyr_launcher::Event event;
    while (reader->Read(&event)) {
        stream.events.push_back(event);
        if (endEarly)
            break;
        if (readPause.count() > 0) {
            // Polls the client's deadline, which wakes nothing here.
            const auto until = std::chrono::steady_clock::now() + readPause;
            // Sleeps in slices of at most 5 ms: a 12 ms pause takes about three, a 200 microsecond
            // pause about one.
            while (std::chrono::steady_clock::now() < until && !context->IsCancelled())
                std::this_thread::sleep_for(std::min<std::chrono::microseconds>(readPause, std::chrono::milliseconds(5)));
        }
    }

    // Held until the return, apart from the waits inside a stall, so choosing the answer and
    // recording it are one step for other threads.
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_stallsLeft > 0) {
        --m_stallsLeft;
        stallUntilReleased(lock, context);
    }
    // Read after the stall, during which the client's deadline may have passed.
    stream.cancelled = context->IsCancelled();
    stream.answer = answerFor(stream, endEarly);
    const grpc::StatusCode answer = stream.answer;
    // Recorded before the status is returned, so a test may see the stream here before its client
    // has the answer.
    m_streams.push_back(std::move(stream));
    m_changed.notify_all();
    if (answer != grpc::StatusCode::OK)
        return grpc::Status(answer, "the test gateway fails this stream");
    return grpc::Status::OK;
}

void GatewayTestServer::stallUntilReleased(std::unique_lock<std::mutex>& lock, grpc::ServerContext* context)
{
    ++m_stalledNow;
    m_changed.notify_all();
    // Taken under the lock, which wait_for gives up while it sleeps; that lets release() and other
    // streams proceed.
    const int releases = m_releases;
    // Polls for the client's deadline or cancellation, which wake nothing here.
    while (m_releases == releases && !m_closing && !context->IsCancelled())
        m_changed.wait_for(lock, std::chrono::milliseconds(10));
    --m_stalledNow;
}

// The caller must hold m_mutex. An early end wins over a refusal, and a refusal over a scripted
// failure, and neither uses up a failure: after failStreams(1), a refused stream gets the refusal
// code and the next ordinary one the failure.
grpc::StatusCode GatewayTestServer::answerFor(const Stream& stream, bool endedEarly)
{
    if (endedEarly)
        return m_earlyEndCode;
    if (m_refused) {
        for (const vyr_launcher::Event& event : stream.events) {
            if (m_refused(event))
                return m_refusalCode;
        }
    }
    if (m_failuresLeft > 0) {
        --m_failuresLeft;
        return m_failureCode;
    }
    return grpc::StatusCode::OK;
}

std::vector<GatewayTestServer::Stream> GatewayTestServer::streams() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_streams;
}

std::vector<vyr_launcher::Event> GatewayTestServer::acceptedEvents() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<vyr_launcher::Event> accepted;
    for (const Stream& stream : m_streams) {
        // An OK answer is not enough, because a client that cancelled did not take it as a
        // success.
        if (stream.answer == grpc::StatusCode::OK && !stream.cancelled)
            accepted.insert(accepted.end(), stream.events.begin(), stream.events.end());
    }
    return accepted;
}

template <typename Condition>
bool GatewayTestServer::waitUntil(std::chrono::milliseconds guard, Condition condition) const
{
    // The condition runs with m_mutex held, so it must not call a method that locks it. It is
    // tested before the first wait, and its last result is returned when the guard time ends.
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, guard, condition);
}

bool GatewayTestServer::waitForStreams(int count, std::chrono::milliseconds guard) const
{
    return waitUntil(guard, [&] { return int(m_streams.size()) >= count; });
}

bool GatewayTestServer::waitForAcceptedEvents(int count, std::chrono::milliseconds guard) const
{
    // Counts here because acceptedEvents() would lock the mutex this thread already holds.
    return waitUntil(guard, [&] {
        int accepted = 0;
        for (const Stream& stream : m_streams) {
            if (stream.answer == grpc::StatusCode::OK && !stream.cancelled)
                accepted += int(stream.events.size());
        }
        return accepted >= count;
    });
}

int GatewayTestServer::receivedEventCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int received = 0;
    // Events of a stream still being read or stalled are not counted until that stream is
    // recorded.
    for (const Stream& stream : m_streams)
        received += int(stream.events.size());
    return received;
}

bool GatewayTestServer::waitForStalledStream(std::chrono::milliseconds guard) const
{
    // Looks at the streams stalled at this moment; one that has already been let go does not
    // count.
    return waitUntil(guard, [&] { return m_stalledNow > 0; });
}
