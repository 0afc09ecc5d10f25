/*
 * Drives LauncherUpdater through download, verification and hand-over to an updater program, using
 * a local HTTPS server and sample builds. The updater program in these builds is a recorder: it
 * writes its arguments and working folder to a file that the test polls. A finished download or
 * verification writes a status file holding "build:type", which makes the build pending; a
 * successful hand-over removes it. The fixture replaces the scheduler, the running version, the
 * launcher arguments and the exit call through hooks, and collects signals as short strings.
 * Several singletons are shared by the process, so set-up and tear-down return them to a known
 * state.
 */
#include "launcherupdater.h"

#include "commandline.h"
#include "config.h"
#include "encryption.h"
#include "eventlogger.h"
#include "httpstestserver.h"
#include "launchersamplebuild.h"
#include "logcapture.h"
#include "memorykeystore.h"
#include "paths.h"
#include "qtprinters.h"
#include "scheduler.h"
#include "testcertificates.h"
#include "testenvironment.h"
#include "userinformation.h"

#include "vyr_launcher/launcher.pb.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

#include <sys/stat.h>

namespace {

// Upper limit for every wait in this file that expects something to happen. Such a wait returns as
// soon as its condition holds, so the limit costs time only in a failing test.
constexpr int guardMs = 60000;
// The in-flight request a cancel has to wait for; long enough for the test to
// act while it is still under way on a loaded machine.
constexpr int heldAnswerMs = 2500;

// Chosen to lie below the builds offered for download (2350000 and up) and above 2200000, which
// stands for an older pending build.
const QString runningBuild = QStringLiteral("2300000");

// The type is the number after the colon in serialized versions: optional("2400000") appears in
// signals and in the status file as "2400000:4".
LauncherVersion optional(const QString& build)
{
    return LauncherVersion(build, OPTIONAL_BY_ZYK);
}

// Serialized with type 5, as in "2400000:5", so a required build can be told from an optional one
// with the same number.
LauncherVersion required(const QString& build)
{
    return LauncherVersion(build, REQUIRED_BY_ZYK);
}

// A task that only says whether the scheduler started it.
class ProbeTask : public Task
{
public:
    // Finishes within go(), so a started probe does not occupy the scheduler.
    void go() override
    {
        started = true;
        finish(0);
    }
    void cancel() override {}
    void pause() override {}
    void resume() override {}

    bool started = false;
};

// Owns the server, the cache, the scheduler and the updater under test. Tests that loop over cases
// keep one fixture for all of them, so they have to clear the record file, the signals or the exit
// codes themselves where a case depends on them.
class LauncherUpdaterTest : public ::testing::Test
{
protected:
    // Certificate trust and event capture are set once for the suite; single tests only drain the
    // captured events.
    static void SetUpTestSuite()
    {
        TestCertificates::trustTestCa();
        EventLogger::instance()->captureEventsForTests();
    }

    void SetUp() override
    {
        TestEnvironment::resetSettings();
        Config::instance()->initialize();
        CommandLine::instance()->readFromArgumentList({QStringLiteral("vyrlauncher")});
        Paths::resetForTests();
        ASSERT_TRUE(m_cache.isValid());
        ASSERT_TRUE(m_served.isValid());
        ASSERT_TRUE(m_recordFolder.isValid());
        Paths::setSharedCacheFolder(m_cache.path());
        // Downloads go to the local server, which answers from the m_served folder unless a test
        // registers an answer for a path.
        TestCertificates::setProductSetting(QStringLiteral("BinariesBase"), m_server.baseUrl().toString());
        m_server.serveFolder(QStringLiteral("/"), m_served.path());
        m_scheduler.setServerOrder([] { return QStringList(); });
        // The in-memory key store goes in before any user information is touched, so that clearing
        // the login works with m_keys.
        Encryption::setKeyStoreForTests(&m_keys);
        UserInformation::resetForTests();
        UserInformation::instance()->removeUserCredentialsAndAuxiliaryInfo();
        UserInformation::resetForTests();
        // Drops events left over from earlier tests or from this set-up, so the first takeEvents()
        // of a test sees only its own.
        EventLogger::instance()->takeCapturedEventsForTests();
    }

    void TearDown() override
    {
        // The updater goes first because its hooks and signal handlers point into this fixture.
        // Left to the destructor, it would outlive m_signals, m_steps and m_exitCodes, which are
        // declared after it and so destroyed before it.
        m_updater.reset();
        QFile::remove(LauncherUpdater::statusFilePath());
        // Lets the shared instance notice that the status file is gone; otherwise a pending build
        // could carry over into the next test.
        LauncherUpdater::instance()->checkForPendingUpdates();
        UserInformation::resetForTests();
        // m_keys dies with the fixture, so the global pointer to it must be cleared before that.
        Encryption::setKeyStoreForTests(nullptr);
        CommandLine::instance()->readFromArgumentList({QStringLiteral("vyrlauncher")});
        Paths::resetForTests();
    }

