// Links the system information library alone, as a program of its own would:
// the snapshot is written and read back with nothing but the generated
// messages, the protobuf runtime and Crypto++.
#include "platformuuid.h"
#include "systemprobes.h"
#include "systemsnapshot.h"

#include "vyr_launcher/orbel.pb.h"

#include <cstdio>
#include <sstream>

int main()
{
    std::ostringstream written;
    if (!hwinfo::WriteSystemInformation(written, hwinfo::SystemProbes())) {
        std::fprintf(stderr, "no snapshot written\n");
        return 1;
    }
    platform::Information snapshot;
    if (!snapshot.ParseFromString(written.str()) || !snapshot.has_os()) {
        std::fprintf(stderr, "the snapshot does not read back\n");
        return 1;
    }
    std::printf("snapshot of %zu bytes, platform UUID \"%s\"\n", written.str().size(), hwinfo::GetPlatformUuid().c_str());
    return 0;
}
