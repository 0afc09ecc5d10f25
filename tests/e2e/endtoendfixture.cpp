/*
 * Gives each end-to-end test its own folder, a demo service and a launcher whose configuration is
 * written from that service, plus helpers to drive the launcher and inspect what it left behind.
 * SetUp builds both objects in order, and TearDown takes them down in reverse. The helpers in
 * between work on the shared m_launcher and m_service, so they need a SetUp that succeeded.
 * Changes to settings go through files under the launcher's config home; results are read back
 * from logs, recorded client files, the service's request list and the file system.
 */
#include "endtoendfixture.h"

#include "testenvironment.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QUuid>

#include <algorithm>
#include <optional>

#include <sys/stat.h>

// A failed ASSERT returns from here at once. GoogleTest then skips the test body but still runs
// TearDown, which must therefore cope with a launcher that was never made.
void EndToEndFixture::SetUp()
{
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // Only slashes in the test name are replaced, not those in the suite name: suite
    // "Runs/Install" with test "Works/0" gives "Runs/Install.Works_0".
    m_folder = TestEnvironment::root() + QStringLiteral("/e2e/") + QString::fromUtf8(test->test_suite_name())
               + QLatin1Char('.') + QString::fromUtf8(test->name()).replace(QLatin1Char('/'), QLatin1Char('_'));
    // Clearing at the start keeps files of an earlier run from counting as results of this one.
    QDir(m_folder).removeRecursively();
    // The content outlives the test run in the build folder: making it is the
    // slowest part of a first run, and it only changes with its generator.
    m_service = std::make_unique<DemoService>(QStringLiteral(VYR_E2E_CONTENT_FOLDER), m_folder + QStringLiteral("/service"));
    const QString error = m_service->start();
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    // VYR_E2E_LAUNCHER runs the same roads against another build of the
    // launcher, a sanitizer build for one.
    const QString program = qEnvironmentVariable("VYR_E2E_LAUNCHER", QStringLiteral(VYR_LAUNCHER_PROGRAM));
    m_launcher = std::make_unique<DemoLauncher>(program, m_folder + QStringLiteral("/launcher"));
    // Needs both objects: the service supplies the settings, the launcher the place to put them.
    const QString iniError = m_service->writeProductIni(m_launcher->configHome());
    ASSERT_TRUE(iniError.isEmpty()) << iniError.toStdString();
}

void EndToEndFixture::TearDown()
{
    if (m_launcher && m_launcher->isRunning()) {
        // ADD_FAILURE marks the test failed without returning, so the cleanup below still happens.
        // context() reads the launcher, so it has to come before the reset.
        ADD_FAILURE() << "the launcher still ran at the end of the test" << context().toStdString();
        m_launcher->kill();
    }
    m_launcher.reset();
    if (m_service)
        m_service->stop();
    m_service.reset();
}

// The text begins with a line break so that it can be streamed straight after a failure message.
// The two-argument arg() fills both places in one pass, so a "%1" or "%2" inside the path or the
// log is left alone.
QString EndToEndFixture::context() const
{
    if (!m_launcher)
        return QString();
    return QStringLiteral("\nlauncher log %1, last lines:\n%2").arg(m_launcher->logFile(), m_launcher->logTail());
}

// A failed ASSERT leaves only this helper, not the test that called it. Callers that must not go
// on wrap the call in ASSERT_NO_FATAL_FAILURE, as refreshOnce does.
void EndToEndFixture::start(const QStringList& arguments)
{
    const QString error = m_launcher->start(arguments);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
}

void EndToEndFixture::refreshOnce(const QStringList& arguments)
{
    ASSERT_NO_FATAL_FAILURE(start(QStringList{QStringLiteral("--exit-after-refresh")} + arguments));
    ASSERT_TRUE(m_launcher->waitForExit(runTimeoutMs)) << "no exit after the refresh" << context().toStdString();
    // The exit code means something only after a normal exit, so both are checked, and as EXPECT
    // so that both get reported.
    EXPECT_EQ(m_launcher->exitStatus(), QProcess::NormalExit) << context().toStdString();
    EXPECT_EQ(m_launcher->exitCode(), 0) << context().toStdString();
}

void EndToEndFixture::endOrderly()
{
    ASSERT_TRUE(m_launcher->terminate(runTimeoutMs)) << "SIGTERM did not end the launcher" << context().toStdString();
    // A process that dies of the signal itself counts as a crash exit in QProcess, so NormalExit
    // shows that the launcher handled SIGTERM and ended by itself.
    EXPECT_EQ(m_launcher->exitStatus(), QProcess::NormalExit) << context().toStdString();
    EXPECT_EQ(m_launcher->exitCode(), 0) << context().toStdString();
}

