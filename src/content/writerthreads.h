#pragma once

#include <functional>

// The threads that write, hash and check downloaded files for the background
// saver: a pool of their own, so a caller that waits for a writer never waits
// behind long jobs of the global pool (scans, unpacking, copies).
//
// Nothing of the process waits for them by itself. The network threads hand
// them their work, so the application's end stops those first and then calls
// waitForDone(): a writer still running while the process's statics go could
// use what has already been destroyed.
class WriterThreads
{
public:
    static void start(std::function<void()> job);
    // Returns once every job started has ended; at once when none ever ran.
    static void waitForDone();
    static int maxThreadCount();
};
