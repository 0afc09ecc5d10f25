#pragma once

#include <QString>

#include <atomic>
#include <memory>

namespace grpc {
class Server;
}

// The telemetry gateway's stand-in: a gRPC server over TLS on 127.0.0.1 that
// takes every event stream and answers OK, so the launcher's events are
// delivered (and dropped) here and its exit never waits on an unreachable
// gateway. It runs on gRPC's own threads beside the caller.
class DemoGateway
{
public:
    DemoGateway();
    ~DemoGateway();
    DemoGateway(const DemoGateway&) = delete;
    DemoGateway& operator=(const DemoGateway&) = delete;

    // Listens on a free port; empty result on success, else what failed.
    QString start(const QString& certificatePath, const QString& keyPath);
    void stop();

    int port() const { return m_port; }
    int eventsReceived() const { return m_events; }

private:
    class Service;

    std::unique_ptr<Service> m_service;
    std::unique_ptr<grpc::Server> m_server;
    int m_port = 0;
    std::atomic<int> m_events{0};
};
