/*
 * Passes printf-style messages to the caller's callback as a format and an argument list, and
 * drops them unless debug is on and a callback is set.
 */
#include "clientlog.h"

namespace crashreport {

ClientLog::ClientLog(bool debug, LogFunction function, void* userData)
    : m_enabled(debug && function)
    , m_function(function)
    , m_userData(userData)
{
}

void ClientLog::write(Level level, const char* format, ...) const
{
    if (!m_enabled)
        return;
    va_list arguments;
    va_start(arguments, format);
    m_function(int(level), format, arguments, m_userData);
    va_end(arguments);
}

} // namespace crashreport
