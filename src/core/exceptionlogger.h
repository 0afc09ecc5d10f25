#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>

// The one door through which errors the maker wants to see reach the
// crash-report service without crashing. Every report is logged; at most one
// per 60 s, whatever its kind and whichever thread sends it, is passed on, so
// a burst of identical failures cannot flood the service. Only a report the
// sender took counts: one made before crash reporting runs opens no window.
class ExceptionLogger : public QObject
{
    Q_OBJECT

public:
    using Clock = std::function<qint64()>;
    // True when the report was sent (queued for the service).
    using Sender = std::function<bool(const QString& type, const QString& message, const QString& function,
                                      const QString& file, int line)>;

    static constexpr qint64 throttleMsecs = 60000;

    static ExceptionLogger* instance();

    // The clock gives milliseconds since the epoch; the sender passes a report
    // on. Both default to the real ones: the sender to the report sender.
    explicit ExceptionLogger(QObject* parent = nullptr, Clock clock = {}, Sender sender = {});

    // Where reports go by default; crash reporting installs its sender at
    // start-up, and until then a report is only logged.
    static void setReportSender(Sender sender);

    // Callable from any thread; never fails towards the caller.
    void logException(const QString& type, const QString& message, const QString& function, const QString& file,
                      int line);

    // The throttle test alone: true, and the window restarts, when no report
    // was passed on in the last 60000 ms.
    bool shouldThisBeSentToSentry();

private:
    struct Window {
        bool opened;
        qint64 openedAt;
        qint64 previous;
    };
    Window openWindow(qint64 now);

    Clock m_clock;
    Sender m_sender;
    std::atomic<qint64> m_lastSentMsecs{-1};
};
