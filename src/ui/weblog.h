#pragma once

#include <QLoggingCategory>

// The "web" category: the embedded browser's console output, certificate
// errors and the page bridge's own trouble.
Q_DECLARE_LOGGING_CATEGORY(lcWeb)
