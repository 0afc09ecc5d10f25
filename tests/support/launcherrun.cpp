/*
 * Runs the launcher executable as a child process whose data and runtime folders are temporary
 * ones, so that a test can wait for it, gather its output and read its log file. The constructor
 * sets up the environment before it starts the process, since a child receives its environment at
 * start. The destructor body stops a process still running before the members, and with them the
 * folders, are destroyed.
 */
#include "launcherrun.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

LauncherRun::LauncherRun(const QStringList& arguments, const QProcessEnvironment& extra)
{
    QFile::setPermissions(m_runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), m_data.path());
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Inserted last, so a caller's variable replaces even the folders and the platform set above.
    for (const QString& name : extra.keys())
        environment.insert(name, extra.value(name));
    m_process.setProcessEnvironment(environment);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start(QStringLiteral(VYR_LAUNCHER_EXECUTABLE), arguments);
    m_process.waitForStarted();
}

LauncherRun::~LauncherRun()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished();
    }
}

bool LauncherRun::waitForFinished(int guardMs)
{
    const bool finished = m_process.waitForFinished(guardMs);
    // Moves the buffered output into m_output, also when the guard time ran out.
    output();
    return finished;
}

QString LauncherRun::log() const
{
    const QDir logs(m_data.path() + QStringLiteral("/Zyk/Vyr/Launcher"));
    const QFileInfoList files = logs.entryInfoList({QStringLiteral("launcherlog-*.txt")}, QDir::Files, QDir::Name);
    if (files.isEmpty())
        return QString();
    // The list is sorted by name, so this is the file whose name sorts last.
    QFile file(files.last().absoluteFilePath());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QList<int> LauncherRun::logPositions(const QStringList& texts) const
{
    const QString text = log();
    QList<int> positions;
    for (const QString& wanted : texts)
        positions.append(text.indexOf(wanted));
    return positions;
}
