/*
 * Keeps a set of tracked clients in step with a JSON file on disk. A client enters through add or,
 * at start-up, through readFromFile; both use insert, which connects its finished signal before
 * announcing it. That signal leads to onProcessFinished, which reports the exit, takes the client
 * out of the set, announces the end and queues a write. Queued writes run on pool threads and read
 * the set under m_setMutex, so it may change only under that lock, while reads on the main thread
 * go without it.
 */
#include "clientprocesses.h"

#include "attachedprocess.h"
#include "exceptionlogger.h"
#include "jsonnumber.h"
#include "maceventnotifier.h"
#include "paths.h"
#include "processtable.h"
#include "servers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QtConcurrent>
#include <QtDebug>

#include <algorithm>
#include <limits>
#include <sys/types.h>

namespace {

// Exit codes with a meaning of their own.
constexpr int killedCode = 9;        // SIGKILL: the user or the system ended the client
constexpr int deviceErrorCode = 12;  // the graphics device was lost
constexpr int notReportedCode = 62097;

// A start time read from the process table is rounded to the second of the
// boot time; this much slack keeps rounding and small clock steps from
// dropping a client that did run when the list was written.
constexpr qint64 startTimeSlackMsecs = 1000;

} // namespace

ClientProcesses* ClientProcesses::instance()
{
    // Never destroyed: clients may report their end while the process shuts down.
    static ClientProcesses* const processes = new ClientProcesses;
    return processes;
}

ClientProcesses::ClientProcesses(QObject* parent) : QObject(parent)
{
    // Receivers may take the announcements through queued connections.
    qRegisterMetaType<AttachedProcess*>();
}

ClientProcesses::~ClientProcesses()
{
    // Queued writes use this object and read the clients through their pointers, so they must end
    // before the clients are deleted.
    for (QFuture<void>& write : m_writes)
        write.waitForFinished();
    qDeleteAll(m_processes);
}

void ClientProcesses::insert(AttachedProcess* process)
{
    {
        // The lock ends before processStarted goes out, so a receiver that adds another client
        // does not block on a mutex this thread already holds.
        QMutexLocker lock(&m_setMutex);
        m_processes.insert(process);
    }
    connect(process, &AttachedProcess::finished, this, &ClientProcesses::onProcessFinished);
    emit processStarted(process);
}

void ClientProcesses::add(AttachedProcess* process, bool persist)
{
    // A null or already tracked client is ignored; inserting it again would connect finished twice
    // and announce it twice.
    if (!process || m_processes.contains(process))
        return;
    insert(process);
    if (persist)
        queueWrite();
}

AttachedProcess* ClientProcesses::getProcess(const QString& server, const QString& username) const
{
    // QSet has no fixed order, so with several matching clients it is not determined which one is
    // returned.
    for (AttachedProcess* process : m_processes) {
        if (process->getServerName() == server && process->getUsername() == username)
            return process;
    }
    return nullptr;
}

QList<AttachedProcess*> ClientProcesses::all() const
{
    return m_processes.values();
}

bool ClientProcesses::any(const QString& server) const
{
    for (const AttachedProcess* process : m_processes) {
        if (process->getServerName() == server)
            return true;
    }
    return false;
}

void ClientProcesses::onProcessFinished(AttachedProcess* process, int exitCode)
{
    // A repeated end report for a client already taken out stops here, so its exit is reported
    // once and it is not scheduled for deletion again.
    if (!m_processes.contains(process))
        return;
    reportExit(process, exitCode);
    {
        // A write on a pool thread reads the clients while it holds this lock. Once the pointer is
        // out of the set, no later write can reach the object, and it may be deleted.
        QMutexLocker lock(&m_setMutex);
        m_processes.remove(process);
    }
    // Receivers already see the set without this client, so count() and any() answer for the
    // remaining ones.
    emit processFinished(process, exitCode);
    // Later, so that every receiver of processFinished may still read it.
    process->deleteLater();
    queueWrite();
}

void ClientProcesses::reportExit(const AttachedProcess* process, int exitCode)
{
    const bool crashExit = process->exitStatus() == 1;
    if (crashExit)
        qWarning() << "Process" << process->getPid() << "crashed";
    else
        qDebug() << "Process" << process->getPid() << "finished with exit code" << exitCode;

    // Without a crash status, a code of zero or below is a normal end: 0 or -1 sends
    // clientShutdown and returns, while 1 goes on to the crash handling.
    if (exitCode <= 0 && !crashExit) {
        if (m_events.clientShutdown)
            m_events.clientShutdown(process->getServerName(), process->getUserId());
        else
            qDebug() << "Client shutdown event not sent: no telemetry";
        return;
    }

    const int reportedCode = exitCode == 0 ? 1 : exitCode;
    QString kind = QStringLiteral("ClientCrash");
    bool report = true;
    // Codes 9 and 62097 skip the exception log but still reach clientCrashed below. Code 12 is
    // logged under its own kind, and another code such as 11 as ClientCrash.
    if (reportedCode == killedCode) {
        qDebug() << "Client was terminated using SIGKILL";
        report = false;
    } else if (reportedCode == notReportedCode) {
        report = false;
    } else if (reportedCode == deviceErrorCode) {
        kind = QStringLiteral("ClientCrashDeviceError");
    }
    if (report) {
        ExceptionLogger::instance()->logException(kind,
                                                  QStringLiteral("Client crashed with exitCode: %1").arg(reportedCode),
                                                  QStringLiteral("ClientProcesses::onProcessFinished"),
                                                  QStringLiteral(__FILE__), __LINE__);
    }
    if (m_events.clientCrashed)
        m_events.clientCrashed(process->getServerName(), process->getUserId(), exitCode);
    else
        qDebug() << "Client crash event not sent: no telemetry";
}

