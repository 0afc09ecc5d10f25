/*
 * Tests how log messages are folded, formatted and written to disk. Folding is checked through
 * RecordingLogger, which keeps in memory what LoggerBase passes to outputMessage; the rest drives
 * FileLogger against a real folder of its own for each test and reads the file back. A FileLogger
 * needs a successful initialize before onLog writes anything, and destroying it writes out a run
 * of repeats that is still open. The last test goes through the router and the event loop, as
 * messages from other threads do.
 */
#include "filelogger.h"

#include "logging.h"
#include "router.h"
#include "qtprinters.h"
#include "testenvironment.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QTextCodec>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>

#include <sys/stat.h>

namespace {

// Gives 0 when stat fails. No test expects mode 0, so a missing file shows up as a mismatch. The
// mask leaves only the permission bits, without the file type.
unsigned modeOf(const QString& path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 0777u : 0u;
}

Q_LOGGING_CATEGORY(workerCategory, "worker")

QDateTime at(int occurrence)
{
    // The occurrence number becomes the millisecond of the timestamp, so a written line can be
    // traced back to the message whose time it carries.
    return QDateTime::fromMSecsSinceEpoch(1700000000000LL + occurrence, Qt::UTC);
}

struct Output {
    QDateTime timestamp;
    QString typeString;
    QString channel;
    QString msg;
    int repeatCount;
};

// Overrides only the output step, so the folding done in onLog is the real one and its result can
// be checked without a file.
class RecordingLogger : public LoggerBase
{
public:
    QVector<Output> lines;

protected:
    void outputMessage(const QDateTime& timestamp, const QString& typeString, const QString& channel,
                       const QString& msg, int repeatCount) override
    {
        lines.append({timestamp, typeString, channel, msg, repeatCount});
    }
};

class FileLoggerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = TestEnvironment::root() + QStringLiteral("/logs-")
                 + QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run left. The folder is not made again here: initialize has to
        // create it, and tests that need it earlier call mkpath themselves.
        QDir(folder).removeRecursively();
    }

    QString logFile(const QString& name = QStringLiteral("launcherlog-new.txt")) const
    {
        return folder + QLatin1Char('/') + name;
    }

    static QList<QByteArray> readLines(const QString& path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        // Text that ends in a newline splits into one empty piece too many: "a\nb\n" gives "a",
        // "b" and "". That last piece is dropped below, so the size is the number of lines.
        QList<QByteArray> lines = file.readAll().split('\n');
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        return lines;
    }

    QString folder;
};

} // namespace

