/*
 * Checks what start-up makes of two stored strings: an update attempt, which is cleared, kept or
 * reported as failed depending on the running build, and the record of an applied update, which
 * must parse before it counts. The fixture gives each test fresh settings and a cache folder of
 * its own. One test goes further and follows a failure report to a local HTTPS server.
 */
#include "launcherlifecycle.h"

#include "client.h"
#include "config.h"
#include "envelope.h"
#include "eventlogger.h"
#include "launcherupdater.h"
#include "logcapture.h"
#include "paths.h"
#include "qtprinters.h"
#include "samplebuild.h"
#include "scheduler.h"
#include "sentryhelper.h"
#include "httpstestserver.h"
#include "testcertificates.h"
#include "testenvironment.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class LauncherLifecycleTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { EventLogger::instance()->captureEventsForTests(); }

    void SetUp() override
    {
        TestEnvironment::resetSettings();
        Config::instance()->initialize();
        Paths::resetForTests();
        ASSERT_TRUE(m_cache.isValid());
        Paths::setSharedCacheFolder(m_cache.path());
        // Drops events left from earlier tests or from the set-up above.
        EventLogger::instance()->takeCapturedEventsForTests();
    }

    // Runs before m_cache is destroyed, so Paths does not go on naming a deleted folder.
    void TearDown() override { Paths::resetForTests(); }

    QTemporaryDir m_cache;
};

} // namespace

TEST_F(LauncherLifecycleTest, AStoredUpdateAttemptIsClearedReportedOrKeptByTheRunningBuild)
{
    struct AttemptCase {
        const char* name;
        QString attempt;
        QString running;
        bool kept;
        bool reportedFailed;
    };
    // "kept" refers to the attempt stored in the configuration. A failed attempt is both reported
    // and kept; a development build also keeps it, but reports nothing.
    const AttemptCase cases[] = {
        {"none", {}, QStringLiteral("2377803"), false, false},
        {"the running build: it took effect", QStringLiteral("2377803:4"), QStringLiteral("2377803"), false, false},
        {"another build: it failed", QStringLiteral("2400000:5"), QStringLiteral("2377803"), true, true},
        {"an older build: it failed", QStringLiteral("2300000:1"), QStringLiteral("2377803"), true, true},
        {"a development build ignores it", QStringLiteral("2400000:5"), QStringLiteral("9999999"), true, false},
    };
    for (const AttemptCase& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one fixture, so what the previous case stored has to go first.
        Config::instance()->clearUpdateAttempt();
        if (!c.attempt.isEmpty())
            Config::instance()->setUpdateAttempt(LauncherVersion::fromSerialized(c.attempt));
        // Written anew for each case, because a failed attempt removes it. An empty result from
        // writeFile means success.
        ASSERT_TRUE(SampleBuild::writeFile(LauncherUpdater::statusFilePath(), "2400000:5").isEmpty());

        Scheduler scheduler;
        LauncherUpdater::Hooks hooks;
        hooks.scheduler = &scheduler;
        hooks.runningVersion = [c] { return c.running; };
        LauncherUpdater updater(hooks);
        // Created just before the call, so that only reports from resolveUpdateAttempt are
        // counted.
        LogCapture log;
        LauncherLifecycle::resolveUpdateAttempt(&updater, c.running);

        // ":0" is the serialized form of a cleared attempt: no version and type 0.
        EXPECT_EQ(Config::instance()->getUpdateAttempt().getSerialized(), c.kept ? c.attempt : QStringLiteral(":0"));
        EXPECT_EQ(log.errorReportKinds(),
                  c.reportedFailed ? QStringList{QStringLiteral("UpdaterFailedToUpdateError")} : QStringList());
        // A failed attempt drops the build it tried to install.
        EXPECT_EQ(QFileInfo::exists(LauncherUpdater::statusFilePath()), !c.reportedFailed);
    }
}

