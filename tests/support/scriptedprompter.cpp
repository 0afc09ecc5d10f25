/*
 * Notes each question's texts, counts it and returns the preset answer.
 */
#include "scriptedprompter.h"

Diagnostics::DiskWriteAnswer ScriptedPrompter::askDiskWrite(const QString& title, const QString& text)
{
    lastTitle = title;
    lastText = text;
    ++diskWriteQuestions;
    return diskWriteAnswer;
}

bool ScriptedPrompter::askIgnoreCertificateError(const QString& title, const QString& text)
{
    lastTitle = title;
    lastText = text;
    ++certificateQuestions;
    if (whileAsking)
        whileAsking();
    // Read after whileAsking has run, so that callback can still change it.
    return ignoreCertificate;
}
