/*
 * Counts the entries of /proc/self/fd, Linux's list of the process's open descriptors.
 */
#include "opendescriptors.h"

#include <QDir>

int openDescriptors()
{
    // System keeps links that lead to no file, such as those of sockets.
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
}