bool EndToEndFixture::pageSaysReady() const
{
    return m_launcher->sawPageEvent(QStringLiteral("playable"), {{QStringLiteral("server"), DemoContent::serverKey()},
                                                                 {QStringLiteral("value"), QStringLiteral("true")}});
}

void EndToEndFixture::expectInstalled(DemoContent::Build build)
{
    const SampleClientBuild client = DemoContent::clientBuild(build);
    // Comparing with an empty list, rather than asking isEmpty(), makes a failure print the
    // entries that differ.
    EXPECT_EQ(client.installDifferences(m_launcher->stagingFolder(DemoContent::serverKey())), QStringList())
        << context().toStdString();
    EXPECT_EQ(SampleBuild::missingFromCache(m_launcher->resFilesFolder(), client.binaries + client.prefetch),
              QStringList())
        << context().toStdString();
    EXPECT_EQ(temporaryFiles(m_launcher->sharedCacheFolder()), QStringList());
}

void EndToEndFixture::clickFallbackPlay()
{
    // Empty when xdotool failed or is missing, else its output.
    const auto xdotool = [](const QStringList& arguments) -> std::optional<QString> {
        QProcess tool;
        tool.start(QStringLiteral("xdotool"), arguments);
        // The search below uses --sync, which waits for a matching window; this limit of 30
        // seconds ends that wait if none appears.
        if (!tool.waitForFinished(30000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0)
            return std::nullopt;
        return QString::fromUtf8(tool.readAllStandardOutput());
    };
    const std::optional<QString> found =
        xdotool({QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                 QStringLiteral("--name"), QStringLiteral("^Server list - Vyr Launcher$")});
    ASSERT_TRUE(found) << "no fallback server list on the display (xdotool comes with install-deps)"
                       << context().toStdString();
    // The search prints one window id per line; the first match is used.
    const QString window = found->split(QLatin1Char('\n')).first();
    const std::optional<QString> geometry = xdotool({QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), window});
    ASSERT_TRUE(geometry);
    // The --shell output holds lines such as "WIDTH=640", which gives 640 here and a click at x =
    // 580 below. Without a match, toInt() yields 0 and the next check stops the helper.
    const int windowWidth = QRegularExpression(QStringLiteral("WIDTH=(\\d+)")).match(*geometry).captured(1).toInt();
    ASSERT_GT(windowWidth, 100) << geometry->toStdString();
    // Without a window manager the window mapped last lies on top: the main
    // window may cover the list, and a click goes to what is on top.
    EXPECT_TRUE(xdotool({QStringLiteral("windowraise"), window}));
    // The row sits under the menu bar; the button ends a margin before the
    // window's right edge.
    EXPECT_TRUE(xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), window, QString::number(windowWidth - 60),
                         QStringLiteral("60"), QStringLiteral("click"), QStringLiteral("1")}));
}

// Reads the first record in name order. No record, an unreadable one and a blank one all give an
// empty string.
QString EndToEndFixture::clientEvents(const QString& recordsFolder)
{
    const QStringList names = QDir(recordsFolder).entryList({QStringLiteral("*.events")}, QDir::Files);
    if (names.isEmpty())
        return QString();
    QFile file(recordsFolder + QLatin1Char('/') + names.first());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
}

QStringList EndToEndFixture::clientArguments(const QString& recordsFolder)
{
    const QStringList names = QDir(recordsFolder).entryList({QStringLiteral("*.args")}, QDir::Files);
    if (names.isEmpty())
        return {};
    QFile file(recordsFolder + QLatin1Char('/') + names.first());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList arguments;
    // A NUL cannot occur inside a program argument, while spaces and line breaks can. "a", NUL,
    // "b" gives two entries; a NUL at the very end would add an empty third.
    for (const QByteArray& argument : file.readAll().split('\0'))
        arguments.append(QString::fromUtf8(argument));
    return arguments;
}

