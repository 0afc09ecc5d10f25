#include "config.h"

#include <QCoreApplication>

int main(int, char**)
{
    QCoreApplication::setOrganizationName(QStringLiteral("Zyk"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("vizazore"));
    QCoreApplication::setApplicationName(QStringLiteral("Vyr"));

    Config::instance()->initialize();
    return 0;
}
