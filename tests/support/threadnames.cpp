/*
 * Reads thread names from /proc to check that a named thread is gone when a child process exits.
 * The child registers the name, and its exit handler prints a message if such threads remain. The
 * parent searches the child's output for that message, built by the same function on both sides.
 */
#include "threadnames.h"

#include "testenvironment.h"

#include <QDir>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Global because an atexit handler takes no arguments. It is constructed before the handler is
// registered, and so destroyed after it has run.
QString reportedName;

void reportAtExit()
{
    // A thread that was waited for may still be on its way out of the system
    // for a moment; one that still runs its work stays.
    int running = 0;
    for (int waitedMs = 0; waitedMs <= 1000; waitedMs += 10) {
        // Compares whole names, so a name longer than the system's 15 characters would never
        // match.
        running = int(runningThreadNames().count(reportedName));
        if (running == 0)
            return;
        QThread::msleep(10);
    }
    std::fprintf(stderr, "%s%d\n", threadsAtExitMessage(reportedName).constData(), running);
}

} // namespace

QStringList runningThreadNames()
{
    QStringList names;
    const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& task : tasks) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        // The comm file ends with a newline, which trimmed() removes so that names compare equal.
        if (comm.open(QIODevice::ReadOnly)) // else it ended meanwhile
            names.append(QString::fromUtf8(comm.readAll()).trimmed());
    }
    return names;
}

void reportThreadsNamedAtExit(const QString& name)
{
    reportedName = name;
    std::atexit(reportAtExit);
}

QByteArray threadsAtExitMessage(const QString& name)
{
    return "threads named " + name.toUtf8() + " still running at exit: ";
}

QByteArray expectChildEndsWithoutThreadsNamed(const QString& testName, const QString& threadName)
{
    const TestEnvironment::ChildResult child = TestEnvironment::runInChild(testName);
    const std::string output = child.output.toStdString();
    EXPECT_FALSE(child.crashed) << output;
    EXPECT_EQ(child.exitCode, 0) << output;
    EXPECT_TRUE(child.output.contains("[  PASSED  ] 1 test")) << output;
    // The search text stops before the number, so any count of leftover threads fails.
    EXPECT_FALSE(child.output.contains(threadsAtExitMessage(threadName))) << output;
    return child.output;
}
