/*
 * Answers questions about the system the launcher runs on. Some replies are fixed, the OS name is
 * assembled from release data read under a given root, and the running check goes from a shortened
 * process name to the full path among a candidate's arguments.
 */
#include "platformoperations.h"

#include "osprobes.h"
#include "processtable.h"

#include <QFileInfo>

namespace {

QString versionPart(const std::string& part)
{
    return part.empty() ? QStringLiteral("0") : QString::fromStdString(part);
}

} // namespace

bool isOsSupported()
{
    return true;
}

QString getOsName(const QString& systemRoot)
{
    const std::string root = systemRoot.toStdString();
    return QStringLiteral("%1 %2.%3.%4")
        .arg(QString::fromStdString(hwinfo::GetOsName(root)), versionPart(hwinfo::GetOsMajorVersion(root)),
             versionPart(hwinfo::GetOsMinorVersion(root)), versionPart(hwinfo::GetOsBuildNumber(root)));
}

bool isMinDirectXSupported()
{
    return true;
}

// The path is compared as exact text, so it must be spelled the way the process was started; a
// relative path does not match an absolute one.
bool IsExecutableRunning(const QString& path)
{
    // The kernel keeps at most 15 characters of a process's name.
    const QString name = QFileInfo(path).fileName().left(15);
    ProcessTable& table = ProcessTable::instance();
    // The shortened name only narrows the candidates: programs sharing their first 15 characters
    // are told apart by the path.
    for (const qint64 pid : table.findProcessIds(name)) {
        if (table.hasEnded(pid))
            continue;
        // The program itself, or the script a shell runs.
        if (table.arguments(pid).mid(0, 2).contains(path))
            return true;
    }
    return false;
}

void setupTelemetry()
{
}

QByteArray calculateMachineHash()
{
    return {};
}

QStringList getMachineHashComponents()
{
    return {};
}
