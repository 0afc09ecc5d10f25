/*
 * Forwards close requests to the client; switching windows does nothing here.
 */
#include "clientprocessoperations.h"

#include "attachedprocess.h"

void closeProcessNicely(AttachedProcess* process)
{
    if (process)
        process->close();
}

void switchToProcess(AttachedProcess* process)
{
    Q_UNUSED(process)
}
