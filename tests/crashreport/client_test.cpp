/*
 * Drives the crash report client from capture to delivery against a local HTTPS server, with a
 * temporary folder as its database. A captured event is written as an envelope into the folder's
 * pending directory and sent by the transport. The file goes once the service accepts it, and
 * otherwise waits for a later init. Tests therefore wait for the request first, then flush, and
 * then look at the folder. Fatal signals and closing at process exit cannot be tried in the test
 * process itself, so DISABLED_ tests do that in child processes, which parent tests start by name
 * and whose remains they inspect. The client is global, so each init is paired with a close before
 * the next one.
 */
#include "client.h"
#include "envelope.h"
#include "envelopestore.h"
#include "event.h"
#include "signalstack.h"
#include "transport.h"

#include "httpstestserver.h"
#include "silenthost.h"
#include "testcertificates.h"
#include "testenvironment.h"
#include "threadnames.h"
#include "waitforcondition.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QMutex>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <QtConcurrent>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace crashreport;

namespace {

const QString key = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString envelopePath = QStringLiteral("/api/42/envelope/");
// An upper limit for waits that normally end much sooner. It is long so that a slow machine does
// not fail a test.
const int guardMs = 60000;

// The user part of the address is the key sent in the auth header, and the last path element is
// the project: 42 leads to the envelopePath above.
QString dsnFor(quint16 port)
{
    return QStringLiteral("https://%1@127.0.0.1:%2/42").arg(key).arg(port);
}

// The client can call the logger from a thread other than the test's, so logLines is read and
// written only with this lock held.
QMutex logMutex;
QStringList logLines;

// Formatting happens before the lock is taken. Messages over 511 bytes are cut, and vsnprintf
// still ends the buffer with a zero.
void collectLog(int level, const char* format, va_list arguments, void*)
{
    char buffer[512];
    std::vsnprintf(buffer, sizeof buffer, format, arguments);
    QMutexLocker lock(&logMutex);
    logLines << QStringLiteral("%1 %2").arg(level).arg(QString::fromUtf8(buffer));
}

// Options for a client that can reach the local server: its certificate comes from the test
// authority, which has to be named as an extra CA.
Options optionsFor(const QString& database, quint16 port)
{
    Options options;
    options.dsn = dsnFor(port);
    options.release = QStringLiteral("vyr-launcher@2377803");
    options.environment = QStringLiteral("release");
    options.databasePath = database;
    options.caCertificates = {TestCertificates::caCertificate()};
    options.debug = true;
    options.logger = collectLog;
    return options;
}

// An answer the service holds back far longer than any test runs: the
// request stays open.
HttpsTestServer::Answer heldBackAnswer()
{
    HttpsTestServer::Answer held = HttpsTestServer::ok({});
    held.delayMs = 10 * 60 * 1000;
    return held;
}

// Gives the names of finished envelopes. Files with other endings, such as .tmp, are not counted,
// and a missing folder gives an empty list.
QStringList pendingIn(const QString& database)
{
    return QDir(database + QStringLiteral("/pending")).entryList({QStringLiteral("*.envelope")}, QDir::Files);
}

// Missing members turn into empty objects on the way, so a payload without an exception fails the
// comparison in the test instead of crashing it.
QJsonObject firstException(const QJsonObject& event)
{
    return event.value(QStringLiteral("exception"))
        .toObject()
        .value(QStringLiteral("values"))
        .toArray()
        .at(0)
        .toObject();
}

class CrashReportClient : public ::testing::Test
{
protected:
    // Runs before the database member is destroyed, so the client has stopped using the folder by
    // the time it is deleted.
    void TearDown() override { Client::close(); }

    QTemporaryDir database;
};

} // namespace

