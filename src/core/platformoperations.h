#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Operations whose behaviour depends on the operating system, in the form
// they take on this one.

// Every Linux the launcher builds on is supported.
bool isOsSupported();

// "<os-release NAME> <major>.<minor>.<build>", a missing version part read as
// "0". systemRoot stands for "/" so tests can use a fixture tree.
QString getOsName(const QString& systemRoot = QStringLiteral("/"));

// There is no DirectX here to fall short of.
bool isMinDirectXSupported();

// Whether a process runs that program: by its name in the process table and
// its path as the program or as the script its interpreter runs.
bool IsExecutableRunning(const QString& path);

void setupTelemetry();

// No machine hash is made on this platform: empty.
QByteArray calculateMachineHash();
QStringList getMachineHashComponents();
