/*
 * Checks how a queued event is wrapped for sending: its type URL, its timestamp and its journey.
 * Each test builds envelopes from a small notification and reads the resulting fields back.
 */
#include "eventenvelope.h"

#include "vyr_launcher/launcher.pb.h"

#include <gtest/gtest.h>

namespace {

EventQueueEntry entryFor(int code, qint64 queuedAt)
{
    auto message = std::make_unique<vyr_launcher::NotificationDisplayed>();
    message->set_notification_code(code);
    return {queuedAt, std::move(message)};
}

} // namespace

TEST(EventEnvelopeTest, TypeUrlJoinsPrefixAndFullNameWithOneSlash)
{
    // The prefix is tried with and without its trailing slash; both must give the same URL.
    for (const char* prefix : {"type.zyk.invalid", "type.zyk.invalid/"}) {
        SCOPED_TRACE(prefix);
        EventEnvelope::RunFields fields;
        fields.typeUrlPrefix = QString::fromLatin1(prefix);
        const vyr_launcher::Event envelope = EventEnvelope(fields).build(entryFor(7, 1), 0);
        EXPECT_EQ(envelope.payload().type_url(), "type.zyk.invalid/vyr_launcher.NotificationDisplayed");
        vyr_launcher::NotificationDisplayed payload;
        ASSERT_TRUE(envelope.payload().UnpackTo(&payload));
        EXPECT_EQ(payload.notification_code(), 7);
    }
}

TEST(EventEnvelopeTest, TimestampIsTheQueueTimeOrNowWhenThereIsNone)
{
    const EventEnvelope envelope{EventEnvelope::RunFields{}};
    // Times are in milliseconds: 1700000000999 splits into 1700000000 s and 999 ms, which is
    // 999000000 ns. The much later second argument must not show.
    const vyr_launcher::Event queued = envelope.build(entryFor(1, 1700000000999), 1800000000000);
    EXPECT_EQ(queued.timestamp().seconds(), 1700000000);
    EXPECT_EQ(queued.timestamp().nanos(), 999000000);

    // A queue time of 0 means none was recorded, so the second argument is used: its last 42 ms
    // become 42000000 ns.
    const vyr_launcher::Event unstamped = envelope.build(entryFor(1, 0), 1800000000042);
    EXPECT_EQ(unstamped.timestamp().seconds(), 1800000000);
    EXPECT_EQ(unstamped.timestamp().nanos(), 42000000);
}

TEST(EventEnvelopeTest, JourneyIsReadForEveryEnvelope)
{
    int reads = 0;
    EventEnvelope::RunFields fields;
    // Each call returns the next letter, so a journey read once and kept would give 'a' twice and
    // fail the second check.
    fields.journeyId = [&reads] { return QByteArray(16, char('a' + reads++)); };
    const EventEnvelope envelope(fields);
    EXPECT_EQ(envelope.build(entryFor(1, 1), 0).journey(), std::string(16, 'a'));
    EXPECT_EQ(envelope.build(entryFor(1, 1), 0).journey(), std::string(16, 'b'));
}
