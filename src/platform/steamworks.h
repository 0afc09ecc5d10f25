#pragma once

#include <QtGlobal>

// The launcher's view of the Steam store client's library: four calls, the
// only ones the launcher makes. This build links no such library, so the
// built-in layer answers that no store client runs; tests install a fake.
class Steamworks
{
public:
    virtual ~Steamworks();

    static Steamworks& instance();
    // Tests only: `fake` answers in place of the built-in layer until it is
    // replaced again; nullptr brings the built-in layer back.
    static void setInstanceForTests(Steamworks* fake);

    // Whether the library is usable: the store client runs and knows the user.
    virtual bool init() = 0;
    // Whether the library offers the user interface.
    virtual bool hasUser() = 0;
    // Writes a session ticket of at most maxSize bytes into `ticket` and
    // returns its size; 0 when there is none.
    virtual quint32 getAuthSessionTicket(void* ticket, int maxSize) = 0;
    // Ends one initialisation; called at quit once per ticket request.
    virtual void shutdown() = 0;
};
