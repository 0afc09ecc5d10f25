#pragma once

#include <grpcpp/security/credentials.h>

#include <string>

// Puts the web interface's access token on every call of the gateway channel,
// as the "x-custom-auth-ticket" header. The gRPC library calls it on threads
// of its own; it reads nothing but its own copy of the token, fixed when the
// channel was made.
class MyCustomAuthenticator : public grpc::MetadataCredentialsPlugin
{
public:
    static constexpr const char* headerName = "x-custom-auth-ticket";

    explicit MyCustomAuthenticator(std::string ticket);

    grpc::Status GetMetadata(grpc::string_ref serviceUrl, grpc::string_ref methodName,
                             const grpc::AuthContext& channelAuthContext,
                             std::multimap<grpc::string, grpc::string>* metadata) override;

    // The library may print plugins in its traces; the token must not show.
    grpc::string DebugString() override;

private:
    const std::string m_authTicket;
};
