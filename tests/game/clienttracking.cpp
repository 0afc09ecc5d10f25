/*
 * Points Paths at a temporary folder for the life of one object and reads or polls the
 * running-process list found there.
 */
#include "clienttracking.h"

#include "clientprocesses.h"
#include "paths.h"
#include "servers.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

void ensureBuiltInServers()
{
    if (!Servers::instance()->getServer(QStringLiteral("kal")))
        Servers::instance()->initializeServers();
}

DataFolder::DataFolder()
{
    Paths::setVyrLocalAppDataFolder(m_folder.path());
}

DataFolder::~DataFolder()
{
    Paths::setVyrLocalAppDataFolder(QString());
}

QJsonArray DataFolder::processList() const
{
    QFile file(ClientProcesses::listFilePath());
    if (!file.open(QIODevice::ReadOnly))
        return QJsonArray();
    // Malformed JSON gives a null document, so it also ends as an empty array.
    return QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("processes")).toArray();
}

bool DataFolder::waitForProcessCount(int count) const
{
    // The existence check matters for a count of 0, because a missing file reads as an empty list
    // too.
    return QTest::qWaitFor(
        [&] { return QFile::exists(ClientProcesses::listFilePath()) && processList().size() == count; }, 60000);
}
