#pragma once

#include "eventlogger.h"

#include <QMutexLocker>

#include <google/protobuf/message.h>

#include <memory>

// What tests read and do inside the event recorder that its interface keeps
// to itself.
class EventLoggerTestAccess
{
public:
    static void queue(EventLogger& recorder, std::unique_ptr<google::protobuf::Message> message)
    {
        recorder.queueAllocatedEvent(std::move(message));
    }

    static bool workerEnded(EventLogger& recorder)
    {
        QMutexLocker lock(&recorder.m_mutex);
        return recorder.m_workerStarted && recorder.m_sender.isFinished();
    }

    // The access token the next gateway channel will carry.
    static QString authenticationToken(EventLogger& recorder)
    {
        QMutexLocker lock(&recorder.m_mutex);
        return recorder.m_authenticationToken;
    }
};
