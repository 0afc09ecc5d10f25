#pragma once

#include <QObject>
#include <QString>

class QSocketNotifier;

// A TCP listening socket on 127.0.0.1 whose caller takes each connection
// itself and learns why an accept failed. (Qt's own server keeps the first
// error its socket ever had, a harmless "try again", and so treats a process
// out of file descriptors as that too: it spins on the failing accept and
// says nothing.)
//
// Main thread only.
class LoopbackListener : public QObject
{
    Q_OBJECT

public:
    // One attempt to take a queued connection: its descriptor, or -1 and the
    // system's error number (EAGAIN when none is queued).
    struct Accepted {
        int descriptor = -1;
        int error = 0;
    };

    explicit LoopbackListener(QObject* parent = nullptr);
    ~LoopbackListener() override;

    // Listens on 127.0.0.1 at the port (0: one the system picks).
    bool listen(quint16 port);
    QString errorString() const { return m_errorString; }
    quint16 port() const { return m_port; }
    void close();

    Accepted accept();
    // Whether connectionsWaiting is emitted while connections wait; off, they
    // wait in the system's queue without costing a descriptor.
    void setWatching(bool watching);

    // Whether an accept error says only that nothing is queued just now.
    static bool isNothingQueued(int error);
    // Whether an accept error concerns that one connection only (it was
    // reset or aborted before it was taken): the next one may be taken.
    static bool isConnectionLost(int error);

signals:
    void connectionsWaiting();

private:
    int m_descriptor = -1;
    quint16 m_port = 0;
    QString m_errorString;
    QSocketNotifier* m_notifier = nullptr;
};
