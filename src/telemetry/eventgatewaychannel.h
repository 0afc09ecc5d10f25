#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include "vyr_launcher/gateway.grpc.pb.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

// The TLS channel to the event gateway and the client stream of one batch.
//
// The channel is kept from batch to batch and carries the access token it was
// created with; every batch writes on a stream of its own with its own
// deadline. After a failure the stream and the channel are dropped, so the
// next batch connects afresh with the token current at that moment.
//
// Used by the recorder's worker thread only, except cancel().
//
// A stream that ends with a status a later attempt can fix (the gateway or
// the network busy, down or slow) is worth sending again; any other status is
// the gateway refusing what the stream carried.
bool isRetryableStatus(grpc::StatusCode code);

class EventGatewayChannel
{
public:
    struct Options {
        std::string endpoint;         // "host" (port 443) or "host:port"
        std::string rootCertificates; // PEM roots the gateway's certificate must chain to
        std::chrono::milliseconds connectivityPoll{1000};
        std::chrono::milliseconds streamDeadline{10000};
    };

    // Reads the token for a new channel.
    using TokenSource = std::function<std::string()>;
    // Asked while the channel is not ready: true gives up connecting.
    using AbortCheck = std::function<bool()>;

    explicit EventGatewayChannel(Options options);
    // Takes down a stream still open: the writer before its context and reply.
    ~EventGatewayChannel();

    EventGatewayChannel(const EventGatewayChannel&) = delete;
    EventGatewayChannel& operator=(const EventGatewayChannel&) = delete;

    // Limits the TLS cipher suites that the gRPC library offers. The library
    // reads the variable once, and changing the environment while other
    // threads run is unsafe, so start-up calls this before any thread starts.
    static void configureProcessEnvironment();
    static const char* cipherSuites();
    // The library shuts down when its last user goes; when that happens on
    // one of its own threads (the token plugin of a channel is let go there)
    // the clean-up runs on a thread of its own that nobody waits for. The
    // exit waits here, after the last channel has gone, until the library
    // has ended and that thread is gone, so that the process never ends under
    // it. False when it still ran after longest.
    static bool waitForLibraryEnd(std::chrono::milliseconds longest);

    // Makes sure a ready channel exists, polling its state, and opens a fresh
    // stream. False when the caller must stop: the channel was shut down, or
    // shouldAbort said so while the channel was not ready.
    bool setup(const TokenSource& currentToken, const AbortCheck& shouldAbort);

    bool hasStream() const { return m_writer != nullptr; }

    // Writes one envelope on the open stream; false when there is no stream
    // or the stream has broken (finish() then tells why).
    bool write(const vyr_launcher::Event& envelope);

    // Half-closes the stream and waits for the gateway's answer (at most
    // until the stream's deadline); after a failed write, the status that
    // broke the stream. Only an OK status means that the gateway took every
    // event of the stream. The stream is gone afterwards; the channel stays.
    grpc::Status finish();

    // After a failure: ends the stream, if any, and drops the channel.
    void cleanup();

    // Any thread: a write or finish in flight fails at once, and so does every
    // stream opened later.
    void cancel();

private:
    void createChannel(const std::string& token);
    // At most one connectivity poll; ends early on a change or a cancel.
    void waitForStateChange(grpc_connectivity_state state);
    void openStream();
    void closeStream();
    void setContext(std::unique_ptr<grpc::ClientContext> context);

    const Options m_options;
    std::shared_ptr<grpc::Channel> m_channel;
    std::unique_ptr<vyr_launcher::gateway::GatewayService::Stub> m_stub;
    std::unique_ptr<grpc::ClientContext> m_context;
    std::unique_ptr<vyr_launcher::gateway::DefaultResponse> m_response;
    std::unique_ptr<grpc::ClientWriter<vyr_launcher::Event>> m_writer;

    std::mutex m_contextMutex; // m_context against cancel()
    std::atomic<bool> m_cancelled{false};
};
