#pragma once

#include <QtGlobal>

#include <google/protobuf/message.h>

#include <memory>

// One recorded event waiting for the gateway. The entry owns its message
// until the gateway has accepted it or the recorder is destroyed.
struct EventQueueEntry {
    qint64 queuedAt = 0; // milliseconds since the Unix epoch
    std::unique_ptr<google::protobuf::Message> message;
};