TEST_F(CrashReportClient, CapturedEventArrivesAsEnvelopeWithAuthHeaderAndScope)
{
    HttpsTestServer server;
    server.serve(envelopePath, HttpsTestServer::ok("{}"));
    ASSERT_TRUE(Client::init(optionsFor(database.path(), server.port())));
    // User, tag and context are set on the client and not on the event; the checks below show that
    // capture merges them into the payload.
    Client::setUser(QJsonObject{{QStringLiteral("id"), QStringLiteral("AAEC")}});
    Client::setTag(QStringLiteral("region"), QStringLiteral("World"));
    Client::setContext(QStringLiteral("Application State"), QJsonObject{{QStringLiteral("State"), QStringLiteral("starting")}});

    QJsonObject event = Event::create();
    Event::setException(event, Event::exception(QStringLiteral("DownloadFailed"), QStringLiteral("no route")));
    const QString id = Client::capture(event);
    ASSERT_FALSE(id.isEmpty());
    ASSERT_TRUE(server.waitForRequests(1, guardMs));
    // The request having arrived does not mean that its answer has been handled. The flush waits
    // for that, and without it the check for an empty folder could run too early.
    ASSERT_TRUE(Client::flush(guardMs));

    const HttpsTestServer::Request request = server.requests().at(0);
    EXPECT_EQ(request.method, QByteArray("POST"));
    EXPECT_EQ(request.path, envelopePath);
    EXPECT_EQ(request.header("Content-Type"), QByteArray("application/x-sentry-envelope"));
    EXPECT_EQ(request.header("X-Sentry-Auth"),
              "Sentry sentry_version=7, sentry_key=" + key.toLatin1() + ", sentry_client=vyr-crashreport/1.0.0");

    const Envelope::Parsed envelope = Envelope::parse(request.body);
    ASSERT_TRUE(envelope.ok) << envelope.error.toStdString();
    EXPECT_EQ(envelope.header.value(QStringLiteral("event_id")).toString(), id);
    EXPECT_EQ(envelope.header.value(QStringLiteral("dsn")).toString(), dsnFor(server.port()));
    const QJsonObject payload = envelope.payload;
    EXPECT_EQ(payload.value(QStringLiteral("event_id")).toString(), id);
    EXPECT_EQ(payload.value(QStringLiteral("release")).toString(), QStringLiteral("vyr-launcher@2377803"));
    EXPECT_EQ(payload.value(QStringLiteral("environment")).toString(), QStringLiteral("release"));
    EXPECT_EQ(payload.value(QStringLiteral("user")).toObject().value(QStringLiteral("id")).toString(), QStringLiteral("AAEC"));
    EXPECT_EQ(payload.value(QStringLiteral("tags")).toObject().value(QStringLiteral("region")).toString(), QStringLiteral("World"));
    EXPECT_EQ(payload.value(QStringLiteral("contexts")).toObject().value(QStringLiteral("Application State")).toObject()
                  .value(QStringLiteral("State")).toString(),
              QStringLiteral("starting"));
    EXPECT_EQ(firstException(payload).value(QStringLiteral("type")).toString(), QStringLiteral("DownloadFailed"));

    EXPECT_TRUE(pendingIn(database.path()).isEmpty()) << "an accepted envelope is removed";
}

TEST_F(CrashReportClient, EnvelopeIsRemovedOnlyAfterASuccessAnswer)
{
    struct Case {
        int status;
        // Whether the envelope should be gone from disk. Of these answers only the 2xx ones remove
        // it: a refusal such as 400 keeps the file just as a 500 does.
        bool removed;
    };
    const Case cases[] = {{200, true}, {202, true}, {400, false}, {429, false}, {500, false}};
    for (const Case& c : cases) {
        QTemporaryDir folder;
        HttpsTestServer server;
        server.serve(envelopePath, HttpsTestServer::status(c.status));
        ASSERT_TRUE(Client::init(optionsFor(folder.path(), server.port())));
        ASSERT_FALSE(Client::capture(Event::message(Level::Info, QStringLiteral("test"), QStringLiteral("hi"))).isEmpty());
        ASSERT_TRUE(server.waitForRequests(1, guardMs));
        ASSERT_TRUE(Client::flush(guardMs));
        // The folder and the server end with this round of the loop, so the client is closed here
        // and not left to TearDown.
        Client::close();
        EXPECT_EQ(pendingIn(folder.path()).isEmpty(), c.removed) << c.status;
        // The flush has returned by now, so one request means that the refusal ended the attempts
        // for this run.
        EXPECT_EQ(server.requestCount(), 1) << "a refused envelope is not retried in a loop";
    }
}

TEST_F(CrashReportClient, EnvelopeWaitsOnDiskWhileTheServiceIsDownAndGoesAtTheNextInit)
{
    // Nothing listens on this port, so the connection is refused and the envelope stays where it
    // was written.
    const quint16 closedPort = HttpsTestServer::unusedPort();
    ASSERT_TRUE(Client::init(optionsFor(database.path(), closedPort)));
    const QString id = Client::capture(Event::message(Level::Warning, QStringLiteral("test"), QStringLiteral("offline")));
    ASSERT_TRUE(Client::flush(guardMs));
    Client::close();
    ASSERT_EQ(pendingIn(database.path()), QStringList{EnvelopeStore::fileNameFor(id)});

    HttpsTestServer server;
    server.serve(envelopePath, HttpsTestServer::ok({}));
    // Nothing is captured after this init: what reaches the server can only be the file left in
    // the folder.
    ASSERT_TRUE(Client::init(optionsFor(database.path(), server.port())));
    ASSERT_TRUE(server.waitForRequests(1, guardMs));
    ASSERT_TRUE(Client::flush(guardMs));
    const Envelope::Parsed envelope = Envelope::parse(server.requests().at(0).body);
    ASSERT_TRUE(envelope.ok);
    EXPECT_EQ(envelope.payload.value(QStringLiteral("event_id")).toString(), id);
    EXPECT_EQ(envelope.payload.value(QStringLiteral("message")).toObject().value(QStringLiteral("formatted")).toString(),
              QStringLiteral("offline"));
    EXPECT_TRUE(pendingIn(database.path()).isEmpty());
}

