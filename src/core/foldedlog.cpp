/*
 * Folds repeats separately for each kind, remembering just its latest line and count.
 */
#include "foldedlog.h"

QString FoldedLog::fold(const QString& kind, const QString& line)
{
    Last& last = m_last[kind];
    // A null line marks a new kind; it would otherwise compare equal to an empty first line.
    if (last.line != line || last.line.isNull()) {
        last.line = line;
        last.times = 1;
        return line;
    }
    ++last.times;
    // A power of two has one bit set: 4 & 3 is 0, 6 & 5 is 4.
    const bool powerOfTwo = (last.times & (last.times - 1)) == 0;
    if (!powerOfTwo)
        return QString();
    return QStringLiteral("%1 (%2 times in a row)").arg(line).arg(last.times);
}
