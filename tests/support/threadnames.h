#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The names of this process's threads as the system shows them (their first
// 15 characters), one entry per running thread: what a test of the process's
// end looks for.
QStringList runningThreadNames();

// For a child process whose end is the test: when the process's exit handlers
// begin (before those added earlier, the libraries' statics among them) and
// threads of this name still run a second later, prints
// threadsAtExitMessage(name) with their number to the standard error. One
// name per process.
void reportThreadsNamedAtExit(const QString& name);
QByteArray threadsAtExitMessage(const QString& name);

// Runs one case of this binary in a child process (which calls
// reportThreadsNamedAtExit) and records a test failure unless it passed there
// and ended normally with no thread of that name left when its exit began.
// Returns what the child printed, for further checks.
QByteArray expectChildEndsWithoutThreadsNamed(const QString& testName, const QString& threadName);
