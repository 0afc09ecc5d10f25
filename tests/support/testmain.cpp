/*
 * Runs a test binary's cases in a temporary home. The environment comes first, then the
 * application's names and object, then the logging that needs both Qt and gtest.
 */
#include "layerwiring.h"
#include "testenvironment.h"
#include "testlogging.h"

#include <QApplication>
#include <QDir>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    TestEnvironment::prepareProcess();

    QApplication::setOrganizationName(QStringLiteral("Zyk"));
    QApplication::setOrganizationDomain(QStringLiteral("vizazore"));
    QApplication::setApplicationName(QStringLiteral("Vyr"));
    QApplication application(argc, argv);
    LayerWiring::install();

    ::testing::InitGoogleTest(&argc, argv);
    TestLogging::install();
    const int result = RUN_ALL_TESTS();

    // A child shares its parent's folder, so only the process that created it may remove it.
    if (!TestEnvironment::isChild())
        QDir(TestEnvironment::root()).removeRecursively();
    return result;
}
