/*
 * Adds the stored token to the metadata of a call and reports success without waiting for
 * anything.
 */
#include "mycustomauthenticator.h"

#include <utility>

MyCustomAuthenticator::MyCustomAuthenticator(std::string ticket)
    : m_authTicket(std::move(ticket))
{
}

grpc::Status MyCustomAuthenticator::GetMetadata(grpc::string_ref, grpc::string_ref, const grpc::AuthContext&,
                                                std::multimap<grpc::string, grpc::string>* metadata)
{
    // gRPC demands lower-case metadata keys, so headerName has to stay lower case.
    metadata->insert(std::make_pair(std::string(headerName), m_authTicket));
    return grpc::Status::OK;
}

grpc::string MyCustomAuthenticator::DebugString()
{
    return "MyCustomAuthenticator";
}