// The first message of a run is written at once with count 0. Repeats are then counted and written
// as one line per hundred, with the time of the latest repeat. For 250 messages, numbers 2 to 101
// give a line at 101, 102 to 201 one at 201, and the remaining 49 one at 250. With 101 messages
// nothing remains, so no further line follows.
TEST(LoggerBaseTest, RunsOfRepeatsFoldIntoOneLinePerHundred)
{
    struct Line {
        int repeatCount;
        int occurrence; // whose time the line carries
    };
    struct Case {
        int occurrences;
        QVector<Line> lines;
    };
    const QVector<Case> cases = {
        {1, {{0, 1}}},
        {2, {{0, 1}, {1, 2}}},
        {100, {{0, 1}, {99, 100}}},
        {101, {{0, 1}, {100, 101}}},
        {102, {{0, 1}, {100, 101}, {1, 102}}},
        {250, {{0, 1}, {100, 101}, {100, 201}, {49, 250}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.occurrences);
        RecordingLogger logger;
        for (int i = 1; i <= c.occurrences; ++i)
            logger.onLog(at(i), QtWarningMsg, QStringLiteral("download"), QStringLiteral("stalled"));
        // A different message ends the run and brings out the repeats still being counted; without
        // it the last expected line would be missing.
        logger.onLog(at(1000), QtInfoMsg, QStringLiteral("download"), QStringLiteral("resumed"));

        // One more than the case lists, for the "resumed" line. ASSERT is needed because the loop
        // indexes into the lines.
        ASSERT_EQ(logger.lines.size(), c.lines.size() + 1);
        for (int i = 0; i < c.lines.size(); ++i) {
            EXPECT_EQ(logger.lines[i].msg, QStringLiteral("stalled"));
            EXPECT_EQ(logger.lines[i].typeString, QStringLiteral("warning"));
            EXPECT_EQ(logger.lines[i].channel, QStringLiteral("download"));
            EXPECT_EQ(logger.lines[i].repeatCount, c.lines[i].repeatCount) << "line " << i;
            EXPECT_EQ(logger.lines[i].timestamp, at(c.lines[i].occurrence)) << "line " << i;
        }
        EXPECT_EQ(logger.lines.last().msg, QStringLiteral("resumed"));
        EXPECT_EQ(logger.lines.last().typeString, QStringLiteral("info"));
        EXPECT_EQ(logger.lines.last().repeatCount, 0);
    }
}

// A run continues only while type, category and text are all the same, and the text is compared
// with regard to case. Each entry in others differs from the first message in exactly one of the
// three.
TEST(LoggerBaseTest, AChangeOfTextCategoryOrTypeEndsTheRun)
{
    struct Message {
        int type;
        QString channel;
        QString msg;
    };
    const Message first{QtWarningMsg, QStringLiteral("default"), QStringLiteral("same")};
    const QVector<Message> others = {
        {QtWarningMsg, QStringLiteral("events"), QStringLiteral("same")},
        {QtCriticalMsg, QStringLiteral("default"), QStringLiteral("same")},
        {QtWarningMsg, QStringLiteral("default"), QStringLiteral("Same")},
    };
    for (const Message& other : others) {
        SCOPED_TRACE((other.channel + QLatin1Char(' ') + QString::number(other.type) + QLatin1Char(' ') + other.msg).toStdString());
        RecordingLogger logger;
        logger.onLog(at(1), first.type, first.channel, first.msg);
        // This repeat is held back, so it appears as lines[1] only once the other message arrives.
        logger.onLog(at(2), first.type, first.channel, first.msg);
        logger.onLog(at(3), other.type, other.channel, other.msg);
        ASSERT_EQ(logger.lines.size(), 3);
        EXPECT_EQ(logger.lines[1].repeatCount, 1);
        EXPECT_EQ(logger.lines[2].channel, other.channel);
        EXPECT_EQ(logger.lines[2].typeString, loggingGetTypeStringFromType(other.type));
        EXPECT_EQ(logger.lines[2].msg, other.msg);
        EXPECT_EQ(logger.lines[2].repeatCount, 0);
    }
}

// Type 0, an empty category and an empty text are what untouched members of a logger would hold. A
// logger that compared the first message with such a state would take it for a repeat and hold it
// back.
TEST(LoggerBaseTest, AnEmptyFirstMessageIsWritten)
{
    RecordingLogger logger;
    logger.onLog(at(1), QtDebugMsg, QString(), QString());
    ASSERT_EQ(logger.lines.size(), 1);
    EXPECT_EQ(logger.lines[0].repeatCount, 0);
}

TEST_F(FileLoggerTest, LinesAreUtcTabSeparatedUtf8WhateverTheLocale)
{
    // Kept so that it can be put back, as the codec applies to the whole process. With ISO-8859-1
    // in force, a logger that wrote through the locale's codec would lose the Japanese characters.
    QTextCodec* const localeCodec = QTextCodec::codecForLocale();
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("ISO-8859-1"));
    {
        FileLogger logger;
        ASSERT_TRUE(logger.initialize(folder, logFile()));
        const QDateTime utc(QDate(2026, 3, 4), QTime(5, 6, 7, 89), Qt::UTC);
        // The same moment as utc, written two hours further east: 07:06:07.089 at +7200 seconds
        // has to come out as 05:06:07.089Z.
        const QDateTime twoHoursEast(QDate(2026, 3, 4), QTime(7, 6, 7, 89), Qt::OffsetFromUTC, 7200);
        logger.onLog(utc, QtDebugMsg, QStringLiteral("default"), QStringLiteral("d"));
        logger.onLog(twoHoursEast, QtWarningMsg, QStringLiteral("download"), QStringLiteral("w"));
        logger.onLog(utc, QtCriticalMsg, QStringLiteral("default"), QStringLiteral("c"));
        logger.onLog(utc, QtFatalMsg, QStringLiteral("default"), QStringLiteral("f"));
        logger.onLog(utc, QtInfoMsg, QStringLiteral("events"), QStringLiteral("Gr\u00fc\u00dfe \u65e5\u672c \"q\""));
        // 9 is not a Qt message type. The line is still written, with an empty type field between
        // two tabs.
        logger.onLog(utc, 9, QStringLiteral("default"), QStringLiteral("unknown type"));
        logger.onLog(utc, 9, QStringLiteral("default"), QStringLiteral("unknown type"));
        // Ends the run of two unknown messages, so that their repeat line is in the file before it
        // is read.
        logger.onLog(utc, QtDebugMsg, QStringLiteral("default"), QStringLiteral("end"));

        // The literal with the umlauts is split before "e" because e is a hex digit and would
        // otherwise be read as part of the \x9f escape.
        const QList<QByteArray> expected = {
            "2026-03-04T05:06:07.089Z\tdefault\tdebug\td",
            "2026-03-04T05:06:07.089Z\tdownload\twarning\tw",
            "2026-03-04T05:06:07.089Z\tdefault\terror\tc",
            "2026-03-04T05:06:07.089Z\tdefault\tfatal\tf",
            "2026-03-04T05:06:07.089Z\tevents\tinfo\tGr\xc3\xbc\xc3\x9f" "e \xe6\x97\xa5\xe6\x9c\xac \"q\"",
            "2026-03-04T05:06:07.089Z\tdefault\t\tunknown type",
            "2026-03-04T05:06:07.089Z\tdefault\t\tunknown type (Repeated 1 times)",
            "2026-03-04T05:06:07.089Z\tdefault\tdebug\tend",
        };
        // Each line is in the file as soon as it was logged.
        EXPECT_EQ(readLines(logFile()), expected);
    }
    QTextCodec::setCodecForLocale(localeCodec);
}

