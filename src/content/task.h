#pragma once

#include <QObject>
#include <QString>

// A long job: started once with go(), it works on the event loop (handing
// heavy work to the thread pool itself) and ends with exactly one
// finished(this), on success, failure and cancel alike. The owner reads the
// result in the slot that receives finished and deletes the task there.
//
// Error codes: 0 success, 1 unknown error, 2 download failed or not found,
// 3 disk write failed, 4 game clients are running, 5 copy source missing,
// 6 copy failed, 7 verification failed, 8 missing token, 9 access denied.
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
