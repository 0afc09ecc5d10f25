/*
 * Measures a scope by starting a clock in the constructor and logging the elapsed milliseconds,
 * with the kind of thread, in the destructor.
 */
#include "scopedtimer.h"

#include <QCoreApplication>
#include <QThread>
#include <QtDebug>

ScopedTimer::ScopedTimer(const QString& name)
    : m_name(name)
{
    m_timer.start();
}

ScopedTimer::~ScopedTimer()
{
    const QCoreApplication* application = QCoreApplication::instance();
    // Without an application object the thread is reported as background.
    const bool onMainThread = application && QThread::currentThread() == application->thread();
    qDebug().noquote() << m_name << ":" << m_timer.elapsed()
                       << (onMainThread ? "on main thread" : "on background thread");
}
