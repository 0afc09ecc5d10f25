/*
 * Registers one object behind both of the launcher's box hooks and leads every kind of box into
 * answer(), so a single queue serves them in the order they appear.
 */
#include "scriptedmessageboxes.h"

#include <gtest/gtest.h>

namespace {

QMessageBox::StandardButton closingAnswer(QMessageBox::StandardButtons buttons)
{
    // The order matters: Yes, No and Cancel together give No, while a box with none of the three
    // gives NoButton.
    for (const QMessageBox::StandardButton button : {QMessageBox::No, QMessageBox::Cancel, QMessageBox::Ok}) {
        if (buttons.testFlag(button))
            return button;
    }
    return QMessageBox::NoButton;
}

} // namespace

ScriptedMessageBoxes::ScriptedMessageBoxes()
{
    MessageBoxes::setAnswerer(this);
    setSettingsProfilePrompter(this);
}

ScriptedMessageBoxes::~ScriptedMessageBoxes()
{
    MessageBoxes::setAnswerer(nullptr);
    setSettingsProfilePrompter(nullptr);
}

QMessageBox::StandardButton ScriptedMessageBoxes::answer(const MessageBoxes::Request& request)
{
    // Recorded first, so an unexpected box shows up in asked() too.
    m_asked.append(request);
    if (m_answers.isEmpty()) {
        ADD_FAILURE() << "Unexpected message box: " << request.title.toStdString() << ": "
                      << request.text.toStdString();
        return closingAnswer(request.buttons);
    }
    return m_answers.takeFirst();
}

bool ScriptedMessageBoxes::askOverwrite(QWidget* parent, const QString& title, const QString& text)
{
    return answer({QMessageBox::Question, parent, title, text, QMessageBox::Yes | QMessageBox::No})
           == QMessageBox::Yes;
}

void ScriptedMessageBoxes::showCopyError(QWidget* parent, const QString& title, const QString& text)
{
    // The result is dropped, but the box still uses up one scripted answer.
    answer({QMessageBox::Critical, parent, title, text, QMessageBox::Ok});
}
