#pragma once

namespace crashreport {

// An alternate signal stack for the calling thread. A thread whose stack has
// overflowed cannot run a signal handler on that stack: without a stack of
// its own for signals the kernel ends the process and no crash report is
// written.
//
// Every thread of the process gets one as it starts (thread creation passes
// through this unit, so the global thread pool's threads, the launcher's own
// threads and the libraries' are all covered); the stack is released when the
// thread ends. The main thread, which nothing creates, is armed by the crash
// handler's installation.
class SignalStack
{
public:
    // Gives the calling thread its alternate signal stack, once; true when it
    // has one afterwards.
    static bool armCurrentThread();
    static bool isArmed();

    static constexpr unsigned long stackBytes = 64 * 1024;
};

} // namespace crashreport
