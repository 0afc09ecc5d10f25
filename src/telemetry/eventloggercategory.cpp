/*
 * Defines the one logging category object that the header declares.
 */
#include "eventloggercategory.h"

Q_LOGGING_CATEGORY(lcEventLogger, "events")
