#pragma once

#include "clientsettingsprofiles.h"
#include "messageboxes.h"

#include <QList>
#include <QMessageBox>

// Answers every message box of the launcher while it lives, those of the user
// interface and those of a profile copy alike: each box takes the next
// scripted answer and is recorded. A box with no answer left fails the test
// and is closed as the user would close it (No, Cancel or OK).
class ScriptedMessageBoxes : public MessageBoxes::Answerer, public SettingsProfilePrompter
{
public:
    ScriptedMessageBoxes();
    ~ScriptedMessageBoxes() override;

    ScriptedMessageBoxes(const ScriptedMessageBoxes&) = delete;
    ScriptedMessageBoxes& operator=(const ScriptedMessageBoxes&) = delete;

    void script(QList<QMessageBox::StandardButton> answers) { m_answers += answers; }
    const QList<MessageBoxes::Request>& asked() const { return m_asked; }
    int unusedAnswers() const { return m_answers.size(); }

    QMessageBox::StandardButton answer(const MessageBoxes::Request& request) override;
    bool askOverwrite(QWidget* parent, const QString& title, const QString& text) override;
    void showCopyError(QWidget* parent, const QString& title, const QString& text) override;

private:
    QList<QMessageBox::StandardButton> m_answers;
    QList<MessageBoxes::Request> m_asked;
};
