/*
 * Defines the one lcWeb object that the header only declares.
 */
#include "weblog.h"

Q_LOGGING_CATEGORY(lcWeb, "web")
