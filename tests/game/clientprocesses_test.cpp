#include "clientprocesses.h"

#include "attachedprocess.h"

#include <QCoreApplication>
#include <QPointer>

#include <gtest/gtest.h>

TEST(ClientProcesses, AnyAsksByExactServerKeyUntilTheClientEnds)
{
    ClientProcesses processes;
    const qint64 pid = QCoreApplication::applicationPid();
    auto* first = new AttachedProcess(pid, "kal", "one", 1);
    auto* second = new AttachedProcess(pid, "vant", "two", 2);
    processes.add(first);
    processes.add(second);
    processes.add(second);

    EXPECT_EQ(processes.count(), 2);
    EXPECT_TRUE(processes.any("kal"));
    EXPECT_TRUE(processes.any("vant"));
    EXPECT_FALSE(processes.any("KAL"));
    EXPECT_FALSE(processes.any(""));

    QPointer<AttachedProcess> ended(first);
    first->onFinished(3);
    EXPECT_FALSE(processes.any("kal"));
    EXPECT_TRUE(processes.any("vant"));
    EXPECT_EQ(processes.count(), 1);
    // Deleted later, so that others who heard the end may still read it.
    EXPECT_FALSE(ended.isNull());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(ended.isNull());
}
