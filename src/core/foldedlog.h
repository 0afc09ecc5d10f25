#pragma once

#include <QHash>
#include <QString>

// Folds a line that repeats: a retry that fails the same way for hours
// would otherwise write the same lines thousands of times. The first line
// of a kind is written; its repeats are counted and written again only when
// it has come 2, 4, 8 … times in a row, with the count; a different line of
// that kind is written at once and starts a new count.
class FoldedLog
{
public:
    // The text to write for this line now, or an empty text for none.
    QString fold(const QString& kind, const QString& line);
    void reset() { m_last.clear(); }

private:
    struct Last {
        QString line;
        int times = 0;
    };
    QHash<QString, Last> m_last;
};
