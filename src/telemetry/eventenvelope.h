#pragma once

#include "eventqueueentry.h"

#include <QByteArray>
#include <QString>

#include "vyr_launcher/launcher.pb.h"

#include <cstdint>
#include <functional>
#include <vector>

// Wraps a recorded event in the vyr_launcher.Event envelope that the gateway
// stream carries: the event packed into an Any, plus the facts that are the
// same for every event of this run.
class EventEnvelope
{
public:
    struct RunFields {
        QByteArray sessionMd5;              // 16 raw digest bytes naming this run
        QString launcherVersion;            // the launcher's build number
        int launcherVersionType = 0;        // channel: 0 release, 1 beta, 2 development
        std::vector<std::uint8_t> machineUuid;
        std::function<QByteArray()> journeyId; // read for every envelope: the installer journey id
        QString typeUrlPrefix;              // host part of the Any type URLs
    };

    explicit EventEnvelope(RunFields fields);

    // currentTime stands in for an entry queued without a time (0).
    vyr_launcher::Event build(const EventQueueEntry& entry, qint64 currentTime) const;

    const RunFields& runFields() const { return m_fields; }

private:
    RunFields m_fields;
};
