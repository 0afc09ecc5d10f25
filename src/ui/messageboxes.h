#pragma once

#include <QMessageBox>
#include <QString>

class QWidget;

// Every message box of the user interface goes through here. The launcher
// shows modal QMessageBoxes; a test installs an answerer that replies in the
// user's place, so no box ever blocks a run.
class MessageBoxes
{
public:
    struct Request {
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QWidget* parent = nullptr;
        QString title;
        QString text;
        QMessageBox::StandardButtons buttons;
        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
        QString informativeText = QString(); // the smaller second text below `text`
    };

    class Answerer
    {
    public:
        virtual ~Answerer() = default;
        // The button the user pressed; what closing the box gives otherwise
        // (QMessageBox's escape button).
        virtual QMessageBox::StandardButton answer(const Request& request) = 0;
    };

    MessageBoxes() = delete;

    // nullptr restores the real boxes; the answerer is not owned.
    static void setAnswerer(Answerer* answerer);

    static QMessageBox::StandardButton question(
        QWidget* parent, const QString& title, const QString& text,
        QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No,
        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
    static QMessageBox::StandardButton information(QWidget* parent, const QString& title, const QString& text,
                                                   QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                                   QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
    static QMessageBox::StandardButton warning(QWidget* parent, const QString& title, const QString& text,
                                               QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                               QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
    static QMessageBox::StandardButton critical(QWidget* parent, const QString& title, const QString& text,
                                                QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                                QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);

    static QMessageBox::StandardButton ask(const Request& request);
};