// Rewrites the product.ini that SetUp had written, so it must already exist. Blank lines are
// dropped, and each overridden key moves to the end of the file, into whichever section comes
// last.
void EndToEndFixture::overrideProductSettings(const QMap<QString, QString>& values)
{
    QFile file(m_launcher->configHome() + QStringLiteral("/Zyk/Vyr/product.ini"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    file.close();
    for (auto value = values.begin(); value != values.end(); ++value) {
        // With the equals sign in the prefix, overriding "Url" leaves a line "UrlBase=..."
        // untouched.
        const QString prefix = value.key() + QLatin1Char('=');
        lines.erase(std::remove_if(lines.begin(), lines.end(), [&](const QString& line) { return line.startsWith(prefix); }),
                    lines.end());
        lines.append(prefix + value.value());
    }
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    const QByteArray text = (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
    ASSERT_EQ(file.write(text), text.size());
}

void EndToEndFixture::storeCacheFolder(const QString& folder)
{
    QSettings store(m_launcher->configHome() + QStringLiteral("/Zyk/ZEDUREDUR.conf"), QSettings::IniFormat);
    store.setValue(QStringLiteral("CACHEFOLDER"), folder);
    // Writes to disk now instead of at some later point, so that status() covers the write as
    // well.
    store.sync();
    ASSERT_EQ(store.status(), QSettings::NoError);
}

void EndToEndFixture::plantPendingCrashReport()
{
    const QString folder = QFileInfo(m_launcher->logFolder()).filePath() + QStringLiteral("/Crashes/pending");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString id = QUuid::createUuid().toString(QUuid::Id128);
    // The id appears in both the payload and the envelope header, and the item header carries the
    // payload's size in bytes: 83 here, 32 of them the id.
    const QByteArray payload = "{\"event_id\":\"" + id.toLatin1() + "\",\"message\":{\"formatted\":\"left over\"}}";
    QFile file(folder + QLatin1Char('/') + id + QStringLiteral(".envelope"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) << file.fileName().toStdString();
    const QByteArray envelope = "{\"event_id\":\"" + id.toLatin1() + "\"}\n{\"type\":\"event\",\"length\":"
                                + QByteArray::number(payload.size()) + "}\n" + payload + "\n";
    ASSERT_EQ(file.write(envelope), envelope.size());
}

// Joins the captured output and then the log files in name order, so one search covers both. A
// file that cannot be opened adds nothing.
QByteArray EndToEndFixture::printedAndLogged() const
{
    QFile output(m_launcher->outputFile());
    QByteArray text = output.open(QIODevice::ReadOnly) ? output.readAll() : QByteArray();
    const QDir logs(m_launcher->logFolder());
    for (const QString& name : logs.entryList({QStringLiteral("launcherlog-*.txt")}, QDir::Files)) {
        QFile log(logs.filePath(name));
        if (log.open(QIODevice::ReadOnly))
            text += log.readAll();
    }
    return text;
}

QDateTime EndToEndFixture::loggedAt(const QString& text) const
{
    for (const QString& line : m_launcher->logLines()) {
        // The first line containing the text wins, and its part before the first tab is read as
        // the time. Without such a line the result is an invalid QDateTime.
        if (line.contains(text))
            return QDateTime::fromString(line.section(QLatin1Char('\t'), 0, 0), Qt::ISODateWithMs);
    }
    return QDateTime();
}

QList<AccessLog::Request> EndToEndFixture::newRequests()
{
    const QList<AccessLog::Request> all = m_service->requests();
    // With 5 requests seen and 8 in the list, this returns the last 3 and moves the mark to 8, so
    // each call reports only what came since the previous one.
    const QList<AccessLog::Request> fresh = all.mid(m_requestsSeen);
    m_requestsSeen = all.size();
    return fresh;
}

// Maps each path below the folder to its identity and times, so two snapshots compare equal only
// if no file was replaced or touched. The change time also reveals a rewrite that restored size
// and modification time.
QMap<QString, QString> EndToEndFixture::snapshot(const QString& folder)
{
    QMap<QString, QString> files;
    QDirIterator entries(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        struct stat status {};
        // lstat describes a symbolic link itself, not its target. Directories are left out, so a
        // new empty one does not show.
        if (lstat(QFile::encodeName(path).constData(), &status) != 0 || S_ISDIR(status.st_mode))
            continue;
        files.insert(path.mid(folder.size()), QStringLiteral("inode %1 size %2 modified %3.%4 changed %5.%6")
                                                  .arg(status.st_ino)
                                                  .arg(status.st_size)
                                                  .arg(status.st_mtim.tv_sec)
                                                  .arg(status.st_mtim.tv_nsec)
                                                  .arg(status.st_ctim.tv_sec)
                                                  .arg(status.st_ctim.tv_nsec));
    }
    return files;
}

QStringList EndToEndFixture::temporaryFiles(const QString& folder)
{
    QStringList found;
    QDirIterator entries(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        // Matches "a.tmp" as well as "a.tmp.123". The second test looks at the file name alone, so
        // a folder called "x.tmp.d" does not mark its contents.
        if (path.endsWith(QLatin1String(".tmp")) || entries.fileName().contains(QLatin1String(".tmp.")))
            found.append(path.mid(folder.size()));
    }
    return found;
}
