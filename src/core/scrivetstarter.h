#pragma once

#include <QString>

#include <functional>

class QScrivetLogger;

// Makes the log viewer reachable for one client: connects, and when no viewer
// answers starts the viewer application and connects again, then retries four
// times after pauses of 500 ms. Every wait is bounded (1 s for the first
// attempt, 2.5 s of pauses after the start) and waits on the socket alone, so
// no other slot runs meanwhile.
class ScrivetStarter
{
public:
    using ProcessStarter = std::function<bool(const QString& program)>;
    using Sleeper = std::function<void(int msecs)>;

    static constexpr int kFirstWaitMs = 1000;
    static constexpr int kRetries = 5;
    static constexpr int kRetryDelayMs = 500;
    // Longest look at the socket after a pause, for an attempt still
    // connecting.
    static constexpr int kSettleMs = 100;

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
    bool settled();

    QScrivetLogger* m_client;
    QString m_viewerExecutable;
    ProcessStarter m_startProcess;
    Sleeper m_sleep;
};
