/*
 * Runs the launcher's version check against a local HTTPS server and compares what it reports, and
 * what the updater began to download, with an expected outcome. Two tests feed tables of CheckCase
 * rows to run(), which sets up the command line, the stored attempt and the served documents, then
 * builds a fresh scheduler, updater and check for the row. The last test does that wiring by hand,
 * because it needs a download under way before the check ends. CommandLine, Config and Paths are
 * shared by the whole process, so the fixture puts them back in order around each test.
 */
#include "launcherversioncheck.h"

#include "commandline.h"
#include "config.h"
#include "eventlogger.h"
#include "httpstestserver.h"
#include "launchersamplebuild.h"
#include "launcherupdater.h"
#include "paths.h"
#include "qtprinters.h"
#include "scheduler.h"
#include "testcertificates.h"
#include "testenvironment.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Upper limit for a wait in milliseconds. The signal normally ends the wait much sooner, so the
// value matters only when a test fails.
constexpr int guardMs = 30000;
// The rows are built around this number: 2400000 counts as newer and 2300000 as older.
const QString runningBuild = QStringLiteral("2377803");

// One table row, inputs first and expectations after them. The rows fill it by position, so
// inserting or reordering a field shifts the values of the rows below; a new field belongs at the
// end with a default. Rows that stop early expect no announced failure and one release request.
struct CheckCase {
    const char* name;
    QStringList arguments;     // after the program path
    QByteArray releaseDocument; // empty: the address answers 404
    // An empty document gives a 404 here as well, because both channels go through serve().
    QByteArray betaDocument;
    // Handed to checkLauncherVersion. With build 2400000 on offer, true turns the optional
    // "2400000:4" into the required "2400000:3".
    bool environmentChanged = false;
    QString storedAttempt;     // serialized; empty: none
    QString running = runningBuild;
    // What the check reports and what the updater was asked to download.
    bool updateFound = false;
    bool requiredUpdate = false;
    QString downloadedVersion; // serialized; empty: nothing downloaded
    bool announcesFailedAttempt = false;
    // Counts requests for the release document alone. Zero means the check had to decide without
    // asking for it.
    int releaseRequests = 1;
};

class LauncherVersionCheckTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { EventLogger::instance()->captureEventsForTests(); }

    // A fatal failure in here keeps the test body from running. The cache folder is set after
    // Paths is reset, since a reset that came later could drop it again.
    void SetUp() override
    {
        TestEnvironment::resetSettings();
        Config::instance()->initialize();
        Paths::resetForTests();
        ASSERT_TRUE(m_cache.isValid());
        Paths::setSharedCacheFolder(m_cache.path());
        TestCertificates::trustTestCa();
        // Points the check and the updater at the local server for their documents and builds.
        TestCertificates::setProductSetting(QStringLiteral("BinariesBase"), m_server.baseUrl().toString());
    }

    // A developer option left on the shared command line would steer the next test's check, so it
    // is read again with nothing but the program name.
    void TearDown() override
    {
        CommandLine::instance()->readFromArgumentList({QStringLiteral("vyrlauncher")});
        Paths::resetForTests();
    }

    void serve(const QString& channel, const QByteArray& document)
    {
        const QString path = QLatin1Char('/') + LauncherSampleBuild::versionDocumentName(channel);
        m_server.serve(path, document.isEmpty() ? HttpsTestServer::status(404) : HttpsTestServer::ok(document));
    }

    // Plays one row from a clean start. A failed ASSERT leaves only this function, so the loop in
    // the test still goes on to the next row.
    void run(const CheckCase& c)
    {
        SCOPED_TRACE(c.name);
        CommandLine::instance()->readFromArgumentList(QStringList{QStringLiteral("vyrlauncher")} + c.arguments);
        // Config outlives the row, so an attempt left by an earlier one has to go even where this
        // row stores none.
        Config::instance()->clearUpdateAttempt();
        if (!c.storedAttempt.isEmpty())
            Config::instance()->setUpdateAttempt(LauncherVersion::fromSerialized(c.storedAttempt));
        serve(QStringLiteral("release"), c.releaseDocument);
        serve(QStringLiteral("beta"), c.betaDocument);
        // Comes right before the check, so the request count below belongs to this row alone.
        m_server.resetCounters();

        Scheduler scheduler;
        scheduler.setServerOrder([] { return QStringList(); });
        LauncherUpdater::Hooks updaterHooks;
        updaterHooks.scheduler = &scheduler;
        updaterHooks.runningVersion = [c] { return c.running; };
        // Keeps the updater from ending the test process.
        updaterHooks.exitApplication = [](int) {};
        LauncherUpdater updater(updaterHooks);
        QSignalSpy updateFailed(&updater, &LauncherUpdater::updateFailed);
        QSignalSpy downloadEnded(&updater, &LauncherUpdater::downloadFailed);

        LauncherVersionCheck::Hooks hooks;
        hooks.scheduler = &scheduler;
        hooks.updater = &updater;
        hooks.runningVersion = [c] { return c.running; };
        LauncherVersionCheck check(hooks);
        QSignalSpy finished(&check, &LauncherVersionCheck::launcherVersionCheckFinished);

        check.checkLauncherVersion(c.environmentChanged);
        // The result may be emitted before checkLauncherVersion returns. Waiting then would look
        // for a second signal and time out, so the count is read first.
        ASSERT_TRUE(finished.count() > 0 || finished.wait(guardMs));
        // Read before the event loop runs on: the build is not served, so the download soon fails
        // and would no longer show.
        const QString downloading = updater.isDownloading() ? updater.getDownloadingVersion().getSerialized() : QString();
        // Gives a wrongly repeated result time to arrive before the count is checked.
        QTest::qWait(50);
        ASSERT_EQ(finished.count(), 1) << "one result per check";
        EXPECT_EQ(finished.at(0).at(0).toBool(), c.updateFound);
        EXPECT_EQ(finished.at(0).at(1).toBool(), c.requiredUpdate);
        EXPECT_EQ(downloading, c.downloadedVersion);
        EXPECT_EQ(updateFailed.count(), c.announcesFailedAttempt ? 1 : 0);
        EXPECT_TRUE(Config::instance()->getUpdateAttempt().isEmpty()) << "the stored attempt is cleared";
        // The path is written out instead of taken from versionDocumentName, so the test also pins
        // the document's name.
        EXPECT_EQ(m_server.requestCount(QStringLiteral("/vyrlauncher_mac_release.json")), c.releaseRequests);
        // A download that started ends (the build is not served) before the
        // next case, so no task outlives its scheduler.
        if (!downloading.isEmpty()) {
            EXPECT_TRUE(downloadEnded.count() > 0 || downloadEnded.wait(guardMs));
        }
    }

    HttpsTestServer m_server;
    QTemporaryDir m_cache;
};

// A null minimum is passed on as an empty string. Rows that need a malformed document spell out
// their JSON instead.
QByteArray document(const char* version, const char* minimum = nullptr)
{
    return LauncherSampleBuild::versionDocument(QString::fromLatin1(version),
                                                minimum ? QString::fromLatin1(minimum) : QString());
}

} // namespace

// Any build other than the running one is offered, and the minimum decides whether it is required.
// Running 2377803 with 2400000 on offer, a minimum of 2390000 makes it required and 2300000 leaves
// it optional. A minimum of 2500000 lies above the offered version and is disregarded, although
// the running build is below it too.
TEST_F(LauncherVersionCheckTest, TheOfficialBuildDecidesWhetherAndHowAnUpdateIsOffered)
{
    const CheckCase cases[] = {
        {"running build is the official one", {}, document("2377803"), {}, false, {}, runningBuild, false, false, {}},
        {"newer build, no minimum", {}, document("2400000"), {}, false, {}, runningBuild, true, false,
         "2400000:4"},
        {"newer build after a channel change", {}, document("2400000"), {}, true, {}, runningBuild, true, true,
         "2400000:3"},
        {"running build below the minimum", {}, document("2400000", "2390000"), {}, false, {}, runningBuild, true,
         true, "2400000:6"},
        {"newer build is the minimum", {}, document("2400000", "2400000"), {}, false, {}, runningBuild, true, true,
         "2400000:5"},
        {"running build not below the minimum", {}, document("2400000", "2300000"), {}, false, {}, runningBuild,
         true, false, "2400000:4"},
        {"minimum above the version", {}, document("2400000", "2500000"), {}, false, {}, runningBuild, true, false,
         "2400000:4"},
        {"invalid minimum", {}, R"({"version":"2400000","minimum":"soon"})", {}, false, {}, runningBuild, true, false,
         "2400000:4"},
        {"older build is offered too", {}, document("2300000"), {}, false, {}, runningBuild, true, false,
         "2300000:4"},
        {"no document", {}, {}, {}, false, {}, runningBuild, false, false, {}},
        {"version as a number", {}, R"({"version":2400000})", {}, false, {}, runningBuild, false, false, {}},
        {"version not a build number", {}, R"({"version":"240"})", {}, false, {}, runningBuild, false, false, {}},
        {"not a document", {}, "<html>", {}, false, {}, runningBuild, false, false, {}},
        {"development build skips the check", {}, document("2400000"), {}, false, {}, QStringLiteral("9999999"),
         false, false, {}, false, 0},
        {"stored attempt of the offered build", {}, document("2400000"), {}, false, "2400000:5", runningBuild, true,
         false, "2400000:4", true},
        {"stored attempt of another build", {}, document("2400000"), {}, false, "2390000:5", runningBuild, true,
         false, "2400000:4", false},
    };
    for (const CheckCase& c : cases)
        run(c);
}

