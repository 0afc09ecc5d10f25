/*
 * Counts a document's logged messages up to the limit and the refused ones after it, until renew
 * clears both.
 */
#include "pagemessagebudget.h"

#include "weblog.h"

bool PageMessageBudget::take()
{
    if (m_logged < messagesPerDocument) {
        ++m_logged;
        return true;
    }
    // Comparing the count before its increment limits the warning to the first refusal.
    if (m_dropped++ == 0)
        qCWarning(lcWeb) << "The page has written" << messagesPerDocument
                         << "console messages; the rest are not logged until another page loads";
    return false;
}

void PageMessageBudget::renew()
{
    if (m_dropped > 0)
        qCWarning(lcWeb) << m_dropped << "console messages of the last page were not logged";
    m_logged = 0;
    m_dropped = 0;
}
