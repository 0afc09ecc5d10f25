/*
 * Pins down the text formats of crash reporting: how an address string becomes an endpoint, how an
 * event is built, merged with the scope's values and framed as an envelope, and how times are
 * printed. The tests work in memory, without network or files. Envelopes are checked in both
 * directions, since what serialize() writes must be readable by parse(), and parse() must also
 * refuse damaged input.
 */
#include "crashhandler.h"
#include "dsn.h"
#include "envelope.h"
#include "event.h"
#include "scope.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace crashreport;

TEST(CrashReportDsn, ParsesKeyProjectAndEnvelopeEndpoint)
{
    struct Case {
        const char* dsn;
        const char* key;
        const char* endpoint;
    };
    // The last path segment is the project and whatever precedes it stays in front of "/api/":
    // "/prefix/path/7/" gives "/prefix/path/api/7/envelope/", with the closing slash ignored.
    // Scheme and port carry over unchanged.
    const Case cases[] = {
        {"https://0123456789abcdef0123456789abcdef@crash.example.invalid/42", "0123456789abcdef0123456789abcdef",
         "https://crash.example.invalid/api/42/envelope/"},
        {"https://key@127.0.0.1:8443/7", "key", "https://127.0.0.1:8443/api/7/envelope/"},
        {"https://key@host.invalid/prefix/path/7/", "key", "https://host.invalid/prefix/path/api/7/envelope/"},
        {"http://key@host.invalid/3", "key", "http://host.invalid/api/3/envelope/"},
    };
    for (const Case& c : cases) {
        const Dsn dsn = Dsn::parse(QString::fromLatin1(c.dsn));
        ASSERT_TRUE(dsn.isValid()) << c.dsn << ": " << dsn.error().toStdString();
        EXPECT_EQ(dsn.publicKey().toStdString(), c.key);
        EXPECT_EQ(dsn.envelopeUrl().toString().toStdString(), c.endpoint);
    }
}

TEST(CrashReportDsn, RefusesAddressesItCannotSendTo)
{
    // Percent escapes count by what they decode to: %0D%0A is a line break inside the key, and
    // %2F..%2F brings slashes and a parent folder step into the project.
    const char* invalid[] = {
        "",
        "not a url",
        "ftp://key@host.invalid/1",
        "https://host.invalid/1",                  // no key
        "https://key@/1",                          // no host
        "https://key@host.invalid",                // no project
        "https://key@host.invalid/1?x=y",          // query
        "https://ke%0D%0Ay@host.invalid/1",        // a key that would break the auth header
        "https://key@host.invalid/a%2F..%2F",      // a project that is not a plain word
    };
    for (const char* text : invalid)
        EXPECT_FALSE(Dsn::parse(QString::fromLatin1(text)).isValid()) << text;
}

