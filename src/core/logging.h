#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QtGlobal>

class QScrivetLogger;
class Router;
class ScrivetStarter;

// One entry of the recent-message list.
struct LogMessage {
    QDateTime timestamp; // UTC, taken when the handler ran
    int type = 0;        // QtMsgType
    QString category;
    QString message;
};

// The recent-message list never holds more entries than this.
constexpr int kRecentLogMessages = 1001;

// Makes logMessageHandler the process-wide message handler (nothing goes to
// standard error any more), starts one connection attempt of the log viewer
// client and opens this run's log file. Called once, on the main thread,
// right after the application object exists.
void installLogMessageHandler();

// Stamps the message with the UTC time, keeps it in the recent-message list
// and hands it to the Router. Any thread.
void logMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& msg);

// "debug", "warning", "error", "fatal", "info"; empty for any other type.
QString loggingGetTypeStringFromType(int type);

// At most count entries of the recent-message list, newest first.
QList<LogMessage> getLastLogMessages(int count);

// The process-wide objects of the pipeline, created on the main thread by
// installLogMessageHandler or by their first use.
Router* logRouter();
QScrivetLogger* scrivetLogger();
ScrivetStarter* scrivetStarter();

// Starts the log viewer application.
void startScrivet();
// Connects the log stream to the log viewer, starting the viewer when none
// answers. Blocks the calling (main) thread for a few seconds at most.
void connectScrivet();
