/*
 * Exercises Downloader end to end against local HTTPS servers that are scripted per test, checking
 * error codes, contents, log lines and signals. Most tests go through the fixture's download()
 * helper, which starts one transfer and spins the event loop until it finishes. Certificate
 * handling is steered through process-wide hooks on Diagnostics, ContentTelemetry and Config, so a
 * test that changes one must see it put back, either in TearDown or at its own end. The last two
 * tests work as a pair: one leaves a connection open, and the other runs it in a child process to
 * watch how that process ends.
 */
#include "contenttelemetry.h"
#include "diagnostics.h"
#include "downloader.h"
#include "httpstestserver.h"
#include "livecounts.h"
#include "logcapture.h"
#include "tlstrust.h"
#include "config.h"
#include "productinioverride.h"
#include "scriptedprompter.h"
#include "testenvironment.h"
#include "threadnames.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

class DownloaderTest : public ::testing::Test
{
protected:
    // Runs once for the whole suite, so a test that disturbs the trust settings has to call
    // trustTestCa() again itself.
    static void SetUpTestSuite() { TestCertificates::trustTestCa(); }

    void SetUp() override
    {
        Diagnostics::setPrompter(&m_prompter);
        // Answers to certificate questions are remembered beyond one test; a leftover "Ignore"
        // would let a later test pass without its question being asked.
        Diagnostics::forgetCertificateAnswers();
    }
    void TearDown() override
    {
        Diagnostics::forgetCertificateAnswers();
        // The prompter is a member of the fixture, which gtest destroys after each test, so the
        // global pointer is cleared before it would dangle.
        Diagnostics::setPrompter(nullptr);
        Diagnostics::setSources({});
        // StalledOrCutBodyEndsWithAnError lowers this process-wide value to 300; without the
        // reset, later tests would run with it.
        Downloader::setTransferTimeout(60000);
    }

    // Runs one download to its end; the downloader finished exactly once.
    static std::unique_ptr<Downloader> download(const QUrl& url)
    {
        auto downloader = std::make_unique<Downloader>(url);
        downloader->setProperty("name", QStringLiteral("test download"));
        // The spy is attached before go() so that no emission is missed. wait() notices only
        // emissions made after it begins, so this helper relies on finished arriving from the
        // event loop and not from inside go().
        QSignalSpy finished(downloader.get(), &Task::finished);
        downloader->go();
        EXPECT_TRUE(finished.wait(30000));
        // One more pass through the event loop delivers anything still queued, so a second
        // finished would show up in the count below.
        QTest::qWait(0);
        EXPECT_EQ(finished.count(), 1);
        return downloader;
    }

    // Replaces both policy answers at once. The lambdas capture their flags by value because
    // Diagnostics calls them long after this function has returned; TearDown puts empty sources
    // back.
    static void useCertificatePolicy(bool ignoreSetting, bool launcherDomain)
    {
        Diagnostics::Sources sources;
        sources.ignoreCertificateErrors = [ignoreSetting] { return ignoreSetting; };
        sources.isLauncherDomain = [launcherDomain](const QUrl&) { return launcherDomain; };
        Diagnostics::setSources(sources);
    }

    ScriptedPrompter m_prompter;
};

} // namespace

