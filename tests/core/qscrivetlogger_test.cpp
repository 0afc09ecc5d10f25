#include "qscrivetlogger.h"

#include "logcapture.h"
#include "logging.h"
#include "scrivetstarter.h"
#include "scrivetviewerstub.h"
#include "qtprinters.h"
#include "testenvironment.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLoggingCategory>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>

namespace {

Q_LOGGING_CATEGORY(viewerTestCategory, "viewertest")

const QDateTime messageTime = QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 89), Qt::UTC);

bool waitUntil(const std::function<bool()>& condition)
{
    const QDeadlineTimer guard(10000);
    while (!condition() && !guard.hasExpired()) {
        QCoreApplication::processEvents();
        QThread::msleep(1);
    }
    return condition();
}

// A client connected to a fresh viewer; the connection record is read.
class ConnectedClient : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(viewer.listen());
        client.setPort(viewer.port());
        client.connectToHost(4242, QStringLiteral("testhost"), QStringLiteral("/opt/vyr/vyrlauncher"));
        ASSERT_TRUE(client.waitForConnected(10000));
        ASSERT_TRUE(viewer.acceptClient());
        const QVector<ViewerRecord> records = viewer.readRecords(1);
        ASSERT_EQ(records.size(), 1);
        ASSERT_EQ(records[0].kind, 0);
    }

    ScrivetViewerStub viewer;
    QScrivetLogger client;
};

} // namespace

TEST_F(ConnectedClient, TextsArriveInPiecesOf255Bytes)
{
    struct Case {
        int length;
        QVector<int> kinds;
        QVector<int> pieceLengths;
    };
    const QVector<Case> cases = {
        {0, {1}, {0}},
        {255, {1}, {255}},
        {256, {2, 4}, {255, 1}},
        {510, {2, 4}, {255, 255}},
        {511, {2, 3, 4}, {255, 255, 1}},
    };
    const QString channel40 = QString(40, QLatin1Char('c'));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        QByteArray text(c.length, 'x');
        for (int i = 0; i < c.length; ++i)
            text[i] = static_cast<char>('a' + i % 26);
        client.log(QScrivetLogger::Warn, messageTime, QStringLiteral("vyrlauncher"), channel40,
                   QString::fromLatin1(text));

        const QVector<ViewerRecord> records = viewer.readRecords(c.kinds.size());
        ASSERT_EQ(records.size(), c.kinds.size());
        QByteArray joined;
        for (int i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].kind, c.kinds[i]);
            EXPECT_EQ(records[i].text.size(), c.pieceLengths[i]);
            EXPECT_EQ(records[i].time, messageTime.toMSecsSinceEpoch());
            EXPECT_EQ(records[i].severity, 2);
            EXPECT_EQ(records[i].module, "vyrlauncher");
            EXPECT_EQ(records[i].channel, QByteArray(31, 'c'));
            EXPECT_TRUE(records[i].restIsZero);
            joined += records[i].text;
        }
        EXPECT_EQ(joined, text);
    }
}

TEST_F(ConnectedClient, TextsAreSentAsUtf8)
{
    const QString text = QStringLiteral("Gr\u00fc\u00dfe \u65e5\u672c");
    client.log(QScrivetLogger::Info, messageTime, QStringLiteral("vyrlauncher"), QStringLiteral("default"), text);
    const QVector<ViewerRecord> records = viewer.readRecords(1);
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].text, text.toUtf8());
}

TEST(QScrivetLoggerTest, ConnectionRecordComesFirstWithTheIdentity)
{
    ScrivetViewerStub viewer;
    ASSERT_TRUE(viewer.listen());
    QScrivetLogger client;
    client.setPort(viewer.port());
    const qint64 pid = 1234567890123LL;
    const QString machine = QString(40, QLatin1Char('m'));
    const QString path = QStringLiteral("/opt/") + QString(300, QLatin1Char('p'));
    client.connectToHost(pid, machine, path);
    client.log(QScrivetLogger::Error, messageTime, QString(), QString(), QStringLiteral("first line"));

    ASSERT_TRUE(viewer.acceptClient());
    const QVector<ViewerRecord> records = viewer.readRecords(2);
    ASSERT_EQ(records.size(), 2);
    EXPECT_EQ(records[0].kind, 0);
    EXPECT_EQ(records[0].version, 2);
    EXPECT_EQ(records[0].pid, pid);
    EXPECT_EQ(records[0].machine, machine.toUtf8().left(31));
    EXPECT_EQ(records[0].path, path.toUtf8().left(259));
    EXPECT_TRUE(records[0].restIsZero);
    EXPECT_EQ(records[1].text, "first line");
    EXPECT_EQ(records[1].severity, 3);
}

