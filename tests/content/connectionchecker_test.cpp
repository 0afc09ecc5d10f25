/*
 * Drives ConnectionChecker and SslConnector against loopback servers and checks the results,
 * failure signals and report text they produce. Most checker tests go through a fixture helper
 * that starts a check, spins the event loop until it finishes and returns a plain copy of what
 * happened. The application settings are shared by the whole process, so the fixture resets them
 * around its tests. Spies have to be attached before a check or connection starts, since the
 * outcome arrives as signals.
 */
#include "connectionchecker.h"

#include "config.h"
#include "httpstestserver.h"
#include "testcertificates.h"
#include "qtprinters.h"
#include "sslconnector.h"
#include "testenvironment.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Upper bound on a wait, not an expected duration: QSignalSpy::wait returns as soon as the signal
// arrives, so only a hang costs the full 30 seconds.
constexpr int guardMs = 30000;

class ConnectionCheckerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { TestCertificates::trustTestCa(); }
    // Some tests turn on ignoring of certificate errors in the shared Config. Resetting before and
    // after each test keeps that from leaking in either direction.
    void SetUp() override { TestEnvironment::resetSettings(); }
    void TearDown() override { TestEnvironment::resetSettings(); }

    // Holds copies, because the checker and its spies are gone once check() returns. Each failure
    // is a pair of host and message, in the order the signals came.
    struct Outcome {
        QMap<QString, QString> results;
        QList<QPair<QString, QString>> failures;
        int finished = 0;
    };

    // Runs one check to its end, and a little beyond it, so that a late
    // answer or a second end would be seen.
    static Outcome check(const QStringList& hosts, quint16 port, int timeoutMs = guardMs)
    {
        ConnectionChecker checker;
        checker.setPort(port);
        checker.setTimeout(timeoutMs);
        QSignalSpy finished(&checker, &ConnectionChecker::finished);
        QSignalSpy failed(&checker, &ConnectionChecker::connectionFailed);
        checker.startSecureConnectionCheck(hosts);
        // The end must come from the event loop, not from inside the start call. A spy's wait()
        // only notices signals emitted while it waits, so an earlier one would also make the next
        // line time out.
        EXPECT_EQ(finished.count(), 0) << "finished before the caller could listen";
        // Outlasts the checker's own limit, so a check that ends by timeout is still seen: with
        // the defaults this is 30000 + 30000 = 60000 ms.
        EXPECT_TRUE(finished.wait(guardMs + timeoutMs));
        QTest::qWait(100);

        Outcome outcome;
        outcome.results = checker.results();
        for (const QList<QVariant>& failure : failed)
            outcome.failures.append({failure.value(0).toString(), failure.value(1).toString()});
        outcome.finished = finished.count();
        return outcome;
    }
};

// Accepts connections and never says a word.
class SilentServer
{
public:
    SilentServer()
    {
        // Port 0 lets the system pick a free port, which port() then reports.
        EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            // One signal may stand for several waiting connections, so the queue is drained. The
            // sockets stay open as children of the server until it is destroyed.
            while (QTcpSocket* socket = m_server.nextPendingConnection())
                ++accepted, socket->setParent(&m_server);
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    int accepted = 0;

private:
    QTcpServer m_server;
};

} // namespace

TEST_F(ConnectionCheckerTest, TrustedHostsAreOkAndFinishOnce)
{
    HttpsTestServer server;
    // The finish count covers the whole list: two hosts give two results but one signal.
    const Outcome outcome = check({"127.0.0.1", "localhost"}, server.port());
    EXPECT_EQ(outcome.results, (QMap<QString, QString>{{"127.0.0.1", "ok"}, {"localhost", "ok"}}));
    EXPECT_TRUE(outcome.failures.isEmpty());
    EXPECT_EQ(outcome.finished, 1);
}