// A usable option replaces the served release: the document offers 2400000, yet
// --force-version=2390000 yields a required 2390000 with no release request. The same value under
// --optional-version stays optional. A value that leads to no build falls back to the release
// document and costs the usual one request.
TEST_F(LauncherVersionCheckTest, DeveloperOptionsForceOrOfferABuildOrAChannel)
{
    const QString dev = QStringLiteral("--dev-mode");
    const CheckCase cases[] = {
        {"forced build", {dev, "--force-version=2390000"}, document("2400000"), {}, false, {}, runningBuild, true,
         true, "2390000:1", false, 0},
        {"offered build", {dev, "--optional-version=2390000"}, document("2400000"), {}, false, {}, runningBuild,
         true, false, "2390000:2", false, 0},
        {"forced build that is running", {dev, "--force-version=2377803"}, document("2400000"), {}, false, {},
         runningBuild, false, false, {}, false, 0},
        {"forced channel", {dev, "--force-version=beta"}, document("2400000"), document("2410000"), false, {},
         runningBuild, true, true, "2410000:1", false, 0},
        {"offered channel", {dev, "--optional-version=beta"}, document("2400000"), document("2410000"), false, {},
         runningBuild, true, false, "2410000:2", false, 0},
        // Falls back to the configured channel, whose build is then offered.
        {"channel without a document", {dev, "--force-version=beta"}, document("2400000"), {}, false, {},
         runningBuild, true, false, "2400000:4"},
        {"digits that are no build number", {dev, "--force-version=123"}, document("2400000"), {}, false, {},
         runningBuild, true, false, "2400000:4"},
        // Outside development mode the options count for nothing.
        {"ignored on an ordinary machine", {"--force-version=2390000"}, document("2400000"), {}, false, {},
         runningBuild, true, false, "2400000:4"},
    };
    for (const CheckCase& c : cases)
        run(c);
}

TEST_F(LauncherVersionCheckTest, ANewerOptionalBuildDoesNotLiftARequiredOneStillDownloading)
{
    serve(QStringLiteral("release"), document("2400000"));
    // The required build's index never answers, so it stays downloading.
    HttpsTestServer::Answer slow = HttpsTestServer::status(404);
    // Twice guardMs, so the answer cannot arrive while the test still waits for the check.
    slow.delayMs = 60000;
    m_server.serve(QLatin1Char('/') + LauncherSampleBuild::indexFileName(QStringLiteral("2390000")), slow);

    Scheduler scheduler;
    scheduler.setServerOrder([] { return QStringList(); });
    LauncherUpdater::Hooks updaterHooks;
    updaterHooks.scheduler = &scheduler;
    updaterHooks.runningVersion = [] { return runningBuild; };
    LauncherUpdater updater(updaterHooks);

    LauncherVersionCheck::Hooks hooks;
    hooks.scheduler = &scheduler;
    hooks.updater = &updater;
    hooks.runningVersion = [] { return runningBuild; };
    LauncherVersionCheck check(hooks);
    QSignalSpy finished(&check, &LauncherVersionCheck::launcherVersionCheckFinished);
    // The document is asked for first; the required build starts downloading
    // while it travels.
    check.checkLauncherVersion(false);
    // No event loop runs between this call and the one above, so the check cannot have handled the
    // document's answer yet.
    updater.download(LauncherVersion(QStringLiteral("2390000"), REQUIRED_BY_ZYK));
    ASSERT_TRUE(finished.wait(guardMs));
    EXPECT_TRUE(finished.at(0).at(0).toBool());
    // Build 2400000 without a minimum would be optional by itself, as the first table shows; the
    // required download in progress keeps the result required.
    EXPECT_TRUE(finished.at(0).at(1).toBool());
}
