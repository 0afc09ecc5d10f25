#pragma once

#include <QObject>
#include <QString>

// A long job: started once with go(), it works on the event loop (handing
// heavy work to the thread pool itself) and ends with exactly one
// finished(this), on success, failure and cancel alike. The owner reads the
// result in the slot that receives finished and deletes the task there.
//
// The error codes every task reports; callers and telemetry rely on the numbers.
namespace TaskError {
enum Code : int {
    None = 0,
    Unknown = 1,
    DownloadFailed = 2, // or content not found
    DiskWriteFailed = 3,
    ClientsRunning = 4,
    CopySourceMissing = 5,
    CopyFailed = 6,
    VerificationFailed = 7,
    MissingToken = 8,
    AccessDenied = 9,
};
}

class Task : public QObject
{
    Q_OBJECT

public:
    explicit Task(QObject* parent = nullptr);

    bool isError() const { return m_errorCode != 0; }
    int getErrorCode() const { return m_errorCode; }
    QString getErrorString() const { return m_errorString; }

    // True once finished has been emitted.
    bool hasFinished() const { return m_finished; }

    virtual void go() = 0;
    virtual void cancel() = 0;
    virtual void pause() = 0;
    // May be called on a task that is not paused; must then do nothing.
    virtual void resume() = 0;

    // The owner's "name" property, for log lines.
    QString name() const;

signals:
    void finished(Task* task);

protected:
    // The one way a task ends: sets the result and emits finished. A second
    // call is a bug; it is logged and changes nothing.
    void finish(int errorCode, const QString& errorString = QString());

    int m_errorCode = 0;
    QString m_errorString;

private:
    bool m_finished = false;
};