// A service configured on a port of its own is checked where it listens; the
// default port (refused here) is only for hosts that name none.
TEST_F(ConnectionCheckerTest, AHostWithItsOwnPortIsCheckedThere)
{
    HttpsTestServer server;
    SilentServer elsewhere;
    const QString entry = QStringLiteral("127.0.0.1:%1").arg(server.port());
    const Outcome outcome = check({entry}, elsewhere.port());
    // The result is keyed by the entry as it was given, port included, not by the bare host.
    EXPECT_EQ(outcome.results, (QMap<QString, QString>{{entry, "ok"}}));
    EXPECT_TRUE(outcome.failures.isEmpty());
    EXPECT_EQ(elsewhere.accepted, 0);
}

TEST_F(ConnectionCheckerTest, AHostListedTwiceIsCheckedOnce)
{
    HttpsTestServer server;
    const Outcome outcome = check({"127.0.0.1", "127.0.0.1"}, server.port());
    EXPECT_EQ(outcome.results, (QMap<QString, QString>{{"127.0.0.1", "ok"}}));
    EXPECT_EQ(outcome.finished, 1);
    // The result map cannot show a repeated check, as equal keys collapse into one; the server's
    // connection count can.
    EXPECT_EQ(server.connectionCount(), 1);
}

TEST_F(ConnectionCheckerTest, ACertificateNothingTrustsFailsOnceUnlessErrorsAreIgnored)
{
    HttpsTestServer server(HttpsTestServer::Certificate::Untrusted);

    const Outcome refused = check({"127.0.0.1"}, server.port());
    // ASSERT rather than EXPECT, because first() below must not be called on an empty list.
    ASSERT_EQ(refused.failures.size(), 1);
    EXPECT_EQ(refused.failures.first().first, QString("127.0.0.1"));
    EXPECT_FALSE(refused.failures.first().second.isEmpty());
    EXPECT_NE(refused.results.value("127.0.0.1"), QString("ok"));
    EXPECT_EQ(refused.results.value("127.0.0.1"), refused.failures.first().second);
    EXPECT_EQ(refused.finished, 1);

    Config::instance()->setIgnoreCertErrors(true);
    const Outcome ignored = check({"127.0.0.1"}, server.port());
    EXPECT_TRUE(ignored.failures.isEmpty());
    // An ignored error keeps a result distinct from "ok", so a caller can still tell the two
    // apart.
    EXPECT_EQ(ignored.results.value("127.0.0.1"), QString("certErrorIgnored"));
    EXPECT_EQ(ignored.finished, 1);
}

TEST_F(ConnectionCheckerTest, ACertificateForAnotherHostFailsUnlessErrorsAreIgnored)
{
    TestCertificates::trustTestCa();
    HttpsTestServer server(HttpsTestServer::Certificate::WrongHost);

    const Outcome refused = check({"127.0.0.1"}, server.port());
    ASSERT_EQ(refused.failures.size(), 1);
    // The test CA is trusted here, so the message must be about the name and not about the issuer.
    EXPECT_TRUE(refused.failures.first().second.contains("host name", Qt::CaseInsensitive))
        << refused.failures.first().second.toStdString();
    EXPECT_EQ(refused.finished, 1);

    Config::instance()->setIgnoreCertErrors(true);
    const Outcome ignored = check({"127.0.0.1"}, server.port());
    EXPECT_TRUE(ignored.failures.isEmpty());
    EXPECT_EQ(ignored.results.value("127.0.0.1"), QString("certErrorIgnored"));
    EXPECT_EQ(ignored.finished, 1);
}

TEST_F(ConnectionCheckerTest, AHostThatNeverAnswersEndsTheCheckAtTheTimeLimit)
{
    SilentServer silent;
    ConnectionChecker checker;
    checker.setPort(silent.port());
    // The TCP connection succeeds but the TLS handshake gets no reply, so only this limit can end
    // the check. The later 100 ms wait is twice as long, leaving room for a second end to show up.
    checker.setTimeout(50);
    QSignalSpy finished(&checker, &ConnectionChecker::finished);
    QSignalSpy failed(&checker, &ConnectionChecker::connectionFailed);
    checker.startSecureConnectionCheck({"127.0.0.1"});
    ASSERT_TRUE(finished.wait(guardMs));
    QTest::qWait(100);
    EXPECT_EQ(finished.count(), 1);
    ASSERT_EQ(failed.count(), 1);
    EXPECT_EQ(failed.first().value(0).toString(), QString("127.0.0.1"));
    EXPECT_EQ(checker.results().value("127.0.0.1"), failed.first().value(1).toString());
    // Proves that the host was reached, so the failure is a timeout and not a refused connection.
    EXPECT_EQ(silent.accepted, 1);
}

