/*
 * Blocks copier items inside the item observer on one semaphore, while a second one tells the
 * waiting test that an item arrived.
 */
#include "heldcopieritems.h"

#include "copier.h"

#include <QTest>

HeldCopierItems::HeldCopierItems()
{
    Copier::setItemObserver([this](const CopyItem&) {
        ++m_handled;
        m_reached.release();
        // Once open, every waiting and later item passes.
        m_open.acquire();
        // Puts the permit back, so one release is enough for any number of items.
        m_open.release();
    });
}

HeldCopierItems::~HeldCopierItems()
{
    open();
    waitForRunsToEnd(60000);
    // The observer captures this, hence its removal before the members go.
    Copier::setItemObserver({});
}

bool HeldCopierItems::waitUntilReached(int timeoutMs)
{
    return QTest::qWaitFor([this] { return m_reached.tryAcquire(); }, timeoutMs);
}

void HeldCopierItems::open()
{
    if (m_open.available() == 0)
        m_open.release();
}

bool HeldCopierItems::waitForRunsToEnd(int timeoutMs)
{
    return QTest::qWaitFor([] { return Copier::runningRuns() == 0; }, timeoutMs);
}
