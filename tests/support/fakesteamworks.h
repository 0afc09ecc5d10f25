#pragma once

#include "steamworks.h"

#include <QByteArray>
#include <QList>

// Stands in for the store client's library while it lives: the test decides
// what each initialisation answers and what the ticket holds, and reads how
// often each call was made.
class FakeSteamworks : public Steamworks
{
public:
    FakeSteamworks();
    ~FakeSteamworks() override;

    bool init() override;
    bool hasUser() override { return userPresent; }
    quint32 getAuthSessionTicket(void* ticket, int maxSize) override;
    void shutdown() override { ++shutdowns; }

    // Answers of the successive init() calls; the last one repeats.
    QList<bool> initAnswers{true};
    bool userPresent = true;
    QByteArray ticket;
    // When set, the size reported in place of the ticket's own.
    qint64 reportedSize = -1;

    int inits = 0;
    int ticketRequests = 0;
    int shutdowns = 0;
};
