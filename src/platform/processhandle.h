#pragma once

#include <QString>
#include <QtGlobal>

// A process pinned by a process file descriptor. The kernel hands the pid of
// an ended process to the next one that starts; the descriptor keeps naming
// the process it was opened for, so neither a signal nor an exit wait can
// reach another program.
class ProcessHandle
{
public:
    // How a process ended, as far as the launcher can learn it.
    struct Exit {
        enum class Kind {
            Exited,    // value: the exit code
            Signalled, // value: the signal that ended it
            NotAChild, // another process started it: the code went to its parent
            Unknown,   // the wait failed; detail says why
        };
        Kind kind = Kind::Unknown;
        int value = 0;
        QString detail;
    };

    ProcessHandle() = default;
    // Opens a descriptor for the process; see isValid() and openError().
    explicit ProcessHandle(qint64 pid);
    ~ProcessHandle();

    ProcessHandle(ProcessHandle&& other) noexcept;
    ProcessHandle& operator=(ProcessHandle&& other) noexcept;
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;

    bool isValid() const { return m_fd >= 0; }
    qint64 pid() const { return m_pid; }
    // Becomes readable once the process has ended.
    int fd() const { return m_fd; }
    // The errno of a failed open, 0 when the descriptor is open.
    int openError() const { return m_openError; }
    // The process no longer exists at all: it ended and its parent has
    // collected its exit (a zombie child of ours can still be opened).
    bool processGone() const;
    QString openErrorString() const;

    // True when the signal was delivered or the process has already ended.
    bool sendSignal(int signal, QString* error = nullptr) const;

    // Collects the exit of a process whose descriptor has become readable.
    // For a child of the launcher this also frees its process table entry.
    Exit takeExit() const;

private:
    void close();

    qint64 m_pid = 0;
    int m_fd = -1;
    int m_openError = 0;
};
