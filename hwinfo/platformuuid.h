#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hwinfo {

// The machine's UUID as upper-case text (8-4-4-4-12 hexadecimal digits): DMI
// product_uuid when it can be read and is set, otherwise a UUID derived from
// /etc/machine-id for this application alone; "" when neither is available.
std::string GetPlatformUuid(const std::string& root = "/");

// The 16 bytes of GetPlatformUuid in text order; empty when there is none.
std::vector<std::uint8_t> GetMachineUuidBytes(const std::string& root = "/");

// The application-specific UUID for a machine-id text (32 hexadecimal
// digits); "" when the text is not one. The machine-id itself must not leave
// the machine, so only a keyed hash of it is used, shaped as a random UUID.
std::string MachineIdToUuid(const std::string& machine_id);

} // namespace hwinfo
