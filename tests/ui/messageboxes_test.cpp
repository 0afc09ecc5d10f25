/*
 * Checks that message boxes reach the user as real modal dialogs and return the pressed button,
 * using a timer callback that inspects and clicks the box while the asking call blocks.
 */
#include "messageboxes.h"

#include "qtprinters.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

struct SeenBox {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
};

// Once the modal box is up, records what it shows and presses `press`.
void pressWhenShown(QMessageBox::StandardButton press, SeenBox* seen)
{
    // Must be scheduled before the question is asked: the callback runs inside the box's own event
    // loop, and it queues itself again until a message box is active.
    QTimer::singleShot(0, [press, seen] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) {
            pressWhenShown(press, seen);
            return;
        }
        seen->title = box->windowTitle();
        seen->text = box->text();
        seen->icon = box->icon();
        seen->buttons = box->standardButtons();
        seen->defaultButton = box->defaultButton() ? box->standardButton(box->defaultButton()) : QMessageBox::NoButton;
        // The click comes last because it ends the box; everything needed is already copied into
        // `seen`.
        box->button(press)->click();
    });
}

// With no answerer installed the user gets a real modal box, shown as asked,
// and the button pressed comes back.
TEST(MessageBoxes, WithoutAnAnswererAsksWithARealBox)
{
    SeenBox seen;
    pressWhenShown(QMessageBox::No, &seen);
    EXPECT_EQ(MessageBoxes::question(nullptr, "Please confirm", "Sure?"), QMessageBox::No);
    EXPECT_EQ(seen.title, "Please confirm");
    EXPECT_EQ(seen.text, "Sure?");
    EXPECT_EQ(seen.icon, QMessageBox::Question);
    EXPECT_EQ(seen.buttons, QMessageBox::Yes | QMessageBox::No);

    pressWhenShown(QMessageBox::Retry, &seen);
    // Pressing Retry while Cancel is the default shows that the result comes from the click.
    EXPECT_EQ(MessageBoxes::warning(nullptr, "Disk", "Full", QMessageBox::Retry | QMessageBox::Cancel,
                                    QMessageBox::Cancel),
              QMessageBox::Retry);
    EXPECT_EQ(seen.icon, QMessageBox::Warning);
    EXPECT_EQ(seen.defaultButton, QMessageBox::Cancel);
}

} // namespace