TEST_F(CrashReportClient, ServerWithUntrustedCertificateGetsNothing)
{
    HttpsTestServer server(HttpsTestServer::Certificate::Untrusted);
    server.serve(envelopePath, HttpsTestServer::ok({}));
    ASSERT_TRUE(Client::init(optionsFor(database.path(), server.port())));
    Client::capture(Event::message(Level::Info, QStringLiteral("test"), QStringLiteral("secret")));
    ASSERT_TRUE(Client::flush(guardMs));
    // The TLS handshake fails before any HTTP data is sent, so the server does not count even one
    // request.
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_EQ(pendingIn(database.path()).size(), 1);
}

// An extra CA is trusted beside the system's roots, never instead of them:
// the real service's certificate chains to a public root.
TEST(CrashReportTransport, ExtraCaCertificatesKeepTheSystemRoots)
{
    // The expected list is read from Qt at run time, so the test needs no fixed set of roots and
    // fits the machine it runs on.
    const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
    const QList<QSslCertificate> trusted =
        crashreport::Transport::sslConfiguration({TestCertificates::caCertificate()}).caCertificates();
    EXPECT_TRUE(trusted.contains(TestCertificates::caCertificate()));
    for (const QSslCertificate& root : system)
        EXPECT_TRUE(trusted.contains(root)) << root.subjectDisplayName().toStdString();
}

TEST_F(CrashReportClient, CapBoundsWhatWaitsOnDisk)
{
    Options options = optionsFor(database.path(), HttpsTestServer::unusedPort());
    // Six captures against a limit of three. Only the upper bound is checked, so the test does not
    // settle which reports are dropped.
    options.maxPendingEnvelopes = 3;
    ASSERT_TRUE(Client::init(options));
    for (int i = 0; i < 6; ++i)
        Client::capture(Event::message(Level::Info, QStringLiteral("test"), QString::number(i)));
    ASSERT_TRUE(Client::flush(guardMs));
    EXPECT_LE(pendingIn(database.path()).size(), 3);
}

TEST_F(CrashReportClient, CapturesFromManyThreadsAllArrive)
{
    HttpsTestServer server;
    server.serve(envelopePath, HttpsTestServer::ok({}));
    Options options = optionsFor(database.path(), server.port());
    // Well above the 30 envelopes made here, so that the cap on waiting envelopes cannot drop any
    // of them.
    options.maxPendingEnvelopes = 1000;
    ASSERT_TRUE(Client::init(options));

    constexpr int threads = 6;
    constexpr int perThread = 5;
    QList<QThread*> workers;
    for (int t = 0; t < threads; ++t) {
        workers << QThread::create([t] {
            for (int i = 0; i < perThread; ++i) {
                // Changing the scope and capturing from several threads at once is the point here.
                // The tag is shared, so its value in a given envelope depends on timing and is not
                // checked.
                Client::setTag(QStringLiteral("thread"), QString::number(t));
                Client::capture(Event::message(Level::Info, QStringLiteral("test"), QStringLiteral("%1-%2").arg(t).arg(i)));
            }
        });
        workers.last()->start();
    }
    for (QThread* worker : workers) {
        // The caller owns what QThread::create returns, and a QThread must have finished before it
        // is deleted.
        worker->wait();
        delete worker;
    }
    ASSERT_TRUE(server.waitForRequests(threads * perThread, guardMs));
    ASSERT_TRUE(Client::flush(guardMs));

    // The texts run from 0-0 to 5-4. Collecting them in a set shows that all 30 differ, which a
    // count of requests would not: a repeat could hide a loss.
    QSet<QString> messages;
    for (const HttpsTestServer::Request& request : server.requests()) {
        const Envelope::Parsed envelope = Envelope::parse(request.body);
        ASSERT_TRUE(envelope.ok) << envelope.error.toStdString();
        messages << envelope.payload.value(QStringLiteral("message")).toObject().value(QStringLiteral("formatted")).toString();
    }
    EXPECT_EQ(messages.size(), threads * perThread);
    EXPECT_TRUE(pendingIn(database.path()).isEmpty());
}

TEST_F(CrashReportClient, CloseGivesUpOnAStalledServiceAndKeepsTheEnvelope)
{
    HttpsTestServer server;
    server.serve(envelopePath, heldBackAnswer());
    Options options = optionsFor(database.path(), server.port());
    options.shutdownTimeoutMs = 100;
    ASSERT_TRUE(Client::init(options));
    Client::capture(Event::message(Level::Info, QStringLiteral("test"), QStringLiteral("late")));
    // The request has to be open before the close, or the close would have nothing to give up on.
    ASSERT_TRUE(server.waitForRequests(1, guardMs));
    Client::close();
    EXPECT_FALSE(Client::isRunning());
    EXPECT_EQ(pendingIn(database.path()).size(), 1);
}

