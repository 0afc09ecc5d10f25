#include "writerthreads.h"

#include <QThread>
#include <QThreadPool>

#include <atomic>

namespace {

std::atomic<QThreadPool*> madePool{nullptr};

QThreadPool* pool()
{
    // Made on first use and kept until the process ends: a job may still
    // hold a pointer to it while the application object goes.
    static QThreadPool* const made = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(qMax(2, QThread::idealThreadCount()));
        madePool.store(p);
        return p;
    }();
    return made;
}

} // namespace

void WriterThreads::start(std::function<void()> job)
{
    pool()->start(std::move(job));
}

void WriterThreads::waitForDone()
{
    if (QThreadPool* made = madePool.load())
        made->waitForDone();
}

int WriterThreads::maxThreadCount()
{
    return pool()->maxThreadCount();
}