// Before closing, the file holds the first message and two lines of a hundred repeats, which
// accounts for 201 of the 250 messages. The last 49 exist only in the logger until its destructor
// writes them.
TEST_F(FileLoggerTest, AnOpenRunOfRepeatsIsWrittenWhenTheFileCloses)
{
    auto logger = std::make_unique<FileLogger>();
    ASSERT_TRUE(logger->initialize(folder, logFile()));
    for (int i = 1; i <= 250; ++i)
        logger->onLog(at(i), QtWarningMsg, QStringLiteral("default"), QStringLiteral("again"));
    EXPECT_EQ(readLines(logFile()).size(), 3);
    logger.reset();

    const QList<QByteArray> lines = readLines(logFile());
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(lines[0].endsWith("\tagain"));
    EXPECT_TRUE(lines[1].endsWith("\tagain (Repeated 100 times)"));
    EXPECT_TRUE(lines[2].endsWith("\tagain (Repeated 100 times)"));
    // formatLine ends its line with a newline, which readLines has split off, so it is cut from
    // the expected text.
    EXPECT_EQ(lines[3], FileLogger::formatLine(at(250), QStringLiteral("warning"), QStringLiteral("default"),
                                               QStringLiteral("again"), 49)
                            .chopped(1));
}

TEST_F(FileLoggerTest, KeepsTheFourNewestEarlierLogFilesAndTheNewOne)
{
    // A folder whose name matches the log file pattern must be neither deleted nor counted. Being
    // the newest entry, it would otherwise take one of the four places from launcherlog-g.txt.
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/launcherlog-folder.txt")));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Names sort differently from ages: the age decides.
    const QVector<QPair<QString, int>> earlier = {
        {QStringLiteral("launcherlog-a.txt"), 3}, {QStringLiteral("launcherlog-b.txt"), 7},
        {QStringLiteral("launcherlog-c.txt"), 1}, {QStringLiteral("launcherlog-d.txt"), 5},
        {QStringLiteral("launcherlog-e.txt"), 6}, {QStringLiteral("launcherlog-f.txt"), 2},
        {QStringLiteral("launcherlog-g.txt"), 4}, {QStringLiteral("notes.txt"), 9},
        {QStringLiteral("launcherlog-h.log"), 8},
    };
    for (const auto& file : earlier) {
        QFile f(logFile(file.first));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("old\n");
        f.close(); // writing the buffer later would stamp the file anew
        // setFileTime works only on an open file; Append opens it without emptying it.
        ASSERT_TRUE(f.open(QIODevice::Append));
        ASSERT_TRUE(f.setFileTime(now.addSecs(-3600 * file.second), QFileDevice::FileModificationTime));
    }

    FileLogger logger;
    ASSERT_TRUE(logger.initialize(folder, logFile()));

    QStringList left = QDir(folder).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    EXPECT_EQ(left, (QStringList{QStringLiteral("launcherlog-a.txt"), QStringLiteral("launcherlog-c.txt"),
                                 QStringLiteral("launcherlog-f.txt"), QStringLiteral("launcherlog-folder.txt"),
                                 QStringLiteral("launcherlog-g.txt"), QStringLiteral("launcherlog-h.log"),
                                 QStringLiteral("launcherlog-new.txt"), QStringLiteral("notes.txt")}));
}