// The exit stops sending while the application object still exists: it
// waits no longer than it is given for a service that does not answer, and
// what was not sent waits on disk, like a report made afterwards; the close
// that follows has nothing left to wait for.
TEST_F(CrashReportClient, StopSendingWaitsItsBoundAndLeavesTheRestOnDisk)
{
    HttpsTestServer server;
    server.serve(envelopePath, heldBackAnswer());
    Options options = optionsFor(database.path(), server.port());
    options.shutdownTimeoutMs = guardMs; // a close that still waited would show
    ASSERT_TRUE(Client::init(options));
    Client::capture(Event::message(Level::Info, QStringLiteral("test"), QStringLiteral("late")));
    ASSERT_TRUE(server.waitForRequests(1, guardMs));

    QElapsedTimer stopping;
    stopping.start();
    Client::stopSending(200);
    // Asked to wait 200 ms, with the lower bound set a little below to allow for coarse timers.
    // The upper bound stays far under the 60-second shutdown timeout and so shows that this was
    // not used.
    EXPECT_GE(stopping.elapsed(), 150);
    EXPECT_LT(stopping.elapsed(), 5000);
    // Capturing still works after sending has stopped: it returns an id and the envelope goes to
    // disk. Together with the unanswered one that makes two files.
    EXPECT_FALSE(Client::capture(Event::message(Level::Info, QStringLiteral("test"), QStringLiteral("later"))).isEmpty());
    EXPECT_EQ(pendingIn(database.path()).size(), 2);

    stopping.restart();
    Client::close();
    EXPECT_LT(stopping.elapsed(), 2000);
    // Still one request, so the later report was stored and not sent.
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_EQ(pendingIn(database.path()).size(), 2);
}

// A service that takes the connection and never says a word will not answer
// within the exit's wait either: once it has been silent for the limit, the
// wait ends, however long it was allowed. One that keeps answering, however
// slowly, is waited for.
TEST_F(CrashReportClient, StopSendingGivesUpOnlyOnAServiceSilentForTheLimit)
{
    {
        SilentHost silent;
        Options options = optionsFor(database.path(), silent.port());
        options.silentServiceLimitMs = 300;
        ASSERT_TRUE(Client::init(options));
        Client::capture(Event::message(Level::Info, QStringLiteral("test"), QStringLiteral("unheard")));
        ASSERT_TRUE(waitForCondition([&] { return silent.connections() > 0; }, guardMs));
        QElapsedTimer stopping;
        stopping.start();
        // The wait allowed is 60 s, but the host has been given a silence limit of 300 ms. Ending
        // within 5 s can only come from that limit.
        Client::stopSending(guardMs);
        EXPECT_LT(stopping.elapsed(), 5000);
        EXPECT_EQ(pendingIn(database.path()).size(), 1);
        // Closed inside the block because the silent host ends with it and the second half needs a
        // new init.
        Client::close();
    }
    {
        // The first half leaves an envelope in the fixture's folder, and an init there would send
        // it as well. A folder of its own keeps this half to one request.
        QTemporaryDir ownDatabase;
        HttpsTestServer server;
        // Every tenth of a second a little, for three seconds.
        HttpsTestServer::Answer slow = HttpsTestServer::ok(QByteArray(3000, 'x'));
        // 3000 bytes at 1000 a second take 3 s, three times the limit of 1 s, while the pauses
        // between pieces are about 0.1 s. A limit on the whole answer would give up here; a limit
        // on silence does not.
        slow.bytesPerSecond = 1000;
        server.serve(envelopePath, slow);
        Options options = optionsFor(ownDatabase.path(), server.port());
        options.silentServiceLimitMs = 1000;
        ASSERT_TRUE(Client::init(options));
        Client::capture(Event::message(Level::Info, QStringLiteral("test"), QStringLiteral("slowly heard")));
        ASSERT_TRUE(server.waitForRequests(1, guardMs));
        Client::stopSending(guardMs);
        // The envelope is gone, so the answer was received to its end and not broken off.
        EXPECT_TRUE(pendingIn(ownDatabase.path()).isEmpty());
    }
}

