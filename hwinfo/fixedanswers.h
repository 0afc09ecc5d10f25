#pragma once

#include <string>

namespace hwinfo {

// Numbering of the snapshot schema's OS.Kind. It has no value for Linux.
enum class OsType : int {
    Unknown = 0,
    Windows = 1,
    MacOs = 2,
    Wine = 3,
};

// Questions whose answer only differs on other operating systems than the
// one the launcher runs on.
OsType GetOsType();
int GetProcessBitness();
int GetOsBitness();
int GetSystemBitness();
bool IsRemoteSession();
std::string GetWineVersion();
std::string GetWineHostOs();
std::string GetD3DHighestSupportedVersion();
int GetFixedZero();

} // namespace hwinfo
