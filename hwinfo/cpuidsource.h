#pragma once

#include <cstdint>
#include <string>

namespace hwinfo {

struct CpuidRegisters {
    std::uint32_t eax = 0;
    std::uint32_t ebx = 0;
    std::uint32_t ecx = 0;
    std::uint32_t edx = 0;
};

// Where the processor probes get their CPUID answers from. The probes take
// one so that tests can describe processors this machine is not.
class CpuidSource
{
public:
    virtual ~CpuidSource() = default;
    // Always sub-leaf 0 (ECX = 0).
    virtual CpuidRegisters Query(std::uint32_t leaf) const = 0;
};

// The processor's own CPUID instruction.
const CpuidSource& NativeCpuid();

// Appends the four bytes of a register word in little-endian order, which is
// how CPUID spells its texts; NUL bytes are kept.
void AppendRegisterText(std::string& text, std::uint32_t word);

} // namespace hwinfo