TEST_F(LauncherLifecycleTest, AFailedUpdateFoundAtStartUpIsReportedToCrashReporting)
{
    HttpsTestServer server;
    // The 42 in the path is the project number at the end of the DSN below; the two must match for
    // the report to arrive.
    server.serve(QStringLiteral("/api/42/envelope/"), HttpsTestServer::ok({}));
    TestCertificates::trustTestCa();
    const QString dsn = QStringLiteral("https://0123456789abcdef0123456789abcdef@127.0.0.1:%1/42").arg(server.port());
    // Both settings name the test server, so the result does not depend on which of them the build
    // reads.
    TestCertificates::setProductSetting(QStringLiteral("CrashReportDsn"), dsn);
    TestCertificates::setProductSetting(QStringLiteral("CrashReportDevDsn"), dsn);
    // Ends a client that an earlier test may have left running, so that initializeSentry starts
    // one with the settings above.
    crashreport::Client::close();
    Config::instance()->setUpdateAttempt(LauncherVersion::fromSerialized(QStringLiteral("2400000:5")));
    Scheduler scheduler;
    LauncherUpdater::Hooks hooks;
    hooks.scheduler = &scheduler;
    LauncherUpdater updater(hooks);

    // Start-up finds the failed attempt before crash reporting runs.
    LauncherLifecycle::resolveUpdateAttempt(&updater, QStringLiteral("2377803"));
    initializeSentry({QStringLiteral("vyrlauncher")});
    ASSERT_TRUE(crashreport::Client::isRunning());
    // Waits for a first request, then flushes the rest, so that the list read below is complete.
    ASSERT_TRUE(server.waitForRequests(1, 60000));
    ASSERT_TRUE(crashreport::Client::flush(60000));
    closeSentry();

    QStringList types;
    for (const HttpsTestServer::Request& request : server.requests()) {
        const crashreport::Envelope::Parsed envelope = crashreport::Envelope::parse(request.body);
        // Envelopes without an exception give an empty string here, since missing JSON members
        // read as empty values; they do not disturb the search.
        types << envelope.payload.value(QStringLiteral("exception")).toObject().value(QStringLiteral("values"))
                     .toArray().at(0).toObject().value(QStringLiteral("type")).toString();
    }
    EXPECT_TRUE(types.contains(QStringLiteral("UpdaterFailedToUpdateError"))) << types.join(", ").toStdString();
}

TEST_F(LauncherLifecycleTest, AnUpdateAppliedBeforeThisStartIsReportedOnlyWhenWhole)
{
    struct AppliedCase {
        const char* value;
        bool reported;
        int type;
        qint64 appliedAt;
    };
    // An empty or unknown type falls back to 0 and a fourth part is ignored, but the time must be
    // a number: "0" is accepted, while "soon" and an empty part reject the whole record.
    const AppliedCase cases[] = {
        {"2377803:2:1700000000", true, 2, 1700000000},
        {"2377803:5:0", true, 5, 0},
        {"2377803::1700000000", true, 0, 1700000000},
        {"2377803:99:1700000000", true, 0, 1700000000}, // no such type
        {"2377803:2:1700000000:extra", true, 2, 1700000000},
        {"2400000:2:1700000000", false, 0, 0},  // another build
        {"2377803:2:soon", false, 0, 0},
        {"2377803:2:", false, 0, 0},
        {"2377803:2", false, 0, 0}, // fewer than three parts
        {"2377803", false, 0, 0},
        {":", false, 0, 0},
    };
    for (const AppliedCase& c : cases) {
        SCOPED_TRACE(c.value);
        const auto update = LauncherLifecycle::appliedUpdate(QString::fromLatin1(c.value), QStringLiteral("2377803"));
        // A mismatch ends the whole test here, so the code below never reads an absent update.
        ASSERT_EQ(update.has_value(), c.reported);
        if (!update)
            continue;
        EXPECT_EQ(update->version.getVersion(), QStringLiteral("2377803"));
        EXPECT_EQ(int(update->version.getType()), c.type);
        EXPECT_EQ(update->appliedAt, c.appliedAt);
    }
}
