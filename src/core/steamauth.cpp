#include "steamauth.h"

#include "steamworks.h"

#include <QCoreApplication>

#include <climits>

bool SteamAuth::s_initializationAttempted = false;
bool SteamAuth::s_initialized = false;

bool SteamAuth::initialized()
{
    if (!s_initializationAttempted) {
        s_initialized = Steamworks::instance().init();
        s_initializationAttempted = true;
    }
    return s_initialized;
}

QByteArray SteamAuth::getTicket()
{
    char buffer[maxTicketSize];
    const unsigned int size = requestTicket(buffer, sizeof buffer);

    // The library counts its initialisations: every one made here, also a
    // failed one, is matched by one shut-down when the application quits.
    if (QCoreApplication* application = QCoreApplication::instance()) {
        QObject::connect(
            application, &QCoreApplication::aboutToQuit, application, [] { Steamworks::instance().shutdown(); },
            Qt::DirectConnection);
    }
    return QByteArray(buffer, int(size));
}

unsigned int SteamAuth::protectedGetTicket(char* buffer, unsigned int size)
{
    return requestTicket(buffer, size);
}

unsigned int SteamAuth::requestTicket(char* buffer, unsigned int size)
{
    s_initialized = Steamworks::instance().init();
    s_initializationAttempted = true;
    if (!s_initialized || !Steamworks::instance().hasUser())
        return 0;
    const int maxSize = size > unsigned(INT_MAX) ? INT_MAX : int(size);
    const quint32 written = Steamworks::instance().getAuthSessionTicket(buffer, maxSize);
    // A size beyond the buffer would have the caller read past its end.
    return written <= size ? written : 0;
}

void SteamAuth::resetForTests()
{
    s_initializationAttempted = false;
    s_initialized = false;
}