TEST_F(DownloaderTest, MapsAnswersToErrorCodes)
{
    HttpsTestServer server;
    server.serve("/ok", HttpsTestServer::ok("document"));
    server.serve("/denied", HttpsTestServer::status(401, "no"));
    server.serve("/missing", HttpsTestServer::status(404, "no"));
    server.serve("/broken", HttpsTestServer::status(500, "no"));
    // An empty body with status 200 counts as success: the case expects code 0 and no error text,
    // so callers cannot tell failure from empty contents alone.
    server.serve("/empty", HttpsTestServer::ok(""));

    const struct {
        const char* path;
        int code;
        QByteArray contents;
        const char* logLine;
    } cases[] = {
        {"/ok", 0, "document", "Successfully downloaded"},
        {"/empty", 0, "", "Successfully downloaded"},
        {"/denied", 9, "", "Content Access Denied Error"},
        {"/missing", 2, "", "Content Not Found Error"},
        {"/broken", 1, "", "Unknown Error:  500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // A fresh capture for each case, so a line logged by an earlier case cannot satisfy this
        // one's check.
        LogCapture log;
        const std::unique_ptr<Downloader> downloader = download(server.url(QString(c.path) + "?token=s3cret"));
        EXPECT_EQ(downloader->getErrorCode(), c.code);
        EXPECT_EQ(downloader->isError(), c.code != 0);
        EXPECT_EQ(downloader->getContents(), c.contents);
        EXPECT_EQ(downloader->getErrorString().isEmpty(), c.code == 0);
        EXPECT_TRUE(log.count(c.logLine) > 0) << log.joined().toStdString();
        // Tokens travel in queries: neither the logs nor the error text carry one.
        EXPECT_FALSE(log.joined().contains("s3cret"));
        EXPECT_FALSE(downloader->getErrorString().contains("s3cret"));
    }
    // Shows that the token really was sent; otherwise its absence from logs and error text would
    // prove nothing.
    EXPECT_EQ(server.requests().last().query, "token=s3cret");
}

TEST_F(DownloaderTest, RefusedConnectionIsAnUnknownError)
{
    LogCapture log;
    const auto downloader =
        download(QUrl(QStringLiteral("https://127.0.0.1:%1/x").arg(HttpsTestServer::unusedPort())));
    EXPECT_EQ(downloader->getErrorCode(), 1);
    EXPECT_FALSE(downloader->getErrorString().isEmpty());
    EXPECT_TRUE(log.count("Unknown Error") > 0);
}

TEST_F(DownloaderTest, StalledOrCutBodyEndsWithAnError)
{
    HttpsTestServer server;
    HttpsTestServer::Answer stall = HttpsTestServer::ok(QByteArray(100000, 'x'));
    stall.stallAfter = 100;
    server.serve("/stall", stall);
    HttpsTestServer::Answer reset = HttpsTestServer::ok(QByteArray(100000, 'x'));
    reset.resetAfter = 100;
    server.serve("/reset", reset);

    // Must stay well below the 30000 ms that download() waits. With the usual 60000 the helper
    // would give up before the stalled transfer timed out.
    Downloader::setTransferTimeout(300);
    const auto stalled = download(server.url("/stall"));
    EXPECT_EQ(stalled->getErrorCode(), 1);
    // The server sent 100 of the 100000 bytes before stalling; a failed download exposes none of
    // that partial body.
    EXPECT_TRUE(stalled->getContents().isEmpty());
    EXPECT_TRUE(stalled->getErrorString().contains("No data received")) << stalled->getErrorString().toStdString();

    const auto cut = download(server.url("/reset"));
    EXPECT_EQ(cut->getErrorCode(), 1);
    EXPECT_TRUE(cut->getContents().isEmpty());
}

TEST_F(DownloaderTest, ConcurrentDownloadersEachGetTheirOwnAnswer)
{
    HttpsTestServer server;
    HttpsTestServer::Answer slow = HttpsTestServer::ok("first");
    // The delay makes the download started first the last to be answered, so replies matched by
    // order instead of by request would swap the two contents.
    slow.delayMs = 100;
    server.serve("/first", slow);
    server.serve("/second", HttpsTestServer::ok("second"));

    Downloader first(server.url("/first"));
    Downloader second(server.url("/second"));
    QSignalSpy firstFinished(&first, &Task::finished);
    QSignalSpy secondFinished(&second, &Task::finished);
    first.go();
    second.go();
    EXPECT_TRUE(QTest::qWaitFor([&] { return firstFinished.count() && secondFinished.count(); }, 30000));
    QTest::qWait(0);
    EXPECT_EQ(firstFinished.count(), 1);
    EXPECT_EQ(secondFinished.count(), 1);
    EXPECT_EQ(first.getContents(), "first");
    EXPECT_EQ(second.getContents(), "second");
    EXPECT_EQ(Downloader::getManager(), Downloader::getManager());
}

TEST_F(DownloaderTest, UntrustedCertificateFollowsThePolicy)
{
    QList<bool> ignoredEvents;
    // The sink refers to a local list, so it is removed at the end of the test, before the list
    // goes out of scope.
    ContentTelemetry::setCertificateErrorSink(
        [&ignoredEvents](const QString& url, const QHostAddress&, int, bool, bool ignored) {
            EXPECT_FALSE(url.contains("s3cret"));
            ignoredEvents.append(ignored);
        });

    const struct {
        const char* what;
        bool setting;
        bool launcherDomain;
        bool userIgnores;
        int code;
        int questions;
    } cases[] = {
        {"setting on", true, false, false, 0, 0},
        {"foreign host", false, false, true, 1, 0},
        {"launcher host, user cancels", false, true, false, 1, 1},
        {"launcher host, user ignores", false, true, true, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A server of its own per case: the network layer keeps a connection
        // whose errors were ignored for later requests to the same port.
        HttpsTestServer server(HttpsTestServer::Certificate::Untrusted);
        server.serve("/doc", HttpsTestServer::ok("doc"));
        useCertificatePolicy(c.setting, c.launcherDomain);
        Diagnostics::forgetCertificateAnswers();
        m_prompter.ignoreCertificate = c.userIgnores;
        // The prompter lives through all the cases, so its counter restarts here and c.questions
        // holds for one case alone.
        m_prompter.certificateQuestions = 0;
        ignoredEvents.clear();
        const auto downloader = download(server.url("/doc?token=s3cret"));
        EXPECT_EQ(downloader->getErrorCode(), c.code) << downloader->getErrorString().toStdString();
        EXPECT_EQ(downloader->getContents(), c.code == 0 ? QByteArray("doc") : QByteArray());
        EXPECT_EQ(m_prompter.certificateQuestions, c.questions);
        // Compares the whole list: exactly one event per download, whose flag says whether the
        // error was let pass. "foreign host" must give {false} although the prompter would have
        // answered "Ignore".
        EXPECT_EQ(ignoredEvents, QList<bool>{c.code == 0});
    }
    EXPECT_FALSE(m_prompter.lastText.contains("s3cret"));
    ContentTelemetry::setCertificateErrorSink({});
}

TEST_F(DownloaderTest, OwnerDeletingTheDownloaderWhileTheUserIsAskedIsSafe)
{
    HttpsTestServer server(HttpsTestServer::Certificate::Untrusted);
    server.serve("/doc", HttpsTestServer::ok("doc"));
    useCertificatePolicy(false, true);

    QPointer<Downloader> downloader = new Downloader(server.url("/doc"));
    // The question's event loop runs on: the owner gives up on the download
    // and deletes it (which drops its request); then the user says "Ignore".
    m_prompter.ignoreCertificate = true;
    m_prompter.whileAsking = [&downloader] {
        delete downloader.data();
        QTest::qWait(10);
    };
    downloader->go();
    // Waits for the question and not for finished, since the downloader that would emit it is
    // deleted while the question is open.
    EXPECT_TRUE(QTest::qWaitFor([this] { return m_prompter.certificateQuestions == 1; }, 30000));
    // Lets the code that follows the question run on after the deletion, which is where a use of
    // the deleted object would surface.
    QTest::qWait(10);
    EXPECT_TRUE(downloader.isNull());
}

TEST_F(DownloaderTest, ProductCaCertificatesAreTrusted)
{
    const QList<QSslCertificate> trusted = TlsTrust::configuration().caCertificates();
    EXPECT_TRUE(trusted.contains(TestCertificates::caCertificate()));
    // Beside the system's roots, never instead of them.
    for (const QSslCertificate& root : QSslConfiguration::systemCaCertificates())
        EXPECT_TRUE(trusted.contains(root)) << root.subjectDisplayName().toStdString();
}

TEST_F(DownloaderTest, LiveCounterFollowsDownloaders)
{
    // Compared with a starting value and not with zero, so downloaders alive elsewhere in the
    // process don't matter.
    const int before = s_Downloader_alive;
    {
        Downloader downloader(QUrl("https://127.0.0.1/"));
        EXPECT_EQ(s_Downloader_alive, before + 1);
    }
    EXPECT_EQ(s_Downloader_alive, before);
}

TEST_F(DownloaderTest, LauncherOwnHostsFromTheProductSettingsGetTheQuestion)
{
    HttpsTestServer server(HttpsTestServer::Certificate::Untrusted);
    server.serve("/doc", HttpsTestServer::ok("doc"));
    // No test sources are installed here, unlike in the tests that call useCertificatePolicy(), so
    // the decision comes from the product settings and Config.
    TestEnvironment::resetSettings();
    m_prompter.ignoreCertificate = false;

    {
        // Not a launcher host: refused without a question.
        ProductIniOverride product({});
        const auto downloader = download(server.url("/doc"));
        EXPECT_EQ(downloader->getErrorCode(), 1);
        EXPECT_EQ(m_prompter.certificateQuestions, 0);
    }
    {
        // The content host is one of the launcher's own: the user is asked.
        ProductIniOverride product({{"BinariesBase", server.baseUrl().toString()}});
        // A second server on the same host but another port than BinariesBase names: the question
        // is still expected, so the port plays no part in the match.
        HttpsTestServer sameHost(HttpsTestServer::Certificate::Untrusted);
        sameHost.serve("/doc", HttpsTestServer::ok("doc"));
        const auto downloader = download(sameHost.url("/doc"));
        EXPECT_EQ(downloader->getErrorCode(), 1);
        EXPECT_EQ(m_prompter.certificateQuestions, 1);
        EXPECT_TRUE(m_prompter.lastText.contains(sameHost.url("/doc").toString()));
    }
    {
        // The user's setting lets every certificate error pass.
        ProductIniOverride product({});
        Config::instance()->setIgnoreCertErrors(true);
        HttpsTestServer other(HttpsTestServer::Certificate::Untrusted);
        other.serve("/doc", HttpsTestServer::ok("doc"));
        const auto downloader = download(other.url("/doc"));
        EXPECT_EQ(downloader->getErrorCode(), 0);
        // The counter is not reset between the blocks, so the 1 is the question from the block
        // before: the setting adds none.
        EXPECT_EQ(m_prompter.certificateQuestions, 1);
    }
    TestEnvironment::resetSettings();
    // SetUpTestSuite does not run again, so trust in the test CA is renewed here for the tests
    // that follow.
    TestCertificates::trustTestCa();
}

TEST_F(DownloaderTest, ProgressFallsBackToTheExpectedSize)
{
    // A total of zero or less counts as unknown. With 50 received, a total of 0 and 200 expected,
    // the fraction is 50/200 = 0.25; with neither size known it is 0, with no division.
    const struct {
        qint64 received;
        qint64 total;
        quint64 expected;
        float fraction;
    } cases[] = {
        {50, 200, 0, 0.25f},  // the reply's total wins
        {50, 200, 100, 0.25f},
        {50, -1, 100, 0.5f},  // unknown total: the expected size stands in
        {50, 0, 200, 0.25f},
        {50, -1, 0, 0.0f},    // neither known
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.received << "/" << c.total << " expected " << c.expected);
        Downloader downloader(QUrl("https://127.0.0.1/"));
        downloader.setExpectedSize(c.expected);
        downloader.setProgressMessage("fetching");
        QSignalSpy progress(&downloader, &Downloader::progressUpdate);
        // The slot is called by name, without any network traffic. Renaming it or changing its
        // qint64 parameters still compiles, but makes invokeMethod return false here.
        ASSERT_TRUE(QMetaObject::invokeMethod(&downloader, "onDownloadProgress", Q_ARG(qint64, c.received),
                                              Q_ARG(qint64, c.total)));
        // An ASSERT, because first() below must not be called on an empty list.
        ASSERT_EQ(progress.count(), 1);
        EXPECT_FLOAT_EQ(progress.first().at(0).toFloat(), c.fraction);
        EXPECT_EQ(progress.first().at(1).toString(), "fetching");
    }
}

// A document fetched early keeps its connection open in the manager's own
// thread until the process ends.
TEST_F(DownloaderTest, DISABLED_EndsWithAConnectionKeptOpen)
{
    HttpsTestServer server;
    server.serve(QStringLiteral("/document"), HttpsTestServer::ok("kept"));
    EXPECT_EQ(download(server.url(QStringLiteral("/document")))->getContents(), QByteArray("kept"));
    // Linux cuts thread names to 15 characters, hence the shortened name. The check makes sure the
    // thread is running now; otherwise its absence at exit would mean nothing.
    ASSERT_TRUE(runningThreadNames().contains(QStringLiteral("QNetworkAccessM")));
    reportThreadsNamedAtExit(QStringLiteral("QNetworkAccessM"));
}

TEST(DownloaderExit, TheNetworkManagersThreadHasEndedBeforeTheProcessEnds)
{
    // The child finds the disabled test by its full name in this string, so renaming the fixture
    // or that test means changing it here too.
    expectChildEndsWithoutThreadsNamed(QStringLiteral("DownloaderTest.DISABLED_EndsWithAConnectionKeptOpen"), QStringLiteral("QNetworkAccessM"));
}
