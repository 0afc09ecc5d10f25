#pragma once

#include "options.h"

namespace crashreport {

// The client's own diagnostic messages. They reach the caller's callback only
// when debug output is on; the callback may be called from any thread.
class ClientLog
{
public:
    ClientLog() = default;
    ClientLog(bool debug, LogFunction function, void* userData);

    void write(Level level, const char* format, ...) const
#if defined(__GNUC__)
        __attribute__((format(printf, 3, 4)))
#endif
        ;

private:
    bool m_enabled = false;
    LogFunction m_function = nullptr;
    void* m_userData = nullptr;
};

} // namespace crashreport
