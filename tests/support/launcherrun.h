#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// The real launcher program started by a test: the test's home and settings,
// a data folder of its own (where its log file lands) and a runtime folder of
// its own (where it receives login links), on the offscreen platform.
class LauncherRun
{
public:
    explicit LauncherRun(const QStringList& arguments = {}, const QProcessEnvironment& extra = {});
    ~LauncherRun();

    LauncherRun(const LauncherRun&) = delete;
    LauncherRun& operator=(const LauncherRun&) = delete;

    bool waitForFinished(int guardMs = 120000);
    qint64 pid() const { return m_process.processId(); }
    bool crashed() const { return m_process.exitStatus() == QProcess::CrashExit; }
    int exitCode() const { return m_process.exitCode(); }
    QByteArray output() { return m_output += m_process.readAll(); }

    QString dataFolder() const { return m_data.path(); }
    QString runtimeFolder() const { return m_runtime.path(); }
    // This run's log file, whole; empty while there is none.
    QString log() const;
    // True once the log holds the line.
    bool logContains(const QString& text) const { return log().contains(text); }
    // The positions of the texts in the log, -1 for a missing one: in order
    // when the list is ascending.
    QList<int> logPositions(const QStringList& texts) const;

private:
    QTemporaryDir m_data;
    QTemporaryDir m_runtime;
    QProcess m_process;
    QByteArray m_output;
};
