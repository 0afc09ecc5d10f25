#pragma once

#include <ostream>
#include <string>

namespace hwinfo {

class SystemProbes;

// Version of this system information library, as the snapshot carries it.
std::string GetLibraryVersion();

// Runs every probe once and writes the machine snapshot, one serialized
// platform.Information message, into out. False when serialization failed.
// Throws std::invalid_argument, before anything is written, when a probe
// answers a kind, provider, battery status, architecture or drive type that
// the schema has no value for.
bool WriteSystemInformation(std::ostream& out);
bool WriteSystemInformation(std::ostream& out, const SystemProbes& probes);

} // namespace hwinfo
