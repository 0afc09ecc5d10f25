/*
 * Builds the message that carries one queue entry by packing the event and setting the facts of
 * this run around it. build() stores nothing, so an entry can be wrapped again.
 */
#include "eventenvelope.h"

#include <utility>

EventEnvelope::EventEnvelope(RunFields fields)
    : m_fields(std::move(fields))
{
}

vyr_launcher::Event EventEnvelope::build(const EventQueueEntry& entry, qint64 currentTime) const
{
    vyr_launcher::Event envelope;
    envelope.mutable_payload()->PackFrom(*entry.message, m_fields.typeUrlPrefix.toStdString());
    envelope.set_md5_session(m_fields.sessionMd5.constData(), std::size_t(m_fields.sessionMd5.size()));

    vyr_launcher::Application* application = envelope.mutable_application();
    application->set_version(m_fields.launcherVersion.toStdString());
    application->set_build_tag(vyr_launcher::Application::BuildTag(m_fields.launcherVersionType));
    application->set_locale(vyr_launcher::Application::WORLD);

    envelope.set_operatingsystemuuid(m_fields.machineUuid.data(), m_fields.machineUuid.size());

    // The entry's own time wins, so a late delivery still shows when the event was queued;
    // 1700000000123 splits into 1700000000 s and 123000000 ns.
    const qint64 milliseconds = entry.queuedAt != 0 ? entry.queuedAt : currentTime;
    envelope.mutable_timestamp()->set_seconds(milliseconds / 1000);
    envelope.mutable_timestamp()->set_nanos(int(milliseconds % 1000) * 1000000);

    // Without a function the journey field stays unset.
    if (m_fields.journeyId) {
        const QByteArray journey = m_fields.journeyId();
        envelope.set_journey(journey.constData(), std::size_t(journey.size()));
    }
    return envelope;
}
