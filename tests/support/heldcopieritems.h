#pragma once

#include <QSemaphore>

#include <atomic>

// Holds every item of every copier run at its start until opened, and counts
// the items that got that far: a test can act while a run is certainly in
// the middle of its work, and then see how many items it still handled.
class HeldCopierItems
{
public:
    HeldCopierItems();
    // Opens, waits for the runs to end and removes itself.
    ~HeldCopierItems();

    HeldCopierItems(const HeldCopierItems&) = delete;
    HeldCopierItems& operator=(const HeldCopierItems&) = delete;

    // Some item is held; the event loop runs meanwhile.
    bool waitUntilReached(int timeoutMs);
    // Lets every held and later item through.
    void open();
    // Waits, with the event loop running, until no copier run is left.
    static bool waitForRunsToEnd(int timeoutMs);

    int handled() const { return m_handled.load(); }

private:
    QSemaphore m_reached;
    QSemaphore m_open;
    std::atomic<int> m_handled{0};
};
