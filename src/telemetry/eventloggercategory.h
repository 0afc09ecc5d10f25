#pragma once

#include <QLoggingCategory>

// The "events" category: every line of the event recorder and its gateway
// channel goes here, so the recorder's own trouble can be filtered as one.
Q_DECLARE_LOGGING_CATEGORY(lcEventLogger)
