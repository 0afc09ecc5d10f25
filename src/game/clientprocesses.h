#pragma once

#include <QFuture>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>

class AttachedProcess;

// The set of running game clients the launcher tracks, and its copy on disk,
// the running-process list "processes.json", from which a restarted launcher
// re-attaches to clients that still run. Lives on the main thread for the
// whole run: the set is changed only there, and announced there through
// processStarted and processFinished. The list is written on the global
// thread pool after every change.
class ClientProcesses : public QObject
{
    Q_OBJECT

public:
    // The telemetry events of a client's end. The event recorder installs
    // its methods here; until it does, the events are only logged.
    struct TelemetryEvents {
        std::function<void(const QString& server, int userId)> clientShutdown;
        std::function<void(const QString& server, int userId, int exitCode)> clientCrashed;
    };

    static ClientProcesses* instance();

    explicit ClientProcesses(QObject* parent = nullptr);
    // Waits for list writes still running.
    ~ClientProcesses() override;

    // Takes ownership and announces the client; with `persist` the list file
    // is written too. The client leaves the set when it reports its end.
    void add(AttachedProcess* process, bool persist = false);

    int count() const { return m_processes.size(); }
    // The first tracked client of that server key and user name (exact), or
    // null.
    AttachedProcess* getProcess(const QString& server, const QString& username) const;
    // A copy of the set, for callers that announce every client.
    QList<AttachedProcess*> all() const;
    // True when a tracked client belongs to that server key.
    bool any(const QString& server) const;

    // Start-up: tracks again every client of the list file that still runs
    // as the game client and is the process the file named. The file is not
    // written back.
    void readFromFile();
    // Writes the list file from the set; nothing without a per-user data
    // folder. Any thread.
    void writeToFile();
    // "<per-user data folder>/Launcher/processes.json"; empty without that
    // folder.
    static QString listFilePath();

    void setTelemetryEvents(TelemetryEvents events) { m_events = std::move(events); }

signals:
    void processStarted(AttachedProcess* process);
    void processFinished(AttachedProcess* process, int exitCode);

private:
    void insert(AttachedProcess* process);
    void onProcessFinished(AttachedProcess* process, int exitCode);
    void reportExit(const AttachedProcess* process, int exitCode);
    void queueWrite();
    // Whether a pid of the list file still names the client it named then.
    static bool isSameClient(qint64 pid, const QList<qint64>& clientPids, qint64 listWrittenAt);

    QSet<AttachedProcess*> m_processes;
    // Serialises writes of the list file; taken before m_setMutex.
    QMutex m_fileMutex;
    // Held by the main thread while it changes the set and by a write while
    // it copies the set.
    mutable QMutex m_setMutex;
    TelemetryEvents m_events;
    QList<QFuture<void>> m_writes;
};
