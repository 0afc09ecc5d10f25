/*
 * The convenience functions pack their parameters into a Request, and ask passes it to the
 * installed Answerer or, when there is none, to a default one built on QMessageBox. The caller
 * waits until that answerer returns a button. The choice of answerer is one file-wide pointer
 * without a lock, so installing and asking belong on the same thread.
 */
#include "messageboxes.h"

namespace {

class ModalBoxes : public MessageBoxes::Answerer
{
public:
    // exec runs a nested event loop, so timers and other events are handled before this returns,
    // and a caller's state may have changed by then. The cast holds because the box gets only
    // standard buttons, whose values exec returns.
    QMessageBox::StandardButton answer(const MessageBoxes::Request& request) override
    {
        QMessageBox box(request.icon, request.title, request.text, request.buttons, request.parent);
        box.setDefaultButton(request.defaultButton);
        box.setInformativeText(request.informativeText);
        return static_cast<QMessageBox::StandardButton>(box.exec());
    }
};

// Nothing here deletes it, so an answerer has to be uninstalled before it is destroyed.
MessageBoxes::Answerer* installedAnswerer = nullptr;

QMessageBox::StandardButton askWith(QMessageBox::Icon icon, QWidget* parent, const QString& title,
                                    const QString& text, QMessageBox::StandardButtons buttons,
                                    QMessageBox::StandardButton defaultButton)
{
    // The braces fill Request in the order its members are declared, so reordering them means
    // changing this line too. informativeText keeps its empty default; a caller that wants one
    // uses ask directly.
    return MessageBoxes::ask({icon, parent, title, text, buttons, defaultButton});
}

} // namespace

void MessageBoxes::setAnswerer(Answerer* answerer)
{
    installedAnswerer = answerer;
}

QMessageBox::StandardButton MessageBoxes::ask(const Request& request)
{
    static ModalBoxes modalBoxes;
    return (installedAnswerer ? installedAnswerer : &modalBoxes)->answer(request);
}

QMessageBox::StandardButton MessageBoxes::question(QWidget* parent, const QString& title, const QString& text,
                                                   QMessageBox::StandardButtons buttons,
                                                   QMessageBox::StandardButton defaultButton)
{
    return askWith(QMessageBox::Question, parent, title, text, buttons, defaultButton);
}

QMessageBox::StandardButton MessageBoxes::information(QWidget* parent, const QString& title, const QString& text,
                                                      QMessageBox::StandardButtons buttons,
                                                      QMessageBox::StandardButton defaultButton)
{
    return askWith(QMessageBox::Information, parent, title, text, buttons, defaultButton);
}

QMessageBox::StandardButton MessageBoxes::warning(QWidget* parent, const QString& title, const QString& text,
                                                  QMessageBox::StandardButtons buttons,
                                                  QMessageBox::StandardButton defaultButton)
{
    return askWith(QMessageBox::Warning, parent, title, text, buttons, defaultButton);
}

QMessageBox::StandardButton MessageBoxes::critical(QWidget* parent, const QString& title, const QString& text,
                                                   QMessageBox::StandardButtons buttons,
                                                   QMessageBox::StandardButton defaultButton)
{
    return askWith(QMessageBox::Critical, parent, title, text, buttons, defaultButton);
}
