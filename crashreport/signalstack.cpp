#include "signalstack.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <new>

#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

// A sanitizer runtime defines pthread_create too: its own version registers the
// thread (its creation stack, its shadow memory, the hand-off from creator to
// child) before it calls the C library's. Ours, defined in the program, is
// found first, so it must go through the runtime's; bypassing it leaves the
// thread unknown to the sanitizer, which then crashes or reports nonsense on
// that thread. Absent without a sanitizer.
extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)
    __attribute__((weak));

namespace crashreport {

namespace {

bool hasAlternateStack()
{
    stack_t current{};
    return ::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0;
}

// The calling thread's stack, released when the thread ends.
class ThreadStack
{
public:
    ThreadStack() = default;
    ThreadStack(const ThreadStack&) = delete;
    ThreadStack& operator=(const ThreadStack&) = delete;
    ~ThreadStack() { release(); }

    bool arm()
    {
        // A stack set up by someone else (a library of this thread) stays.
        if (m_memory || hasAlternateStack())
            return true;
        const size_t page = size_t(::sysconf(_SC_PAGESIZE));
        const size_t wanted = std::max<size_t>(SignalStack::stackBytes, 4 * size_t(::sysconf(_SC_MINSIGSTKSZ)));
        const size_t usable = (wanted + page - 1) / page * page;
        void* memory =
            ::mmap(nullptr, usable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (memory == MAP_FAILED)
            return false;
        // A guard page below: a handler that overflows this stack faults
        // instead of writing over whatever lies beneath.
        ::mprotect(memory, page, PROT_NONE);
        stack_t stack{};
        stack.ss_sp = static_cast<char*>(memory) + page;
        stack.ss_size = usable;
        if (::sigaltstack(&stack, nullptr) != 0) {
            ::munmap(memory, usable + page);
            return false;
        }
        m_memory = memory;
        m_bytes = usable + page;
        return true;
    }

private:
    void release()
    {
        if (!m_memory)
            return;
        stack_t disable{};
        disable.ss_flags = SS_DISABLE;
        ::sigaltstack(&disable, nullptr);
        ::munmap(m_memory, m_bytes);
        m_memory = nullptr;
    }

    void* m_memory = nullptr;
    size_t m_bytes = 0;
};

thread_local ThreadStack threadStack;

struct ThreadStart {
    void* (*routine)(void*);
    void* argument;
};

void* startArmed(void* raw)
{
    const ThreadStart start = *static_cast<ThreadStart*>(raw);
    delete static_cast<ThreadStart*>(raw);
    SignalStack::armCurrentThread();
    return start.routine(start.argument);
}

using CreateThread = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// The thread creation that this unit's pthread_create hides: the sanitizer's
// where one runs, else the C library's.
CreateThread nextCreateThread()
{
    if (__interceptor_pthread_create)
        return __interceptor_pthread_create;
    static const CreateThread create = [] {
        void* found = ::dlsym(RTLD_NEXT, "pthread_create");
        if (!found)
            found = ::dlvsym(RTLD_NEXT, "pthread_create", "GLIBC_2.34");
        if (!found)
            found = ::dlvsym(RTLD_NEXT, "pthread_create", "GLIBC_2.2.5");
        return reinterpret_cast<CreateThread>(found);
    }();
    return create;
}

} // namespace

bool SignalStack::armCurrentThread()
{
    return threadStack.arm();
}

bool SignalStack::isArmed()
{
    return hasAlternateStack();
}

} // namespace crashreport

// Every thread of the process starts here, whoever asks for it: the global
// thread pool, QThread, std::thread and the libraries' own threads alike. The
// new thread arms its signal stack before it runs anything else.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                              void* argument)
{
    const crashreport::CreateThread create = crashreport::nextCreateThread();
    if (!create)
        return ENOSYS;
    auto* start = new (std::nothrow) crashreport::ThreadStart{routine, argument};
    if (!start)
        return create(thread, attributes, routine, argument);
    const int result = create(thread, attributes, crashreport::startArmed, start);
    if (result != 0)
        delete start;
    return result;
}
