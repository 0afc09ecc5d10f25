#pragma once

#include <string>

// The system snapshot that the start event carries, taken once per run.
class SystemSnapshot
{
public:
    SystemSnapshot() = delete;

    // A serialised platform::Information; empty when no snapshot could be
    // taken. Synchronous and slow: it reads every probe of the machine.
    static std::string take();
};
