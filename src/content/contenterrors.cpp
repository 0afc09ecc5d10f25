/*
 * Passes each error report to the installed reporter, or to a warning in the log when none is set.
 */
#include "contenterrors.h"

#include <QMutex>
#include <QtDebug>

namespace {

QMutex reporterMutex;

// Hands out a reference to the shared reporter, so callers hold reporterMutex while they use it.
ContentErrors::Reporter& installed()
{
    static ContentErrors::Reporter reporter;
    return reporter;
}

void defaultReport(const QString& type, const QString& message, const QString& function, const QString& file,
                   int line)
{
    qWarning().noquote() << type << message << function << file << line;
}

} // namespace

void ContentErrors::report(const QString& type, const QString& message, const QString& function,
                           const QString& file, int line)
{
    Reporter reporter;
    {
        // Only the copy is locked; the reporter runs unlocked and may itself report or call
        // setReporter.
        QMutexLocker lock(&reporterMutex);
        reporter = installed();
    }
    if (reporter)
        reporter(type, message, function, file, line);
    else
        defaultReport(type, message, function, file, line);
}

void ContentErrors::setReporter(Reporter reporter)
{
    QMutexLocker lock(&reporterMutex);
    installed() = std::move(reporter);
}
