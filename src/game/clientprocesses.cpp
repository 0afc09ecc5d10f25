#include "clientprocesses.h"

#include "attachedprocess.h"

#include <QtDebug>

ClientProcesses* ClientProcesses::instance()
{
    // Never destroyed: clients may report their end while the process shuts down.
    static ClientProcesses* const processes = new ClientProcesses;
    return processes;
}

ClientProcesses::ClientProcesses(QObject* parent) : QObject(parent) {}

ClientProcesses::~ClientProcesses()
{
    qDeleteAll(m_processes);
}

void ClientProcesses::add(AttachedProcess* process)
{
    if (!process || m_processes.contains(process))
        return;
    m_processes.insert(process);
    connect(process, &AttachedProcess::finished, this, &ClientProcesses::onProcessFinished);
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
    if (!m_processes.remove(process))
        return;
    qDebug() << "Process" << process->getPid() << "finished with exit code" << exitCode;
    // Later, so that whoever else heard the end may still read the object.
    process->deleteLater();
}
