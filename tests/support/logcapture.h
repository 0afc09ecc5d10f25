#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

// Collects every Qt log message of the process while it lives; messages from
// any thread are kept.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList messages() const;
    QString joined() const { return messages().join(QLatin1Char('\n')); }
    int count(const QString& text) const;
    // The kinds of the error reports so far ("InvalidIndex", "CopyFailed" …),
    // in order, as the error reporter logs them.
    QStringList errorReportKinds() const;

private:
    QtMessageHandler m_previous;
};
