/*
 * Hands out one shared logging category.
 */
#include "downloadlog.h"

const QLoggingCategory& download()
{
    // Static, because the returned reference must outlive the call.
    static const QLoggingCategory category("download");
    return category;
}
