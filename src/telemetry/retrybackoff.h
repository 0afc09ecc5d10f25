#pragma once

#include <chrono>

// The pause before the next attempt after a failed delivery: the first pause,
// doubled after every further failure up to the longest, and back to the
// first after a success.
class RetryBackoff
{
public:
    RetryBackoff(std::chrono::milliseconds first, std::chrono::milliseconds longest);

    // The pause to take now; the following one is twice as long.
    std::chrono::milliseconds next();
    void reset();

private:
    std::chrono::milliseconds m_first;
    std::chrono::milliseconds m_longest;
    std::chrono::milliseconds m_next;
};
