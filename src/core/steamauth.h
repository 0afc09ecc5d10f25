#pragma once

#include <QByteArray>

// Whether the launcher was started by the Steam store client, and the Steam
// user's authentication session ticket. Main thread only.
class SteamAuth
{
public:
    // Asks the library once per run, unless a ticket request has asked again
    // since: then its answer counts.
    static bool initialized();

    // Initialises the library again and asks for a ticket; empty when there is
    // none. Each call adds one library shut-down at the application's quit.
    static QByteArray getTicket();

    // The ticket into the caller's buffer; returns its size, 0 when there is
    // none. Adds no shut-down.
    static unsigned int protectedGetTicket(char* buffer, unsigned int size);

    static constexpr int maxTicketSize = 1024;

    // Tests only: forgets every earlier initialisation.
    static void resetForTests();

private:
    static unsigned int requestTicket(char* buffer, unsigned int size);

    static bool s_initializationAttempted;
    static bool s_initialized;
};
