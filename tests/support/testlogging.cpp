/*
 * Buffers log messages from whichever thread emits them and lets gtest's events decide what
 * becomes of them. The start of a test empties the buffer; its end takes the lines out and prints
 * them if the test failed. A single listener object serves both sides, fed by the router's log
 * signal.
 */
#include "testlogging.h"

#include "logging.h"
#include "router.h"
#include "testenvironment.h"

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

QString describe(int type, const QString& category, const QString& msg)
{
    const QString prefix = category.isEmpty() || category == QLatin1String("default")
                               ? QString()
                               : category + QStringLiteral(": ");
    // The three-argument arg() substitutes in one pass, so a "%1" inside a message stays as it is.
    // Category "net" with message "up" ends in "net: up".
    return QStringLiteral("[%1] %2%3").arg(loggingGetTypeStringFromType(type), prefix, msg);
}

class FailureLogPrinter : public ::testing::EmptyTestEventListener
{
public:
    void capture(int type, const QString& category, const QString& msg)
    {
        const QString line = describe(type, category, msg);
        // Written at once rather than at the test's end, so the output survives a child that
        // crashes or is killed.
        if (TestEnvironment::isChild())
            std::fprintf(stderr, "%s\n", line.toUtf8().constData());
        QMutexLocker lock(&m_mutex);
        m_lines.append(line);
    }

    void OnTestStart(const ::testing::TestInfo&) override
    {
        // Drops what was logged between tests, so it is not attributed to this one.
        QMutexLocker lock(&m_mutex);
        m_lines.clear();
    }

    void OnTestEnd(const ::testing::TestInfo& info) override
    {
        QStringList lines;
        {
            QMutexLocker lock(&m_mutex);
            // Swapping keeps the lock short: threads that log meanwhile do not wait for the
            // printing.
            lines.swap(m_lines);
        }
        if (!info.result()->Failed() || lines.isEmpty())
            return;
        std::printf("Log messages of %s.%s:\n", info.test_suite_name(), info.name());
        for (const QString& line : qAsConst(lines))
            std::printf("  %s\n", line.toUtf8().constData());
        std::fflush(stdout);
    }

private:
    QMutex m_mutex;
    QStringList m_lines;
};

} // namespace

void TestLogging::install()
{
    auto* printer = new FailureLogPrinter;
    ::testing::UnitTest::GetInstance()->listeners().Append(printer); // gtest owns it
    // Direct: a worker thread's message is kept even when the test ends
    // before the main loop would deliver it.
    QObject::connect(
        logRouter(), &Router::log, logRouter(),
        [printer](const QDateTime&, int type, const QString& channel, const QString& msg) {
            printer->capture(type, channel, msg);
        },
        Qt::DirectConnection);
    installLogMessageHandler();
}
