#pragma once

#include <QString>

#include <functional>

// The door through which content delivery reports errors the maker wants to
// see (an unreadable index, a failed download). Reports go to the process's
// error reporter; tests may put a recorder in its place.
namespace ContentErrors {

using Reporter = std::function<void(const QString& type, const QString& message, const QString& function,
                                    const QString& file, int line)>;

void report(const QString& type, const QString& message, const QString& function, const QString& file, int line);

// Replaces the reporter; an empty function restores the default.
void setReporter(Reporter reporter);

} // namespace ContentErrors
