#pragma once

#include "batteryprobe.h"
#include "cpuprobe.h"
#include "diskprobe.h"
#include "fixedanswers.h"
#include "osprobes.h"

#include "vyr_launcher/orbel.pb.h"

namespace hwinfo {

// Maps from the library's answers to the snapshot schema's enums. The
// library's enums share the schema's numbering except the drive type; a
// value the schema has no name for throws std::invalid_argument rather than
// travel as a number no reader knows.
platform::Bitness ToSchemaBitness(int bits);
platform::OS_Kind ToSchemaOsKind(OsType type);
platform::OS_StreamingService_Provider ToSchemaStreamingProvider(StreamingProvider provider);
platform::Machine_BatteryDetection ToSchemaBatteryDetection(BatteryStatus status);
platform::Machine_CPU_Architecture ToSchemaCpuArchitecture(CpuArchitecture architecture);
platform::Machine_HardDrive_DriveType ToSchemaDriveType(DriveType type);

} // namespace hwinfo
