/*
 * Clamps its limits so that 0 <= first <= longest, then hands out the stored pause and works out
 * the following one.
 */
#include "retrybackoff.h"

#include <algorithm>

RetryBackoff::RetryBackoff(std::chrono::milliseconds first, std::chrono::milliseconds longest)
    : m_first(std::max(first, std::chrono::milliseconds(0)))
    , m_longest(std::max(longest, m_first))
    , m_next(m_first)
{
}

std::chrono::milliseconds RetryBackoff::next()
{
    const std::chrono::milliseconds pause = m_next;
    // With 1 s and 5 s the pauses run 1, 2, 4, 5, 5. Comparing with half the longest before
    // doubling keeps the product from overflowing; the 1 ms floor lets a first pause of zero grow.
    m_next = m_next > m_longest / 2 ? m_longest : std::max(m_next * 2, std::chrono::milliseconds(1));
    return pause;
}

void RetryBackoff::reset()
{
    m_next = m_first;
}
