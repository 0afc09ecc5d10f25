#include "fixedanswers.h"

namespace hwinfo {

OsType GetOsType()
{
    // The schema knows no Linux, and claiming another system would be a lie
    // in every snapshot we send.
    return OsType::Unknown;
}

int GetProcessBitness()
{
    return 64;
}

int GetOsBitness()
{
    return 64;
}

int GetSystemBitness()
{
    return 64;
}

bool IsRemoteSession()
{
    return false;
}

std::string GetWineVersion()
{
    return {};
}

std::string GetWineHostOs()
{
    return {};
}

std::string GetD3DHighestSupportedVersion()
{
    return "NONE";
}

int GetFixedZero()
{
    return 0;
}

} // namespace hwinfo
