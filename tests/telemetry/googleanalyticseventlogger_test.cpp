/*
 * Runs the analytics logger against a test HTTPS server and checks the form it posts and the lines
 * it logs. The fixture sets fixed machine values and the endpoint before a test uses the shared
 * logger instance. Results come back two ways: the request as the server recorded it, and the log
 * lines held by a LeveledLogCapture, which has to exist before the send. The reply is handled
 * later, so the tests run the event loop until an expected line appears. The last two tests form a
 * pair: one runs in a child process, the other judges how that child ended.
 */
#include "googleanalyticseventlogger.h"

#include "telemetryinputs.h"

#include "httpstestserver.h"
#include "leveledlogcapture.h"
#include "testcertificates.h"
#include "testenvironment.h"
#include "threadnames.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QSysInfo>

#include <gtest/gtest.h>

namespace {

// Upper bound in milliseconds for one wait; a wait ends as soon as its condition holds, so only a
// failing test takes this long.
const int guardMs = 60000;

TelemetryInputs::Values machine(const QString& uuid, const QString& name)
{
    TelemetryInputs::Values values;
    values.launcherVersion = QStringLiteral("2377803");
    values.operatingSystemUuid = uuid;
    values.operatingSystemName = name;
    values.bitnessText = QStringLiteral("64 bit");
    return values;
}

// Returns false once the guard time is over, so callers wrap it in ASSERT_TRUE to stop there.
bool waitForLine(const LeveledLogCapture& log, const QString& part)
{
    QDeadlineTimer guard(guardMs);
    while (!log.contains(part)) {
        if (guard.hasExpired())
            return false;
        // Runs this thread's pending events for up to 50 ms per pass; a plain sleep would block
        // the callbacks that log the awaited line.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

class AnalyticsHit : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TelemetryInputs::overrideForTests(machine(QStringLiteral("3f2504e0-4f89-11d3-9a0c-0305e82c3301"), QStringLiteral("Linux")));
        TestCertificates::trustTestCa();
        // The server is a fixture member, so it already exists here and its address can go into
        // the setting.
        TestCertificates::setProductSetting(QStringLiteral("AnalyticsEndpoint"), server.url(QStringLiteral("/collect")).toString());
        TestCertificates::setProductSetting(QStringLiteral("AnalyticsPropertyId"), QStringLiteral("UA-12345-6"));
    }
    // The override is global, so it is dropped here to keep it from reaching later tests.
    void TearDown() override { TelemetryInputs::resetForTests(); }

    HttpsTestServer server;
};

} // namespace

TEST_F(AnalyticsHit, PostsTheFormFieldsInOrderFullyEncoded)
{
    server.serve(QStringLiteral("/collect"), HttpsTestServer::ok({}));
    GoogleAnalyticsEventLogger* analytics = GoogleAnalyticsEventLogger::instance();
    // Created before the send, so that no line logged by it is missed.
    LeveledLogCapture log;
    analytics->sendSystemInformation();
    ASSERT_TRUE(server.waitForRequests(1, guardMs));
    // The request's arrival says nothing about the reply, so the client's own status line is
    // awaited as well.
    ASSERT_TRUE(waitForLine(log, QStringLiteral("GA StatusCode: 200")));
    EXPECT_FALSE(log.contains(QStringLiteral("Sending data to GA failed")));

    const HttpsTestServer::Request request = server.requests().at(0);
    EXPECT_EQ(request.method, QByteArray("POST"));
    EXPECT_EQ(request.path, QStringLiteral("/collect"));
    EXPECT_EQ(request.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));

    QStringList names;
    QMap<QString, QByteArray> values;
    // Splitting the raw body works only while values are percent-encoded: a bare '&' inside a
    // value would show up as an extra field.
    for (const QByteArray& field : request.body.split('&')) {
        const int equals = field.indexOf('=');
        // Rejects a field without '=' (index -1) and one with an empty name (index 0).
        ASSERT_GT(equals, 0) << field.constData();
        names << QString::fromLatin1(field.left(equals));
        values.insert(names.last(), field.mid(equals + 1));
    }
    // The list comparison covers order and repeats too; the map alone would hide a repeated name,
    // since it keeps the last value.
    EXPECT_EQ(names, (QStringList{"v", "t", "tid", "cid", "dp", "dt", "cd3", "cd4", "cd5", "cd6", "cd7", "cd8", "cd9",
                                  "cd10", "cd14", "cd15"}));
    EXPECT_EQ(values["v"], QByteArray("1"));
    EXPECT_EQ(values["t"], QByteArray("pageview"));
    EXPECT_EQ(values["tid"], QByteArray("UA-12345-6"));
    EXPECT_EQ(values["cid"], QByteArray("3f2504e0-4f89-11d3-9a0c-0305e82c3301"));
    EXPECT_EQ(values["dp"], QByteArray("launcher-startup"));
    // Spaces have to arrive as %20; the '+' form would fail here.
    EXPECT_EQ(values["dt"], QByteArray("Vyr%20Online%20Launcher"));
    EXPECT_EQ(values["cd3"], QByteArray("Linux"));
    EXPECT_EQ(values["cd7"], QByteArray("64%20bit"));
    EXPECT_EQ(QByteArray::fromPercentEncoding(values["cd8"]), QSysInfo::currentCpuArchitecture().toUtf8());
    const QByteArray cd10 = QByteArray::fromPercentEncoding(values["cd10"]);
    // Six separators mean seven parts. The start and end are fixed below, while the parts between
    // them depend on the machine running the test.
    EXPECT_EQ(cd10.count('|'), 6);
    EXPECT_TRUE(cd10.startsWith("Linux|"));
    EXPECT_TRUE(cd10.endsWith("|64 bit|" + QSysInfo::currentCpuArchitecture().toUtf8() + "|3f2504e0-4f89-11d3-9a0c-0305e82c3301"));
    EXPECT_FALSE(values["cd10"].contains(' '));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{13}$")).match(QString::fromLatin1(values["cd14"])).hasMatch());
    EXPECT_EQ(values["cd15"], analytics->getSessionId().toLatin1());

    // The id is 32 lowercase hexadecimal digits, without the dashes of a UUID text.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(analytics->getSessionId()).hasMatch());
    EXPECT_FALSE(log.contains(analytics->getSessionId())) << "the session id is never logged";
}

