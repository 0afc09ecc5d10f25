#include "crashhandler.h"

#include "signalstack.h"

#include <QMutex>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace crashreport {

namespace {

constexpr int maxSignals = 5;
constexpr size_t timeLength = 20;
constexpr size_t maxTimeStamps = 4;

// Everything the handler touches for one signal, in memory it may write to.
struct Slot {
    int signal = 0;
    char* bytes = nullptr;
    size_t size = 0;
    size_t timeOffsets[maxTimeStamps] = {};
    size_t timeCount = 0;
    char* temporaryPath = nullptr;
    char* finalPath = nullptr;
};

struct Generation {
    Slot slots[maxSignals];
    int count = 0;

    ~Generation()
    {
        for (int i = 0; i < count; ++i) {
            delete[] slots[i].bytes;
            delete[] slots[i].temporaryPath;
            delete[] slots[i].finalPath;
        }
    }
};

char* copyOf(const QByteArray& bytes)
{
    char* copy = new char[size_t(bytes.size()) + 1];
    std::memcpy(copy, bytes.constData(), size_t(bytes.size()));
    copy[bytes.size()] = '\0';
    return copy;
}

std::atomic<Generation*> current{nullptr};
// A handler may still be reading the generation that was current a moment
// ago, so the previous one is kept alive until the next replacement.
Generation* retired = nullptr;
QMutex prepareMutex;

struct sigaction previousActions[maxSignals];
bool installed = false;

// The thread writing the crash report (0: none yet), and whether it is done.
std::atomic<long> reportingThread{0};
std::atomic<bool> reportWritten{false};
// How long a second crashing thread lets the first one finish its report.
constexpr int reportWaitMs = 10000;

int indexOf(int signal)
{
    const std::vector<int>& signals = CrashHandler::fatalSignals();
    for (size_t i = 0; i < signals.size(); ++i) {
        if (signals[i] == signal)
            return int(i);
    }
    return -1;
}

bool writeAll(int fd, const char* bytes, size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        size -= size_t(written);
    }
    return true;
}

void writeCrash(Slot& slot)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    char stamp[timeLength];
    CrashHandler::formatUtc(now.tv_sec, stamp);
    for (size_t i = 0; i < slot.timeCount; ++i)
        std::memcpy(slot.bytes + slot.timeOffsets[i], stamp, timeLength);

    const int fd = ::open(slot.temporaryPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const bool written = writeAll(fd, slot.bytes, slot.size) && ::fsync(fd) == 0;
    ::close(fd);
    if (written)
        ::rename(slot.temporaryPath, slot.finalPath);
    else
        ::unlink(slot.temporaryPath);
}

long currentThreadId()
{
    return ::syscall(SYS_gettid);
}

void sleepMilliseconds(long milliseconds)
{
    timespec pause{0, milliseconds * 1000000};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// One report per process: the first crashing thread writes it. Another
// thread crashing meanwhile must not end the process under the writer (the
// half-written file would be thrown away at the next start), so it waits
// until the report is out; the writer's own end of the process ends it too.
void reportOnce(int signal)
{
    const long self = currentThreadId();
    long expected = 0;
    if (reportingThread.compare_exchange_strong(expected, self)) {
        Generation* generation = current.load(std::memory_order_acquire);
        for (int i = 0; generation && i < generation->count; ++i) {
            if (generation->slots[i].signal == signal)
                writeCrash(generation->slots[i]);
        }
        reportWritten.store(true);
        return;
    }
    if (expected == self)
        return; // the writer itself crashed again: nothing to wait for
    for (int waited = 0; !reportWritten.load() && waited < reportWaitMs; waited += 10)
        sleepMilliseconds(10);
}

void onFatalSignal(int signal, siginfo_t*, void*)
{
    const int index = indexOf(signal);
    reportOnce(signal);
    // Hand the signal to whoever had it before us (normally the default
    // action, which ends the process) and deliver it again: it stays blocked
    // until this handler returns.
    if (index >= 0) {
        struct sigaction previous = previousActions[index];
        if (previous.sa_handler == SIG_IGN)
            previous.sa_handler = SIG_DFL;
        ::sigaction(signal, &previous, nullptr);
    } else {
        ::signal(signal, SIG_DFL);
    }
    ::raise(signal);
}

} // namespace

