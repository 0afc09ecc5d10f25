#include "backgroundsaver.h"
#include "contenttelemetry.h"
#include "diagnostics.h"
#include "downloader.h"
#include "downloadqueue.h"
#include "fetchregistry.h"
#include "fetchthreads.h"
#include "generatedbuild.h"
#include "httpstestserver.h"
#include "nginxtestserver.h"
#include "paths.h"
#include "qtprinters.h"
#include "scriptedprompter.h"
#include "testcertificates.h"
#include "tlstrust.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QFile>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// The transfer engine under the download queues: what a transfer reports for
// each way a server or its certificate can fail, which decides how the queue
// spends its retries; the certificate errors it finds, which must be those
// the rest of the launcher finds; and the same downloads over HTTP/1.1 and
// HTTP/2 from the web server the content hosts run.
namespace {

constexpr int guardMs = 30000;

QByteArray contentOf(int number, int size)
{
    QByteArray bytes;
    bytes.reserve(size);
    for (int i = 0; bytes.size() < size; ++i)
        bytes.append(char('a' + (number * 7 + i / 3) % 26));
    return bytes;
}

SampleFile sample(const QString& cachedName, const QByteArray& content)
{
    return SampleFile{QStringLiteral("app:/") + cachedName, cachedName, content};
}

// Downloads every entry of the build's index through one queue.
int runQueue(const QString& baseUrl, const GeneratedBuild& build, DownloadQueue::Counters* spent = nullptr)
{
    DownloadQueue queue(QStringLiteral("engine"), baseUrl, DownloadType::ClientBinaries, QUuid::createUuid());
    queue.saver()->setMoveRetryDelay(0);
    const IndexPtr index = build.index();
    for (const QSharedDataPointer<IndexEntry>& entry : index->entries)
        queue.enqueue(entry);
    QSignalSpy finished(&queue, &DownloadQueue::finished);
    queue.startDownload();
    EXPECT_TRUE(finished.count() > 0 || finished.wait(guardMs));
    if (spent)
        *spent = queue.counters();
    return queue.getError();
}

QList<int> kindsOf(const QList<QSslError>& errors)
{
    QList<int> kinds;
    for (const QSslError& error : errors)
        kinds.append(int(error.error()));
    return kinds;
}

// One transfer through FetchThreads, as a queue starts it, seen from the
// owner's side.
struct Fetched {
    FetchThreads::Outcome outcome;
    QByteArray body;
    bool completed = false;
    QList<QList<QSslError>> questions;
};

using Decision = std::function<bool(const QList<QSslError>&)>;

// A transfer started now, which the test waits for later: several run side
// by side. Not to be moved once started (the transfer calls back into it).
class FetchRun
{
public:
    FetchRun(const QUrl& url, const Decision& decide = {}, const QList<QSslError>& expected = {},
             const QSslConfiguration& tls = TlsTrust::configuration())
        : m_url(url), m_decide(decide), m_channel(std::make_shared<FetchThreads::Channel>(&m_owner))
    {
        QNetworkRequest request(url);
        request.setSslConfiguration(tls);
        request.setTransferTimeout(Downloader::transferTimeout());
        FetchThreads::Start start;
        start.request = request;
        start.expectedSslErrors = expected;
        start.channel = m_channel;
        // The body is read on the owner's thread only after the outcome came.
        start.sink = [body = m_body](const char* data, qint64 size) { body->append(data, int(size)); };
        start.bodyComplete = [completed = m_completed] { *completed = true; };
        start.decideSslErrors = [this](const QList<QSslError>& errors) {
            m_fetched.questions.append(errors);
            return m_decide && m_decide(errors);
        };
        start.finished = [this](const FetchThreads::Outcome& outcome) {
            m_fetched.outcome = outcome;
            m_done = true;
        };
        FetchThreads::start(std::move(start));
    }
    ~FetchRun() { m_channel->close(); }
    FetchRun(const FetchRun&) = delete;
    FetchRun& operator=(const FetchRun&) = delete;