// An empty value must leave its place in cd10 empty instead of dropping out, otherwise the parts
// after it would move.
TEST_F(AnalyticsHit, DetailsKeepSixSeparatorsWhenValuesAreEmpty)
{
    TelemetryInputs::overrideForTests(machine(QString(), QString()));
    // Builds the form without sending it; the argument 1234 comes back unchanged as cd14.
    const QUrlQuery form = GoogleAnalyticsEventLogger::instance()->systemInformationForm(1234);
    EXPECT_EQ(form.queryItemValue(QStringLiteral("cd10"), QUrl::FullyDecoded).count(QLatin1Char('|')), 6);
    EXPECT_EQ(form.queryItemValue(QStringLiteral("cd14")), QStringLiteral("1234"));
}

// Even 204, a success in HTTP terms, counts as a failure here.
TEST_F(AnalyticsHit, AnythingButStatus200IsLoggedAsAFailure)
{
    struct Case {
        int status;
        const char* statusLine;
    };
    const Case cases[] = {{204, "GA StatusCode: 204"}, {500, "GA StatusCode: 500"}};
    for (const Case& c : cases) {
        server.resetCounters();
        server.serve(QStringLiteral("/collect"), HttpsTestServer::status(c.status));
        LeveledLogCapture log;
        GoogleAnalyticsEventLogger::instance()->sendSystemInformation();
        // The awaited text stops after "Error: ", so the wording of the error itself is left open;
        // for 204 it reads "Sending data to GA failed. StatusCode: 204 Error: ".
        ASSERT_TRUE(waitForLine(log, QStringLiteral("Sending data to GA failed. StatusCode: %1 Error: ").arg(c.status)))
            << c.status;
        EXPECT_TRUE(log.contains(QString::fromLatin1(c.statusLine)));
    }
}

TEST_F(AnalyticsHit, UnreachableServiceIsLoggedWithoutStatus)
{
    // Replaces the endpoint from SetUp with a port nobody listens on, so the connection is refused
    // and no HTTP status exists.
    TestCertificates::setProductSetting(QStringLiteral("AnalyticsEndpoint"),
                                        QStringLiteral("https://127.0.0.1:%1/collect").arg(HttpsTestServer::unusedPort()));
    LeveledLogCapture log;
    GoogleAnalyticsEventLogger::instance()->sendSystemInformation();
    ASSERT_TRUE(waitForLine(log, QStringLiteral("Sending data to GA failed.")));
    // The two spaces after "StatusCode:" are the empty status between its separators.
    EXPECT_TRUE(log.contains(QStringLiteral("Sending data to GA failed. StatusCode:  Error: Connection refused")));
    bool bareStatusLine = false;
    // Compares whole lines, because contains() would also accept a line in which a number follows
    // the colon.
    for (const LeveledLogCapture::Line& line : log.lines())
        bareStatusLine = bareStatusLine || line.text == QStringLiteral("GA StatusCode: ");
    EXPECT_TRUE(bareStatusLine);
}

// The launcher sends the hit at start-up; its manager keeps the connection
// open on a thread of its own until the process ends.
TEST_F(AnalyticsHit, DISABLED_EndsWithTheHitsConnectionKeptOpen)
{
    server.serve(QStringLiteral("/collect"), HttpsTestServer::ok({}));
    LeveledLogCapture log;
    GoogleAnalyticsEventLogger::instance()->sendSystemInformation();
    ASSERT_TRUE(waitForLine(log, QStringLiteral("GA StatusCode: 200")));
    // Makes sure the thread exists at this point; otherwise the parent test would pass without
    // having tested anything. The name has 15 characters, the longest Linux keeps for a thread.
    ASSERT_TRUE(runningThreadNames().contains(QStringLiteral("QNetworkAccessM")));
    reportThreadsNamedAtExit(QStringLiteral("QNetworkAccessM"));
}

// The DISABLED_ prefix keeps the partner test out of ordinary runs, so it is started by name in a
// child process, whose exit is what counts.
TEST(AnalyticsExit, TheHitsNetworkThreadHasEndedBeforeTheProcessEnds)
{
    expectChildEndsWithoutThreadsNamed(QStringLiteral("AnalyticsHit.DISABLED_EndsWithTheHitsConnectionKeptOpen"), QStringLiteral("QNetworkAccessM"));
}