    // Replaces the previous updater, so a reference from an earlier call is dangling afterwards.
    // The collected signals, steps and exit codes are kept. A status file meant to be pending from
    // the start has to be written before this call.
    LauncherUpdater& makeUpdater(const QStringList& launcherArguments = {}, const QString& running = runningBuild)
    {
        LauncherUpdater::Hooks hooks;
        hooks.scheduler = &m_scheduler;
        hooks.runningVersion = [running] { return running; };
        hooks.launcherArguments = [launcherArguments] { return launcherArguments; };
        // Records the exit code instead of ending the process, which lets a test go on after a
        // hand-over and look at the state it left.
        hooks.exitApplication = [this](int code) { m_exitCodes.append(code); };
        m_updater = std::make_unique<LauncherUpdater>(hooks);
        LauncherUpdater* updater = m_updater.get();
        // Builds entries such as "failed 2400000:4 2". Without a detail the trailing blank is
        // trimmed, giving "started 2400000:4".
        auto record = [this](const QString& what, const LauncherVersion& version, const QString& detail = {}) {
            m_signals.append((what + QLatin1Char(' ') + version.getSerialized() + QLatin1Char(' ') + detail).trimmed());
        };
        QObject::connect(updater, &LauncherUpdater::downloadStarted,
                         [record](LauncherVersion version, bool) { record(QStringLiteral("started"), version); });
        // messageUpdate is recorded as "index"; it arrives between "started" and the end of a
        // download.
        QObject::connect(updater, &LauncherUpdater::messageUpdate,
                         [record](LauncherVersion version, bool, QString) { record(QStringLiteral("index"), version); });
        QObject::connect(updater, &LauncherUpdater::downloadCancelled,
                         [record](LauncherVersion version, bool) { record(QStringLiteral("cancelled"), version); });
        QObject::connect(updater, &LauncherUpdater::downloadFailed, [record](LauncherVersion version, bool, int code) {
            record(QStringLiteral("failed"), version, QString::number(code));
        });
        QObject::connect(updater, &LauncherUpdater::downloadFinished,
                         [record](LauncherVersion version, bool) { record(QStringLiteral("finished"), version); });
        QObject::connect(updater, &LauncherUpdater::updateFailed,
                         [record](LauncherVersion version, bool, LauncherUpdateErrors code) {
                             record(QStringLiteral("updateFailed"), version, QString::number(int(code)));
                         });
        QObject::connect(updater, &LauncherUpdater::startingInstall,
                         [record](LauncherVersion version) { record(QStringLiteral("startingInstall"), version); });
        QObject::connect(updater, &LauncherUpdater::progressUpdate,
                         [this](LauncherVersion, bool, float percentage, QString message) {
                             // Keeps only the messages sent with exactly this percentage, which
                             // gives one entry per step and leaves out ongoing progress. The
                             // comparison is exact, so a sender using another starting value would
                             // leave m_steps empty.
                             if (percentage == 0.001f)
                                 m_steps.append(message);
                         });
        return *updater;
    }

    // Searches everything recorded so far, so it returns at once for a signal that already came.
    // Clear m_signals first when the same text may remain from an earlier case.
    bool waitForSignal(const QString& text)
    {
        return QTest::qWaitFor([&] { return m_signals.contains(text); }, guardMs);
    }

    QString recordPath() const { return m_recordFolder.path() + QStringLiteral("/updater-record"); }

    // A launcher build on the binaries host.
    QList<SampleFile> serveBuild(const QString& build,
                                 const QString& updaterEntry = LauncherSampleBuild::updaterName())
    {
        // The record path becomes part of the build's content, so the updater program knows where
        // to write when it is started.
        const QList<SampleFile> files = LauncherSampleBuild::files(build, recordPath(), updaterEntry);
        const QString error = LauncherSampleBuild::write(m_served.path(), build, files);
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        return files;
    }

    // A launcher build as a finished download leaves it in the shared cache.
    static void placeInCache(const QString& build, const QList<SampleFile>& files)
    {
        for (const SampleFile& file : files) {
            // A "sym:" name stands for a link and has no content of its own in the cache. The
            // entry still goes into the index below.
            if (file.cachedName.startsWith(QLatin1String("sym:")))
                continue;
            const QString error =
                SampleBuild::writeFile(Paths::getResFilesFolder() + QLatin1Char('/') + file.cachedName, file.content);
            ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        }
        const QString error =
            SampleBuild::writeFile(Paths::getLauncherBinaryIndexFile(build), SampleBuild::indexText(files));
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    }

    QList<SampleFile> placeBuildInCache(const QString& build,
                                        const QString& updaterEntry = LauncherSampleBuild::updaterName())
    {
        const QList<SampleFile> files = LauncherSampleBuild::files(build, recordPath(), updaterEntry);
        placeInCache(build, files);
        return files;
    }

    static void writeStatusFile(const QByteArray& contents)
    {
        ASSERT_TRUE(SampleBuild::writeFile(LauncherUpdater::statusFilePath(), contents).isEmpty());
    }

