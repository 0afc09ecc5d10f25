#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <cstdarg>

// Crash reporting for the whole process: set up once by main, fed by the
// main window and the error reporter, closed last. Every function is safe to
// call when crash reporting is off: it then sends nothing and fails nothing.

void initializeSentry(const QStringList& arguments);
void setState(const QString& state);
void setSessionDuration(const QString& duration);
void setTag(const QString& key, const QString& value);

// Captures one crash-report exception event on the calling thread: type and
// value, with a one-frame stack trace of the function, file and line. True
// when it was queued for sending; one made before crash reporting starts is
// held for it and gives false.
bool sendException(const QString& type, const QString& message, const QString& function, const QString& file,
                   int line);

// The crash test of crash-and-burn mode: a message, an exception, then an
// abort. Does not return.
[[noreturn]] void crashApplication();
// The exit's part of crash reporting that needs the network, before the
// application object goes: waits at most waitMs for the reports being sent,
// then stops sending. Reports not sent, and any captured later, wait on disk
// for the next start.
void stopSendingCrashReports(int waitMs);
void closeSentry();

// The arguments that may reach the crash-report service, each with its
// position in the full list (the program path is 0). Store credentials and
// "zeduredur://" addresses, which carry login codes, are left out.
QList<QPair<int, QString>> reportedCommandLineArguments(const QStringList& arguments);

// Writes the crash-report client's messages to the launcher's log.
void sentry_logger(int level, const char* format, va_list arguments, void* userData);

// Tests only: replaces the waits of the crash test.
void setCrashTestSleepForTests(void (*sleep)(int milliseconds));