TEST(QScrivetLoggerTest, OnlyLinesLoggedWhileConnectingOrConnectedArrive)
{
    ScrivetViewerStub viewer;
    ASSERT_TRUE(viewer.listen());
    QScrivetLogger client;
    client.setPort(viewer.port());
    QSignalSpy connectedSpy(&client, &QScrivetLogger::connected);
    QSignalSpy disconnectedSpy(&client, &QScrivetLogger::disconnected);
    auto send = [&client](const char* text) {
        client.log(QScrivetLogger::Info, messageTime, QStringLiteral("m"), QStringLiteral("c"), QString::fromLatin1(text));
    };

    send("before connecting");
    client.connectToHost(1, QStringLiteral("host"), QStringLiteral("/exe"));
    send("while connecting 1");
    send("while connecting 2");
    ASSERT_TRUE(viewer.acceptClient());
    ASSERT_TRUE(client.waitForConnected(10000));
    EXPECT_EQ(connectedSpy.count(), 1);
    send("connected");

    QVector<ViewerRecord> records = viewer.readRecords(4);
    ASSERT_EQ(records.size(), 4);
    EXPECT_EQ(records[0].kind, 0);
    EXPECT_EQ(records[1].text, "while connecting 1");
    EXPECT_EQ(records[2].text, "while connecting 2");
    EXPECT_EQ(records[3].text, "connected");

    viewer.closeClient();
    ASSERT_TRUE(waitUntil([&] { return disconnectedSpy.count() == 1; }));
    EXPECT_FALSE(client.isConnected());
    send("after the viewer left");

    client.connectToHost(2, QStringLiteral("host"), QStringLiteral("/exe"));
    ASSERT_TRUE(viewer.acceptClient());
    ASSERT_TRUE(client.waitForConnected(10000));
    send("second connection");
    records = viewer.readRecords(2);
    ASSERT_EQ(records.size(), 2);
    EXPECT_EQ(records[0].kind, 0);
    EXPECT_EQ(records[0].pid, 2);
    EXPECT_EQ(records[1].text, "second connection");
}

TEST(QScrivetLoggerTest, LinesLoggedOnAWorkerThreadAreSentByTheClientsThread)
{
    ScrivetViewerStub viewer;
    ASSERT_TRUE(viewer.listen());
    QScrivetLogger client;
    client.setPort(viewer.port());
    client.connectToHost(1, QStringLiteral("host"), QStringLiteral("/exe"));
    ASSERT_TRUE(client.waitForConnected(10000));
    ASSERT_TRUE(viewer.acceptClient());

    std::unique_ptr<QThread> worker(QThread::create([&client] {
        client.log(QScrivetLogger::Notice, messageTime, QStringLiteral("m"), QStringLiteral("c"),
                   QStringLiteral("from a worker"));
    }));
    worker->start();
    worker->wait();

    const QVector<ViewerRecord> records = viewer.readRecords(2);
    ASSERT_EQ(records.size(), 2);
    EXPECT_EQ(records[1].text, "from a worker");
    EXPECT_EQ(records[1].severity, 1);
}

TEST(QScrivetLoggerTest, TheAlternativeHandlerLogsToItsClientAndRestoresThePreviousOne)
{
    ScrivetViewerStub viewer;
    ASSERT_TRUE(viewer.listen());
    {
        QScrivetLogger client;
        client.setPort(viewer.port());
        client.connectToHost(1, QStringLiteral("host"), QStringLiteral("/exe"));
        ASSERT_TRUE(client.waitForConnected(10000));
        ASSERT_TRUE(viewer.acceptClient());

        client.installMessageHandler();
        EXPECT_EQ(QScrivetLogger::handlerLogger(), &client);
        EXPECT_EQ(QScrivetLogger::previousHandler(), &logMessageHandler);
        qCWarning(viewerTestCategory) << "through the alternative handler";
        qCDebug(viewerTestCategory) << "debug";
        qCCritical(viewerTestCategory) << "critical";

        const QVector<ViewerRecord> records = viewer.readRecords(4);
        ASSERT_EQ(records.size(), 4);
        EXPECT_EQ(records[1].text, "through the alternative handler");
        EXPECT_EQ(records[1].channel, "viewertest");
        EXPECT_EQ(records[1].severity, 2);
        EXPECT_EQ(records[2].severity, 0);
        EXPECT_EQ(records[3].severity, 3);
        // The client goes away while installed.
    }
    EXPECT_EQ(QScrivetLogger::handlerLogger(), nullptr);
    const QtMessageHandler current = qInstallMessageHandler(nullptr);
    qInstallMessageHandler(current);
    EXPECT_EQ(current, &logMessageHandler);
}

namespace {

class ScrivetStarterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        client.setPort(ScrivetViewerStub::reservePort());
        starter.setViewerExecutable(TestEnvironment::root() + QStringLiteral("/Resources/Scrivet.app/Contents/MacOS/Scrivet"));
        starter.setSleeper([this](int msecs) {
            sleeps.append(msecs);
            if (onSleep)
                onSleep(sleeps.size());
        });
    }

    QScrivetLogger client;
    ScrivetStarter starter{&client};
    QVector<int> sleeps;
    std::function<void(int)> onSleep;
};

} // namespace

