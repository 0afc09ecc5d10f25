#include "eventgatewaychannel.h"
#include "gatewaytestserver.h"
#include "qtprinters.h"
#include "testcertificates.h"
#include "testenvironment.h"
#include "threadnames.h"

#include <QElapsedTimer>
#include <QProcessEnvironment>
#include <QStringList>
#include <QThread>

#include <grpc/grpc.h>
#include <gtest/gtest.h>

#include <chrono>

// The end of the gateway's library at the launcher's exit. Its last shut-down
// runs on a thread of the library's own when the last user goes from one of
// its threads (the token plugin of a channel is let go there), so the exit
// waits for it: the process must not end under it.
namespace {

const char endpointVariable[] = "VYR_TEST_GATEWAY_ENDPOINT";

// The threads the library starts, by the names it gives them.
QStringList libraryThreadsRunning()
{
    static const QStringList names{QStringLiteral("grpc_shutdown"),   QStringLiteral("event_engine"),
                                   QStringLiteral("default-executo"), QStringLiteral("resolver-execut"),
                                   QStringLiteral("grpc_global_tim"), QStringLiteral("timer_manager")};
    QStringList running;
    for (const QString& name : runningThreadNames()) {
        if (names.contains(name))
            running.append(name);
    }
    return running;
}

} // namespace

// A channel with its token plugin carries a stream to the gateway and goes, as
// the recorder's worker does at the exit; the gateway runs in the parent, so
// nothing else in this process uses the library.
TEST(EventGatewayChannelChild, DISABLED_LetsItsLastChannelGoAndWaitsForTheLibrary)
{
    const std::string endpoint = qEnvironmentVariable(endpointVariable).toStdString();
    ASSERT_FALSE(endpoint.empty());
    EventGatewayChannel::configureProcessEnvironment();
    {
        EventGatewayChannel::Options options;
        options.endpoint = endpoint;
        options.rootCertificates = TestCertificates::caCertificate().toPem().toStdString();
        EventGatewayChannel channel(options);
        ASSERT_TRUE(channel.setup([] { return std::string("ticket"); }, [] { return false; }));
        vyr_launcher::Event envelope;
        ASSERT_TRUE(channel.write(envelope));
        const grpc::Status status = channel.finish();
        ASSERT_TRUE(status.ok()) << status.error_message();
    }

    EXPECT_TRUE(EventGatewayChannel::waitForLibraryEnd(std::chrono::seconds(10)));
    EXPECT_FALSE(grpc_is_initialized());
    EXPECT_EQ(libraryThreadsRunning(), QStringList());
}

TEST(EventGatewayChannelTest, TheLibraryHasEndedWhenTheExitStopsWaitingForIt)
{
    GatewayTestServer gateway;
    QProcessEnvironment environment;
    environment.insert(QString::fromLatin1(endpointVariable), QString::fromStdString(gateway.endpoint()));
    const TestEnvironment::ChildResult child = TestEnvironment::runInChild(
        QStringLiteral("EventGatewayChannelChild.DISABLED_LetsItsLastChannelGoAndWaitsForTheLibrary"), environment);

    EXPECT_FALSE(child.crashed) << child.output.toStdString();
    EXPECT_EQ(child.exitCode, 0) << child.output.toStdString();
    EXPECT_TRUE(child.output.contains("[  PASSED  ] 1 test")) << child.output.toStdString();
    EXPECT_EQ(gateway.streams().size(), 1u);
}

// An exit that stops waiting leaves no watcher behind: the thread that asks
// the library stops asking, so it does not run on into the process's end.
TEST(EventGatewayChannelTest, AnExitThatStopsWaitingLeavesNoWatcherRunning)
{
    const QString watcher = QStringLiteral("Gateway end");
    grpc_init(); // a user of the library that outlives the wait
    EXPECT_FALSE(EventGatewayChannel::waitForLibraryEnd(std::chrono::milliseconds(50)));
    QElapsedTimer waited;
    waited.start();
    while (runningThreadNames().contains(watcher) && waited.elapsed() < 2000)
        QThread::msleep(5);
    EXPECT_FALSE(runningThreadNames().contains(watcher));
    grpc_shutdown();
}
