#pragma once

#include <QObject>
#include <QSet>
#include <QString>

class AttachedProcess;

// The set of running game clients the launcher tracks. Lives on the main
// thread for the whole run; the set is read and changed only there.
class ClientProcesses : public QObject
{
    Q_OBJECT

public:
    static ClientProcesses* instance();

    explicit ClientProcesses(QObject* parent = nullptr);
    ~ClientProcesses() override;

    // Takes ownership; the client leaves the set when it reports its end.
    void add(AttachedProcess* process);

    int count() const { return m_processes.size(); }
    // True when a tracked client belongs to that server key.
    bool any(const QString& server) const;
    QSet<AttachedProcess*> all() const { return m_processes; }

signals:
    void processStarted(AttachedProcess* process);
    void processFinished(AttachedProcess* process, int exitCode);

private:
    void onProcessFinished(AttachedProcess* process, int exitCode);

    QSet<AttachedProcess*> m_processes;
};