TEST_F(ScrivetStarterTest, AViewerThatAnswersIsUsedWithoutStartingOne)
{
    ScrivetViewerStub viewer;
    ASSERT_TRUE(viewer.listen(client.port()));
    int starts = 0;
    starter.setProcessStarter([&starts](const QString&) { return ++starts > 0; });

    EXPECT_TRUE(starter.connectViewer());
    EXPECT_TRUE(client.isConnected());
    EXPECT_EQ(starts, 0);
    EXPECT_TRUE(sleeps.isEmpty());
    EXPECT_TRUE(starter.connectViewer()) << "already connected";
}

TEST_F(ScrivetStarterTest, AStartedViewerIsReachedAndGetsTheLinesLoggedMeanwhile)
{
    ScrivetViewerStub viewer;
    QStringList started;
    starter.setProcessStarter([&started](const QString& program) {
        started.append(program);
        return true;
    });
    // The viewer takes three retries to listen; lines keep coming meanwhile.
    onSleep = [&](int retry) {
        client.log(QScrivetLogger::Info, messageTime, QStringLiteral("m"), QStringLiteral("c"),
                   QStringLiteral("during retry %1").arg(retry));
        if (retry == 3) {
            ASSERT_TRUE(viewer.listen(client.port()));
        }
    };
    LogCapture capture;

    EXPECT_TRUE(starter.connectViewer());
    EXPECT_EQ(started, QStringList{starter.viewerExecutable()});
    EXPECT_EQ(sleeps, (QVector<int>{500, 500, 500}));
    EXPECT_EQ(capture.messages(), (QStringList{QStringLiteral("Starting Scrivet from \"%1\"").arg(starter.viewerExecutable()),
                                               QStringLiteral("Scrivet connection retry"),
                                               QStringLiteral("Scrivet connection retry"),
                                               QStringLiteral("Scrivet connection retry")}));

    ASSERT_TRUE(viewer.acceptClient());
    const QVector<ViewerRecord> records = viewer.readRecords(4);
    ASSERT_EQ(records.size(), 4);
    EXPECT_EQ(records[0].kind, 0);
    EXPECT_EQ(records[1].text, "during retry 1");
    EXPECT_EQ(records[2].text, "during retry 2");
    EXPECT_EQ(records[3].text, "during retry 3");
}

// After the attempt that follows the start, four more, each after a pause: a
// viewer that begins listening during the fifth pause is not reached, so the
// main thread never waits more than the five pauses.
TEST_F(ScrivetStarterTest, FourReconnectsFollowTheAttemptAfterTheStart)
{
    for (int listeningFrom = 1; listeningFrom <= 5; ++listeningFrom) {
        SCOPED_TRACE(listeningFrom);
        QScrivetLogger client;
        client.setPort(ScrivetViewerStub::reservePort());
        ScrivetStarter retrying(&client);
        retrying.setProcessStarter([](const QString&) { return true; });
        ScrivetViewerStub viewer;
        QVector<int> pauses;
        retrying.setSleeper([&](int msecs) {
            pauses.append(msecs);
            if (pauses.size() == listeningFrom) {
                ASSERT_TRUE(viewer.listen(client.port()));
            }
        });
        const bool connected = retrying.connectViewer();
        EXPECT_EQ(connected, listeningFrom < 5);
        EXPECT_EQ(pauses, QVector<int>(listeningFrom, 500));
    }
}

TEST_F(ScrivetStarterTest, AMissingViewerTakesTheNotFoundRoadAndGivesUp)
{
    // The real process start: the executable does not exist.
    LogCapture capture;
    EXPECT_FALSE(starter.connectViewer());
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(sleeps, (QVector<int>{500, 500, 500, 500, 500}));

    QStringList expected{QStringLiteral("Starting Scrivet from \"%1\"").arg(starter.viewerExecutable()),
                         QStringLiteral("Failed to start Scrivet"), QStringLiteral("Scrivet executable not found")};
    for (int retry = 0; retry < 5; ++retry)
        expected.append(QStringLiteral("Scrivet connection retry"));
    expected.append(QStringLiteral("Failed repeatedly to start Scrivet"));
    EXPECT_EQ(capture.messages(), expected);

    // Given up: lines are dropped until the next connection.
    client.log(QScrivetLogger::Info, messageTime, QStringLiteral("m"), QStringLiteral("c"), QStringLiteral("dropped"));
    ScrivetViewerStub viewer;
    ASSERT_TRUE(viewer.listen(client.port()));
    client.connectToHost(1, QStringLiteral("host"), QStringLiteral("/exe"));
    client.log(QScrivetLogger::Info, messageTime, QStringLiteral("m"), QStringLiteral("c"), QStringLiteral("kept"));
    ASSERT_TRUE(viewer.acceptClient());
    const QVector<ViewerRecord> records = viewer.readRecords(2);
    ASSERT_EQ(records.size(), 2);
    EXPECT_EQ(records[1].text, "kept");
}
