#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

// Records every Qt log message while it lives, in place of the installed
// handler, so a test can check what was logged and what never was.
class RecordedMessages
{
public:
    RecordedMessages();
    ~RecordedMessages();
    RecordedMessages(const RecordedMessages&) = delete;
    RecordedMessages& operator=(const RecordedMessages&) = delete;

    struct Message {
        QtMsgType type;
        QString text;
    };

    QList<Message> messages() const;
    // Messages that contain `part`.
    int count(const QString& part) const;
    bool contains(const QString& part) const { return count(part) > 0; }
    // Every message, one a line, for failure output.
    QString joined() const;
    void clear();

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& text);

    QList<Message> m_messages;
    QtMessageHandler m_previous = nullptr;
    RecordedMessages* m_outer = nullptr;
};