void ClientProcesses::queueWrite()
{
    // Finished writes are dropped first, so the list does not grow with every change; what stays
    // is what the destructor has to wait for.
    m_writes.erase(std::remove_if(m_writes.begin(), m_writes.end(),
                                  [](const QFuture<void>& write) { return write.isFinished(); }),
                   m_writes.end());
    m_writes.append(QtConcurrent::run([this] { writeToFile(); }));
}

QString ClientProcesses::listFilePath()
{
    const QString dataFolder = Paths::getVyrLocalAppDataFolder();
    if (dataFolder.isEmpty())
        return QString();
    return dataFolder + QStringLiteral("/Launcher/processes.json");
}

void ClientProcesses::writeToFile()
{
    // The file lock is taken first and held until the file is in place, so
    // the write that copies the set last is also the one that lands last.
    QMutexLocker fileLock(&m_fileMutex);
    QJsonArray processes;
    {
        // Held only while the set is turned into JSON, so the main thread can change the set
        // without waiting for the disk.
        QMutexLocker setLock(&m_setMutex);
        for (const AttachedProcess* process : qAsConst(m_processes)) {
            processes.append(QJsonObject{
                {QStringLiteral("pid"), process->getPid()},
                {QStringLiteral("servername"), process->getServerName()},
                {QStringLiteral("userId"), process->getUserId()},
                {QStringLiteral("username"), process->getUsername()},
            });
        }
    }
    const QByteArray text = QJsonDocument(QJsonObject{{QStringLiteral("processes"), processes}}).toJson(QJsonDocument::Indented);
    qDebug().noquote() << "Writing running processes to file:" << QString::fromUtf8(text);

    const QString path = listFilePath();
    if (path.isEmpty())
        return;
    QDir().mkpath(QFileInfo(path).path());
    // QSaveFile writes to a temporary file and puts it in place at commit, so a failed write
    // leaves the previous list intact.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text) || file.write(text) != text.size() || !file.commit())
        qWarning().noquote() << "Could not write" << path << ":" << file.errorString();
}

bool ClientProcesses::isSameClient(qint64 pid, const QList<qint64>& clientPids, qint64 listWrittenAt)
{
    if (!clientPids.contains(pid))
        return false;
    const qint64 startedAt = ProcessTable::instance().startTime(pid);
    // The system may have given the pid to a newer process. With a list written at 50000, a start
    // at 51000 still passes and one at 51001 is refused. A negative start time, one that could not
    // be determined, is refused too.
    if (startedAt < 0 || startedAt > listWrittenAt + startTimeSlackMsecs) {
        qDebug() << "Process" << pid << "started after the running-process list was written; it is another client";
        return false;
    }
    return true;
}

void ClientProcesses::readFromFile()
{
    qDebug() << "Reading running client processes from file";
    const QString path = listFilePath();
    QFile file(path);
    if (path.isEmpty() || !file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning().noquote() << "Could not read" << path << ":" << file.errorString();
        return;
    }
    // The file's modification time stands for the moment the list was written, and isSameClient
    // measures process start times against it.
    const qint64 writtenAt = QFileInfo(file).lastModified().toMSecsSinceEpoch();
    const QJsonArray entries = QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("processes")).toArray();
    // Malformed text also ends here, because each JSON step yields an empty value instead of
    // failing.
    if (entries.isEmpty())
        return;

    const QString processName = MacEventNotifier::getProcessName();
    // Looked up once for the whole list; each entry is then checked against this one snapshot of
    // pids.
    const QList<qint64> clientPids = MacEventNotifier::instance()->findProcessIds(processName);
    for (const QJsonValue& value : entries) {
        const QJsonObject entry = value.toObject();
        const QJsonValue pidValue = entry.value(QStringLiteral("pid"));
        // A pid the system cannot have reads as none, and no process matches it.
        const qint64 pid = JsonNumber::whole(pidValue, 1, std::numeric_limits<pid_t>::max()).value_or(0);
        const QString server = entry.value(QStringLiteral("servername")).toString();
        if (!Servers::instance()->getServer(server))
            continue;
        qDebug().noquote() << "Checking PID" << pid << "for" << server;
        if (!isSameClient(pid, clientPids, writtenAt)) {
            qDebug().noquote() << "Executables do not match. Expected:"
                               << QDir::toNativeSeparators(Paths::getClientExecutableFile(server)).toLower()
                               << "found:" << processName;
            continue;
        }
        qDebug().noquote() << "Found a running process for" << server;
        // Uses insert instead of add, so no write is queued. An entry without a usable userId is
        // still tracked, with id 0.
        insert(new AttachedProcess(pid, server, entry.value(QStringLiteral("username")).toString(),
                                   int(JsonNumber::whole(entry.value(QStringLiteral("userId")),
                                                         std::numeric_limits<int>::min(),
                                                         std::numeric_limits<int>::max())
                                           .value_or(0))));
    }
}
