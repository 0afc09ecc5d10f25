/*
 * Installs itself as the process's Steamworks instance for its lifetime.
 */
#include "fakesteamworks.h"

#include <cstring>

FakeSteamworks::FakeSteamworks()
{
    Steamworks::setInstanceForTests(this);
}

FakeSteamworks::~FakeSteamworks()
{
    Steamworks::setInstanceForTests(nullptr);
}

bool FakeSteamworks::init()
{
    // Answers {false, true} give false, true, true and so on; an empty list gives index -1 and so
    // false.
    const int index = qMin(inits, initAnswers.size() - 1);
    ++inits;
    return index >= 0 && initAnswers.at(index);
}

quint32 FakeSteamworks::getAuthSessionTicket(void* buffer, int maxSize)
{
    ++ticketRequests;
    const int copied = qMin(ticket.size(), maxSize);
    std::memcpy(buffer, ticket.constData(), size_t(copied));
    return reportedSize >= 0 ? quint32(reportedSize) : quint32(copied);
}
