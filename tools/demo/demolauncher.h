#pragma once

#include <QList>
#include <QObject>
#include <QProcess>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrlQuery>

#include <functional>
#include <memory>

// One launcher process of the demo: started with folders of its own (HOME,
// the XDG folders and a private D-Bus session, so the user's settings, key
// ring and cache stay untouched), followed through its log file, and ended
// the way a user or the system ends it.
//
// The demo page writes what it is told and does as console lines
// "vyrdemo:<event>?<query>", which the launcher copies into its log; they
// come out here as page events.
class DemoLauncher : public QObject
{
    Q_OBJECT

public:
    struct PageEvent {
        QString name;
        QUrlQuery values;
        QString value(const QString& key) const { return values.queryItemValue(key, QUrl::FullyDecoded); }
        bool has(const QList<QPair<QString, QString>>& expected) const;
    };

    // root: the run's folder; the launcher's HOME and XDG folders lie below it
    // and are kept from one start to the next.
    DemoLauncher(const QString& launcherProgram, const QString& root, QObject* parent = nullptr);
    ~DemoLauncher() override;

    QString configHome() const;
    QString dataHome() const;
    QString sharedCacheFolder() const;
    QString stagingFolder(const QString& serverKey) const;
    QString resFilesFolder() const;
    QString logFolder() const;
    // Where the fake game client records how it was started and how it ended.
    QString clientRecordsFolder() const;
    // What the launcher printed (standard output and error), every start appended.
    QString outputFile() const;

    // Starts the launcher with these arguments; empty result on success.
    QString start(const QStringList& arguments = {});
    bool isRunning() const;
    qint64 pid() const;

    // SIGTERM, which the launcher handles like the tray's Exit; true when it
    // ended within the time.
    bool terminate(int timeoutMs);
    void kill();
    // Runs the event loop until the condition holds, the launcher has ended
    // or the time is up; returns the condition.
    bool waitFor(const std::function<bool()>& condition, int timeoutMs);
    bool waitForExit(int timeoutMs);
    // Asks every fake game client of this launcher that still runs to end
    // (SIGTERM, as a player closing it): clients outlive the launcher, and
    // the demo's may be told to stay for an hour.
    void endClients() const;
    int exitCode() const { return m_exitCode; }
    QProcess::ExitStatus exitStatus() const { return m_exitStatus; }

    // Everything of this start so far.
    const QList<PageEvent>& pageEvents() const { return m_pageEvents; }
    const QStringList& logLines() const { return m_logLines; }
    QString logFile() const { return m_logFile; }
    // Whether the page reported the event with at least these values.
    bool sawPageEvent(const QString& name, const QList<QPair<QString, QString>>& values = {}) const;
    bool sawLog(const QString& text) const;
    // The last lines of the log, for a failure report.
    QString logTail(int lines = 40) const;

    static QList<PageEvent> parsePageEvents(const QString& logLine);

signals:
    void pageEvent(const DemoLauncher::PageEvent& event);
    void logLine(const QString& line);
    void finished(int exitCode, QProcess::ExitStatus status);

private:
    void poll();
    QString findLogFile() const;
    QString startBus();
    void stopBus();
    QProcessEnvironment environment() const;

    QString m_program;
    QString m_root;
    std::unique_ptr<QProcess> m_process;
    std::unique_ptr<QProcess> m_bus;
    QString m_busAddress;
    QTimer m_pollTimer;
    QSet<QString> m_earlierLogs;
    QString m_logFile;
    qint64 m_logOffset = 0;
    QByteArray m_partialLine;
    QList<PageEvent> m_pageEvents;
    QStringList m_logLines;
    int m_exitCode = -1;
    QProcess::ExitStatus m_exitStatus = QProcess::NormalExit;
};
