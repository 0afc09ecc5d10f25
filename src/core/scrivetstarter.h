#pragma once

#include <QString>

#include <functional>

class QScrivetLogger;

// Makes the log viewer reachable for one client: connects, and when no viewer
// answers starts the viewer application and retries. Every wait is bounded
// and waits on the socket alone, so no other slot runs meanwhile.
class ScrivetStarter
{
public:
    using ProcessStarter = std::function<bool(const QString& program)>;
    using Sleeper = std::function<void(int msecs)>;

    static constexpr int kFirstWaitMs = 1000;
    static constexpr int kAttemptWaitMs = 1000;
    static constexpr int kRetries = 5;
    static constexpr int kRetryDelayMs = 500;

    explicit ScrivetStarter(QScrivetLogger* client);

    // The viewer inside the launcher bundle's resources.
    static QString defaultViewerExecutable();
    void setViewerExecutable(const QString& path) { m_viewerExecutable = path; }
    QString viewerExecutable() const { return m_viewerExecutable; }

    void setProcessStarter(ProcessStarter starter) { m_startProcess = std::move(starter); }
    ProcessStarter processStarter() const { return m_startProcess; }
    void setSleeper(Sleeper sleeper) { m_sleep = std::move(sleeper); }
    Sleeper sleeper() const { return m_sleep; }

    // Starts the viewer detached; false (with the reason logged) when it did
    // not start.
    bool startViewer();
    // True once connected; lines logged meanwhile reach the viewer after
    // the connection record.
    bool connectViewer();

private:
    bool attempt(int waitMs);

    QScrivetLogger* m_client;
    QString m_viewerExecutable;
    ProcessStarter m_startProcess;
    Sleeper m_sleep;
};
