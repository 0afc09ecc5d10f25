#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class KQueueThread;

// Finds started game clients in the process table and relays their exits to
// the main thread. A start is found by the tracking id its command line
// carries; an exit is learnt from the exit watcher thread, whose reports
// arrive here through a queued connection, so every receiver of
// clientProcessExited runs on the main thread.
class MacEventNotifier : public QObject
{
    Q_OBJECT

public:
    // Milliseconds on a monotonic clock.
    using Clock = std::function<qint64()>;
    // Runs `step` on the main thread after `milliseconds`.
    using Timer = std::function<void(int milliseconds, std::function<void()> step)>;

    // A search gives up at the first miss once this much time has passed.
    static constexpr qint64 searchGiveUpMsecs = 20001;

    static MacEventNotifier* instance();

    // Left empty, the clock and the timer are the real ones; tests pass
    // their own so that no search waits for real time.
    explicit MacEventNotifier(Clock clock = {}, Timer timer = {}, QObject* parent = nullptr);
    // Stops the exit watcher.
    ~MacEventNotifier() override;

    // Looks for the client whose arguments hold the tracking id, first at
    // once, then after waits that double, until it is found
    // (clientProcessStarted) or the search gives up (a warning and
    // clientProcessNotFound).
    // `startedPid` is the pid the launcher started the client as, when it
    // did: an ended process shows no arguments any more, so a client that
    // ends before a look finds it is taken by that pid.
    void notifyWhenClientProcessStarts(const QString& processTrackingId, qint64 startedPid = 0);
    // Reports the exit of the process through clientProcessExited; the
    // watcher thread starts with the first call.
    void notifyWhenProcessExits(qulonglong pid);

    // Pids of every process with exactly this short name; empty on failure.
    QList<qint64> findProcessIds(const QString& name) const;
    static QString getProcessName();
    // The arguments, program name first, joined with single spaces; empty
    // (with a warning) when they cannot be read.
    QString getProcessArguments(qint64 pid) const;

signals:
    void clientProcessExited(qlonglong pid, int exitCode);
    void clientProcessStarted(QString detectedProcessTrackingId, qlonglong pid);
    void clientProcessNotFound(QString processTrackingId);

private:
    struct Search;

    void look(const std::shared_ptr<Search>& search);
    void onWatcherReportedExit(qulonglong pid, int exitCode);

    KQueueThread* m_watcher = nullptr;
    Clock m_clock;
    Timer m_timer;
};
