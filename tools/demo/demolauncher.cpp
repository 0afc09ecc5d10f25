/*
 * Runs the launcher as a child process in a home folder of its own and reports what it does from
 * its log. start() prepares the folders and a private session bus, resets what the last run left,
 * and starts the program. A timer then calls poll(), which reads new log lines, stores them, and
 * emits them along with the page events found in them. The timer and the process need the Qt event
 * loop, so the wait methods process events while they block. The saw methods search what has been
 * stored since the last start().
 */
#include "demolauncher.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace {

const int pollIntervalMs = 100;

QSet<QString> logFilesIn(const QString& folder)
{
    const QStringList names = QDir(folder).entryList({QStringLiteral("launcherlog-*.txt")}, QDir::Files);
    return QSet<QString>(names.begin(), names.end());
}

} // namespace

DemoLauncher::DemoLauncher(const QString& launcherProgram, const QString& root, QObject* parent)
    : QObject(parent)
    , m_program(launcherProgram)
    , m_root(QDir::cleanPath(root))
{
    m_pollTimer.setInterval(pollIntervalMs);
    connect(&m_pollTimer, &QTimer::timeout, this, &DemoLauncher::poll);
}

DemoLauncher::~DemoLauncher()
{
    // The launcher goes first, so it can't start another client while the clients are being ended,
    // and the bus goes last because the launcher uses it.
    if (isRunning())
        kill();
    endClients();
    stopBus();
}

void DemoLauncher::endClients() const
{
    // The fake client names its records by its pid and writes "started"
    // first and its end last.
    const QFileInfoList records =
        QDir(clientRecordsFolder()).entryInfoList({QStringLiteral("*.events")}, QDir::Files);
    for (const QFileInfo& record : records) {
        QFile events(record.absoluteFilePath());
        // A last line of "started" means the client has not recorded its end. Records with a later
        // line belong to clients that are gone and are skipped.
        if (!events.open(QIODevice::ReadOnly) || events.readAll().trimmed().split('\n').last() != "started")
            continue;
        bool isNumber = false;
        // The file "1234.events" gives pid 1234.
        const qint64 pid = record.completeBaseName().toLongLong(&isNumber);
        QFile name(QStringLiteral("/proc/%1/comm").arg(pid));
        // A pid reused by another program since is left alone.
        if (isNumber && name.open(QIODevice::ReadOnly) && name.readAll().trimmed() == "vyrclient")
            ::kill(pid_t(pid), SIGTERM);
    }
}

QString DemoLauncher::configHome() const
{
    return m_root + QStringLiteral("/home/.config");
}

QString DemoLauncher::dataHome() const
{
    return m_root + QStringLiteral("/home/.local/share");
}

QString DemoLauncher::sharedCacheFolder() const
{
    return dataHome() + QStringLiteral("/Vyr Online/SharedCache");
}

QString DemoLauncher::stagingFolder(const QString& serverKey) const
{
    return sharedCacheFolder() + QLatin1Char('/') + serverKey;
}

QString DemoLauncher::resFilesFolder() const
{
    return sharedCacheFolder() + QStringLiteral("/ResFiles");
}

QString DemoLauncher::logFolder() const
{
    return dataHome() + QStringLiteral("/Zyk/Vyr/Launcher");
}

QString DemoLauncher::clientRecordsFolder() const
{
    return m_root + QStringLiteral("/client-records");
}

QString DemoLauncher::outputFile() const
{
    return m_root + QStringLiteral("/launcher-output.txt");
}

QProcessEnvironment DemoLauncher::environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString home = m_root + QStringLiteral("/home");
    // Home, settings, data, cache and runtime folder all lie below m_root, so the launcher doesn't
    // touch the user's own files.
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome());
    environment.insert(QStringLiteral("XDG_DATA_HOME"), dataHome());
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_root + QStringLiteral("/run"));
    environment.insert(QStringLiteral("VYR_FAKE_CLIENT_RECORDS"), clientRecordsFolder());
    // While no private bus has an address, the inherited one is taken out, or the launcher would
    // reach the user's session. This also holds for dbus-daemon itself, which is started with this
    // environment.
    if (m_busAddress.isEmpty())
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    else
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_busAddress);
    // The browser's sandbox refuses to run as root.
    if (geteuid() == 0)
        environment.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    return environment;
}

