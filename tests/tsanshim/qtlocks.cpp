// Built into the test binaries of ThreadSanitizer runs only (see
// tests/CMakeLists.txt). Qt's mutexes and wait conditions wait on futexes
// inside the uninstrumented Qt library, so ThreadSanitizer sees no order
// between the project's accesses before an unlock and those after the next
// lock, and reports every contended hand-off through them as a race. These
// definitions take the place of Qt's for the project's calls (the program's
// own definition is found first): each forwards to Qt's and tells
// ThreadSanitizer of the acquire and the release.
#include <QDeadlineTimer>
#include <QMutex>
#include <QWaitCondition>

#include <cstdlib>

#include <dlfcn.h>

extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);

namespace {

template <typename Function>
Function qtFunction(const char* name)
{
    void* found = ::dlsym(RTLD_NEXT, name);
    if (!found)
        std::abort();
    return reinterpret_cast<Function>(found);
}

} // namespace

void QMutex::lock() QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto qtLock = qtFunction<void (*)(QMutex*)>("_ZN6QMutex4lockEv");
    qtLock(this);
    __tsan_acquire(this);
}

bool QMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto qtTryLock = qtFunction<bool (*)(QMutex*, int)>("_ZN6QMutex7tryLockEi");
    const bool locked = qtTryLock(this, timeout);
    if (locked)
        __tsan_acquire(this);
    return locked;
}

void QMutex::unlock() noexcept
{
    static const auto qtUnlock = qtFunction<void (*)(QMutex*)>("_ZN6QMutex6unlockEv");
    __tsan_release(this);
    qtUnlock(this);
}

// A wait unlocks the mutex and locks it again inside Qt.
bool QWaitCondition::wait(QMutex* mutex, QDeadlineTimer deadline)
{
    static const auto qtWait =
        qtFunction<bool (*)(QWaitCondition*, QMutex*, QDeadlineTimer)>("_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
    __tsan_release(mutex);
    const bool woken = qtWait(this, mutex, deadline);
    __tsan_acquire(mutex);
    return woken;
}

bool QWaitCondition::wait(QMutex* mutex, unsigned long milliseconds)
{
    static const auto qtWait =
        qtFunction<bool (*)(QWaitCondition*, QMutex*, unsigned long)>("_ZN14QWaitCondition4waitEP6QMutexm");
    __tsan_release(mutex);
    const bool woken = qtWait(this, mutex, milliseconds);
    __tsan_acquire(mutex);
    return woken;
}
