#pragma once

#include "eventlogger.h"

#include <QMutexLocker>

#include <google/protobuf/message.h>

#include <memory>
#include <vector>

// What tests read and do inside the event recorder that its interface keeps
// to itself.
class EventLoggerTestAccess
{
public:
    static void queue(EventLogger& recorder, std::unique_ptr<google::protobuf::Message> message)
    {
        recorder.queueAllocatedEvent(std::move(message));
    }

    // Queued under one lock, so the worker takes them as one batch.
    static void queueTogether(EventLogger& recorder, std::vector<std::unique_ptr<google::protobuf::Message>> messages)
    {
        QMutexLocker lock(&recorder.m_mutex);
        for (auto& message : messages)
            recorder.m_queue.push_back({recorder.m_setup.currentTime(), std::move(message)});
        recorder.startWorkerLocked();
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
