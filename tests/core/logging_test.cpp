#include "logging.h"

#include "filelogger.h"
#include "qscrivetlogger.h"
#include "router.h"
#include "scrivetstarter.h"
#include "scrivetviewerstub.h"
#include "qtprinters.h"
#include "testenvironment.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QLoggingCategory>

#include <gtest/gtest.h>

namespace {

void handle(QtMsgType type, const char* category, const QString& text)
{
    const QMessageLogContext context("logging_test.cpp", 1, "handle", category);
    logMessageHandler(type, context, text);
}

} // namespace

TEST(LoggingTest, TypeWords)
{
    const QVector<QPair<int, QString>> words = {
        {QtDebugMsg, QStringLiteral("debug")}, {QtWarningMsg, QStringLiteral("warning")},
        {QtCriticalMsg, QStringLiteral("error")}, {QtFatalMsg, QStringLiteral("fatal")},
        {QtInfoMsg, QStringLiteral("info")},    {5, QString()},
        {-1, QString()},
    };
    for (const auto& word : words)
        EXPECT_EQ(loggingGetTypeStringFromType(word.first), word.second) << word.first;
}

TEST(LoggingTest, TheRecentListKeepsTheNewest1001Messages)
{
    const QDateTime before = QDateTime::currentDateTimeUtc();
    for (int i = 1; i <= 1002; ++i)
        handle(i == 1002 ? QtCriticalMsg : QtInfoMsg, "recent", QStringLiteral("m%1").arg(i));

    const QList<LogMessage> all = getLastLogMessages(5000);
    ASSERT_EQ(all.size(), kRecentLogMessages);
    EXPECT_EQ(all.first().message, QStringLiteral("m1002"));
    EXPECT_EQ(all.last().message, QStringLiteral("m2"));

    const QList<LogMessage> newest = getLastLogMessages(2);
    ASSERT_EQ(newest.size(), 2);
    EXPECT_EQ(newest[0].message, QStringLiteral("m1002"));
    EXPECT_EQ(newest[0].type, int(QtCriticalMsg));
    EXPECT_EQ(newest[0].category, QStringLiteral("recent"));
    EXPECT_EQ(newest[0].timestamp.timeSpec(), Qt::UTC);
    EXPECT_GE(newest[0].timestamp, before);
    EXPECT_EQ(newest[1].message, QStringLiteral("m1001"));

    EXPECT_TRUE(getLastLogMessages(0).isEmpty());
    EXPECT_TRUE(getLastLogMessages(-3).isEmpty());
}

TEST(LoggingTest, MessagesReachTheRouterWithTheirCategoryAndType)
{
    struct Entry {
        int type;
        QString category;
        QString message;
    };
    QVector<Entry> entries;
    QObject receiver;
    QObject::connect(logRouter(), &Router::log, &receiver,
                     [&entries](const QDateTime&, int type, const QString& channel, const QString& msg) {
                         entries.append({type, channel, msg});
                     });
    qDebug() << "plain" << QStringLiteral("text") << 3;
    QLoggingCategory events("events");
    qCWarning(events) << "from events";

    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0].category, QStringLiteral("default"));
    EXPECT_EQ(entries[0].type, int(QtDebugMsg));
    EXPECT_EQ(entries[0].message, QStringLiteral("plain \"text\" 3"));
    EXPECT_EQ(entries[1].category, QStringLiteral("events"));
    EXPECT_EQ(entries[1].type, int(QtWarningMsg));
}

namespace {

// The process-wide viewer client, pointed at a viewer of the test's own.
class ProcessViewerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        client = scrivetLogger();
        // The attempt made when the handler was installed has ended by now,
        // or ends here.
        client->waitForConnected(10000);
        client->disconnnect();
        savedStarter = scrivetStarter()->processStarter();
        savedSleeper = scrivetStarter()->sleeper();
        savedExecutable = scrivetStarter()->viewerExecutable();
    }

    void TearDown() override
    {
        client->disconnnect();
        client->setPort(QScrivetLogger::kDefaultPort);
        scrivetStarter()->setProcessStarter(savedStarter);
        scrivetStarter()->setSleeper(savedSleeper);
        scrivetStarter()->setViewerExecutable(savedExecutable);
    }

    // The records of one category, after the connection record.
    QVector<ViewerRecord> readCategory(ScrivetViewerStub& viewer, const QByteArray& channel, int count)
    {
        QVector<ViewerRecord> found;
        for (int guard = 0; found.size() < count && guard < 1000; ++guard) {
            const QVector<ViewerRecord> records = viewer.readRecords(1);
            if (records.isEmpty())
                break;
            if (records[0].channel == channel)
                found.append(records[0]);
        }
        return found;
    }

    QScrivetLogger* client = nullptr;
    ScrivetStarter::ProcessStarter savedStarter;
    ScrivetStarter::Sleeper savedSleeper;
    QString savedExecutable;
};

} // namespace