TEST_F(FileLoggerTest, LogFilesAreTheUsersAloneInAFolderThatIsTheUsersAlone)
{
    // A folder and a log file of an earlier version, open to everyone.
    ASSERT_TRUE(QDir().mkpath(folder));
    // Qt's permission flags use one hex digit each for owner, user, group and others, so 0x7755 is
    // mode 0755 here and 0x6644 below is 0644.
    ASSERT_TRUE(QFile::setPermissions(folder, QFileDevice::Permissions(0x7755)));
    QFile earlier(logFile(QStringLiteral("launcherlog-earlier.txt")));
    ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
    earlier.close();
    ASSERT_TRUE(QFile::setPermissions(earlier.fileName(), QFileDevice::Permissions(0x6644)));

    // With no mask, new files and folders get exactly the permissions asked for, so the expected
    // modes cannot come from a strict umask in the environment. The mask is restored before the
    // ASSERT, as an early return would leave it at 0 for later tests.
    const mode_t previousMask = ::umask(0);
    FileLogger logger;
    const bool opened = logger.initialize(folder, logFile());
    ::umask(previousMask);
    ASSERT_TRUE(opened);

    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(logFile()), 0600u);
    // Files that initialize keeps are narrowed as well, not only the one it creates.
    EXPECT_EQ(modeOf(earlier.fileName()), 0600u);
}

// A failed initialize returns false and leaves a logger that can still be called: its messages are
// dropped. The size check at the end shows that nothing was written into the file standing in the
// folder's place.
TEST_F(FileLoggerTest, WithoutAUsableFolderThereIsNoLogFile)
{
    FileLogger noFolder;
    EXPECT_FALSE(noFolder.initialize(QString(), QString()));
    noFolder.onLog(at(1), QtWarningMsg, QStringLiteral("default"), QStringLiteral("goes nowhere"));

    // A file stands where the folder should be.
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile blocker(folder + QStringLiteral("/Launcher"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    FileLogger blocked;
    EXPECT_FALSE(blocked.initialize(blocker.fileName(), blocker.fileName() + QStringLiteral("/launcherlog-x.txt")));
    blocked.onLog(at(1), QtWarningMsg, QStringLiteral("default"), QStringLiteral("goes nowhere"));
    EXPECT_EQ(QFileInfo(blocker.fileName()).size(), 0);
}

TEST_F(FileLoggerTest, ALineFromAWorkerThreadArrivesThroughTheMainLoop)
{
    FileLogger logger;
    ASSERT_TRUE(logger.initialize(folder, logFile()));
    // With Qt's automatic connection type the emitting thread decides: a signal from the main
    // thread, where the logger lives, calls onLog directly, one from another thread is queued for
    // the main event loop.
    QObject::connect(logRouter(), &Router::log, &logger, &LoggerBase::onLog);

    const QDateTime before = QDateTime::currentDateTimeUtc();
    std::unique_ptr<QThread> worker(QThread::create([] { qCInfo(workerCategory) << "from a worker"; }));
    worker->start();
    // wait blocks without running the main event loop, so the worker's line is still queued when
    // the next message is logged. The file is therefore in order of arrival, not of time.
    worker->wait();
    const QDateTime after = QDateTime::currentDateTimeUtc();
    qCInfo(workerCategory) << "from the main thread";

    // The main thread's line is written inside its logging call; the
    // worker's waits for the main loop.
    QList<QByteArray> lines = readLines(logFile());
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].endsWith("\tworker\tinfo\tfrom the main thread"));

    // Gives up after ten seconds, so a line that never arrives fails the size check instead of
    // hanging the test.
    const QDeadlineTimer guard(10000);
    while (readLines(logFile()).size() < 2 && !guard.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    lines = readLines(logFile());
    ASSERT_EQ(lines.size(), 2);
    const QList<QByteArray> fields = lines[1].split('\t');
    ASSERT_EQ(fields.size(), 4);
    EXPECT_EQ(fields[1], "worker");
    EXPECT_EQ(fields[2], "info");
    EXPECT_EQ(fields[3], "from a worker");
    // The time must be that of the logging call in the worker, not of the later write. It has to
    // lie between before and after, with a millisecond to spare on either side.
    const QDateTime stamped = QDateTime::fromString(QString::fromLatin1(fields[0]), Qt::ISODateWithMs);
    EXPECT_GE(stamped, before.addMSecs(-1)) << fields[0].constData();
    EXPECT_LE(stamped, after.addMSecs(1)) << fields[0].constData();
}