TEST_F(ConnectionCheckerTest, ARefusedConnectionReportsTheSocketError)
{
    const Outcome outcome = check({"127.0.0.1"}, HttpsTestServer::unusedPort());
    ASSERT_EQ(outcome.failures.size(), 1);
    EXPECT_TRUE(outcome.failures.first().second.contains("refused", Qt::CaseInsensitive))
        << outcome.failures.first().second.toStdString();
    EXPECT_EQ(outcome.finished, 1);
}

TEST_F(ConnectionCheckerTest, AnEmptyListFinishesAtOnce)
{
    // With no host to wait for, the finish must still be delivered through the event loop, as
    // check() insists.
    const Outcome outcome = check({}, HttpsTestServer::unusedPort());
    EXPECT_TRUE(outcome.results.isEmpty());
    EXPECT_TRUE(outcome.failures.isEmpty());
    EXPECT_EQ(outcome.finished, 1);
}

// Uses no fixture, so neither the CA setup nor the settings reset runs for it. The certificate is
// untrusted, yet the report must go on past the SSL error to the certificate and cipher sections.
TEST(SslConnectorTest, ReportNamesTheErrorsTheCertificateAndTheCipher)
{
    HttpsTestServer server(HttpsTestServer::Certificate::Untrusted);
    SslConnector connector;
    QSignalSpy done(&connector, &SslConnector::done);
    connector.connectToHost("127.0.0.1", server.port());
    ASSERT_TRUE(done.wait(guardMs));
    const QString report = connector.getReport();
    EXPECT_TRUE(report.startsWith(QString(81, '+') + "\nOpening encrypted connection to 127.0.0.1:"
                                  + QString::number(server.port()) + "\n\n"))
        << report.toStdString();
    EXPECT_TRUE(report.contains("\nSSL error:")) << report.toStdString();
    EXPECT_TRUE(report.contains("=== Peer Certificate ===\n-----BEGIN CERTIFICATE-----")) << report.toStdString();
    EXPECT_TRUE(report.contains("Alternate Subject Names (DNS):\nlocalhost\n")) << report.toStdString();
    // Labels are padded so that values start at column 24: "CommonName:" is 11 characters plus 13
    // spaces. Values that vary by certificate or cipher are left out of the comparison.
    EXPECT_TRUE(report.contains("\n\n== Issuer Info ==\nCommonName:             ")) << report.toStdString();
    EXPECT_TRUE(report.contains("\nBlacklisted:            No\n")) << report.toStdString();
    EXPECT_TRUE(report.contains("\n\n== Cipher ==\nAuthentication:         ")) << report.toStdString();
    EXPECT_TRUE(report.contains("\nUsed Bits:              ")) << report.toStdString();
}

TEST(SslConnectorTest, AFailedConnectionIsReportedAndEnds)
{
    SslConnector connector;
    QSignalSpy done(&connector, &SslConnector::done);
    connector.connectToHost("127.0.0.1", HttpsTestServer::unusedPort());
    ASSERT_TRUE(done.wait(guardMs));
    // ConnectionRefusedError is 0, so the text sought is "Error:0 " on a new line; the trailing
    // space makes the number match whole. The done signal has to come for a failed connection too.
    EXPECT_TRUE(connector.getReport().contains(
        QStringLiteral("\nError:%1 ").arg(int(QAbstractSocket::ConnectionRefusedError))))
        << connector.getReport().toStdString();
}
