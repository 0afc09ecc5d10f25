/*
 * Checks that a line repeated in a row is returned only at its 1st, 2nd, 4th, 8th occurrence and
 * so on, with an empty string in between.
 */
#include "foldedlog.h"

#include "qtprinters.h"

#include <gtest/gtest.h>

TEST(FoldedLogTest, RepeatsAreWrittenAtDoublingCountsAndANewLineStartsAgain)
{
    FoldedLog log;
    QStringList written;
    auto note = [&](const QString& kind, const QString& line) {
        const QString text = log.fold(kind, line);
        if (!text.isEmpty())
            written.append(text);
    };
    for (int i = 0; i < 10; ++i)
        note("check", "Checking gui version");
    EXPECT_EQ(written, QStringList({"Checking gui version", "Checking gui version (2 times in a row)",
                                    "Checking gui version (4 times in a row)", "Checking gui version (8 times in a row)"}));

    // Another kind keeps its own count; a changed line is written at once.
    written.clear();
    note("error", "timed out");
    // The eleventh in a row, hence silent: the "error" line in between did not restart the count
    // of "check".
    note("check", "Checking gui version");
    note("error", "refused");
    note("error", "refused");
    EXPECT_EQ(written, QStringList({"timed out", "refused", "refused (2 times in a row)"}));

    written.clear();
    // Without the reset the next line would be the twelfth and stay silent.
    log.reset();
    note("check", "Checking gui version");
    EXPECT_EQ(written, QStringList({"Checking gui version"}));
}
