#include "backgroundsaver.h"
#include "downloader.h"
#include "fetchthreads.h"
#include "httpstestserver.h"
#include "testcertificates.h"
#include "testenvironment.h"
#include "tlstrust.h"
#include "writerthreads.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

// The end of the process while a download is still with the writer threads:
// the launcher never destroys a download task that runs when the user quits,
// so the application's end itself must stop what feeds the writers and wait
// for them before the process's statics go.
namespace {

constexpr int guardMs = 30000;
const char rootVariable[] = "VYR_TEST_WRITERS_ROOT";
const QString filePath = QStringLiteral("/ab/held.bin");
const QByteArray writersStillRunning = "writer threads still running at exit: ";

// More than one hand-over to a writer, less than the backlog that would make
// the network thread wait for one.
QByteArray heldBody()
{
    QByteArray bytes;
    for (int i = 0; bytes.size() < 1024 * 1024 + 7; ++i)
        bytes.append(char('a' + i % 26));
    return bytes;
}

std::atomic<bool> writersReleased{false};
std::atomic<int> writersRunning{0};

void releaseWriters()
{
    writersReleased.store(true);
}

void reportWritersAtExit()
{
    if (const int running = writersRunning.load())
        std::fprintf(stderr, "%s%d\n", writersStillRunning.constData(), running);
}

} // namespace

// Every writer thread is busy with a long check when the application ends;
// behind them waits the check of a file whose bytes have all arrived, its
// answer owed to a saver that is never destroyed.
TEST(WriterThreadsChild, DISABLED_EndsWhileTheWritersHoldADownload)
{
    const QString root = qEnvironmentVariable(rootVariable);
    ASSERT_FALSE(root.isEmpty());
    const QByteArray body = heldBody();
    TestCertificates::trustTestCa();
    HttpsTestServer server;
    server.serve(QStringLiteral("/held.bin"), HttpsTestServer::ok(body));

    for (int i = 0; i < WriterThreads::maxThreadCount(); ++i) {
        ++writersRunning;
        WriterThreads::start([] {
            while (!writersReleased.load())
                QThread::msleep(5);
            QThread::msleep(300);
            --writersRunning;
        });
    }

    auto* saver = new BackgroundSaver;
    saver->setRootFolder(root);
    const QString key = server.url(QStringLiteral("/held.bin")).toString();
    ASSERT_TRUE(saver->createRecord(key, root + filePath,
                                    QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex())));
    const std::shared_ptr<BackgroundSaver::Sink> sink = saver->sink(key);
    auto* owner = new QObject;
    bool done = false;
    FetchThreads::Outcome outcome;
    QNetworkRequest request(server.url(QStringLiteral("/held.bin")));
    request.setSslConfiguration(TlsTrust::configuration());
    request.setTransferTimeout(Downloader::transferTimeout());
    FetchThreads::Start start;
    start.request = request;
    start.channel = std::make_shared<FetchThreads::Channel>(owner);
    start.prepare = [sink] { return sink->open(); };
    start.sink = [sink](const char* data, qint64 size) { sink->addData(data, size); };
    start.bodyComplete = [sink] { sink->complete(); };
    start.finished = [&](const FetchThreads::Outcome& received) {
        outcome = received;
        done = true;
    };
    FetchThreads::start(std::move(start));
    // Added after the network threads' own end, so it runs before it: the
    // writers are released as the application object goes.
    qAddPostRoutine(releaseWriters);
    // Runs before every handler added earlier, among them the statics of the
    // libraries.
    std::atexit(reportWritersAtExit);

    ASSERT_TRUE(QTest::qWaitFor([&done] { return done; }, guardMs));
    ASSERT_EQ(outcome.error, QNetworkReply::NoError) << outcome.errorString.toStdString();
    saver->finalize(key);
    EXPECT_FALSE(QFile::exists(root + filePath)) << "the writers were to hold the file until the end";
}

TEST(WriterThreads, WhatTheNetworkThreadsHandedOverIsInPlaceWhenTheProcessHasEnded)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    QProcessEnvironment environment;
    environment.insert(QString::fromLatin1(rootVariable), root.path());
    const TestEnvironment::ChildResult child =
        TestEnvironment::runInChild(QStringLiteral("WriterThreadsChild.DISABLED_EndsWhileTheWritersHoldADownload"), environment);

    EXPECT_FALSE(child.crashed) << child.output.toStdString();
    EXPECT_EQ(child.exitCode, 0) << child.output.toStdString();
    EXPECT_TRUE(child.output.contains("[  PASSED  ] 1 test")) << child.output.toStdString();
    EXPECT_FALSE(child.output.contains(writersStillRunning)) << child.output.toStdString();
    QFile placed(root.path() + filePath);
    ASSERT_TRUE(placed.open(QIODevice::ReadOnly)) << "the file's check never ran" << child.output.toStdString();
    EXPECT_EQ(placed.readAll(), heldBody());
}
