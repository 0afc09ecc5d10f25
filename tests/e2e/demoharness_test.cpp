/*
 * Checks the two log parsers that the end-to-end tests draw their conclusions from, using fixed
 * sample lines, so no launcher or server has to run. One turns launcher log lines into named page
 * events with decoded values; the other splits access log lines into fields and sorts requests by
 * their path.
 */
#include "accesslog.h"
#include "demolauncher.h"

#include <gtest/gtest.h>

// What the demo and the end-to-end tests read back: the page's lines as the
// launcher's log holds them, and nginx's access log.

TEST(DemoHarness, PageEventsReadTheSameHoweverTheLogQuotesTheConsoleMessage)
{
    // The username decodes to a"b\c d. Quote, backslash and space travel percent-encoded, so they
    // cannot be mistaken for the log's own quoting or for the end of the event.
    const QString event = QStringLiteral("vyrdemo:process?server=kal&username=a%22b%5Cc%20d&running=false&seq=7");
    const QStringList lines = {
        QStringLiteral("2026-12-17T07:05:42.421Z\tweb\tdebug\tinfo: \"") + event + QStringLiteral("\" 34 \"https://127.0.0.1:1/x.js\""),
        QStringLiteral("2026-12-17T07:05:42.421Z\tweb\tdebug\tinfo: ") + event + QStringLiteral(" 34 https://127.0.0.1:1/x.js"),
    };
    for (const QString& line : lines) {
        const QList<DemoLauncher::PageEvent> events = DemoLauncher::parsePageEvents(line);
        ASSERT_EQ(events.size(), 1) << line.toStdString();
        EXPECT_EQ(events.first().name, QStringLiteral("process"));
        EXPECT_EQ(events.first().value(QStringLiteral("username")), QStringLiteral("a\"b\\c d"));
        EXPECT_EQ(events.first().value(QStringLiteral("running")), QStringLiteral("false"));
    }
    // The word alone is not enough: without the colon and a name after it there is no event.
    EXPECT_TRUE(DemoLauncher::parsePageEvents(QStringLiteral("info: \"vyrdemo is not an event\"")).isEmpty());
}

TEST(DemoHarness, AccessLogLinesAndWhatCountsAsDownloading)
{
    AccessLog::Request request;
    ASSERT_TRUE(AccessLog::parseLine(QStringLiteral("1797490872.857 200 5105 0.250 GET stall /bin/d6/d6f0e2f6"), &request));
    EXPECT_EQ(request.status, 200);
    EXPECT_EQ(request.bytes, 5105);
    EXPECT_DOUBLE_EQ(request.duration, 0.25);
    EXPECT_EQ(request.fault, QStringLiteral("stall"));
    EXPECT_EQ(AccessLog::cachedName(request), QStringLiteral("d6/d6f0e2f6"));
    // A line cut off after the byte count is refused, not returned half filled.
    EXPECT_FALSE(AccessLog::parseLine(QStringLiteral("1797490872.857 200 5105"), &request));

    struct Case {
        const char* path;
        bool content;
        bool bundlePart;
    };
    // The two answers are independent. A numbered chunk is content and bundle part, but the
    // ".chunks" file is only a bundle part, so counting requests that are both leaves it out. The
    // .txt and .json files directly under /bin/ are neither.
    const Case cases[] = {
        {"/bin/d6/d6f0e2f6", true, false},
        {"/res/0a/0a11", true, false},
        {"/bin/bundles/1000001/zeduredurmacOS_1000001.txt.bundle.3", true, true},
        {"/bin/bundles/1000001/zeduredurmacOS_1000001.txt.bundle.chunks", false, true},
        {"/bin/zeduredurmacOS_1000001.txt", false, false},
        {"/bin/vyrclient_KAL.json", false, false},
        {"/site/demo/demo.js", false, false},
    };
    for (const Case& c : cases) {
        AccessLog::Request r;
        // Only the path is set, so the classification must not depend on status or size.
        r.path = QString::fromLatin1(c.path);
        EXPECT_EQ(r.isContent(), c.content) << c.path;
        EXPECT_EQ(r.isBundlePart(), c.bundlePart) << c.path;
    }
}