// A session bus of its own: the launcher's key-ring and desktop requests
// reach neither the user's key ring nor the user's desktop. Without
// dbus-daemon the launcher runs without a session bus.
QString DemoLauncher::startBus()
{
    // The bus outlives a launcher run and is used again by the next start().
    if (m_bus && m_bus->state() == QProcess::Running)
        return QString();
    // Cleared before environment() is called below, which would otherwise pass on the address of a
    // bus that has ended.
    m_busAddress.clear();
    const QString program = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (program.isEmpty())
        return QString();
    m_bus = std::make_unique<QProcess>();
    m_bus->setProcessEnvironment(environment());
    m_bus->setStandardErrorFile(m_root + QStringLiteral("/dbus-output.txt"), QIODevice::Append);
    m_bus->start(program, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (!m_bus->waitForStarted(5000))
        return QStringLiteral("dbus-daemon did not start: ") + m_bus->errorString();
    const QDeadlineTimer deadline(10000);
    // canReadLine() waits for the newline, so the address is never taken half printed. The loop
    // ends early if the daemon exits, and after ten seconds at the latest.
    while (!m_bus->canReadLine() && !deadline.hasExpired() && m_bus->state() == QProcess::Running)
        m_bus->waitForReadyRead(200);
    m_busAddress = QString::fromUtf8(m_bus->readLine()).trimmed();
    if (m_busAddress.isEmpty())
        return QStringLiteral("dbus-daemon gave no address (see %1/dbus-output.txt)").arg(m_root);
    return QString();
}

void DemoLauncher::stopBus()
{
    if (!m_bus)
        return;
    m_bus->terminate();
    if (!m_bus->waitForFinished(5000)) {
        m_bus->kill();
        m_bus->waitForFinished(2000);
    }
    m_bus.reset();
    m_busAddress.clear();
}

QString DemoLauncher::start(const QStringList& arguments)
{
    if (isRunning())
        return QStringLiteral("the launcher runs already");
    for (const QString& folder : {configHome(), dataHome(), m_root + QStringLiteral("/home/.cache"),
                                  m_root + QStringLiteral("/run"), clientRecordsFolder()}) {
        if (!QDir().mkpath(folder))
            return QStringLiteral("cannot create ") + folder;
    }
    // The runtime folder has to be private to its owner, as programs that put sockets there may
    // check this.
    QFile::setPermissions(m_root + QStringLiteral("/run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString busError = startBus();
    if (!busError.isEmpty())
        return busError;

    // An empty m_logFile makes poll() look for the new log, and the offset and partial line must
    // go with it, since they belong to the old file.
    m_pageEvents.clear();
    m_logLines.clear();
    m_partialLine.clear();
    m_logFile.clear();
    m_logOffset = 0;
    m_exitCode = -1;
    m_exitStatus = QProcess::NormalExit;

    m_process = std::make_unique<QProcess>();
    m_process->setProcessEnvironment(environment());
    m_process->setWorkingDirectory(m_root);
    // The launcher writes its own log; what it prints (the browser's
    // messages mostly) is kept beside it for a look after a failure.
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->setStandardOutputFile(outputFile(), QIODevice::Append);
    // Connected before the process starts, so even a very early exit is noticed.
    connect(m_process.get(), qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
            [this](int code, QProcess::ExitStatus status) {
                m_exitCode = code;
                m_exitStatus = status;
                // Reads the lines written since the last tick, so a receiver of finished() sees
                // the whole log.
                poll();
                m_pollTimer.stop();
                emit finished(code, status);
            });
    // Logs of earlier starts stay in the folder; this start's is the new one.
    m_earlierLogs = logFilesIn(logFolder());
    m_process->start(m_program, arguments);
    if (!m_process->waitForStarted(10000))
        return QStringLiteral("%1 did not start: %2").arg(m_program, m_process->errorString());
    m_pollTimer.start();
    return QString();
}

bool DemoLauncher::isRunning() const
{
    return m_process && m_process->state() != QProcess::NotRunning;
}

qint64 DemoLauncher::pid() const
{
    return m_process ? m_process->processId() : 0;
}

bool DemoLauncher::terminate(int timeoutMs)
{
    // pid() is 0 when nothing runs, and a signal to pid 0 would go to the caller's whole process
    // group.
    if (!isRunning())
        return true;
    ::kill(pid_t(pid()), SIGTERM);
    return waitForExit(timeoutMs);
}

void DemoLauncher::kill()
{
    // Guards against pid 0 as terminate() does.
    if (!isRunning())
        return;
    ::kill(pid_t(pid()), SIGKILL);
    waitForExit(10000);
}

// Returns true as soon as the condition holds, and gives up early when the launcher has exited,
// since no more log lines will come. The condition is called again and again, so it should be
// cheap and free of side effects.
bool DemoLauncher::waitFor(const std::function<bool()>& condition, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        // Asked once more because time may have passed since the loop's own check.
        if (deadline.hasExpired() || !isRunning())
            return condition();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        // processEvents() returns at once when nothing is pending; this short wait keeps the loop
        // from spinning and ends early if the launcher exits.
        if (m_process)
            m_process->waitForFinished(20);
    }
    return true;
}

bool DemoLauncher::waitForExit(int timeoutMs)
{
    if (!m_process)
        return true;
    const QDeadlineTimer deadline(timeoutMs);
    while (isRunning() && !deadline.hasExpired()) {
        // Keeps the poll timer going, so log lines still arrive during the wait.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        m_process->waitForFinished(50);
    }
    return !isRunning();
}

QString DemoLauncher::findLogFile() const
{
    const QString folder = logFolder();
    QString newest;
    QDateTime newestTime;
    for (const QString& name : logFilesIn(folder)) {
        if (m_earlierLogs.contains(name))
            continue;
        const QDateTime modified = QFileInfo(folder + QLatin1Char('/') + name).lastModified();
        // The first candidate is taken as it is, because newestTime holds no valid time yet.
        if (newest.isEmpty() || modified > newestTime) {
            newest = folder + QLatin1Char('/') + name;
            newestTime = modified;
        }
    }
    return newest;
}

void DemoLauncher::poll()
{
    if (m_logFile.isEmpty())
        m_logFile = findLogFile();
    // The launcher may not have created its log yet; the next tick looks again.
    if (m_logFile.isEmpty())
        return;
    QFile file(m_logFile);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(m_logOffset))
        return;
    const QByteArray bytes = file.readAll();
    // Counts all bytes read, even those of an unfinished line, which wait in m_partialLine.
    // Reading "ab\ncd" moves the offset by 5, reports "ab" and keeps "cd"; a later "e\n" completes
    // "cde".
    m_logOffset += bytes.size();
    m_partialLine += bytes;
    const int end = m_partialLine.lastIndexOf('\n') + 1;
    const QList<QByteArray> lines = m_partialLine.left(end).split('\n');
    m_partialLine.remove(0, end);
    for (const QByteArray& bytesOfLine : lines) {
        // The piece after the last newline is empty, and so are blank log lines; neither is
        // reported.
        if (bytesOfLine.isEmpty())
            continue;
        // Only whole lines are decoded, so a character of several bytes is never cut between two
        // reads.
        const QString line = QString::fromUtf8(bytesOfLine);
        // Stored before the signal, so a receiver that calls sawLog() already finds the line.
        m_logLines.append(line);
        emit logLine(line);
        for (const PageEvent& event : parsePageEvents(line)) {
            m_pageEvents.append(event);
            emit pageEvent(event);
        }
    }
}

QList<DemoLauncher::PageEvent> DemoLauncher::parsePageEvents(const QString& logLine)
{
    // Only characters that encodeURIComponent leaves as they are, so the
    // event reads the same however the log quotes the console message.
    static const QRegularExpression pattern(QStringLiteral("vyrdemo:([A-Za-z]+)\\?([A-Za-z0-9%&=._~*'()!-]*)"));
    QList<PageEvent> events;
    // One log line may hold several events. "vyrdemo:row?key=kal" gives the name "row" and the
    // query "key=kal". The question mark is required, but the query behind it may be empty.
    QRegularExpressionMatchIterator matches = pattern.globalMatch(logLine);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        events.append(PageEvent{match.captured(1), QUrlQuery(match.captured(2))});
    }
    return events;
}

// Compares only the expected keys; an event may carry more. An empty list matches every event.
bool DemoLauncher::PageEvent::has(const QList<QPair<QString, QString>>& expected) const
{
    for (const auto& [key, wanted] : expected) {
        if (value(key) != wanted)
            return false;
    }
    return true;
}

// Without values, the name alone decides.
bool DemoLauncher::sawPageEvent(const QString& name, const QList<QPair<QString, QString>>& values) const
{
    for (const PageEvent& event : m_pageEvents) {
        if (event.name == name && event.has(values))
            return true;
    }
    return false;
}

bool DemoLauncher::sawLog(const QString& text) const
{
    for (const QString& line : m_logLines) {
        if (line.contains(text))
            return true;
    }
    return false;
}

QString DemoLauncher::logTail(int lines) const
{
    // With 50 lines stored and 20 asked for, the tail begins at index 30; with 5 stored, qMax
    // turns -15 into 0 and all of them are returned.
    return QStringList(m_logLines.mid(qMax(0, m_logLines.size() - lines))).join(QLatin1Char('\n'));
}
