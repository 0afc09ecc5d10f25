#pragma once

#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Keeps every message logged, with its level, while it exists (from any thread), and passes
// them on to the handler that was installed before.
class LeveledLogCapture
{
public:
    struct Line {
        QtMsgType type;
        QString text;
    };

    LeveledLogCapture();
    ~LeveledLogCapture();

    QList<Line> lines() const;
    bool contains(const QString& part) const;
    QStringList linesStartingWith(const QString& prefix) const;

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text);

    static QMutex s_mutex;
    static LeveledLogCapture* s_current;
    QtMessageHandler m_previous = nullptr;
    QList<Line> m_lines;
};
