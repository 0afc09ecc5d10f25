/*
 * Polls a condition while the calling thread's events keep flowing.
 */
#include "waitforcondition.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

bool waitForCondition(const std::function<bool()>& condition, int guardMs)
{
    const QDeadlineTimer deadline(guardMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        // processEvents leaves deferred deletes alone, so objects given to deleteLater() are
        // destroyed here.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}
