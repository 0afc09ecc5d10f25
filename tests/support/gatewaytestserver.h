#pragma once

#include "vyr_launcher/gateway.grpc.pb.h"

#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A real event gateway on 127.0.0.1 (a free port) speaking gRPC over TLS with
// the trusted test certificate (TestCertificates): it serves
// vyr_launcher.gateway.GatewayService/PublishEvent and records, per stream,
// the request metadata and every envelope received.
//
// By default each stream is read to its end and answered OK. Scripted
// behaviour applies to the next streams, in arrival order:
// - failStreams(n): the next n streams are read to their end and answered
//   with an error status;
// - stallStreams(n): the next n streams are read to their end and then left
//   unanswered until release(), the client's deadline or cancellation, or the
//   server's end;
// - endStreamsAfterFirstEvent(n, code): the next n streams are answered with
//   code as soon as their first event is read (stalled first, when a stall
//   is due), the rest unread.
// Standing behaviour, for every stream:
// - refuseEvents(match, code): a stream carrying an event that match accepts
//   is answered with code, like a gateway refusing one malformed event;
// - readSlowly(pause): each event is read pause after the one before, like a
//   gateway behind a slow uplink; a stream that outlives the client's
//   deadline is cut there.
//
// Usage:
//   GatewayTestServer gateway;
//   TestCertificates::trustTestCa();
//   endpoint = gateway.endpoint();         // "127.0.0.1:<port>"
//   gateway.waitForAcceptedEvents(3);
class GatewayTestServer
{
public:
    struct Stream {
        std::multimap<std::string, std::string> metadata;
        std::vector<vyr_launcher::Event> events;
        grpc::StatusCode answer = grpc::StatusCode::OK; // what the server answered
        bool cancelled = false;                          // the client gave up first

        // The first value of a metadata key; empty when absent.
        std::string header(const std::string& key) const;
        bool hasHeader(const std::string& key) const { return metadata.count(key) > 0; }
    };

    enum class Certificate { Trusted, Untrusted };

    explicit GatewayTestServer(Certificate certificate = Certificate::Trusted);
    ~GatewayTestServer();
    GatewayTestServer(const GatewayTestServer&) = delete;
    GatewayTestServer& operator=(const GatewayTestServer&) = delete;

    int port() const { return m_port; }
    std::string endpoint() const;

    using EventMatch = std::function<bool(const vyr_launcher::Event&)>;

    void failStreams(int count, grpc::StatusCode code = grpc::StatusCode::UNAVAILABLE);
    void stallStreams(int count);
    void endStreamsAfterFirstEvent(int count, grpc::StatusCode code = grpc::StatusCode::UNAVAILABLE);
    void release(); // answers the streams stalled now
    void refuseEvents(EventMatch match, grpc::StatusCode code = grpc::StatusCode::INVALID_ARGUMENT);
    void readSlowly(std::chrono::microseconds pause);

    // Every stream that has ended, in the order they ended.
    std::vector<Stream> streams() const;
    // The envelopes of the streams answered OK, in order.
    std::vector<vyr_launcher::Event> acceptedEvents() const;

    // Block until so many streams have ended, or so many envelopes have been
    // accepted, or a stream is stalled; false when the guard time passed.
    bool waitForStreams(int count, std::chrono::milliseconds guard = std::chrono::seconds(60)) const;
    bool waitForAcceptedEvents(int count, std::chrono::milliseconds guard = std::chrono::seconds(60)) const;
    // Every envelope read, of every stream, refused or not.
    int receivedEventCount() const;
    bool waitForStalledStream(std::chrono::milliseconds guard = std::chrono::seconds(60)) const;

private:
    class Service;
    friend class Service;

    grpc::Status publish(grpc::ServerContext* context, grpc::ServerReader<vyr_launcher::Event>* reader);
    void stallUntilReleased(std::unique_lock<std::mutex>& lock, grpc::ServerContext* context);
    grpc::StatusCode answerFor(const Stream& stream, bool endedEarly);
    template <typename Condition>
    bool waitUntil(std::chrono::milliseconds guard, Condition condition) const;

    std::unique_ptr<Service> m_service;
    std::unique_ptr<grpc::Server> m_server;
    int m_port = 0;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Stream> m_streams;
    int m_failuresLeft = 0;
    grpc::StatusCode m_failureCode = grpc::StatusCode::UNAVAILABLE;
    int m_stallsLeft = 0;
    int m_earlyEndsLeft = 0;
    grpc::StatusCode m_earlyEndCode = grpc::StatusCode::UNAVAILABLE;
    EventMatch m_refused;
    grpc::StatusCode m_refusalCode = grpc::StatusCode::INVALID_ARGUMENT;
    std::chrono::microseconds m_readPause{0};
    int m_stalledNow = 0;
    int m_releases = 0;
    bool m_closing = false;
};