TEST(CrashReportEnvelope, HeaderLinesDescribeThePayloadExactly)
{
    // Multi-byte text: the item length counts bytes, not characters.
    const QByteArray payload = QStringLiteral("{\"message\":\"Fehler \u00fc\u00df\"}").toUtf8();
    // The payload has 23 characters but 25 bytes, because each of the two non-ASCII letters takes
    // two bytes in UTF-8. A length counted in characters would cut off its end.
    const QByteArray bytes = Envelope::serialize(QStringLiteral("abc"), QStringLiteral("https://k@h/1"),
                                                 QStringLiteral("2026-01-02T03:04:05Z"), payload);
    // Header, item header and payload each end with a newline, so the split yields a fourth, empty
    // piece. This works only because the payload itself holds no raw newline.
    const QList<QByteArray> lines = bytes.split('\n');
    ASSERT_EQ(lines.size(), 4);
    // The comparison is byte for byte. It can be, because QJsonObject keeps its keys sorted,
    // whatever order they were inserted in.
    EXPECT_EQ(lines[0], QByteArray(R"({"dsn":"https://k@h/1","event_id":"abc","sent_at":"2026-01-02T03:04:05Z"})"));
    EXPECT_EQ(lines[1], QByteArray(R"({"length":)") + QByteArray::number(payload.size()) + R"(,"type":"event"})");
    EXPECT_EQ(lines[2], payload);
    EXPECT_TRUE(lines[3].isEmpty());

    const Envelope::Parsed parsed = Envelope::parse(bytes);
    ASSERT_TRUE(parsed.ok) << parsed.error.toStdString();
    EXPECT_EQ(parsed.payload.value(QStringLiteral("message")).toString(), QStringLiteral("Fehler \u00fc\u00df"));
}

TEST(CrashReportEnvelope, ParseRefusesBrokenEnvelopes)
{
    // The payload "{}" is 2 bytes long, so a length of 5 runs past the end, and "{}trailing" has
    // text where the closing newline belongs. "[]" has the right length and is valid JSON, but is
    // not an object. 9223372036854775807 is the largest signed 64-bit value, so adding any offset
    // to it overflows; the next number up no longer fits at all.
    const char* broken[] = {
        "",
        "{}\n",
        "[]\n{\"type\":\"event\",\"length\":2}\n{}\n",
        "{}\n{\"type\":\"attachment\",\"length\":2}\n{}\n",
        "{}\n{\"type\":\"event\",\"length\":5}\n{}\n",
        "{}\n{\"type\":\"event\",\"length\":2}\n{}trailing\n",
        "{}\n{\"type\":\"event\",\"length\":2}\n[]\n",
        "{}\n{\"type\":\"event\",\"length\":-1}\n{}\n",
        // Stored envelopes are read back from disk: lengths no integer holds,
        // or that overflow once added to where the payload starts.
        "{}\n{\"type\":\"event\",\"length\":1e300}\n{}\n",
        "{}\n{\"type\":\"event\",\"length\":-1e300}\n{}\n",
        "{}\n{\"type\":\"event\",\"length\":9223372036854775807}\n{}\n",
        "{}\n{\"type\":\"event\",\"length\":9223372036854775808}\n{}\n",
        "{}\n{\"type\":\"event\",\"length\":1.5}\n{}\n",
        "{}\n{\"type\":\"event\",\"length\":\"NaN\"}\n{}\n",
        "{}\n{\"type\":\"event\",\"length\":\"2\"}\n{}\n",
    };
    for (const char* bytes : broken)
        EXPECT_FALSE(Envelope::parse(QByteArray(bytes)).ok) << bytes;
}

TEST(CrashReportEvent, ExceptionIsSentAsAListOfValues)
{
    QJsonObject event = Event::create();
    EXPECT_EQ(event.value(QStringLiteral("event_id")).toString().size(), 32);
    EXPECT_EQ(event.value(QStringLiteral("level")).toString(), QStringLiteral("error"));
    Event::setException(event, Event::exception(QStringLiteral("DownloadFailed"), QStringLiteral("no route")));
    // Missing keys and an index past the end give empty JSON values in Qt, so a wrong nesting
    // shows up as failed comparisons below, not as a crash.
    const QJsonObject value =
        event.value(QStringLiteral("exception")).toObject().value(QStringLiteral("values")).toArray().at(0).toObject();
    EXPECT_EQ(value.value(QStringLiteral("type")).toString(), QStringLiteral("DownloadFailed"));
    EXPECT_EQ(value.value(QStringLiteral("value")).toString(), QStringLiteral("no route"));
    // Each event needs an id of its own, because the store names its files after it.
    EXPECT_NE(Event::create().value(QStringLiteral("event_id")), event.value(QStringLiteral("event_id")));
}

TEST(CrashReportScope, EventsOwnValuesWinOverTheScope)
{
    Scope scope;
    scope.setUser(QJsonObject{{QStringLiteral("id"), QStringLiteral("device")}});
    scope.setTag(QStringLiteral("region"), QStringLiteral("World"));
    scope.setTag(QStringLiteral("platform"), QStringLiteral("unknown"));
    // Setting the same tag again replaces its value; "none" is expected below, not "unknown".
    scope.setTag(QStringLiteral("platform"), QStringLiteral("none"));
    scope.setContext(QStringLiteral("Application State"), QJsonObject{{QStringLiteral("State"), QStringLiteral("a")}});

    // The event brings only "region". Tags have to be merged key by key: replacing the whole
    // object would lose either this value or the scope's "platform".
    QJsonObject event{{QStringLiteral("tags"), QJsonObject{{QStringLiteral("region"), QStringLiteral("Own")}}}};
    event = scope.applyTo(event);
    const QJsonObject tags = event.value(QStringLiteral("tags")).toObject();
    EXPECT_EQ(tags.value(QStringLiteral("region")).toString(), QStringLiteral("Own"));
    EXPECT_EQ(tags.value(QStringLiteral("platform")).toString(), QStringLiteral("none"));
    EXPECT_EQ(event.value(QStringLiteral("user")).toObject().value(QStringLiteral("id")).toString(),
              QStringLiteral("device"));
    EXPECT_TRUE(event.value(QStringLiteral("contexts")).toObject().contains(QStringLiteral("Application State")));
}

TEST(CrashReportCrashHandler, FormatsUtcTimesWithoutTheCLibrary)
{
    struct Case {
        long long seconds;
        const char* text;
    };
    // The last case needs division that rounds down: -1 is second 86399 of the day before the
    // epoch, while rounding towards zero would leave day 0 with a negative time. 3723 is 1 h, 2
    // min and 3 s.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {951782400, "2000-02-29T00:00:00Z"},     // leap day of a year divisible by 400
        {4107542399, "2100-02-28T23:59:59Z"},    // 2100 is no leap year
        {4107542400, "2100-03-01T00:00:00Z"},
        {1797465600 + 3723, "2026-12-17T01:02:03Z"},
        {-1, "1969-12-31T23:59:59Z"},
    };
    for (const Case& c : cases) {
        // Twenty characters of text and a terminating zero.
        char out[21] = {};
        CrashHandler::formatUtc(c.seconds, out);
        EXPECT_STREQ(out, c.text) << c.seconds;
    }
    // The placeholder is as long as a formatted time, so one can take the other's place without
    // changing any byte count.
    EXPECT_EQ(qstrlen(CrashHandler::timePlaceholder()), 20u);
}