    Fetched wait()
    {
        EXPECT_TRUE(QTest::qWaitFor([this] { return m_done; }, guardMs)) << qPrintable(m_url.toString());
        Fetched fetched = m_fetched;
        fetched.body = *m_body;
        fetched.completed = *m_completed;
        return fetched;
    }

private:
    QObject m_owner;
    QUrl m_url;
    Decision m_decide;
    std::shared_ptr<FetchThreads::Channel> m_channel;
    std::shared_ptr<QByteArray> m_body = std::make_shared<QByteArray>();
    std::shared_ptr<bool> m_completed = std::make_shared<bool>(false);
    Fetched m_fetched;
    bool m_done = false;
};

Fetched fetch(const QUrl& url, const Decision& decide = {}, const QList<QSslError>& expected = {},
              const QSslConfiguration& tls = TlsTrust::configuration())
{
    FetchRun run(url, decide, expected, tls);
    return run.wait();
}

// ---------------------------------------------------------------------------
// Faults: what each kind of failure reports, and what the queue makes of it.
// ---------------------------------------------------------------------------

enum class Fault { DropBeforeAnswer, ResetMidBody, Truncate, Stall, WrongBytes, ServiceUnavailable, NotFound };

struct FaultCase {
    const char* name;
    Fault fault;
    QNetworkReply::NetworkError error;
    bool answered;
    // What the queue spends on one such answer before the good one.
    DownloadQueue::Counters spent;
    int queueError;
};

HttpsTestServer::Answer faultyAnswer(Fault fault, const QByteArray& content)
{
    HttpsTestServer::Answer answer = HttpsTestServer::ok(content);
    switch (fault) {
    case Fault::DropBeforeAnswer: answer.dropConnection = true; break;
    case Fault::ResetMidBody: answer.resetAfter = 20000; break;
    case Fault::Truncate: answer.truncateAfter = 20000; break;
    case Fault::Stall: answer.stallAfter = 20000; break;
    case Fault::WrongBytes: answer.wrongBytes = true; break;
    case Fault::ServiceUnavailable: answer = HttpsTestServer::status(503, "busy"); break;
    case Fault::NotFound: answer = HttpsTestServer::status(404, "no"); break;
    }
    return answer;
}

DownloadQueue::Counters counters(int network, int free, int corrupt)
{
    DownloadQueue::Counters spent;
    spent.networkRetries = network;
    spent.freeRetries = free;
    spent.corruptAnswers = corrupt;
    return spent;
}

class FetchThreadsFaultTest : public ::testing::TestWithParam<FaultCase>
{
protected:
    static void SetUpTestSuite() { TestCertificates::trustTestCa(); }
    void SetUp() override
    {
        QDir(Paths::getResFilesFolder()).removeRecursively();
        Downloader::setTransferTimeout(300);
        DownloadQueue::setRetryPause([](int) { return 0; });
    }
    void TearDown() override
    {
        Downloader::setTransferTimeout(60000);
        DownloadQueue::setRetryPause({});
    }
};

TEST_P(FetchThreadsFaultTest, FaultReportsItsKindAndCostsTheQueueWhatItDidBefore)
{
    const FaultCase& c = GetParam();
    const QByteArray content = contentOf(3, 64 * 1024);
    HttpsTestServer server;
    server.script(QStringLiteral("/engine.bin"), {faultyAnswer(c.fault, content), HttpsTestServer::ok(content)});

    const Fetched first = fetch(server.url(QStringLiteral("/engine.bin")));
    EXPECT_EQ(first.outcome.error, c.error) << qPrintable(first.outcome.errorString);
    EXPECT_EQ(first.outcome.answered, c.answered);
    // Only a body that ended without error is complete; an error page never
    // reaches the sink.
    EXPECT_EQ(first.completed, c.error == QNetworkReply::NoError);
    EXPECT_EQ(first.outcome.received, first.body.size());
    if (c.fault == Fault::ServiceUnavailable || c.fault == Fault::NotFound || c.fault == Fault::DropBeforeAnswer) {
        EXPECT_TRUE(first.body.isEmpty());
    }

    // The same fault met by a queue, with the good answer after it.
    const GeneratedBuild build({SampleFile{QStringLiteral("app:/f.bin"), QStringLiteral("ff/engine.bin"), content}});
    server.script(QStringLiteral("/ff/engine.bin"), {faultyAnswer(c.fault, content), HttpsTestServer::ok(content)});
    DownloadQueue::Counters spent;
    EXPECT_EQ(runQueue(server.baseUrl().toString(), build, &spent), c.queueError);
    EXPECT_EQ(spent.networkRetries, c.spent.networkRetries);
    EXPECT_EQ(spent.freeRetries, c.spent.freeRetries);
    EXPECT_EQ(spent.corruptAnswers, c.spent.corruptAnswers);
    EXPECT_EQ(QFile::exists(Paths::getResFilesFolder() + QStringLiteral("/ff/engine.bin")), c.queueError == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FetchThreadsFaultTest,
    ::testing::Values(
        // Nothing of the answer came: the connection is to blame, not the
        // file, and it costs no attempt.
        FaultCase{"DropBeforeAnswer", Fault::DropBeforeAnswer, QNetworkReply::RemoteHostClosedError, false,
                  counters(0, 1, 0), 0},
        FaultCase{"ResetMidBody", Fault::ResetMidBody, QNetworkReply::RemoteHostClosedError, true,
                  counters(1, 0, 0), 0},
        FaultCase{"Truncated", Fault::Truncate, QNetworkReply::RemoteHostClosedError, true, counters(1, 0, 0), 0},
        FaultCase{"StalledPastTheTransferTimeout", Fault::Stall, QNetworkReply::OperationCanceledError, true,
                  counters(1, 0, 0), 0},
        // The transfer itself went well; the checksum catches the bytes.
        FaultCase{"WrongBytes", Fault::WrongBytes, QNetworkReply::NoError, true, counters(0, 0, 1), 0},
        FaultCase{"ServiceUnavailable", Fault::ServiceUnavailable, QNetworkReply::ServiceUnavailableError, true,
                  counters(1, 0, 0), 0},
        FaultCase{"NotFoundIsFinal", Fault::NotFound, QNetworkReply::ContentNotFoundError, true, counters(0, 0, 0),
                  2}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST(FetchThreadsTest, RefusedConnectionIsReportedAsRefused)
{
    const Fetched fetched =
        fetch(QUrl(QStringLiteral("https://127.0.0.1:%1/x.bin").arg(HttpsTestServer::unusedPort())));
    EXPECT_EQ(fetched.outcome.error, QNetworkReply::ConnectionRefusedError) << qPrintable(fetched.outcome.errorString);
    EXPECT_FALSE(fetched.outcome.answered);
}

// ---------------------------------------------------------------------------
// Certificates: the kinds of error found, the policy's answer, and its reach.
// ---------------------------------------------------------------------------

struct CertificateCase {
    const char* name;
    HttpsTestServer::Certificate certificate;
    QSslError::SslError firstKind;
};

// What a TLS connection of Qt's (the launcher's other requests) reports
// for the same server.
QList<int> kindsQtFinds(quint16 port)
{
    QSslSocket socket;
    socket.setSslConfiguration(TlsTrust::configuration());
    QList<QSslError> found;
    QObject::connect(&socket, qOverload<const QList<QSslError>&>(&QSslSocket::sslErrors),
                     [&found](const QList<QSslError>& errors) { found = errors; });
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    socket.waitForEncrypted(guardMs);
    return kindsOf(found);
}

class FetchThreadsCertificateTest : public ::testing::TestWithParam<CertificateCase>
{
protected:
    static void SetUpTestSuite() { TestCertificates::trustTestCa(); }
    void TearDown() override
    {
        ContentTelemetry::setCertificateErrorSink({});
        Diagnostics::setSources({});
        Diagnostics::forgetCertificateAnswers();
    }
};

TEST_P(FetchThreadsCertificateTest, ErrorKindIsTheLaunchersAndThePolicyDecides)
{
    const CertificateCase& c = GetParam();
    HttpsTestServer server(c.certificate);
    const QByteArray content = contentOf(5, 5000);
    server.serve(QStringLiteral("/cert.bin"), HttpsTestServer::ok(content));
    const QUrl url = server.url(QStringLiteral("/cert.bin"));

    // Refused: the handshake ends before a byte of the request is sent.
    const Fetched refused = fetch(url);
    EXPECT_EQ(refused.outcome.error, QNetworkReply::SslHandshakeFailedError);
    EXPECT_FALSE(refused.outcome.answered);
    EXPECT_TRUE(refused.body.isEmpty());
    EXPECT_EQ(server.requestCount(), 0);
    ASSERT_EQ(refused.questions.size(), 1);
    const QList<int> kinds = kindsOf(refused.questions.first());
    ASSERT_FALSE(kinds.isEmpty());
    EXPECT_EQ(kinds.first(), int(c.firstKind));
    EXPECT_EQ(kinds, kindsQtFinds(server.port()));
    for (const QSslError& error : refused.questions.first()) {
        EXPECT_FALSE(error.certificate().isNull()) << error.errorString().toStdString();
    }

    // Let pass by the policy (the setting): the file comes on the same
    // transfer, and telemetry hears of the error's kind.
    QList<int> reportedKinds;
    ContentTelemetry::setCertificateErrorSink(
        [&reportedKinds](const QString&, const QHostAddress&, int errorCode, bool prompted, bool ignored) {
            EXPECT_FALSE(prompted);
            EXPECT_TRUE(ignored);
            reportedKinds.append(errorCode);
        });
    Diagnostics::Sources sources;
    sources.ignoreCertificateErrors = [] { return true; };
    Diagnostics::setSources(sources);
    const Fetched passed = fetch(url, [&url](const QList<QSslError>& errors) {
        return Diagnostics::shouldIgnoreCertificateErrors(errors, url.toString());
    });
    EXPECT_EQ(passed.outcome.error, QNetworkReply::NoError) << qPrintable(passed.outcome.errorString);
    EXPECT_EQ(passed.body, content);
    EXPECT_TRUE(passed.completed);
    EXPECT_EQ(reportedKinds, QList<int>{int(c.firstKind)});
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FetchThreadsCertificateTest,
    ::testing::Values(
        CertificateCase{"Expired", HttpsTestServer::Certificate::Expired, QSslError::CertificateExpired},
        CertificateCase{"WrongHost", HttpsTestServer::Certificate::WrongHost, QSslError::HostNameMismatch},
        CertificateCase{"UnknownCa", HttpsTestServer::Certificate::Untrusted,
                        QSslError::UnableToGetLocalIssuerCertificate},
        CertificateCase{"SelfSigned", HttpsTestServer::Certificate::SelfSigned, QSslError::SelfSignedCertificate}),
    [](const ::testing::TestParamInfo<CertificateCase>& info) { return std::string(info.param.name); });

// The system's roots are trusted beside a request's own CAs, looked up as a
// chain needs them. The system's store is here the folder SSL_CERT_DIR names,
// where OpenSSL finds a root by the hash of its name; the request carries
// another CA only.
TEST(FetchThreadsTest, TheSystemsRootsAreTrustedBesideARequestsOwnCas)
{
    QTemporaryDir store;
    ASSERT_TRUE(store.isValid());
    const QSslCertificate ca = TestCertificates::caCertificate();
    const unsigned long nameHash = X509_subject_name_hash(static_cast<X509*>(ca.handle()));
    QFile root(store.filePath(QString::asprintf("%08lx.0", nameHash)));
    ASSERT_TRUE(root.open(QIODevice::WriteOnly));
    root.write(ca.toPem());
    root.close();
    const bool wasSet = qEnvironmentVariableIsSet("SSL_CERT_DIR");
    const QByteArray before = qgetenv("SSL_CERT_DIR");
    qputenv("SSL_CERT_DIR", QFile::encodeName(store.path()));
    HttpsTestServer server(HttpsTestServer::Certificate::Trusted);
    const QByteArray content = contentOf(7, 3000);
    server.serve(QStringLiteral("/system.bin"), HttpsTestServer::ok(content));
    // Any CA but the test's: one of the system's own.
    const QList<QSslCertificate> systemRoots = TlsTrust::systemCaCertificates();
    ASSERT_FALSE(systemRoots.isEmpty());
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates({systemRoots.first()});

    const Fetched fetched = fetch(server.url(QStringLiteral("/system.bin")), {}, {}, tls);

    if (wasSet)
        qputenv("SSL_CERT_DIR", before);
    else
        qunsetenv("SSL_CERT_DIR");
    EXPECT_EQ(fetched.outcome.error, QNetworkReply::NoError) << qPrintable(fetched.outcome.errorString);
    EXPECT_EQ(fetched.body, content);
}

// The network threads share one trust store, made for the CA list the
// requests carry: each thread, whichever made the store, trusts the list's
// CAs, and a request with another list is judged by that list alone, also
// right after one whose list trusted more. Each round has a server of its
// own, so no connection or TLS session of an earlier round carries a
// request.
TEST(FetchThreadsTest, EveryNetworkThreadTrustsTheCaListOfItsRequests)
{
    QSslConfiguration withTestCa = QSslConfiguration::defaultConfiguration();
    withTestCa.setCaCertificates({TestCertificates::caCertificate()});
    const QList<QSslCertificate> systemRoots = TlsTrust::systemCaCertificates();
    ASSERT_FALSE(systemRoots.isEmpty());
    // A list no other case asks for: the store of a list is made once, and
    // one made while another case pointed OpenSSL at a folder holding the
    // test's CA would trust that CA.
    QSslConfiguration withoutIt = QSslConfiguration::defaultConfiguration();
    withoutIt.setCaCertificates({systemRoots.last(), systemRoots.first()});
    const QByteArray content = contentOf(11, 2000);
    // Twice as many transfers at once as there are threads: each thread
    // takes the least busy share, so every thread gets some.
    const int sideBySide = 2 * FetchThreads::threadCount();
    const std::pair<QSslConfiguration, bool> rounds[] = {{withTestCa, true}, {withoutIt, false}, {withTestCa, true}};
    for (const auto& [tls, trusted] : rounds) {
        SCOPED_TRACE(trusted ? "the test's CA in the list" : "another CA in the list");
        HttpsTestServer server(HttpsTestServer::Certificate::Trusted);
        server.serve(QStringLiteral("/trust.bin"), HttpsTestServer::ok(content));
        std::vector<std::unique_ptr<FetchRun>> runs;
        for (int i = 0; i < sideBySide; ++i)
            runs.push_back(std::make_unique<FetchRun>(server.url(QStringLiteral("/trust.bin")), Decision{},
                                                      QList<QSslError>{}, tls));
        for (const std::unique_ptr<FetchRun>& run : runs) {
            const Fetched fetched = run->wait();
            if (trusted) {
                EXPECT_EQ(fetched.outcome.error, QNetworkReply::NoError) << qPrintable(fetched.outcome.errorString);
                EXPECT_EQ(fetched.body, content);
            } else {
                EXPECT_EQ(fetched.outcome.error, QNetworkReply::SslHandshakeFailedError);
                EXPECT_TRUE(fetched.body.isEmpty());
            }
        }
    }
}

TEST(FetchThreadsTest, CertificateLetPassOnceLetsNothingElsePass)
{
    TestCertificates::trustTestCa();
    HttpsTestServer untrusted(HttpsTestServer::Certificate::Untrusted);
    HttpsTestServer expired(HttpsTestServer::Certificate::Expired);
    HttpsTestServer trusted;
    for (HttpsTestServer* server : {&untrusted, &expired, &trusted})
        server->serve(QStringLiteral("/f.bin"), HttpsTestServer::ok("bytes"));

    const Fetched letPass = fetch(untrusted.url(QStringLiteral("/f.bin")), [](const QList<QSslError>&) { return true; });
    ASSERT_EQ(letPass.outcome.error, QNetworkReply::NoError);
    ASSERT_EQ(letPass.questions.size(), 1);
    const QList<QSslError> accepted = letPass.questions.first();

    // The next transfer to the same server is judged again: it neither rides
    // on the connection that was let pass nor resumes its TLS session.
    const int connectionsBefore = untrusted.connectionCount();
    const Fetched again = fetch(untrusted.url(QStringLiteral("/f.bin")));
    EXPECT_EQ(again.outcome.error, QNetworkReply::SslHandshakeFailedError);
    EXPECT_EQ(again.questions.size(), 1);
    EXPECT_EQ(untrusted.connectionCount(), connectionsBefore + 1);

    // Errors let pass for one certificate do not cover another's.
    const Fetched other = fetch(expired.url(QStringLiteral("/f.bin")), {}, accepted);
    EXPECT_EQ(other.outcome.error, QNetworkReply::SslHandshakeFailedError);
    EXPECT_EQ(expired.requestCount(), 0);

    // A sound certificate needs nobody's answer.
    const Fetched sound = fetch(trusted.url(QStringLiteral("/f.bin")));
    EXPECT_EQ(sound.outcome.error, QNetworkReply::NoError);
    EXPECT_TRUE(sound.questions.isEmpty());
    EXPECT_EQ(sound.body, QByteArray("bytes"));
}

// The policy as the user meets it on a launcher host: a prompter answers in
// the user's place, and every decision's telemetry event is counted.
class PolicyInUserHands
{
public:
    explicit PolicyInUserHands(bool userIgnores)
    {
        prompter.ignoreCertificate = userIgnores;
        Diagnostics::setPrompter(&prompter);
        Diagnostics::Sources sources;
        sources.ignoreCertificateErrors = [] { return false; };
        sources.isLauncherDomain = [](const QUrl&) { return true; };
        Diagnostics::setSources(sources);
        Diagnostics::forgetCertificateAnswers();
        ContentTelemetry::setCertificateErrorSink(
            [this](const QString&, const QHostAddress&, int, bool, bool) { ++events; });
    }
    ~PolicyInUserHands()
    {
        ContentTelemetry::setCertificateErrorSink({});
        Diagnostics::forgetCertificateAnswers();
        Diagnostics::setSources({});
        Diagnostics::setPrompter(nullptr);
    }

    // The decision a queue hands its transfers.
    static Decision judgeFor(const QUrl& url)
    {
        return [url](const QList<QSslError>& errors) {
            return Diagnostics::shouldIgnoreCertificateErrors(errors, url.toString());
        };
    }

    ScriptedPrompter prompter;
    int events = 0;
};

// A man in the middle who got one Ignore must not swap in a certificate of
// his own, nor take the answer to another port.
TEST(FetchThreadsTest, AnIgnoreCoversItsCertificateOnItsHostAndPortOnly)
{
    TestCertificates::trustTestCa();
    PolicyInUserHands policy(true);
    const QString path = QStringLiteral("/judged.bin");
    quint16 port = 0;
    QList<int> firstKinds;
    {
        HttpsTestServer first(HttpsTestServer::Certificate::SelfSigned);
        port = first.port();
        first.serve(path, HttpsTestServer::ok("first"));
        const Fetched asked = fetch(first.url(path), PolicyInUserHands::judgeFor(first.url(path)));
        EXPECT_EQ(asked.outcome.error, QNetworkReply::NoError) << qPrintable(asked.outcome.errorString);
        ASSERT_EQ(asked.questions.size(), 1);
        firstKinds = kindsOf(asked.questions.first());
        const Fetched remembered = fetch(first.url(path), PolicyInUserHands::judgeFor(first.url(path)));
        EXPECT_EQ(remembered.body, QByteArray("first"));
        EXPECT_EQ(policy.prompter.certificateQuestions, 1);
    }

    // From here on the user refuses whatever is put to him.
    policy.prompter.ignoreCertificate = false;
    const struct {
        const char* what;
        HttpsTestServer::Certificate certificate;
        bool samePort;
        int questionsAfter;
        bool passes;
    } steps[] = {
        {"another certificate with the same errors on that port", HttpsTestServer::Certificate::OtherSelfSigned, true,
         2, false},
        {"the same certificate on another port", HttpsTestServer::Certificate::SelfSigned, false, 3, false},
        {"the first certificate back on its port", HttpsTestServer::Certificate::SelfSigned, true, 3, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        HttpsTestServer server(step.certificate, step.samePort ? port : 0);
        server.serve(path, HttpsTestServer::ok("served"));
        const Fetched fetched = fetch(server.url(path), PolicyInUserHands::judgeFor(server.url(path)));
        ASSERT_EQ(fetched.questions.size(), 1);
        EXPECT_EQ(kindsOf(fetched.questions.first()), firstKinds);
        EXPECT_EQ(policy.prompter.certificateQuestions, step.questionsAfter);
        EXPECT_EQ(fetched.outcome.error,
                  step.passes ? QNetworkReply::NoError : QNetworkReply::SslHandshakeFailedError);
        EXPECT_EQ(server.requestCount(), step.passes ? 1 : 0);
    }
}

// ---------------------------------------------------------------------------
// A certificate let through, over HTTP/1.1 and HTTP/2: the connection that
// carries it carries nothing else.
// ---------------------------------------------------------------------------

struct ProtocolCase {
    const char* name;
    NginxTestServer::Protocol protocol;
    const char* spoken;
};

const auto protocolCases = ::testing::Values(ProtocolCase{"Http1", NginxTestServer::Protocol::Http1, "HTTP/1.1"},
                                             ProtocolCase{"Http2", NginxTestServer::Protocol::Http2, "HTTP/2.0"});

std::string protocolName(const ::testing::TestParamInfo<ProtocolCase>& info)
{
    return std::string(info.param.name);
}

class LetThroughTest : public ::testing::TestWithParam<ProtocolCase>
{
protected:
    static void SetUpTestSuite() { TestCertificates::trustTestCa(); }
    void SetUp() override { QDir(Paths::getResFilesFolder()).removeRecursively(); }
};

TEST_P(LetThroughTest, TransfersBesideALetThroughOneAreEachJudged)
{
    // Enough transfers beside it that some run on its network thread.
    const int others = 4 * FetchThreads::threadCount();
    QList<SampleFile> files = GeneratedBuild::files(others, 500, 3000);
    const QByteArray large = contentOf(9, 2 * 1024 * 1024); // two seconds at the server's pace
    files.append(sample(QStringLiteral("slow/large.bin"), large));
    const GeneratedBuild build(files);
    NginxTestServer server(build.folder(), GetParam().protocol, TestCertificates::selfSignedServer());
    const QUrl base = server.baseUrl();

    const Fetched first = fetch(base.resolved(QUrl(files.first().cachedName)));
    ASSERT_EQ(first.questions.size(), 1);
    FetchRun letThrough(base.resolved(QUrl(QStringLiteral("slow/large.bin"))), {}, first.questions.first());
    std::vector<std::unique_ptr<FetchRun>> beside;
    for (int i = 0; i < others; ++i)
        beside.push_back(std::make_unique<FetchRun>(base.resolved(QUrl(files[i].cachedName))));

    int unjudged = 0;
    for (const std::unique_ptr<FetchRun>& run : beside) {
        const Fetched fetched = run->wait();
        unjudged += fetched.questions.isEmpty();
        EXPECT_EQ(fetched.outcome.error, QNetworkReply::SslHandshakeFailedError);
        EXPECT_TRUE(fetched.body.isEmpty());
    }
    EXPECT_EQ(unjudged, 0) << "of " << others << " transfers";
    const Fetched passed = letThrough.wait();
    EXPECT_EQ(passed.outcome.error, QNetworkReply::NoError) << qPrintable(passed.outcome.errorString);
    EXPECT_EQ(passed.body, large);
}

TEST_P(LetThroughTest, EveryFileAfterOneIgnoreIsJudged)
{
    constexpr int fileCount = 40;
    const GeneratedBuild build(GeneratedBuild::files(fileCount, 500, 6000));
    NginxTestServer server(build.folder(), GetParam().protocol, TestCertificates::selfSignedServer());
    PolicyInUserHands policy(true);

    EXPECT_EQ(runQueue(server.baseUrl().toString(), build), 0);
    EXPECT_EQ(policy.prompter.certificateQuestions, 1);
    EXPECT_EQ(policy.events, fileCount);
    for (const SampleFile& file : build.files()) {
        EXPECT_EQ(SampleBuild::md5OfFile(Paths::getResFilesFolder() + QLatin1Char('/') + file.cachedName),
                  SampleBuild::md5Hex(file.content))
            << qPrintable(file.cachedName);
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, LetThroughTest, protocolCases, protocolName);

// ---------------------------------------------------------------------------
// A server that answers more than it was asked: bytes past an answer's end
// are nobody's answer.
// ---------------------------------------------------------------------------

TEST(FetchThreadsTest, BytesPastAnAnswerNeverBecomeTheNextAnswer)
{
    TestCertificates::trustTestCa();
    const QByteArray content = contentOf(7, 20000);
    const struct {
        const char* what;
        QByteArray extra;
        int delayMs;
    } cases[] = {
        // The control: a clean kept-alive connection carries the next request.
        {"nothing past the answer", {}, 0},
        {"an answer sent with the answer", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nEVIL!", 0},
        {"an answer sent after it", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nEVIL!", 100},
        {"stray bytes sent after it", "\r\n", 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HttpsTestServer server;
        HttpsTestServer::Answer answer = HttpsTestServer::ok(content);
        answer.extraAnswer = c.extra;
        answer.extraAnswerDelayMs = c.delayMs;
        server.serve(QStringLiteral("/first.bin"), answer);
        server.serve(QStringLiteral("/second.bin"), HttpsTestServer::ok("right"));

        const Fetched first = fetch(server.url(QStringLiteral("/first.bin")));
        EXPECT_EQ(first.outcome.error, QNetworkReply::NoError) << qPrintable(first.outcome.errorString);
        EXPECT_EQ(first.body, content);
        if (!c.extra.isEmpty()) {
            ASSERT_TRUE(QTest::qWaitFor([&server] { return server.extraAnswersSent() == 1; }, guardMs));
            QTest::qWait(100); // loopback: the bytes are at the client by then
        }

        const Fetched second = fetch(server.url(QStringLiteral("/second.bin")));
        EXPECT_EQ(second.outcome.error, QNetworkReply::NoError) << qPrintable(second.outcome.errorString);
        EXPECT_EQ(second.body, QByteArray("right"));
        ASSERT_TRUE(server.waitForRequests(2));
        const QList<HttpsTestServer::Request> requests = server.requests();
        EXPECT_EQ(requests.at(1).path, QStringLiteral("/second.bin"));
        EXPECT_EQ(requests.at(1).connection == requests.at(0).connection, c.extra.isEmpty());
    }
}

// ---------------------------------------------------------------------------
// Proxies: the environment's, as the launcher's other requests take it.
// ---------------------------------------------------------------------------

// An HTTP proxy on 127.0.0.1 that tunnels CONNECT requests, or refuses
// them with a status of its choice, and remembers where each went.
class ConnectProxy
{
public:
    ConnectProxy()
    {
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(m_listener, 16) != 0
            || getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            ADD_FAILURE() << "the proxy cannot listen";
        m_port = ntohs(address.sin_port);
        m_acceptor = std::thread([this] { acceptAll(); });
    }
    ~ConnectProxy()
    {
        shutdown(m_listener, SHUT_RDWR);
        close(m_listener);
        m_acceptor.join();
        {
            // Idle tunnels the client keeps for later end now.
            std::lock_guard<std::mutex> lock(m_mutex);
            for (int client : m_clients)
                shutdown(client, SHUT_RDWR);
        }
        for (std::thread& tunnel : m_tunnels)
            tunnel.join();
    }
    quint16 port() const { return m_port; }
    // 0 tunnels.
    void refuseWith(int status) { m_refusal.store(status); }
    QStringList targets() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_targets;
    }

private:
    void acceptAll()
    {
        for (;;) {
            const int client = accept(m_listener, nullptr, nullptr);
            if (client < 0)
                return;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_clients.push_back(client);
            }
            m_tunnels.emplace_back([this, client] { tunnel(client); });
        }
    }
    void tunnel(int client)
    {
        QByteArray head;
        char buffer[16384];
        while (!head.contains("\r\n\r\n")) {
            const ssize_t got = read(client, buffer, sizeof buffer);
            if (got <= 0) {
                close(client);
                return;
            }
            head.append(buffer, int(got));
        }
        const QList<QByteArray> words = head.left(head.indexOf("\r\n")).split(' ');
        const QByteArray target = words.value(1);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_targets.append(QString::fromLatin1(words.value(0) + ' ' + target));
        }
        if (const int status = m_refusal.load()) {
            const QByteArray refusal = "HTTP/1.1 " + QByteArray::number(status) + " Refused\r\nContent-Length: 0\r\n"
                                       + (status == 407 ? "Proxy-Authenticate: Basic realm=\"proxy\"\r\n" : "")
                                       + "\r\n";
            if (write(client, refusal.constData(), size_t(refusal.size())) < 0)
                ADD_FAILURE() << "the proxy cannot answer";
            close(client);
            return;
        }
        const int server = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(quint16(target.mid(target.lastIndexOf(':') + 1).toInt()));
        if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(server);
            close(client);
            return;
        }
        const QByteArray established = "HTTP/1.1 200 Connection established\r\n\r\n";
        if (write(client, established.constData(), size_t(established.size())) < 0) {
            close(server);
            close(client);
            return;
        }
        pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        for (bool open = true; open && poll(ends, 2, 10000) > 0;) {
            for (int i = 0; i < 2 && open; ++i) {
                if (!ends[i].revents)
                    continue;
                const ssize_t got = read(ends[i].fd, buffer, sizeof buffer);
                open = got > 0 && write(ends[1 - i].fd, buffer, size_t(got)) == got;
            }
        }
        close(server);
        close(client);
    }

    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<int> m_refusal{0};
    std::thread m_acceptor;
    std::vector<std::thread> m_tunnels;
    mutable std::mutex m_mutex;
    std::vector<int> m_clients;
    QStringList m_targets;
};

// Restores the environment and Qt's proxy switch a test changed.
struct ProxyEnvironment {
    ProxyEnvironment() { QNetworkProxyFactory::setUseSystemConfiguration(true); }
    ~ProxyEnvironment()
    {
        for (const char* name : {"https_proxy", "no_proxy", "NO_PROXY"})
            qunsetenv(name);
        QNetworkProxyFactory::setUseSystemConfiguration(false);
        Downloader::setTransferTimeout(60000);
    }
};

// The same request made by Qt's own network access, as the launcher's other
// requests are made: the reference for every proxy decision.
QNetworkReply::NetworkError qtOutcome(const QUrl& url)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setSslConfiguration(TlsTrust::configuration());
    request.setTransferTimeout(Downloader::transferTimeout());
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    EXPECT_TRUE(QTest::qWaitFor([&reply] { return reply->isFinished(); }, guardMs)) << qPrintable(url.toString());
    return reply->error();
}

struct ProxyRuleCase {
    const char* name;
    // Set beside https_proxy, or none.
    const char* variable;
    const char* value;
    // https_proxy names a SOCKS proxy that looks names up itself instead.
    bool socksWithRemoteLookup;
    bool proxied;
};

class ProxyRuleTest : public ::testing::TestWithParam<ProxyRuleCase>
{
protected:
    static void SetUpTestSuite() { TestCertificates::trustTestCa(); }
};

// Which transfers the proxy carries is Qt's decision for the address, never
// libcurl's own reading of the environment.
TEST_P(ProxyRuleTest, TransferGoesWhereQtSendsItsRequests)
{
    const ProxyRuleCase& c = GetParam();
    // A name only the proxy can reach (it connects every tunnel to
    // 127.0.0.1), which the server's certificate names; loopback addresses
    // themselves never go through a proxy.
    HttpsTestServer server(HttpsTestServer::Certificate::WrongHost);
    server.serve(QStringLiteral("/p.bin"), HttpsTestServer::ok("through"));
    const QUrl url(QStringLiteral("https://wrong-host.invalid:%1/p.bin").arg(server.port()));
    ConnectProxy proxy;
    const ProxyEnvironment restore;
    // A transfer sent to a proxy that speaks another protocol ends soon.
    Downloader::setTransferTimeout(3000);
    const QByteArray scheme = c.socksWithRemoteLookup ? "socks5h" : "http";
    qputenv("https_proxy", scheme + "://127.0.0.1:" + QByteArray::number(proxy.port()));
    if (c.variable)
        qputenv(c.variable, c.value);

    const QNetworkReply::NetworkError expected =
        c.proxied ? QNetworkReply::NoError : QNetworkReply::HostNotFoundError;
    ASSERT_EQ(qtOutcome(url), expected) << "Qt's own decision";
    const int tunnelsOfQt = proxy.targets().size();

    const Fetched fetched = fetch(url);
    EXPECT_EQ(fetched.outcome.error, expected) << qPrintable(fetched.outcome.errorString);
    EXPECT_EQ(fetched.body, c.proxied ? QByteArray("through") : QByteArray());
    EXPECT_EQ(proxy.targets().size(), 2 * tunnelsOfQt);
    if (c.proxied) {
        EXPECT_EQ(proxy.targets().last(), QStringLiteral("CONNECT wrong-host.invalid:%1").arg(server.port()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Environment, ProxyRuleTest,
    ::testing::Values(ProxyRuleCase{"NoExemption", nullptr, nullptr, false, true},
                      ProxyRuleCase{"ExemptDomain", "no_proxy", "localhost,.invalid", false, false},
                      // Qt reads the lower-case name only, and a star matches
                      // no host for it.
                      ProxyRuleCase{"UpperCaseExemptDomain", "NO_PROXY", ".invalid", false, true},
                      ProxyRuleCase{"UpperCaseStar", "NO_PROXY", "*", false, true},
                      ProxyRuleCase{"LowerCaseStar", "no_proxy", "*", false, true},
                      // Qt's reading of socks5h can look names up but not
                      // tunnel, so its requests go straight to the server.
                      ProxyRuleCase{"SocksProxyThatCannotTunnel", nullptr, nullptr, true, false}),
    [](const ::testing::TestParamInfo<ProxyRuleCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A proxy that refuses: the error Qt reports, and the retries that follow.
// ---------------------------------------------------------------------------

enum class ProxyTrouble { RefusesTunnel, NotListening, NameUnknown };

struct ProxyRefusalCase {
    const char* name;
    ProxyTrouble trouble;
    int connectStatus;
    QNetworkReply::NetworkError error;
    // Final at once for the queue, or retried to its limit.
    bool final;
};

class ProxyRefusalTest : public ::testing::TestWithParam<ProxyRefusalCase>
{
protected:
    static void SetUpTestSuite() { TestCertificates::trustTestCa(); }
    void SetUp() override
    {
        QDir(Paths::getResFilesFolder()).removeRecursively();
        DownloadQueue::setRetryPause([](int) { return 0; });
    }
    void TearDown() override { DownloadQueue::setRetryPause({}); }
};

TEST_P(ProxyRefusalTest, RefusalIsTheErrorQtReportsAndCostsWhatItsKindCosts)
{
    const ProxyRefusalCase& c = GetParam();
    HttpsTestServer server(HttpsTestServer::Certificate::WrongHost);
    const QByteArray content = contentOf(6, 3000);
    server.serve(QStringLiteral("/r.bin"), HttpsTestServer::ok(content));
    const QString base = QStringLiteral("https://wrong-host.invalid:%1/").arg(server.port());
    ConnectProxy proxy;
    proxy.refuseWith(c.connectStatus);
    const ProxyEnvironment restore;
    QByteArray proxyAddress = "http://127.0.0.1:" + QByteArray::number(proxy.port());
    if (c.trouble == ProxyTrouble::NotListening)
        proxyAddress = "http://127.0.0.1:" + QByteArray::number(HttpsTestServer::unusedPort());
    else if (c.trouble == ProxyTrouble::NameUnknown)
        proxyAddress = "http://proxy.invalid:3128";
    qputenv("https_proxy", proxyAddress);

    const QUrl url(base + QStringLiteral("r.bin"));
    ASSERT_EQ(qtOutcome(url), c.error) << "Qt's own report";
    const Fetched fetched = fetch(url);
    EXPECT_EQ(fetched.outcome.error, c.error) << qPrintable(fetched.outcome.errorString);
    EXPECT_FALSE(fetched.outcome.answered);
    EXPECT_TRUE(fetched.body.isEmpty());
    EXPECT_EQ(server.requestCount(), 0);

    const int tunnelsBefore = proxy.targets().size();
    const GeneratedBuild build({sample(QStringLiteral("r.bin"), content)});
    DownloadQueue::Counters spent;
    EXPECT_EQ(runQueue(base, build, &spent), 2);
    EXPECT_EQ(spent.freeRetries, 0);
    EXPECT_EQ(spent.networkRetries, c.final ? 0 : DownloadQueue::maxNetworkRetries);
    if (c.trouble == ProxyTrouble::RefusesTunnel) {
        EXPECT_EQ(proxy.targets().size() - tunnelsBefore, c.final ? 1 : DownloadQueue::maxNetworkRetries + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, ProxyRefusalTest,
    ::testing::Values(
        ProxyRefusalCase{"Forbidden", ProxyTrouble::RefusesTunnel, 403, QNetworkReply::UnknownNetworkError, false},
        ProxyRefusalCase{"MethodNotAllowed", ProxyTrouble::RefusesTunnel, 405, QNetworkReply::UnknownNetworkError,
                         false},
        ProxyRefusalCase{"AuthenticationRequired", ProxyTrouble::RefusesTunnel, 407,
                         QNetworkReply::ProxyAuthenticationRequiredError, false},
        ProxyRefusalCase{"HostUnknownToTheProxy", ProxyTrouble::RefusesTunnel, 404, QNetworkReply::HostNotFoundError,
                         false},
        ProxyRefusalCase{"BadGateway", ProxyTrouble::RefusesTunnel, 502, QNetworkReply::UnknownNetworkError, false},
        // Qt reads it as the server refusing the connection, which the
        // queue does not retry.
        ProxyRefusalCase{"ServiceUnavailable", ProxyTrouble::RefusesTunnel, 503, QNetworkReply::ConnectionRefusedError,
                         true},
        ProxyRefusalCase{"ProxyNotListening", ProxyTrouble::NotListening, 0, QNetworkReply::UnknownNetworkError, false},
        ProxyRefusalCase{"ProxyNameUnknown", ProxyTrouble::NameUnknown, 0, QNetworkReply::HostNotFoundError, false}),
    [](const ::testing::TestParamInfo<ProxyRefusalCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The download table over HTTP/1.1 and HTTP/2, from nginx.
// ---------------------------------------------------------------------------

struct DownloadCase {
    const char* name;
    QList<SampleFile> files;
    // cachedNames the server lacks.
    QStringList missing;
    int expectedError;
};

QList<DownloadCase> downloadCases()
{
    return {
        {"ManySmallFiles", GeneratedBuild::files(120, 500, 6000), {}, 0},
        {"OneLargeFile", {sample(QStringLiteral("ab/large.bin"), contentOf(1, 6 * 1024 * 1024 + 17))}, {}, 0},
        {"EmptyFile", {sample(QStringLiteral("ab/empty.bin"), {}), sample(QStringLiteral("ab/one.bin"), "x")}, {}, 0},
        {"NameWithSpaceAndPercent", {sample(QStringLiteral("ab/with space%.bin"), contentOf(2, 3000))}, {}, 0},
        {"MissingFileIsFinal",
         {sample(QStringLiteral("ab/there.bin"), contentOf(4, 3000)), sample(QStringLiteral("ab/missing.bin"), "gone")},
         {QStringLiteral("ab/missing.bin")},
         2},
    };
}

class DownloadTableTest : public ::testing::TestWithParam<ProtocolCase>
{
protected:
    static void SetUpTestSuite() { TestCertificates::trustTestCa(); }
};

TEST_P(DownloadTableTest, EveryCaseEndsAsOverHttp1)
{
    const ProtocolCase& protocol = GetParam();
    for (const DownloadCase& c : downloadCases()) {
        QDir(Paths::getResFilesFolder()).removeRecursively();
        const GeneratedBuild build(c.files);
        for (const QString& missing : c.missing)
            QFile::remove(build.folder() + QLatin1Char('/') + missing);
        NginxTestServer server(build.folder(), protocol.protocol);

        EXPECT_EQ(runQueue(server.baseUrl().toString(), build), c.expectedError) << c.name;
        if (c.expectedError == 0) {
            for (const SampleFile& file : c.files) {
                EXPECT_EQ(SampleBuild::md5OfFile(Paths::getResFilesFolder() + QLatin1Char('/') + file.cachedName),
                          SampleBuild::md5Hex(file.content))
                    << c.name << " " << qPrintable(file.cachedName);
            }
        }
        const QStringList spoken = server.protocolsSeen();
        EXPECT_FALSE(spoken.isEmpty()) << c.name;
        EXPECT_EQ(spoken.count(QString::fromLatin1(protocol.spoken)), spoken.size()) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, DownloadTableTest, protocolCases, protocolName);

// ---------------------------------------------------------------------------
// How requests lie on connections: one at a time on each, over HTTP/2 too, and
// no more at once to a host than its connections carry.
// ---------------------------------------------------------------------------

// The most requests nginx served at once; a request that began as another
// ended did not overlap it.
int mostAtOnce(const QList<NginxTestServer::Served>& served)
{
    std::vector<std::pair<qint64, int>> moments;
    for (const NginxTestServer::Served& request : served) {
        moments.emplace_back(request.startMs, +1);
        moments.emplace_back(request.endMs, -1);
    }
    std::sort(moments.begin(), moments.end());
    int now = 0;
    int most = 0;
    for (const auto& moment : moments)
        most = std::max(most, now += moment.second);
    return most;
}

// Requests that began on a connection before the one before them there ended.
QStringList requestsSharingAConnection(QList<NginxTestServer::Served> served)
{
    std::sort(served.begin(), served.end(), [](const auto& a, const auto& b) {
        return std::tie(a.connection, a.startMs, a.endMs) < std::tie(b.connection, b.startMs, b.endMs);
    });
    QStringList shared;
    for (int i = 1; i < served.size(); ++i) {
        if (served[i].connection == served[i - 1].connection && served[i].startMs < served[i - 1].endMs)
            shared.append(served[i].uri);
    }
    return shared;
}

class ConnectionsTest : public ::testing::TestWithParam<ProtocolCase>
{
protected:
    static void SetUpTestSuite() { TestCertificates::trustTestCa(); }
    void SetUp() override { QDir(Paths::getResFilesFolder()).removeRecursively(); }
};

TEST_P(ConnectionsTest, EachConnectionCarriesOneRequestAtATimeAndAHostTenAtMost)
{
    // Files sent slowly, so every queue keeps its whole window in flight; two
    // queues on one host, which together may not keep more than ten.
    QList<SampleFile> files;
    for (int i = 0; i < 40; ++i)
        files.append(sample(QStringLiteral("slow/%1.bin").arg(i), contentOf(i, 60 * 1024)));
    const GeneratedBuild build(files);
    NginxTestServer server(build.folder(), GetParam().protocol);
    std::vector<std::unique_ptr<DownloadQueue>> queues;
    std::vector<std::unique_ptr<QSignalSpy>> ends;
    const IndexPtr index = build.index();
    for (int q = 0; q < 2; ++q) {
        queues.push_back(std::make_unique<DownloadQueue>(QStringLiteral("engine"), server.baseUrl().toString(),
                                                         DownloadType::ClientBinaries, QUuid::createUuid()));
        for (int i = q; i < index->entries.size(); i += 2)
            queues.back()->enqueue(index->entries[i]);
        ends.push_back(std::make_unique<QSignalSpy>(queues.back().get(), &DownloadQueue::finished));
    }
    for (const auto& queue : queues)
        queue->startDownload();
    for (int q = 0; q < 2; ++q) {
        EXPECT_TRUE(!ends[q]->isEmpty() || ends[q]->wait(guardMs));
        EXPECT_EQ(queues[q]->getError(), 0);
    }

    const QList<NginxTestServer::Served> served = server.requestsSeen();
    ASSERT_EQ(served.size(), files.size());
    for (const NginxTestServer::Served& request : served)
        EXPECT_EQ(request.protocol, QString::fromLatin1(GetParam().spoken));
    EXPECT_EQ(requestsSharingAConnection(served), QStringList());
    EXPECT_LE(mostAtOnce(served), FetchRegistry::requestsPerHost);
}

INSTANTIATE_TEST_SUITE_P(Protocols, ConnectionsTest, protocolCases, protocolName);

// Network threads post to an owner that closes its channel and goes: every
// order of a post, the wake-up it sends the owner's thread, the close and the
// owner's end. No call runs after the close, no post after it is taken, and
// nothing touches the owner once it is gone (the sanitizer's part).
TEST(FetchThreadsChannelTest, AClosedChannelTakesNothingAndItsOwnerMayGoAtOnce)
{
    constexpr int rounds = 200;
    constexpr int posters = 4;
    for (int round = 0; round < rounds; ++round) {
        auto owner = std::make_unique<QObject>();
        const auto channel = std::make_shared<FetchThreads::Channel>(owner.get());
        std::atomic<bool> closed{false};
        std::atomic<int> ranAfterClose{0};
        std::atomic<int> takenAfterClose{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < posters; ++t)
            threads.emplace_back([&] {
                while (!go.load())
                    std::this_thread::yield();
                for (int i = 0; i < 50; ++i) {
                    const bool closedBefore = closed.load();
                    const bool taken = channel->post([&] {
                        if (closed.load())
                            ++ranAfterClose;
                    });
                    if (taken && closedBefore)
                        ++takenAfterClose;
                }
            });
        go.store(true);
        // Some rounds let posts run before the close, others close at once.
        if (round % 2 == 0)
            QCoreApplication::processEvents();
        channel->close();
        closed.store(true);
        owner.reset();
        for (std::thread& thread : threads)
            thread.join();
        QCoreApplication::processEvents();
        channel->runPosted();
        ASSERT_EQ(ranAfterClose.load(), 0) << "round " << round;
        ASSERT_EQ(takenAfterClose.load(), 0) << "round " << round;
        EXPECT_FALSE(channel->post([] {}));
    }
}

} // namespace