TEST_F(ProcessViewerTest, EveryMessageIsForwardedWithItsSeverity)
{
    ScrivetViewerStub viewer;
    ASSERT_TRUE(viewer.listen());
    client->setPort(viewer.port());
    client->connectToHost();
    ASSERT_TRUE(client->waitForConnected(10000));
    ASSERT_TRUE(viewer.acceptClient());
    const QVector<ViewerRecord> first = viewer.readRecords(1);
    ASSERT_EQ(first.size(), 1);
    EXPECT_EQ(first[0].kind, 0);
    EXPECT_EQ(first[0].pid, QCoreApplication::applicationPid());
    EXPECT_EQ(first[0].path, QCoreApplication::applicationFilePath().toUtf8());

    const QVector<QPair<int, int>> severities = {
        {QtDebugMsg, 0}, {QtInfoMsg, 1}, {QtWarningMsg, 2}, {QtCriticalMsg, 3}, {QtFatalMsg, 3}, {7, 3},
    };
    for (const auto& entry : severities)
        handle(QtMsgType(entry.first), "forwarded", QStringLiteral("type %1").arg(entry.first));
    const QList<LogMessage> recent = getLastLogMessages(1);

    const QVector<ViewerRecord> records = readCategory(viewer, "forwarded", severities.size());
    ASSERT_EQ(records.size(), severities.size());
    for (int i = 0; i < severities.size(); ++i) {
        EXPECT_EQ(records[i].text, QStringLiteral("type %1").arg(severities[i].first).toUtf8());
        EXPECT_EQ(records[i].severity, severities[i].second) << "type " << severities[i].first;
        EXPECT_EQ(records[i].module, "vyrlauncher");
    }
    EXPECT_EQ(records.last().time, recent.first().timestamp.toMSecsSinceEpoch());
}

TEST_F(ProcessViewerTest, ConnectScrivetStartsTheViewerAndSendsWhatWasLoggedMeanwhile)
{
    client->setPort(ScrivetViewerStub::reservePort());
    ScrivetViewerStub viewer;
    scrivetStarter()->setViewerExecutable(QStringLiteral("/opt/vyr/Resources/Scrivet.app/Contents/MacOS/Scrivet"));
    scrivetStarter()->setProcessStarter([](const QString&) { return true; });
    int sleeps = 0;
    scrivetStarter()->setSleeper([&](int) {
        if (++sleeps == 2)
            viewer.listen(client->port());
    });

    connectScrivet();
    ASSERT_TRUE(client->isConnected());
    ASSERT_TRUE(viewer.acceptClient());
    const QVector<ViewerRecord> records = viewer.readRecords(4);
    ASSERT_EQ(records.size(), 4);
    EXPECT_EQ(records[0].kind, 0);
    EXPECT_EQ(records[1].text, "Starting Scrivet from \"/opt/vyr/Resources/Scrivet.app/Contents/MacOS/Scrivet\"");
    EXPECT_EQ(records[2].text, "Scrivet connection retry");
    EXPECT_EQ(records[3].text, "Scrivet connection retry");
    for (const ViewerRecord& record : records.mid(1)) {
        EXPECT_EQ(record.module, "vyrlauncher");
        EXPECT_EQ(record.channel, "default");
        EXPECT_EQ(record.severity, 0);
    }
}

// In a fresh process: the log files of the child processes other tests start
// rotate this process's file away after a while.
TEST(LoggingTest, TheInstalledHandlerWritesThisRunsLogFile)
{
    const TestEnvironment::ChildResult child =
        TestEnvironment::runInChild(QStringLiteral("LoggingTest.DISABLED_InstalledHandlerWritesThisRunsLogFile"));
    EXPECT_FALSE(child.crashed) << child.output.constData();
    EXPECT_EQ(child.exitCode, 0) << child.output.constData();
    EXPECT_TRUE(child.output.contains("[  PASSED  ] 1 test")) << child.output.constData();
}

TEST(LoggingTest, DISABLED_InstalledHandlerWritesThisRunsLogFile)
{
    const QString path = FileLogger::instance()->fileName();
    EXPECT_TRUE(path.startsWith(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)
                                + QStringLiteral("/Launcher/launcherlog-")))
        << path.toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("/launcherlog-\\d{4}\\.\\d\\d\\.\\d\\d-\\d\\d\\.\\d\\d\\.\\d\\d\\.\\d{3}\\.txt$"))
                    .match(path)
                    .hasMatch())
        << path.toStdString();

    qWarning() << "marker of the installed handler";
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains("\tdefault\twarning\tmarker of the installed handler\n"));
}