TEST_F(CrashReportClient, WithoutAWorkingSetUpEveryCallIsAHarmlessNoOp)
{
    EXPECT_FALSE(Client::isRunning());
    EXPECT_TRUE(Client::capture(Event::create()).isEmpty());
    Client::setTag(QStringLiteral("a"), QStringLiteral("b"));
    Client::close();

    Options invalidDsn = optionsFor(database.path(), 1);
    // This address has no key before the host, which makes it unusable.
    invalidDsn.dsn = QStringLiteral("https://crash.invalid/1");
    EXPECT_FALSE(Client::init(invalidDsn));

    // A plain file stands where the database folder should be, so the pending directory cannot be
    // created below it and init has to fail.
    QFile blocker(database.filePath(QStringLiteral("blocked")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_FALSE(Client::init(optionsFor(blocker.fileName(), 1)));
    EXPECT_FALSE(Client::isRunning());
    EXPECT_TRUE(Client::capture(Event::create()).isEmpty());
}

TEST_F(CrashReportClient, EventsCapturedBeforeInitAreSentOnceItSucceeds)
{
    HttpsTestServer server;
    server.serve(envelopePath, HttpsTestServer::ok("{}"));
    QJsonObject early = Event::create();
    Event::setException(early, Event::exception(QStringLiteral("UpdaterFailedToUpdateError"), QStringLiteral("x")));
    EXPECT_TRUE(Client::capture(early).isEmpty()) << "held, not yet queued";

    // A failed start keeps them for the next one.
    Options invalidDsn = optionsFor(database.path(), server.port());
    invalidDsn.dsn = QStringLiteral("https://crash.invalid/1");
    EXPECT_FALSE(Client::init(invalidDsn));
    ASSERT_TRUE(Client::init(optionsFor(database.path(), server.port())));
    ASSERT_TRUE(server.waitForRequests(1, guardMs));
    ASSERT_TRUE(Client::flush(guardMs));
    const Envelope::Parsed envelope = Envelope::parse(server.requests().at(0).body);
    ASSERT_TRUE(envelope.ok) << envelope.error.toStdString();
    EXPECT_EQ(firstException(envelope.payload).value(QStringLiteral("type")).toString(),
              QStringLiteral("UpdaterFailedToUpdateError"));
    // The event was made before any options were known, so the release must have been added when
    // init took it over.
    EXPECT_EQ(envelope.payload.value(QStringLiteral("release")).toString(), QStringLiteral("vyr-launcher@2377803"));

    // Sent once: a second start has nothing left to send, and what waits
    // for a start that never comes is dropped by the close.
    Client::close();
    // After a close the client holds events again as it did before the first init. This one meets
    // another close instead of an init and is dropped.
    Client::capture(Event::create());
    Client::close();
    // The first event has already been counted, so the counter is cleared to measure the last
    // start by itself.
    server.resetCounters();
    ASSERT_TRUE(Client::init(optionsFor(database.path(), server.port())));
    ASSERT_TRUE(Client::flush(guardMs));
    EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(CrashReportClient, DiagnosticMessagesReachTheLoggerOnlyWithDebugOn)
{
    {
        // The list is shared by all tests in the process, so lines from earlier ones are cleared
        // before checking for silence.
        QMutexLocker lock(&logMutex);
        logLines.clear();
    }
    Options quiet = optionsFor(database.path(), HttpsTestServer::unusedPort());
    quiet.debug = false;
    ASSERT_TRUE(Client::init(quiet));
    // Closed before the list is read, so that messages of the shutdown are covered by the check
    // too.
    Client::close();
    {
        QMutexLocker lock(&logMutex);
        EXPECT_TRUE(logLines.isEmpty()) << logLines.join(QLatin1Char('\n')).toStdString();
    }
    ASSERT_TRUE(Client::init(optionsFor(database.path(), HttpsTestServer::unusedPort())));
    Client::close();
    QMutexLocker lock(&logMutex);
    EXPECT_FALSE(logLines.isEmpty());
}

// ---------------------------------------------------------------------------
// Fatal signals. The crashing half runs in a child process of this binary.

namespace {

// How a parent test tells its child which folder to use, which signal to die of and on which kind
// of thread to overflow the stack.
const char* const databaseVariable = "VYR_CRASHREPORT_TEST_DATABASE";
const char* const signalVariable = "VYR_CRASHREPORT_TEST_SIGNAL";
const char* const threadVariable = "VYR_CRASHREPORT_TEST_THREAD";

// Starts the client in a process that is about to crash. The folder belongs to the parent, so the
// report outlives the child, and the port is unused so that nothing is delivered before the parent
// looks.
void initInChild()
{
    Options options;
    options.dsn = dsnFor(HttpsTestServer::unusedPort());
    options.release = QStringLiteral("vyr-launcher@2377803");
    options.databasePath = QString::fromLocal8Bit(std::getenv(databaseVariable));
    ASSERT_TRUE(Client::init(options));
}

// Faults the way a stray pointer does. The undefined-behaviour checker of a
// sanitized run would stop at the null store before the fault; the fault is
// what the crash handler is tested with. Not inlined: the check would come
// back with the caller's.
__attribute__((noinline, no_sanitize("null"))) void writeThroughNull()
{
    // Pointer and store both volatile: a null the compiler can see lets it
    // drop the store as undefined.
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

// Depth counts up from 0 and does not meet -1 before the stack is used up. Being volatile, the
// value is unknown to the compiler, which so cannot treat the recursion as endless.
volatile int recursionLimit = -1;

// Not a tail call, so every level takes a frame of its own.
int overflowTheStack(int depth)
{
    // Each level takes at least 1 KiB, so a stack of 8 MiB is used up in fewer than 8192 levels.
    // Volatile keeps the array from being optimized away.
    volatile char frame[1024];
    frame[0] = char(depth);
    if (depth == recursionLimit)
        return 0;
    // Reading the frame after the call returns is what keeps this from being a tail call.
    return overflowTheStack(depth + 1) + frame[0];
}

QStringList leftoversIn(const QString& database)
{
    return QDir(database + QStringLiteral("/pending")).entryList({QStringLiteral("*.tmp")}, QDir::Files);
}

// The one envelope a crashed child left, parsed; fails the test otherwise.
Envelope::Parsed onlyCrashEnvelope(const QString& database, const QByteArray& childOutput)
{
    const QStringList pending = pendingIn(database);
    // An expectation and not an assertion, because assertions that return are possible only in
    // void functions. On failure a default result goes back, and callers assert its ok field.
    EXPECT_EQ(pending.size(), 1) << childOutput.toStdString();
    EXPECT_TRUE(leftoversIn(database).isEmpty()) << leftoversIn(database).join(QLatin1Char(' ')).toStdString();
    if (pending.size() != 1)
        return {};
    QFile file(database + QStringLiteral("/pending/") + pending.at(0));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return Envelope::parse(file.readAll());
}

} // namespace

// The prefix keeps this out of ordinary runs, where it would take the whole process down. A parent
// test runs it by name in a child, once for each way of making a thread.
TEST(CrashReportCrashChild, DISABLED_OverflowsTheStackOfAThread)
{
    initInChild();
    const QByteArray kind = qgetenv(threadVariable);
    if (kind == "pool") {
        QtConcurrent::run(QThreadPool::globalInstance(), [] { overflowTheStack(0); }).waitForFinished();
    } else if (kind == "qthread") {
        QThread* thread = QThread::create([] { overflowTheStack(0); });
        thread->start();
        thread->wait();
    } else {
        std::thread([] { overflowTheStack(0); }).join();
    }
    // Reached only if the overflow did not end the process; the parent then sees a child that has
    // not crashed.
    FAIL() << "still alive after the overflow";
}

TEST(CrashReportCrashChild, DISABLED_ManyThreadsCrashAtOnce)
{
    initInChild();
    // A large report takes a while to write: long enough for the others to
    // crash while it is written.
    Client::setContext(QStringLiteral("Bulk"), QJsonObject{{QStringLiteral("text"), QString(4 << 20, QLatin1Char('x'))}});
    constexpr int threads = 8;
    std::atomic<int> ready{0};
    std::vector<std::thread> crashing;
    for (int i = 0; i < threads; ++i) {
        crashing.emplace_back([&ready] {
            // Each thread counts itself in and spins until all eight are there, so that the faults
            // come as close together as possible.
            ready.fetch_add(1);
            while (ready.load() < threads) {
            }
            writeThroughNull();
        });
    }
    for (std::thread& thread : crashing)
        thread.join();
    FAIL() << "still alive after the crashes";
}

// A handler for a stack overflow cannot run on the stack that is full, so each thread needs an
// alternate one. Pool threads, std::thread and QThread are all checked.
TEST(CrashReportSignalStack, EveryNewThreadHasOne)
{
    EXPECT_TRUE(QtConcurrent::run(QThreadPool::globalInstance(), [] { return SignalStack::isArmed(); }).result());
    bool armed = false;
    std::thread([&armed] { armed = SignalStack::isArmed(); }).join();
    EXPECT_TRUE(armed);
    QThread* thread = QThread::create([&armed] { armed = SignalStack::isArmed(); });
    // The std::thread above left this true; without the reset the QThread check could pass on the
    // old value.
    armed = false;
    thread->start();
    thread->wait();
    delete thread;
    EXPECT_TRUE(armed);
}

TEST_F(CrashReportClient, AStackOverflowOnAnyThreadLeavesACrashReport)
{
    for (const char* kind : {"pool", "qthread", "std"}) {
        SCOPED_TRACE(kind);
        QTemporaryDir folder;
        QProcessEnvironment environment;
        environment.insert(QString::fromLatin1(databaseVariable), folder.path());
        environment.insert(QString::fromLatin1(threadVariable), QString::fromLatin1(kind));
        // The child dies in the middle of its test, so the folder and the captured output are all
        // that the parent has to judge by.
        const TestEnvironment::ChildResult child =
            TestEnvironment::runInChild(QStringLiteral("CrashReportCrashChild.DISABLED_OverflowsTheStackOfAThread"), environment);
        EXPECT_TRUE(child.crashed) << child.output.toStdString();
        const Envelope::Parsed envelope = onlyCrashEnvelope(folder.path(), child.output);
        ASSERT_TRUE(envelope.ok);
        // Running past the end of a thread's stack arrives as a segmentation fault.
        EXPECT_EQ(firstException(envelope.payload).value(QStringLiteral("type")).toString(), QStringLiteral("SIGSEGV"));
    }
}

TEST_F(CrashReportClient, ThreadsCrashingAtOnceLeaveOneCompleteReport)
{
    // The outcome depends on how the threads meet, so it is tried several times, each with an
    // empty folder.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        QTemporaryDir folder;
        QProcessEnvironment environment;
        environment.insert(QString::fromLatin1(databaseVariable), folder.path());
        const TestEnvironment::ChildResult child =
            TestEnvironment::runInChild(QStringLiteral("CrashReportCrashChild.DISABLED_ManyThreadsCrashAtOnce"), environment);
        EXPECT_TRUE(child.crashed) << child.output.toStdString();
        const Envelope::Parsed envelope = onlyCrashEnvelope(folder.path(), child.output);
        ASSERT_TRUE(envelope.ok) << envelope.error.toStdString();
        // All 4 * 1024 * 1024 = 4194304 characters have to be there. A report cut short when
        // another thread ended the process would fail to parse or fall short of this.
        EXPECT_EQ(envelope.payload.value(QStringLiteral("contexts")).toObject().value(QStringLiteral("Bulk")).toObject()
                      .value(QStringLiteral("text")).toString().size(),
                  4 << 20);
    }
}

TEST(CrashReportCrashChild, DISABLED_DiesOfAFatalSignal)
{
    initInChild();
    Client::setTag(QStringLiteral("platform"), QStringLiteral("none"));
    Client::setContext(QStringLiteral("Application State"), QJsonObject{{QStringLiteral("State"), QStringLiteral("mainwindow")}});

    const int signal = std::atoi(std::getenv(signalVariable));
    // Segmentation fault and abort are brought about the way they happen in practice; the
    // remaining signals are raised directly.
    if (signal == SIGSEGV) {
        writeThroughNull();
    } else if (signal == SIGABRT) {
        std::abort();
    } else {
        std::raise(signal);
    }
    FAIL() << "still alive after the signal";
}

TEST_F(CrashReportClient, FatalSignalLeavesACrashEnvelopeThatTheNextRunDelivers)
{
    struct Case {
        int signal;
        const char* type;
    };
    // The numbers come from this platform's headers and are passed on as text, while the names are
    // what the report must show as its exception type.
    const Case cases[] = {{SIGSEGV, "SIGSEGV"}, {SIGABRT, "SIGABRT"}, {SIGFPE, "SIGFPE"}, {SIGBUS, "SIGBUS"}, {SIGILL, "SIGILL"}};
    for (const Case& c : cases) {
        QTemporaryDir folder;
        QProcessEnvironment environment;
        environment.insert(QString::fromLatin1(databaseVariable), folder.path());
        environment.insert(QString::fromLatin1(signalVariable), QString::number(c.signal));
        const TestEnvironment::ChildResult child =
            TestEnvironment::runInChild(QStringLiteral("CrashReportCrashChild.DISABLED_DiesOfAFatalSignal"), environment);
        EXPECT_TRUE(child.crashed) << c.type << child.output.toStdString();

        const QStringList pending = pendingIn(folder.path());
        ASSERT_EQ(pending.size(), 1) << c.type << child.output.toStdString();
        QFile file(folder.path() + QStringLiteral("/pending/") + pending.at(0));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // Read before init, because a successful delivery removes the file.
        const QByteArray bytes = file.readAll();

        HttpsTestServer server;
        server.serve(envelopePath, HttpsTestServer::ok({}));
        ASSERT_TRUE(Client::init(optionsFor(folder.path(), server.port())));
        ASSERT_TRUE(server.waitForRequests(1, guardMs));
        ASSERT_TRUE(Client::flush(guardMs));
        Client::close();
        // The next run sends the stored file byte for byte and does not build the envelope anew.
        EXPECT_EQ(server.requests().at(0).body, bytes);
        EXPECT_TRUE(pendingIn(folder.path()).isEmpty());

        const Envelope::Parsed envelope = Envelope::parse(bytes);
        ASSERT_TRUE(envelope.ok) << envelope.error.toStdString();
        const QJsonObject payload = envelope.payload;
        EXPECT_EQ(payload.value(QStringLiteral("level")).toString(), QStringLiteral("fatal"));
        EXPECT_EQ(firstException(payload).value(QStringLiteral("type")).toString(), QString::fromLatin1(c.type));
        // Tag and context were set in the child after init, so finding them here shows that the
        // report carries the scope as it stood at the crash.
        EXPECT_EQ(payload.value(QStringLiteral("tags")).toObject().value(QStringLiteral("platform")).toString(), QStringLiteral("none"));
        EXPECT_EQ(payload.value(QStringLiteral("contexts")).toObject().value(QStringLiteral("Application State")).toObject()
                      .value(QStringLiteral("State")).toString(),
                  QStringLiteral("mainwindow"));
        // Whole seconds in UTC with a closing Z, for the event's timestamp and the envelope's
        // sent_at alike.
        const QRegularExpression isoTime(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"));
        const QDateTime crashTime =
            QDateTime::fromString(payload.value(QStringLiteral("timestamp")).toString(), Qt::ISODate);
        EXPECT_TRUE(isoTime.match(payload.value(QStringLiteral("timestamp")).toString()).hasMatch());
        // Allows an hour, so a slow child does not matter while a time that is unset or badly
        // computed is noticed.
        EXPECT_LT(qAbs(crashTime.secsTo(QDateTime::currentDateTimeUtc())), 3600);
        EXPECT_TRUE(isoTime.match(envelope.header.value(QStringLiteral("sent_at")).toString()).hasMatch());
    }
}

namespace {

// std::atexit takes a plain function without arguments.
void closeAtExit()
{
    Client::close();
}

} // namespace

// The launcher closes crash reporting after its application object has gone;
// the envelope sent during the run left its connection open in the
// transport's network manager.
TEST(CrashReportExit, DISABLED_ClosesAfterTheApplicationObject)
{
    // Kept for the close at the process's end.
    auto* database = new QTemporaryDir;
    HttpsTestServer server;
    server.serve(envelopePath, HttpsTestServer::ok("{}"));
    ASSERT_TRUE(Client::init(optionsFor(database->path(), server.port())));
    QJsonObject event = Event::create();
    Event::setException(event, Event::exception(QStringLiteral("DownloadFailed"), QStringLiteral("no route")));
    ASSERT_FALSE(Client::capture(event).isEmpty());
    ASSERT_TRUE(server.waitForRequests(1, guardMs));
    ASSERT_TRUE(Client::flush(guardMs));
    // Confirms that the thread exists now; its absence at exit would otherwise prove nothing. The
    // name has 15 characters, the most that Linux keeps of a thread's name.
    ASSERT_TRUE(runningThreadNames().contains(QStringLiteral("QNetworkAccessM")));
    // Handlers run in the reverse order of their adding: the close first.
    reportThreadsNamedAtExit(QStringLiteral("QNetworkAccessM"));
    std::atexit(closeAtExit);
}

// The same with an envelope still on its way when the application object
// goes (a service that never answers): the reply and its timers end on the
// transport's thread as well.
TEST(CrashReportExit, DISABLED_ClosesAfterTheApplicationObjectWhileSending)
{
    // Never deleted: the client still uses the folder when it is closed at exit, long after this
    // function has returned.
    auto* database = new QTemporaryDir;
    // Both kept for the close at the process's end: the request stays open.
    auto* server = new HttpsTestServer;
    server->serve(envelopePath, heldBackAnswer());
    ASSERT_TRUE(Client::init(optionsFor(database->path(), server->port())));
    ASSERT_FALSE(Client::capture(Event::message(Level::Info, QStringLiteral("test"), QStringLiteral("late"))).isEmpty());
    // Makes sure that the request is under way. There is no flush here, since the answer is held
    // back for ten minutes.
    ASSERT_TRUE(server->waitForRequests(1, guardMs));
    // Registered before the close and therefore run after it, as in the test above.
    reportThreadsNamedAtExit(QStringLiteral("QNetworkAccessM"));
    std::atexit(closeAtExit);
}

// Runs both children, one with an idle connection and one with an open request, because each
// leaves different network objects to be ended at the close.
TEST(CrashReportExit, TheTransportsManagerEndsOnItsThreadWhenClosedAfterTheApplicationObject)
{
    for (const char* child : {"CrashReportExit.DISABLED_ClosesAfterTheApplicationObject",
                              "CrashReportExit.DISABLED_ClosesAfterTheApplicationObjectWhileSending"}) {
        SCOPED_TRACE(child);
        const QByteArray output =
            expectChildEndsWithoutThreadsNamed(QString::fromLatin1(child), QStringLiteral("QNetworkAccessM"));
        // What Qt says of objects ended from another thread than their own.
        EXPECT_FALSE(output.contains("from another thread")) << output.toStdString();
    }
}
