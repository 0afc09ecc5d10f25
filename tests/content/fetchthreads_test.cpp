#include "backgroundsaver.h"
#include "contenttelemetry.h"
#include "diagnostics.h"
#include "downloader.h"
#include "downloadqueue.h"
#include "fetchthreads.h"
#include "generatedbuild.h"
#include "httpstestserver.h"
#include "nginxtestserver.h"
#include "paths.h"
#include "qtprinters.h"
#include "tlstrust.h"

#include <QNetworkProxyFactory>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

Fetched fetch(const QUrl& url, const Decision& decide = {}, const QList<QSslError>& expected = {})
{
    QObject owner;
    const auto channel = std::make_shared<FetchThreads::Channel>(&owner);
    Fetched fetched;
    bool done = false;
    QNetworkRequest request(url);
    request.setSslConfiguration(TlsTrust::configuration());
    request.setTransferTimeout(Downloader::transferTimeout());
    FetchThreads::Start start;
    start.request = request;
    start.expectedSslErrors = expected;
    start.channel = channel;
    // The body is read on the owner's thread only after the outcome came.
    auto body = std::make_shared<QByteArray>();
    auto completed = std::make_shared<bool>(false);
    start.sink = [body](const char* data, qint64 size) { body->append(data, int(size)); };
    start.bodyComplete = [completed] { *completed = true; };
    start.decideSslErrors = [&fetched, &decide](const QList<QSslError>& errors) {
        fetched.questions.append(errors);
        return decide && decide(errors);
    };
    start.finished = [&](const FetchThreads::Outcome& outcome) {
        fetched.outcome = outcome;
        done = true;
    };
    FetchThreads::start(std::move(start));
    EXPECT_TRUE(QTest::qWaitFor([&done] { return done; }, guardMs)) << qPrintable(url.toString());
    channel->close();
    fetched.body = *body;
    fetched.completed = *completed;
    return fetched;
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
    EXPECT_FALSE(first.outcome.http2);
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

// ---------------------------------------------------------------------------
// Proxies: the environment's, as the launcher's other requests take it.
// ---------------------------------------------------------------------------

// An HTTP proxy on 127.0.0.1 that tunnels CONNECT requests and remembers
// where each went.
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
        qunsetenv("https_proxy");
        qunsetenv("no_proxy");
        QNetworkProxyFactory::setUseSystemConfiguration(false);
    }
};

TEST(FetchThreadsTest, ProxyOfTheEnvironmentCarriesTransfersExceptThoseItExempts)
{
    TestCertificates::trustTestCa();
    // A name only the proxy can reach (it connects every tunnel to
    // 127.0.0.1), which the server's certificate names; loopback addresses
    // themselves never go through a proxy.
    HttpsTestServer server(HttpsTestServer::Certificate::WrongHost);
    server.serve(QStringLiteral("/p.bin"), HttpsTestServer::ok("through"));
    const QUrl url(QStringLiteral("https://wrong-host.invalid:%1/p.bin").arg(server.port()));
    ConnectProxy proxy;
    const ProxyEnvironment restore;
    qputenv("https_proxy", QByteArray("http://127.0.0.1:") + QByteArray::number(proxy.port()));

    const Fetched proxied = fetch(url);
    EXPECT_EQ(proxied.outcome.error, QNetworkReply::NoError) << qPrintable(proxied.outcome.errorString);
    EXPECT_EQ(proxied.body, QByteArray("through"));
    EXPECT_EQ(proxy.targets(), QStringList{QStringLiteral("CONNECT wrong-host.invalid:%1").arg(server.port())});

    // Exempt: straight to a name that does not resolve.
    qputenv("no_proxy", "localhost,.invalid");
    const Fetched direct = fetch(url);
    EXPECT_EQ(direct.outcome.error, QNetworkReply::HostNotFoundError) << qPrintable(direct.outcome.errorString);
    EXPECT_EQ(proxy.targets().size(), 1);
}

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

SampleFile sample(const QString& cachedName, const QByteArray& content)
{
    return SampleFile{QStringLiteral("app:/") + cachedName, cachedName, content};
}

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

struct ProtocolCase {
    const char* name;
    NginxTestServer::Protocol protocol;
    const char* spoken;
};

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

INSTANTIATE_TEST_SUITE_P(Protocols, DownloadTableTest,
                         ::testing::Values(ProtocolCase{"Http1", NginxTestServer::Protocol::Http1, "HTTP/1.1"},
                                           ProtocolCase{"Http2", NginxTestServer::Protocol::Http2, "HTTP/2.0"}),
                         [](const ::testing::TestParamInfo<ProtocolCase>& info) { return std::string(info.param.name); });

} // namespace