    static QByteArray statusFile()
    {
        QFile file(LauncherUpdater::statusFilePath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
    }

    // The updater runs as a separate process, so its record appears some time after the hand-over.
    // On a timeout the failure is noted and a record with ok == false comes back, which is why
    // callers check ok before using the fields.
    LauncherSampleBuild::UpdaterRecord waitForRecord() const
    {
        LauncherSampleBuild::UpdaterRecord record;
        const bool recorded = QTest::qWaitFor(
            [&] {
                record = LauncherSampleBuild::readRecord(recordPath());
                return record.ok;
            },
            guardMs);
        EXPECT_TRUE(recorded) << "the updater left no record";
        return record;
    }

    // The order is part of the contract with the updater: files folder, index file, application
    // folder, login flag, then "noRestart" if wanted, then the launcher's own arguments. With
    // restart false and launcher arguments {"-v"} that makes six entries, "noRestart" being the
    // fifth and "-v" the sixth.
    QStringList expectedArguments(const QString& build, const QString& storedLogin, bool restart,
                                  const QStringList& launcherArguments) const
    {
        QStringList arguments{Paths::getResFilesFolder(), Paths::getLauncherBinaryIndexFile(build),
                              QCoreApplication::applicationDirPath() + QStringLiteral("/../.."), storedLogin};
        if (!restart)
            arguments.append(QStringLiteral("noRestart"));
        return arguments + launcherArguments;
    }

    // A temporary path may contain symbolic links, as on macOS where /var is one, while a process
    // usually sees its working folder with links resolved. Comparing the canonical form avoids a
    // false mismatch.
    QString cacheFolder() const { return QFileInfo(m_cache.path()).canonicalFilePath(); }

    // The names of the telemetry events recorded since the last call.
    static QStringList takeEvents()
    {
        // Taking the events empties the queue, so a call whose result is ignored serves to discard
        // what happened so far.
        QStringList names;
        for (const EventQueueEntry& entry : EventLogger::instance()->takeCapturedEventsForTests())
            names.append(QString::fromStdString(entry.message->GetDescriptor()->name()));
        return names;
    }

    // The error codes of the install-failure events recorded since the last call.
    static QList<int> takeInstallFailureCodes()
    {
        // Drains the same queue as takeEvents(), so events of other types are lost here. Use only
        // one of the two for the same stretch of a test.
        QList<int> codes;
        for (const EventQueueEntry& entry : EventLogger::instance()->takeCapturedEventsForTests()) {
            // The cast gives null for other message types, which are skipped.
            if (auto* failed = dynamic_cast<const vyr_launcher::LauncherUpdateFailedToStart*>(entry.message.get()))
                codes.append(int(failed->error_code()));
        }
        return codes;
    }

    void storeLogin(bool credentials, bool auxiliary)
    {
        UserInformation* user = UserInformation::instance();
        if (credentials)
            user->setUserCredentials(QStringLiteral("stored-login"));
        if (auxiliary)
            user->setAuxiliaryUserInformation(QStringLiteral("{}"));
        // Drops the instance used for storing, so that the updater has to work from a fresh one.
        UserInformation::resetForTests();
    }

    HttpsTestServer m_server;
    QTemporaryDir m_cache;
    QTemporaryDir m_served;
    QTemporaryDir m_recordFolder;
    Scheduler m_scheduler;
    MemoryKeyStore m_keys;
    std::unique_ptr<LauncherUpdater> m_updater;
    QStringList m_signals;
    QStringList m_steps;
    QList<int> m_exitCodes;
};

} // namespace

TEST_F(LauncherUpdaterTest, ThePendingBuildIsTheBuildNumberOfTheStatusFile)
{
    struct Case {
        const char* name;
        QByteArray contents; // empty: no file
        QString pending;
    };
    // Six digits are too few, and signs, paths or a missing type leave nothing pending. The NUL
    // case gives its length, 9 characters of "2400000:1" plus the NUL plus 4 of "junk" making 14,
    // because a plain string constructor would stop at the NUL.
    const Case cases[] = {
        {"no status file", {}, {}},
        {"a build", "2400000:5", "2400000"},
        {"text after a NUL byte", QByteArray("2400000:1\0junk", 14), "2400000"},
        {"too few digits", "240000:5", {}},
        {"not digits", "24000x0:5", {}},
        {"a sign", "+2400000:5", {}},
        {"a path", "../../x:5", {}},
        {"no type", "2400000", {}},
    };
    for (const Case& c : cases) {
        // Removes the previous case's file, since a case with empty contents writes none.
        QFile::remove(LauncherUpdater::statusFilePath());
        if (!c.contents.isEmpty())
            writeStatusFile(c.contents);
        LauncherUpdater::instance()->checkForPendingUpdates();
        EXPECT_EQ(LauncherUpdater::instance()->getPendingVersion().getVersion(), c.pending) << c.name;
    }
}

TEST_F(LauncherUpdaterTest, TheIndexOfABuildIsReadFromTheSharedCache)
{
    const LauncherVersion version(QStringLiteral("2400000"), UNKNOWN_UNSPECIFIED);
    LogCapture log;
    EXPECT_FALSE(LauncherUpdater::getIndex(version));
    // The log line must name the full path, so that a report shows where the index was expected.
    EXPECT_EQ(log.count("Index file (" + Paths::getLauncherBinaryIndexFile("2400000") + ") is missing!"), 1)
        << log.joined().toStdString();

    SampleBuild::writeFile(Paths::getLauncherBinaryIndexFile("2400000"),
                           "app:/macupdater,ab/cd,0123,10,5,493\nres:x,ef/gh,4567,1,1,420\n");
    const IndexPtr index = LauncherUpdater::getIndex(version);
    ASSERT_TRUE(index);
    ASSERT_EQ(index->entries.size(), 2);
    // The cached name is the second comma-separated field: "res:x,ef/gh,4567,1,1,420" gives
    // "ef/gh".
    EXPECT_EQ(index->entries.at(1)->cachedName, QString("ef/gh"));

    // An index with a path leaving its folder is refused as a whole.
    SampleBuild::writeFile(Paths::getLauncherBinaryIndexFile("2400000"), "app:/macupdater,../../evil,0123,10,5,493\n");
    EXPECT_FALSE(LauncherUpdater::getIndex(version));
    EXPECT_FALSE(LauncherUpdater::getIndex(LauncherVersion(QStringLiteral("abc"), UNKNOWN_UNSPECIFIED)));
}

TEST_F(LauncherUpdaterTest, ADownloadedBuildIsVerifiedAndHandedToTheRecordingUpdater)
{
    const QList<SampleFile> files = serveBuild(QStringLiteral("2400000"));
    const QStringList launcherArguments{QStringLiteral("--telemetry"), QStringLiteral("-p"), QStringLiteral("kal")};
    LauncherUpdater& updater = makeUpdater(launcherArguments);
    const LauncherVersion version = optional(QStringLiteral("2400000"));

    updater.download(version);
    // Holds straight after the call, before any event loop has run, so callers can rely on it
    // without waiting.
    EXPECT_TRUE(updater.isDownloading());
    ASSERT_TRUE(waitForSignal(QStringLiteral("finished 2400000:4"))) << m_signals.join(", ").toStdString();
    EXPECT_EQ(m_signals, QStringList({"started 2400000:4", "index 2400000:4", "finished 2400000:4"}));
    EXPECT_EQ(m_steps, QStringList({"Downloading new version 2400000", "Downloading binary index for new version 2400000",
                                    "Downloading new launcher binaries"}));
    EXPECT_FALSE(updater.isDownloading());
    EXPECT_EQ(updater.getPendingVersion().getSerialized(), QString("2400000:4"));
    // The file and the pending version carry the same text; the file is what a later start of the
    // launcher reads.
    EXPECT_EQ(statusFile(), QByteArray("2400000:4"));
    // This also empties the queue, so the check at the end sees only the event of the install.
    EXPECT_EQ(takeEvents(), QStringList({"LauncherUpdateFound", "LauncherUpdateDownloadStarted",
                                         "LauncherUpdateDownloaded"}));
    for (const SampleFile& file : files) {
        QFile cached(Paths::getResFilesFolder() + QLatin1Char('/') + file.cachedName);
        ASSERT_TRUE(cached.open(QIODevice::ReadOnly)) << file.cachedName.toStdString();
        EXPECT_EQ(cached.readAll(), file.content);
    }

    // The signals of the download are dropped so that the install can be checked for exactly one.
    m_signals.clear();
    EXPECT_TRUE(updater.install(version, true));
    const LauncherSampleBuild::UpdaterRecord record = waitForRecord();
    ASSERT_TRUE(record.ok);
    EXPECT_EQ(record.workingFolder, cacheFolder());
    // No login was stored, so the flag is the text "false". With restart true there is no
    // "noRestart" before the launcher's arguments.
    EXPECT_EQ(record.arguments, expectedArguments("2400000", "false", true, launcherArguments));

    EXPECT_EQ(m_signals, QStringList{"startingInstall 2400000:4"});
    EXPECT_EQ(m_exitCodes, QList<int>{1});
    EXPECT_EQ(Config::instance()->getUpdateAttempt().getSerialized(), QString("2400000:4"));
    // The configuration is thrown away and loaded anew, so the second comparison can succeed only
    // if the attempt was written to storage.
    Config::resetForTests();
    Config::instance()->initialize();
    EXPECT_EQ(Config::instance()->getUpdateAttempt().getSerialized(), QString("2400000:4")) << "stored, not only kept";
    // After a successful hand-over the build is no longer pending, in the file or in memory;
    // otherwise the next start would install it again.
    EXPECT_FALSE(QFile::exists(LauncherUpdater::statusFilePath()));
    EXPECT_TRUE(updater.getPendingVersion().isEmpty());
    struct stat copied {};
    ASSERT_EQ(::stat(QFile::encodeName(Paths::getLauncherUpdaterExecutableFile()).constData(), &copied), 0);
    // The mask keeps the permission bits and the three special bits and drops the file type. The
    // copy must come out as exactly 0755, executable for everyone but writable only by its owner.
    EXPECT_EQ(copied.st_mode & 07777, 0755u);
    EXPECT_EQ(takeEvents(), QStringList{"UpdateStarted"});
}

TEST_F(LauncherUpdaterTest, UpdaterArgumentsFollowTheRestartFlagAndTheStoredLogin)
{
    enum class Call { Install, PendingAtStart, PendingAtExit };
    struct Case {
        const char* name;
        Call call;
        bool credentials;
        bool auxiliary;
        QString loginFlag;
    };
    // The login flag is "true" only when credentials and auxiliary information are both stored;
    // either one alone gives "false".
    const Case cases[] = {
        {"install on request, nothing stored", Call::Install, false, false, "false"},
        {"pending at start, both stored", Call::PendingAtStart, true, true, "true"},
        {"pending at exit, credentials only", Call::PendingAtExit, true, false, "false"},
        {"pending at exit, auxiliary information only", Call::PendingAtExit, false, true, "false"},
    };
    // Store-login values travel to the updater unchanged but never reach the log.
    const QStringList launcherArguments{"-AUTH_LOGIN", "player@example.org", "-AUTH_PASSWORD=hunter2",
                                        "-AUTH_TYPE=exchangecode", "-v"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A record left by the previous case would satisfy waitForRecord() at once and hide an
        // updater that never started.
        QFile::remove(recordPath());
        UserInformation::instance()->removeUserCredentialsAndAuxiliaryInfo();
        UserInformation::resetForTests();
        Config::instance()->clearUpdatedBeforeSplashScreen();
        storeLogin(c.credentials, c.auxiliary);
        placeBuildInCache(QStringLiteral("2400000"));
        writeStatusFile("2400000:4");
        m_exitCodes.clear();

        LogCapture log;
        LauncherUpdater& updater = makeUpdater(launcherArguments);
        takeEvents();
        // Only the install at exit must not bring the launcher back, so only that case expects
        // "noRestart".
        const bool restart = c.call != Call::PendingAtExit;
        const bool started = c.call == Call::Install ? updater.install(optional(QStringLiteral("2400000")), true)
                                                     : updater.installPendingUpdate(restart);
        ASSERT_TRUE(started);
        const LauncherSampleBuild::UpdaterRecord record = waitForRecord();
        ASSERT_TRUE(record.ok);
        EXPECT_EQ(record.arguments, expectedArguments("2400000", c.loginFlag, restart, launcherArguments));
        EXPECT_EQ(m_exitCodes, QList<int>{1});

        const QString logged = log.joined();
        // Makes sure the arguments were logged at all; without it the checks for absent values
        // would pass on an empty log.
        EXPECT_TRUE(logged.contains("Updater arguments:")) << logged.toStdString();
        for (const char* secret : {"player@example.org", "hunter2", "exchangecode"})
            EXPECT_FALSE(logged.contains(QLatin1String(secret))) << secret;
        EXPECT_TRUE(logged.contains("-AUTH_PASSWORD=OMITTED"));

        const QStringList events = takeEvents();
        // Among the three ways to install, only the one at exit sends this event.
        EXPECT_EQ(events.contains("LauncherUpdateAppliedOnShutdown"), c.call == Call::PendingAtExit);
        const QString beforeSplash = Config::instance()->getUpdatedBeforeSplashScreen();
        if (c.call == Call::PendingAtStart) {
            // The value has the form build:type:seconds, as in "2400000:4:" followed by the Unix
            // time of the install. Ten minutes either way are allowed for a slow machine.
            const QRegularExpressionMatch match =
                QRegularExpression(QStringLiteral("^2400000:4:(\\d+)$")).match(beforeSplash);
            ASSERT_TRUE(match.hasMatch()) << beforeSplash.toStdString();
            EXPECT_LE(qAbs(match.captured(1).toLongLong() - QDateTime::currentSecsSinceEpoch()), 600);
        } else {
            EXPECT_TRUE(beforeSplash.isEmpty()) << beforeSplash.toStdString();
        }
    }
}

TEST_F(LauncherUpdaterTest, AHandOverThatFailsReportsItAndKeepsThePendingBuild)
{
    // Each fault breaks a different stage of the hand-over and so has its own error code, except
    // OnlyOldEntry, where the updater is found under its older name and starts.
    enum class Fault { OnlyOldEntry, NoUpdaterEntry, CorruptUpdater, NotAProgram, NoIndex };
    struct Case {
        const char* name;
        Fault fault;
        int code; // 0: the updater starts
        const char* reportKind;
    };
    const Case cases[] = {
        {"only the entry of the older layout", Fault::OnlyOldEntry, 0, nullptr},
        {"no updater in the index", Fault::NoUpdaterEntry, 4, "UpdaterMissingError"},
        {"updater bytes differ from the index", Fault::CorruptUpdater, 5, "UpdaterCopyError"},
        {"updater that cannot be run", Fault::NotAProgram, 7, "UpdaterError"},
        {"index gone", Fault::NoIndex, 3, "UpdaterIndexError"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the cache for each case. The folder itself has to be made again, as
        // QTemporaryDir creates it only once.
        QDir(m_cache.path()).removeRecursively();
        QDir().mkpath(m_cache.path());
        QFile::remove(recordPath());
        m_signals.clear();
        m_exitCodes.clear();
        Config::instance()->clearUpdateAttempt();

        QList<SampleFile> files = LauncherSampleBuild::files(
            "2400000", recordPath(),
            c.fault == Fault::OnlyOldEntry ? LauncherSampleBuild::oldUpdaterName() : LauncherSampleBuild::updaterName());
        // Relies on the sample build listing the updater last. The reference points into the list,
        // so nothing may be added to it while the reference is in use.
        SampleFile& updaterFile = files.last();
        if (c.fault == Fault::NoUpdaterEntry)
            updaterFile.name = QStringLiteral("app:/Contents/MacOS/otherprogram");
        // Changed before the files and the index are written, unlike the corrupt updater below.
        // This case is meant to pass the byte check and fail only when the program is started,
        // with code 7 instead of 5.
        if (c.fault == Fault::NotAProgram)
            updaterFile.content = "neither a script nor a binary\n";
        placeInCache("2400000", files);
        // Changed after the index was written, so bytes and index disagree. The new text is a
        // script that would create the record file if it ever ran, which the last check of the
        // loop would notice.
        if (c.fault == Fault::CorruptUpdater) {
            QFile cached(Paths::getResFilesFolder() + QLatin1Char('/') + updaterFile.cachedName);
            ASSERT_TRUE(cached.open(QIODevice::ReadWrite));
            cached.write("#!/bin/sh\ntouch " + recordPath().toUtf8() + "\n");
        }
        if (c.fault == Fault::NoIndex)
            QFile::remove(Paths::getLauncherBinaryIndexFile("2400000"));
        writeStatusFile("2400000:4");

        LogCapture log;
        LauncherUpdater& updater = makeUpdater();
        takeEvents();
        // Calls startInstall() directly because install() verifies the build first: a missing
        // index ends there with code 2, while here it gives 3. The pending version comes from the
        // status file, read by the time makeUpdater() returned.
        const bool started = updater.startInstall(updater.getPendingVersion(), true);
        if (c.code == 0) {
            EXPECT_TRUE(started);
            EXPECT_TRUE(waitForRecord().ok);
            // The older entry name is a fallback, and the log has to say that it was used.
            EXPECT_TRUE(log.joined().contains("trying to locate old entry"));
            continue;
        }
        EXPECT_FALSE(started);
        EXPECT_EQ(m_signals, QStringList{QStringLiteral("updateFailed 2400000:4 %1").arg(c.code)});
        EXPECT_EQ(log.errorReportKinds(), QStringList{QLatin1String(c.reportKind)});
        EXPECT_EQ(takeInstallFailureCodes(), QList<int>{c.code});
        EXPECT_TRUE(m_exitCodes.isEmpty());
        // A failed hand-over changes nothing lasting: the build stays pending, no update attempt
        // is stored and the application does not exit, so the install can be tried again.
        EXPECT_EQ(statusFile(), QByteArray("2400000:4"));
        EXPECT_EQ(updater.getPendingVersion().getVersion(), QString("2400000"));
        EXPECT_TRUE(Config::instance()->getUpdateAttempt().isEmpty());
        if (c.fault == Fault::CorruptUpdater) {
            EXPECT_FALSE(QFile::exists(Paths::getLauncherUpdaterExecutableFile())) << "nothing unchecked is kept";
        }
        EXPECT_FALSE(QFile::exists(recordPath()));
    }
}

TEST_F(LauncherUpdaterTest, ASecondInstallAfterASuccessfulHandOverStartsNoSecondUpdater)
{
    placeBuildInCache(QStringLiteral("2400000"));
    // The second build is complete in the cache too, so its refusal below cannot come from missing
    // files.
    placeBuildInCache(QStringLiteral("2500000"));
    LauncherUpdater& updater = makeUpdater();
    ASSERT_TRUE(updater.install(optional("2400000"), true));
    ASSERT_TRUE(waitForRecord().ok);
    const QString updaterFile = Paths::getLauncherUpdaterExecutableFile();
    // Remembers the inode of the updater copy. A file put in its place later would have another
    // inode, even with equal content.
    struct stat handedOver {};
    ASSERT_EQ(::stat(QFile::encodeName(updaterFile).constData(), &handedOver), 0);
    // With the record of the first run gone, a new one can only come from a second updater.
    QFile::remove(recordPath());
    m_signals.clear();
    takeEvents();

    // The page may ask again before the exit is through, and the shut-down
    // then tries the pending build: the running updater is left alone.
    LogCapture log;
    EXPECT_FALSE(updater.install(optional("2400000"), true));
    EXPECT_FALSE(updater.install(optional("2500000"), true));
    EXPECT_FALSE(updater.startInstall(optional("2500000"), true));
    // Makes the other build pending as well, so the install at shut-down has something it could
    // start.
    writeStatusFile("2500000:4");
    updater.checkForPendingUpdates();
    EXPECT_FALSE(updater.installPendingUpdate(false));

    // Still the single exit of the first hand-over; the refused calls add no exit, no signal and
    // no error report.
    EXPECT_EQ(m_exitCodes, QList<int>{1});
    EXPECT_TRUE(m_signals.isEmpty()) << m_signals.join(", ").toStdString();
    EXPECT_TRUE(log.errorReportKinds().isEmpty());
    EXPECT_FALSE(takeEvents().contains("UpdateStarted"));
    struct stat now {};
    ASSERT_EQ(::stat(QFile::encodeName(updaterFile).constData(), &now), 0);
    EXPECT_EQ(now.st_ino, handedOver.st_ino) << "the running updater's copy was replaced";
    // Nothing signals that a process was not started, so this gives a wrongly started updater a
    // moment to write its record.
    QTest::qWait(200);
    EXPECT_FALSE(QFile::exists(recordPath())) << "a second updater ran";
}

TEST_F(LauncherUpdaterTest, InstallRefusesABuildThatIsStillDownloadingOrIncomplete)
{
    const QList<SampleFile> files = placeBuildInCache(QStringLiteral("2400000"));
    LauncherUpdater& updater = makeUpdater();
    struct Case {
        const char* name;
        LauncherVersion version;
        std::function<void()> prepare;
        int code;
        const char* reportKind;
    };
    // All cases share one updater, so their order matters. The download comes last because it is
    // still running when the loop ends.
    const Case cases[] = {
        {"a file missing", optional("2400000"),
         [&] { QFile::remove(Paths::getResFilesFolder() + QLatin1Char('/') + files.first().cachedName); }, 2,
         "UpdaterVerificationError"},
        {"index missing", optional("2500000"), [] {}, 2, "UpdaterVerificationError"},
        {"a version that is no build number", LauncherVersion(QStringLiteral("../2400000"), OPTIONAL_BY_ZYK), [] {},
         2, "UpdaterVerificationError"},
        {"still downloading", optional("2600000"), [&] { updater.download(optional("2600000")); }, 1,
         "UpdaterDownloadError"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs before the events are taken, so events caused by the preparation, such as the start
        // of the download, are not counted.
        c.prepare();
        takeEvents();
        LogCapture log;
        EXPECT_FALSE(updater.install(c.version, true));
        EXPECT_EQ(log.errorReportKinds(), QStringList{QLatin1String(c.reportKind)});
        EXPECT_EQ(takeInstallFailureCodes(), QList<int>{c.code});
        EXPECT_FALSE(m_signals.join(' ').contains("updateFailed")) << "a refusal is not announced";
        EXPECT_TRUE(m_exitCodes.isEmpty());
    }
    // Build 2600000 was never served, so its download fails with code 2. Waiting for that ends the
    // test with no download under way.
    ASSERT_TRUE(waitForSignal(QStringLiteral("failed 2600000:4 2")));
}

TEST_F(LauncherUpdaterTest, DownloadRequestsFollowTheQueueRules)
{
    for (const char* build : {"2400000", "2350000", "2500000", "2450000"})
        serveBuild(QString::fromLatin1(build));
    LauncherUpdater& updater = makeUpdater();

    // The version is not cleaned up before the check: a letter among the digits or a leading blank
    // is enough to have the request ignored.
    updater.download(LauncherVersion(QStringLiteral("24000x0"), OPTIONAL_BY_ZYK));
    updater.download(LauncherVersion(QStringLiteral(" 2400000"), OPTIONAL_BY_ZYK));
    EXPECT_FALSE(updater.isDownloading()) << "a version that is no build number is ignored";
    EXPECT_TRUE(m_signals.isEmpty());

    // All requests arrive while the first is in its index step: a lower build
    // is ignored, a higher one takes the queue slot, a later one above the
    // running build replaces it even when lower than the queued one.
    updater.download(optional("2400000"));
    // Ignored although it is above the running 2300000, because it is lower than the 2400000 being
    // downloaded.
    updater.download(optional("2350000"));
    updater.download(optional("2500000"));
    updater.download(optional("2450000"));
    // The build under way keeps its place until its index step has ended, even though it is
    // already cancelled.
    EXPECT_EQ(updater.getDownloadingVersion().getVersion(), QString("2400000"));

    ASSERT_TRUE(waitForSignal(QStringLiteral("finished 2450000:4"))) << m_signals.join(", ").toStdString();
    EXPECT_EQ(m_signals, QStringList({"started 2400000:4", "index 2400000:4", "started 2450000:4", "index 2450000:4",
                                      "finished 2450000:4"}))
        << "an index step that was cancelled ends without a signal";
    // Neither the ignored build nor the one replaced in the queue may cause a request, not even
    // for its index.
    EXPECT_EQ(m_server.requestCount("/" + LauncherSampleBuild::indexFileName("2350000")), 0);
    EXPECT_EQ(m_server.requestCount("/" + LauncherSampleBuild::indexFileName("2500000")), 0);
    for (const SampleFile& file : LauncherSampleBuild::files("2400000", recordPath()))
        EXPECT_EQ(m_server.requestCount("/" + file.cachedName), 0) << "the cancelled build fetched no file";
    EXPECT_EQ(statusFile(), QByteArray("2450000:4"));
    EXPECT_FALSE(updater.isDownloading());
}

TEST_F(LauncherUpdaterTest, ACancelDuringTheFilesStepEndsWithCancelledAndStartsTheQueuedBuild)
{
    const QList<SampleFile> files = serveBuild(QStringLiteral("2400000"));
    serveBuild(QStringLiteral("2500000"));
    for (const SampleFile& file : files) {
        HttpsTestServer::Answer held = HttpsTestServer::ok(file.content);
        // Each file answer is held back, so the second request arrives while the files step is
        // still waiting for data.
        held.delayMs = heldAnswerMs;
        m_server.serve("/" + file.cachedName, held);
    }
    LauncherUpdater& updater = makeUpdater();

    updater.download(optional("2400000"));
    // A file can be requested only after the index was read, so the first such request shows that
    // the files step has begun.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (const SampleFile& file : files)
                if (m_server.requestCount("/" + file.cachedName) > 0)
                    return true;
            return false;
        },
        guardMs));
    takeEvents();
    updater.download(optional("2500000"));
    // The cancel event is there as soon as download() returns; the "cancelled" signal follows once
    // the step has really ended.
    EXPECT_EQ(takeEvents(), QStringList{"LauncherUpdateCancelled"});

