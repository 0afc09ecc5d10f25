#include "config.h"
#include "eventgatewaychannel.h"
#include "protobufruntime.h"

#include <QCoreApplication>

int main(int, char**)
{
    QCoreApplication::setOrganizationName(QStringLiteral("Zyk"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("vizazore"));
    QCoreApplication::setApplicationName(QStringLiteral("Vyr"));

    ProtobufRuntime::verifyVersion();
    // The TLS library reads its cipher list from the environment; set it
    // while this is the only thread.
    EventGatewayChannel::configureProcessEnvironment();
    Config::instance()->initialize();
    return 0;
}
