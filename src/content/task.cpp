/*
 * Ends a task once, keeping its result for the owner.
 */
#include "task.h"

#include <QVariant>
#include <QtDebug>

Task::Task(QObject* parent) : QObject(parent) {}

QString Task::name() const
{
    return property("name").toString();
}

void Task::finish(int errorCode, const QString& errorString)
{
    if (m_finished) {
        qWarning() << "Task" << name() << "tried to finish twice; code" << errorCode << "ignored";
        return;
    }
    // Everything is set before the signal, because the receiving slot may read the result and
    // delete the task.
    m_finished = true;
    m_errorCode = errorCode;
    m_errorString = errorString;
    emit finished(this);
}