    ASSERT_TRUE(waitForSignal(QStringLiteral("finished 2500000:4"))) << m_signals.join(", ").toStdString();
    // Unlike a cancel during the index step, this one is announced, and only then does the queued
    // build start.
    EXPECT_EQ(m_signals, QStringList({"started 2400000:4", "index 2400000:4", "cancelled 2400000:4",
                                      "started 2500000:4", "index 2500000:4", "finished 2500000:4"}));
    EXPECT_EQ(statusFile(), QByteArray("2500000:4")) << "the cancelled build never became pending";
}

TEST_F(LauncherUpdaterTest, ARequiredBuildAfterAnOptionalOneStartsAndBlocksTheScheduler)
{
    const QList<SampleFile> files = serveBuild(QStringLiteral("2400000"));
    for (const SampleFile& file : files) {
        HttpsTestServer::Answer held = HttpsTestServer::ok(file.content);
        held.delayMs = heldAnswerMs;
        // The first request for each file is answered late and the next one at once, so the
        // optional download can be interrupted while the required one runs through quickly.
        m_server.script("/" + file.cachedName, {held, HttpsTestServer::ok(file.content)});
    }
    LauncherUpdater& updater = makeUpdater();

    updater.download(optional("2400000"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_server.requestCount("/" + files.first().cachedName) > 0; }, guardMs));
    // The build number is the same, but the stricter type is a change, so the offer must not be
    // skipped.
    EXPECT_FALSE(updater.skipUpdate(required("2400000")));
    updater.download(required("2400000"));

    ASSERT_TRUE(waitForSignal(QStringLiteral("finished 2400000:5"))) << m_signals.join(", ").toStdString();
    EXPECT_EQ(m_signals, QStringList({"started 2400000:4", "index 2400000:4", "cancelled 2400000:4",
                                      "started 2400000:5", "index 2400000:5", "finished 2400000:5"}));
    // Type 5 replaces 4; the pending build has to carry the requirement on to the next start.
    EXPECT_EQ(statusFile(), QByteArray("2400000:5"));

    // From now on only priority work starts.
    ProbeTask normal;
    ProbeTask priority;
    // The normal task is scheduled before the priority one, so a scheduler that was not blocked
    // would have had the chance to start it.
    emit m_scheduler.schedule(QStringLiteral("kal"), &normal);
    emit m_scheduler.schedulePriorityTask(&priority);
    ASSERT_TRUE(QTest::qWaitFor([&] { return priority.started; }, guardMs));
    // Handles events still waiting, so a late start of the normal task would show before the
    // check.
    QCoreApplication::processEvents();
    EXPECT_FALSE(normal.started);
}

