/*
 * Runs a gRPC server over TLS that reads event streams to their end, counts the events and drops
 * them. start() loads the certificate, registers the service and lets the system pick a port;
 * stop() ends the server and is also called by the destructor. The handlers run on gRPC's threads
 * and share only the atomic counter with the caller.
 */
#include "demogateway.h"

#include "vyr_launcher/gateway.grpc.pb.h"

#include <QFile>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <chrono>

class DemoGateway::Service final : public vyr_launcher::gateway::GatewayService::Service
{
public:
    explicit Service(std::atomic<int>& events)
        : m_events(events)
    {
    }

    grpc::Status PublishEvent(grpc::ServerContext*, grpc::ServerReader<vyr_launcher::Event>* reader,
                              vyr_launcher::gateway::DefaultResponse* response) override
    {
        vyr_launcher::Event event;
        // Read() returns false once the client has finished sending or the stream has broken.
        while (reader->Read(&event))
            ++m_events;
        response->set_message("ok");
        return grpc::Status::OK;
    }

private:
    std::atomic<int>& m_events;
};

DemoGateway::DemoGateway() = default;

DemoGateway::~DemoGateway()
{
    stop();
}

QString DemoGateway::start(const QString& certificatePath, const QString& keyPath)
{
    QFile certificate(certificatePath);
    QFile key(keyPath);
    if (!certificate.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read the gateway's certificate or key in ") + certificatePath;
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({key.readAll().toStdString(), certificate.readAll().toStdString()});

    // The builder keeps only a plain pointer, so the service is a member and must outlive the
    // server.
    m_service = std::make_unique<Service>(m_events);
    grpc::ServerBuilder builder;
    // Port 0 asks for a free one; m_port gets its value in BuildAndStart().
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &m_port);
    builder.RegisterService(m_service.get());
    m_server = builder.BuildAndStart();
    if (!m_server || m_port == 0)
        return QStringLiteral("the telemetry gateway stand-in cannot listen on 127.0.0.1");
    return QString();
}

void DemoGateway::stop()
{
    if (!m_server)
        return;
    // Calls still open after two seconds are cancelled, so Wait() can't hang on a client that
    // keeps its stream open.
    m_server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    m_server->Wait();
    m_server.reset();
}
