#pragma once

#include <QString>

// Captures one crash-report exception event on the calling thread: type and
// value, with a one-frame stack trace of the function, file and line.
void sendException(const QString& type, const QString& message, const QString& function, const QString& file,
                   int line);
