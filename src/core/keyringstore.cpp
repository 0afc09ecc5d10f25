#include "keyringstore.h"

#include <qt5keychain/keychain.h>

#include <QCoreApplication>
#include <QMutex>
#include <QSemaphore>
#include <QThread>

#include <functional>
#include <memory>

namespace {

// qtkeychain queues its jobs in one object that belongs to the thread of the
// first job, and hears of a job's end through that thread's event loop. Every
// job of the process therefore runs on this one thread, which lives until the
// application object goes away.
class KeyRingThread
{
public:
    static KeyRingThread& instance()
    {
        static KeyRingThread* thread = new KeyRingThread;
        return *thread;
    }

    // Runs `work` on the key-ring thread; `work` must call `done` once, from
    // that thread, when the job has finished. Returns false when the thread
    // no longer runs (the application is being destroyed).
    bool runAndWait(const std::function<void(const std::function<void()>& done)>& work)
    {
        Q_ASSERT(QThread::currentThread() != &m_thread);
        // Shared with the job: a caller that gave up on a key ring that never
        // answers may be gone when the job ends after all.
        auto finished = std::make_shared<QSemaphore>();
        {
            // Not held while waiting: the thread must be able to stop at exit
            // while a job is still out.
            QMutexLocker lock(&m_mutex);
            if (!m_thread.isRunning())
                return false;
            QMetaObject::invokeMethod(
                m_context, [work, finished] { work([finished] { finished->release(); }); }, Qt::QueuedConnection);
        }
        finished->acquire();
        return true;
    }

private:
    KeyRingThread()
    {
        m_thread.setObjectName(QStringLiteral("KeyRing"));
        m_context = new QObject;
        m_context->moveToThread(&m_thread);
        QObject::connect(&m_thread, &QThread::finished, m_context, &QObject::deleteLater);
        m_thread.start();
        qAddPostRoutine(&KeyRingThread::stop);
    }

    static void stop()
    {
        KeyRingThread& self = instance();
        QMutexLocker lock(&self.m_mutex);
        self.m_thread.quit();
        self.m_thread.wait();
    }

    QMutex m_mutex;
    QThread m_thread;
    QObject* m_context = nullptr;
};

struct JobOutcome {
    QKeychain::Error error = QKeychain::OtherError;
    QString errorText;
    QByteArray data;
};

// Builds the job on the key-ring thread (it must live there), runs it and
// copies what it reported before it is deleted.
JobOutcome runJob(const std::function<QKeychain::Job*()>& makeJob)
{
    JobOutcome outcome;
    const bool ran = KeyRingThread::instance().runAndWait([&](const std::function<void()>& done) {
        QKeychain::Job* job = makeJob();
        job->setAutoDelete(false);
        job->setInsecureFallback(false);
        QObject::connect(job, &QKeychain::Job::finished, job, [&outcome, done, job] {
            outcome.error = job->error();
            outcome.errorText = job->errorString();
            if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(job))
                outcome.data = read->binaryData();
            job->deleteLater();
            done();
        });
        job->start();
    });
    if (!ran)
        outcome.errorText = QStringLiteral("the key ring is no longer reachable while the launcher exits");
    return outcome;
}

} // namespace

KeyStore::ReadResult KeyRingStore::read(const QString& service, const QString& key)
{
    const JobOutcome outcome = runJob([&] {
        auto* job = new QKeychain::ReadPasswordJob(service);
        job->setKey(key);
        return job;
    });

    ReadResult result;
    result.error = outcome.errorText;
    switch (outcome.error) {
    case QKeychain::NoError:
        result.status = ReadStatus::Found;
        result.data = outcome.data;
        break;
    case QKeychain::EntryNotFound:
        result.status = ReadStatus::NotFound;
        break;
    default:
        result.status = ReadStatus::Failed;
        break;
    }
    return result;
}

KeyStore::WriteResult KeyRingStore::write(const QString& service, const QString& key, const QByteArray& data)
{
    const JobOutcome outcome = runJob([&] {
        auto* job = new QKeychain::WritePasswordJob(service);
        job->setKey(key);
        job->setBinaryData(data);
        return job;
    });

    WriteResult result;
    result.ok = outcome.error == QKeychain::NoError;
    result.error = outcome.errorText;
    return result;
}
