/*
 * Takes in Qt's log messages, keeps the latest in memory and passes them on through the Router to
 * the log viewer and the log file. logMessageHandler may run on any thread, so the list has its
 * own mutex, and the Router's signal carries the message to its receivers. The process-wide
 * objects are global statics, which is why code that can run during shutdown checks whether they
 * are already destroyed.
 */
#include "logging.h"

#include "filelogger.h"
#include "qscrivetlogger.h"
#include "router.h"
#include "scrivetstarter.h"

#include <QMutex>
#include <QMutexLocker>

#include <deque>

namespace {

// The mutex guards the deque; the newest message is at the back.
struct RecentMessages {
    QMutex mutex;
    std::deque<LogMessage> messages;
};

// Receiver of the forwarder connection: it lives on the main thread, so the
// viewer client is only ever used there.
class ScrivetWrapper : public QObject
{
};

Q_GLOBAL_STATIC(RecentMessages, s_logMessages)
Q_GLOBAL_STATIC(Router, s_router)
Q_GLOBAL_STATIC(QScrivetLogger, s_scrivetLogger)
Q_GLOBAL_STATIC(ScrivetWrapper, s_scrivetWrapper)
Q_GLOBAL_STATIC_WITH_ARGS(ScrivetStarter, s_scrivetStarter, (s_scrivetLogger()))

QScrivetLogger::LogSeverity scrivetSeverity(int type)
{
    // Severities are shifted by one name: Qt's debug becomes Info and Qt's info becomes Notice.
    // Critical, fatal and unknown types all end as Error.
    switch (type) {
    case QtDebugMsg:
        return QScrivetLogger::Info;
    case QtInfoMsg:
        return QScrivetLogger::Notice;
    case QtWarningMsg:
        return QScrivetLogger::Warn;
    default:
        return QScrivetLogger::Error;
    }
}

void forwardToScrivet(const QDateTime& timestamp, int type, const QString& channel, const QString& msg)
{
    if (!s_scrivetLogger.isDestroyed())
        s_scrivetLogger()->log(scrivetSeverity(type), timestamp, QStringLiteral("vyrlauncher"), channel, msg);
}

void remember(const LogMessage& entry)
{
    // A message logged during static destruction may arrive after the list is gone; it is then not
    // remembered.
    if (s_logMessages.isDestroyed())
        return;
    RecentMessages* recent = s_logMessages();
    QMutexLocker lock(&recent->mutex);
    // Makes room before adding, so the list does not exceed kRecentLogMessages even for a moment.
    while (recent->messages.size() >= static_cast<size_t>(kRecentLogMessages))
        recent->messages.pop_front();
    recent->messages.push_back(entry);
}

} // namespace

void installLogMessageHandler()
{
    // Built here, on the main thread, before any message can reach them.
    Router* router = logRouter();
    QScrivetLogger* viewer = scrivetLogger();
    scrivetStarter();

    // From here on messages reach the recent list and the Router. The viewer and the file receive
    // only what is logged after their own connect below.
    qInstallMessageHandler(logMessageHandler);
    viewer->connectToHost();
    // The wrapper is the context object: a message logged on another thread is queued to the
    // wrapper's thread, so forwardToScrivet does not run on the logging thread.
    QObject::connect(router, &Router::log, s_scrivetWrapper(), forwardToScrivet);
    if (FileLogger::instance()->initialize())
        QObject::connect(router, &Router::log, FileLogger::instance(), &LoggerBase::onLog);
}

void logMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& msg)
{
    LogMessage entry;
    entry.timestamp = QDateTime::currentDateTimeUtc();
    entry.type = type;
    entry.category = QString::fromUtf8(context.category);
    entry.message = msg;
    remember(entry);

    // Outside the lock: a receiver that logs comes back in here.
    if (s_router.exists())
        emit s_router()->log(entry.timestamp, entry.type, entry.category, entry.message);
}

QString loggingGetTypeStringFromType(int type)
{
    switch (type) {
    case QtDebugMsg:
        return QStringLiteral("debug");
    case QtWarningMsg:
        return QStringLiteral("warning");
    case QtCriticalMsg:
        return QStringLiteral("error");
    case QtFatalMsg:
        return QStringLiteral("fatal");
    case QtInfoMsg:
        return QStringLiteral("info");
    default:
        return QString();
    }
}

QList<LogMessage> getLastLogMessages(int count)
{
    QList<LogMessage> result;
    if (count <= 0 || s_logMessages.isDestroyed())
        return result;
    RecentMessages* recent = s_logMessages();
    QMutexLocker lock(&recent->mutex);
    // Walks from the back, so the newest entry comes first and the oldest are the ones left out
    // when count is smaller than the list.
    for (auto it = recent->messages.rbegin(); it != recent->messages.rend() && result.size() < count; ++it)
        result.append(*it);
    return result;
}

Router* logRouter()
{
    return s_router();
}

QScrivetLogger* scrivetLogger()
{
    return s_scrivetLogger();
}

ScrivetStarter* scrivetStarter()
{
    return s_scrivetStarter();
}

void startScrivet()
{
    scrivetStarter()->startViewer();
}

void connectScrivet()
{
    scrivetStarter()->connectViewer();
}