TEST_F(LauncherUpdaterTest, AFailedDownloadReportsItsCodeAndStartsTheQueuedBuild)
{
    serveBuild(QStringLiteral("2500000"));
    struct Case {
        const char* name;
        std::function<void()> serve;
        int code;
        bool indexKept;
        bool queueAnother; // a higher build is asked for during the index step
    };
    const QString indexPath = "/" + LauncherSampleBuild::indexFileName("2400000");
    // Two cases fail in the index step with a higher build queued, the third in the files step
    // with nothing queued. All end with code 2.
    const Case cases[] = {
        {"index not found", [&] { m_server.serve(indexPath, HttpsTestServer::status(404)); }, 2, false, true},
        {"index naming a path outside the cache",
         [&] { m_server.serve(indexPath, HttpsTestServer::ok("app:/Contents/MacOS/macupdater,../../x,00,1,1,493\n")); },
         2, false, true},
        {"a file not found",
         [&] {
             const QList<SampleFile> files = serveBuild(QStringLiteral("2400000"));
             // Earlier cases registered their own answers for this path, so the good index is
             // registered the same way to replace them.
             m_server.serve(indexPath, HttpsTestServer::ok(SampleBuild::indexText(files)));
             m_server.serve("/" + files.first().cachedName, HttpsTestServer::status(404));
         },
         2, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(m_cache.path()).removeRecursively();
        QDir().mkpath(m_cache.path());
        c.serve();
        LauncherUpdater& updater = makeUpdater();
        // Cleared after makeUpdater(), which destroys the previous updater, so signals from its
        // end cannot count for this case.
        m_signals.clear();
        takeEvents();

        updater.download(optional("2400000"));
        if (c.queueAnother)
            updater.download(optional("2500000"));
        // The failure is expected even where a higher build was requested meanwhile: the request
        // cancels the download, but a step that fails first is reported as failed.
        ASSERT_TRUE(waitForSignal(QStringLiteral("failed 2400000:4 %1").arg(c.code))) << m_signals.join(", ").toStdString();
        // A cancelled build that fails is reported as failed, and the queue moves on.
        if (c.queueAnother) {
            ASSERT_TRUE(waitForSignal(QStringLiteral("finished 2500000:4"))) << m_signals.join(", ").toStdString();
        }
        EXPECT_FALSE(m_signals.join(", ").contains(QStringLiteral("cancelled")));
        EXPECT_FALSE(updater.isDownloading());
        // A refused or missing index leaves no file behind. A valid one stays in the cache even
        // when a file of the build could not be fetched.
        EXPECT_EQ(QFile::exists(Paths::getLauncherBinaryIndexFile("2400000")), c.indexKept);
        EXPECT_TRUE(takeEvents().contains("LauncherUpdateFailed"));
        // The failed build never becomes pending; only the queued one does, once it has finished.
        EXPECT_EQ(updater.getPendingVersion().getVersion(), c.queueAnother ? QString("2500000") : QString());
    }
}

TEST_F(LauncherUpdaterTest, SkipUpdateAsksForADownloadOnlyWhenItChangesSomething)
{
    serveBuild(QStringLiteral("2400000"));
    LauncherUpdater& updater = makeUpdater();
    struct Case {
        LauncherVersion offered;
        bool skip;
    };
    auto check = [&](const char* phase, std::initializer_list<Case> cases) {
        for (const Case& c : cases)
            EXPECT_EQ(updater.skipUpdate(c.offered), c.skip) << phase << " " << c.offered.getSerialized().toStdString();
    };
    // The running build is skipped even when it is marked as required, since installing it would
    // change nothing.
    check("idle", {{LauncherVersion(QStringLiteral("abc"), OPTIONAL_BY_ZYK), true},
                   {optional(runningBuild), true},
                   {required(runningBuild), true},
                   {optional("2400000"), false}});

    updater.download(optional("2400000"));
    // Offers are now measured against the build under way: 2390000 is skipped although it is above
    // the running 2300000, and 2410000 is wanted. The same number counts only when it becomes
    // required.
    check("optional build downloading", {{optional("2400000"), true},
                                         {required("2400000"), false},
                                         {optional("2390000"), true},
                                         {optional("2410000"), false}});

    ASSERT_TRUE(waitForSignal(QStringLiteral("finished 2400000:4")));
    // The finished download still counts: offering it again as optional is skipped, while the
    // required type is let through.
    check("optional build downloaded", {{optional("2400000"), true}, {required("2400000"), false}});
}

TEST_F(LauncherUpdaterTest, APendingInstallAtStartHonoursTheStatusFileAndTheRunningBuild)
{
    struct Case {
        const char* name;
        QByteArray status; // empty: no file
        QString placed;    // build in the cache, if any
        QString running;
        bool dropFile;     // one file of the placed build is missing
        bool installs;
        bool statusKept;
    };
    // An older pending build is installed, so going back to 2200000 from 2300000 works. The file
    // goes when the build is installed or already running, and stays when it cannot be read, when
    // files are missing or when a development build is running.
    const Case cases[] = {
        {"no status file", {}, "2400000", runningBuild, false, false, false},
        {"damaged status file", "24x0000:4", "2400000", runningBuild, false, false, true},
        {"pending build is the running one", "2300000:4", "2300000", runningBuild, false, false, false},
        {"pending build older than the running one", "2200000:4", "2200000", runningBuild, false, true, false},
        {"pending build incomplete", "2400000:4", "2400000", runningBuild, true, false, true},
        {"development build", "2400000:4", "2400000", "9999999", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(m_cache.path()).removeRecursively();
        QDir().mkpath(m_cache.path());
        QFile::remove(recordPath());
        m_exitCodes.clear();
        const QList<SampleFile> files = placeBuildInCache(c.placed);
        // The index stays in place, so the missing file has to be found by checking the build's
        // files.
        if (c.dropFile)
            QFile::remove(Paths::getResFilesFolder() + QLatin1Char('/') + files.first().cachedName);
        if (!c.status.isEmpty())
            writeStatusFile(c.status);

        LauncherUpdater& updater = makeUpdater({}, c.running);
        EXPECT_EQ(updater.installPendingUpdate(true), c.installs);
        EXPECT_EQ(QFile::exists(LauncherUpdater::statusFilePath()), c.statusKept);
        if (c.installs) {
            const LauncherSampleBuild::UpdaterRecord record = waitForRecord();
            ASSERT_TRUE(record.ok);
            // The second argument is the index path, which shows which build was handed over.
            EXPECT_EQ(record.arguments.value(1), Paths::getLauncherBinaryIndexFile(c.placed));
            EXPECT_EQ(m_exitCodes, QList<int>{1});
        } else {
            EXPECT_TRUE(m_exitCodes.isEmpty());
        }
    }
}

TEST_F(LauncherUpdaterTest, AVersionGivenOnTheCommandLineDecidesWhatIsInstalledAtStart)
{
    placeBuildInCache(QStringLiteral("2400000"));
    placeBuildInCache(QStringLiteral("2500000"));
    struct Case {
        const char* name;
        QString forced;
        QString installed; // empty: nothing
    };
    // The pending build is 2400000 in every case. A forced version overrides it in both
    // directions: another cached build is installed instead, and forcing the running build
    // prevents the install.
    const Case cases[] = {
        {"the running build", runningBuild, {}},
        {"another build whose files are here", "2500000", "2500000"},
        {"the pending build", "2400000", "2400000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(recordPath());
        // Written anew for each case, because both a hand-over and a forced running build remove
        // it.
        writeStatusFile("2400000:4");
        CommandLine::instance()->readFromArgumentList({"vyrlauncher", "--dev-mode", "--force-version", c.forced});

        LauncherUpdater& updater = makeUpdater();
        EXPECT_EQ(updater.installPendingUpdate(true), !c.installed.isEmpty());
        if (c.installed.isEmpty()) {
            // Forcing the running build also drops the pending one, so it does not return at a
            // later start.
            EXPECT_FALSE(QFile::exists(LauncherUpdater::statusFilePath()));
            continue;
        }
        const LauncherSampleBuild::UpdaterRecord record = waitForRecord();
        ASSERT_TRUE(record.ok);
        EXPECT_EQ(record.arguments.value(1), Paths::getLauncherBinaryIndexFile(c.installed));
    }
}

TEST_F(LauncherUpdaterTest, AnUpdateThatDidNotTakeEffectIsReportedThenAnnounced)
{
    writeStatusFile("2400000:4");
    // Created after the status file is written, so the updater already knows the pending build
    // when it is told of the failure.
    LauncherUpdater& updater = makeUpdater();
    takeEvents();
    LogCapture log;

    // Reports the failure with code 9 and drops the pending build, but sends no signal yet. That
    // way it can be called before anything is connected to show the message.
    updater.setUpdaterFailed(optional("2400000"));
    EXPECT_EQ(log.errorReportKinds(), QStringList{"UpdaterFailedToUpdateError"});
    EXPECT_EQ(takeInstallFailureCodes(), QList<int>{9});
    EXPECT_FALSE(QFile::exists(LauncherUpdater::statusFilePath()));
    EXPECT_TRUE(m_signals.isEmpty());

    // The announcement is a separate call and repeats code 9 for the same version.
    updater.emitUpdateFailed(optional("2400000"));
    EXPECT_EQ(m_signals, QStringList{"updateFailed 2400000:4 9"});
}

TEST_F(LauncherUpdaterTest, VerificationChecksEveryFileButLinksByNameAndRecordsTheBuild)
{
    QList<SampleFile> files = LauncherSampleBuild::files("2400000", recordPath());
    // A link has no content in the cache and placeInCache() writes no file for it. Verification
    // must therefore accept the entry by its "sym:" name instead of looking for a file.
    SampleFile link;
    link.name = QStringLiteral("app:/Contents/Frameworks/libvyrsupport.so.1");
    link.cachedName = QStringLiteral("sym:app:/Contents/Frameworks/libvyrsupport.so");
    files.append(link);
    placeInCache("2400000", files);
    LauncherUpdater& updater = makeUpdater();

    // Verification is not a plain query: on success it writes the status file and makes the build
    // pending with the type it was given, here 6.
    EXPECT_TRUE(updater.verifyBinaryIndex(LauncherVersion(QStringLiteral("2400000"), REQUIRED_BY_AGE)));
    EXPECT_EQ(statusFile(), QByteArray("2400000:6"));
    EXPECT_EQ(updater.getPendingVersion().getSerialized(), QString("2400000:6"));

    // Removes a file other than the first, so a check that stops after one file would not pass.
    QFile::remove(Paths::getResFilesFolder() + QLatin1Char('/') + files.at(1).cachedName);
    EXPECT_FALSE(updater.verifyBinaryIndex(optional("2400000")));
    // The failed call was made with type 4, so the unchanged 6 shows that the earlier record was
    // neither overwritten nor removed.
    EXPECT_EQ(statusFile(), QByteArray("2400000:6")) << "a failed check records nothing";
}
