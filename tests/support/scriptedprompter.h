#pragma once

#include "diagnostics.h"

#include <QString>

#include <functional>

// Answers the diagnostics questions (disk write, certificate error) in the
// user's place and counts them.
class ScriptedPrompter : public Diagnostics::Prompter
{
public:
    Diagnostics::DiskWriteAnswer askDiskWrite(const QString& title, const QString& text) override;
    bool askIgnoreCertificateError(const QString& title, const QString& text) override;

    Diagnostics::DiskWriteAnswer diskWriteAnswer = Diagnostics::DiskWriteAnswer::Ignore;
    bool ignoreCertificate = false;
    // Runs while the certificate question is open, as a modal dialog would
    // let the event loop run.
    std::function<void()> whileAsking;

    int diskWriteQuestions = 0;
    int certificateQuestions = 0;
    QString lastTitle;
    QString lastText;
};
