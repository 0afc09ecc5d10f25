#include "config.h"
#include "protobufruntime.h"

#include <QCoreApplication>

int main(int, char**)
{
    QCoreApplication::setOrganizationName(QStringLiteral("Zyk"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("vizazore"));
    QCoreApplication::setApplicationName(QStringLiteral("Vyr"));

    ProtobufRuntime::verifyVersion();
    Config::instance()->initialize();
    return 0;
}
