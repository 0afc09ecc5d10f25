#pragma once

#include <QLoggingCategory>

// The category of the index download task and its queue, so their lines can
// be told apart from the rest of the log.
const QLoggingCategory& download();
