/* A stand-in for the game client, for tests and the local demo. Its process
 * name is "vyrclient", like the real client's. Arguments decide how it ends:
 *
 *   /testSleep=S       stay S seconds (fractions allowed) before ending; a
 *                      SIGTERM ends the wait early and the client quits as if
 *                      the player had closed it
 *   /testExitCode=N    end with exit code N (default 0)
 *   /testSignal=NAME   end by the signal NAME (KILL, SEGV, ABRT, TERM, ... with
 *                      or without "SIG") instead of an exit code
 *   /testThreadName=N  rename the main thread to N first, as clients built on
 *                      some engines do; the process then no longer shows the
 *                      name "vyrclient"
 *
 * Every other argument is ignored. When the environment names a folder in
 * VYR_FAKE_CLIENT_RECORDS, the client writes there, named by its pid:
 *   <pid>.args    every argument it was given, program path first, each
 *                 followed by a NUL byte (written before it waits)
 *   <pid>.events  one line per step: "started", "SIGTERM", "exit N" or
 *                 "signal N"
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t terminateRequested = 0;

static void onTerminate(int signalNumber)
{
    (void)signalNumber;
    terminateRequested = 1;
}

static const char* recordsFolder(void)
{
    const char* folder = getenv("VYR_FAKE_CLIENT_RECORDS");
    return folder && *folder ? folder : NULL;
}

static int writeAll(int fd, const char* bytes, size_t size)
{
    while (size > 0) {
        const ssize_t written = write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        bytes += written;
        size -= (size_t)written;
    }
    return 0;
}

/* Written under a temporary name and renamed, so a reader never sees half. */
static void recordArguments(int argc, char** argv)
{
    const char* folder = recordsFolder();
    if (!folder)
        return;
    char path[4096];
    char temporary[4096];
    snprintf(path, sizeof path, "%s/%ld.args", folder, (long)getpid());
    snprintf(temporary, sizeof temporary, "%s/%ld.args.tmp", folder, (long)getpid());
    const int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    int failed = 0;
    for (int i = 0; i < argc && !failed; ++i)
        failed = writeAll(fd, argv[i], strlen(argv[i]) + 1);
    if (close(fd) != 0 || failed || rename(temporary, path) != 0)
        unlink(temporary);
}

static void recordEvent(const char* event)
{
    const char* folder = recordsFolder();
    if (!folder)
        return;
    char path[4096];
    snprintf(path, sizeof path, "%s/%ld.events", folder, (long)getpid());
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    char line[256];
    snprintf(line, sizeof line, "%s\n", event);
    writeAll(fd, line, strlen(line));
    close(fd);
}

static const char* valueOf(const char* argument, const char* key)
{
    const size_t length = strlen(key);
    return strncmp(argument, key, length) == 0 ? argument + length : NULL;
}

static int signalNamed(const char* name)
{
    static const struct {
        const char* name;
        int number;
    } signals[] = {
        {"KILL", SIGKILL}, {"TERM", SIGTERM}, {"SEGV", SIGSEGV}, {"ABRT", SIGABRT}, {"INT", SIGINT},
        {"HUP", SIGHUP},   {"BUS", SIGBUS},   {"FPE", SIGFPE},   {"ILL", SIGILL},   {"QUIT", SIGQUIT},
    };
    if (strncmp(name, "SIG", 3) == 0)
        name += 3;
    for (size_t i = 0; i < sizeof signals / sizeof signals[0]; ++i) {
        if (strcmp(name, signals[i].name) == 0)
            return signals[i].number;
    }
    return 0;
}

/* Sleeps until the time has passed or a SIGTERM arrived. */
static void stay(double seconds)
{
    if (seconds <= 0)
        return;
    struct timespec left;
    left.tv_sec = (time_t)seconds;
    left.tv_nsec = (long)((seconds - (double)left.tv_sec) * 1e9);
    while (!terminateRequested && nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int main(int argc, char** argv)
{
    int exitCode = 0;
    int endSignal = 0;
    double seconds = 0;
    const char* threadName = NULL;
    for (int i = 1; i < argc; ++i) {
        const char* value;
        if ((value = valueOf(argv[i], "/testExitCode=")))
            exitCode = atoi(value);
        else if ((value = valueOf(argv[i], "/testSleep=")))
            seconds = atof(value);
        else if ((value = valueOf(argv[i], "/testSignal=")))
            endSignal = signalNamed(value);
        else if ((value = valueOf(argv[i], "/testThreadName=")))
            threadName = value;
    }
    if (threadName)
        prctl(PR_SET_NAME, threadName, 0, 0, 0);

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onTerminate; /* no SA_RESTART: the sleep must wake */
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, NULL);

    recordArguments(argc, argv);
    recordEvent("started");
    stay(seconds);

    char event[64];
    if (terminateRequested) {
        recordEvent("SIGTERM");
    } else if (endSignal) {
        snprintf(event, sizeof event, "signal %d", endSignal);
        recordEvent(event);
        /* A crash on purpose leaves no core file behind. */
        const struct rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        signal(endSignal, SIG_DFL);
        raise(endSignal);
    }
    snprintf(event, sizeof event, "exit %d", exitCode);
    recordEvent(event);
    return exitCode;
}
