/*
 * Gives an empty string, which stands for no snapshot.
 */
#include "systemsnapshot.h"

std::string SystemSnapshot::take()
{
    return {};
}
