#pragma once

#include <QtGlobal>

// How many of a page's console messages reach the log. Each message is cut
// short, but a frame of any site can write them in a loop: a document may
// log a few thousand lines, then nothing until the next document loads, so
// no page can fill the disk with the launcher's log.
class PageMessageBudget
{
public:
    static constexpr int messagesPerDocument = 2000;

    // True when one more message may be logged; the first one refused says
    // so in a line of its own.
    bool take();
    // A new document: the count starts again, after a line telling how many
    // of the last document's messages were left out.
    void renew();

private:
    int m_logged = 0;
    qint64 m_dropped = 0;
};