const std::vector<int>& CrashHandler::fatalSignals()
{
    static const std::vector<int> signals{SIGSEGV, SIGABRT, SIGBUS, SIGILL, SIGFPE};
    return signals;
}

const char* CrashHandler::timePlaceholder()
{
    return "@CRASHTIME-PLACEHLD@";
}

bool CrashHandler::install()
{
    QMutexLocker lock(&prepareMutex);
    if (installed)
        return true;
    // Threads get theirs as they start; this one may be older than them all.
    SignalStack::armCurrentThread();

    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    const std::vector<int>& signals = fatalSignals();
    for (size_t i = 0; i < signals.size(); ++i) {
        if (::sigaction(signals[i], &action, &previousActions[i]) != 0) {
            for (size_t j = 0; j < i; ++j)
                ::sigaction(signals[j], &previousActions[j], nullptr);
            return false;
        }
    }
    installed = true;
    return true;
}

void CrashHandler::uninstall()
{
    QMutexLocker lock(&prepareMutex);
    if (!installed)
        return;
    const std::vector<int>& signals = fatalSignals();
    for (size_t i = 0; i < signals.size(); ++i)
        ::sigaction(signals[i], &previousActions[i], nullptr);
    installed = false;
    delete retired;
    retired = current.exchange(nullptr);
}

bool CrashHandler::isInstalled()
{
    QMutexLocker lock(&prepareMutex);
    return installed;
}

void CrashHandler::prepare(const std::vector<Prepared>& crashes)
{
    auto* generation = new Generation;
    const QByteArray placeholder(timePlaceholder());
    for (const Prepared& crash : crashes) {
        if (generation->count == maxSignals)
            break;
        Slot& slot = generation->slots[generation->count++];
        slot.signal = crash.signal;
        slot.bytes = copyOf(crash.envelope);
        slot.size = size_t(crash.envelope.size());
        slot.temporaryPath = copyOf(crash.temporaryPath.toLocal8Bit());
        slot.finalPath = copyOf(crash.finalPath.toLocal8Bit());
        for (int at = crash.envelope.indexOf(placeholder); at >= 0 && slot.timeCount < maxTimeStamps;
             at = crash.envelope.indexOf(placeholder, at + placeholder.size()))
            slot.timeOffsets[slot.timeCount++] = size_t(at);
    }
    QMutexLocker lock(&prepareMutex);
    delete retired;
    retired = current.exchange(generation, std::memory_order_acq_rel);
}

void CrashHandler::formatUtc(long long secondsSinceEpoch, char out[20])
{
    long long days = secondsSinceEpoch / 86400;
    long long rest = secondsSinceEpoch % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Civil date from a day count (proleptic Gregorian calendar, eras of 400 years).
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long dayOfEra = days - era * 146097;
    const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long long monthIndex = (5 * dayOfYear + 2) / 153;
    const long long day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    const long long month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    const long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);

    auto digits = [out](int at, long long value, int width) {
        for (int i = width - 1; i >= 0; --i) {
            out[at + i] = char('0' + value % 10);
            value /= 10;
        }
    };
    digits(0, year, 4);
    out[4] = '-';
    digits(5, month, 2);
    out[7] = '-';
    digits(8, day, 2);
    out[10] = 'T';
    digits(11, rest / 3600, 2);
    out[13] = ':';
    digits(14, rest / 60 % 60, 2);
    out[16] = ':';
    digits(17, rest % 60, 2);
    out[19] = 'Z';
}

} // namespace crashreport
