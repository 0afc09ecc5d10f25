#include "platformoperations.h"

#include "attachedprocess.h"
#include "osprobes.h"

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

bool IsExecutableRunning(const QString& path)
{
    Q_UNUSED(path)
    return false;
}

void closeProcessNicely(AttachedProcess* process)
{
    if (process)
        process->close();
}

void switchToProcess(AttachedProcess* process)
{
    Q_UNUSED(process)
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
