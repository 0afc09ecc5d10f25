#include "platformoperations.h"

#include "samplebuild.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

// Start-up stops while the updater replaces the launcher: it is found by its
// path, whether it is a program or a script a shell runs.
TEST(PlatformOperations, TheUpdaterIsFoundRunningByItsPath)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString updater = folder.path() + QStringLiteral("/macupdater");
    const QString other = folder.path() + QStringLiteral("/other/macupdater");
    ASSERT_TRUE(SampleBuild::writeFile(updater, "#!/bin/sh\nsleep 30\n").isEmpty());
    QFile::setPermissions(updater, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    EXPECT_FALSE(IsExecutableRunning(updater));
    QProcess running;
    running.start(updater, QStringList());
    ASSERT_TRUE(running.waitForStarted());
    EXPECT_TRUE(QTest::qWaitFor([&] { return IsExecutableRunning(updater); }, 10000));
    EXPECT_FALSE(IsExecutableRunning(other));
    running.kill();
    running.waitForFinished();
    EXPECT_FALSE(IsExecutableRunning(updater));
}
