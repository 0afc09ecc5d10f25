#pragma once

#include <QObject>

class QSocketNotifier;

// SIGTERM, SIGINT and SIGHUP (a logout, Ctrl-C, a closed terminal) become
// one request on the event loop, so the launcher ends through its own exit
// path rather than mid-write. The handler only writes the signal number into
// a pipe; the event loop reads it. The first signal is reported; the rest
// arrive while the launcher already shuts down and are ignored.
//
// One object at a time; the handlers stay installed for the rest of the
// process, so a signal after the object is gone is ignored too.
class TerminationSignals : public QObject
{
    Q_OBJECT

public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

    bool isInstalled() const { return m_notifier != nullptr; }

signals:
    void terminationRequested(int signalNumber);

private:
    void onSignalReady();

    QSocketNotifier* m_notifier = nullptr;
    bool m_requested = false;
};
