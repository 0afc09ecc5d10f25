#include "cpuidsource.h"

#if defined(__x86_64__) || defined(__i386__)
// The compiler's header: ours is named cpuidsource.h so that this name,
// found through the library's include path too, stays the compiler's.
#include <cpuid.h>
#endif

namespace hwinfo {

namespace {

class InstructionCpuid final : public CpuidSource
{
public:
    CpuidRegisters Query(std::uint32_t leaf) const override
    {
        CpuidRegisters registers;
#if defined(__x86_64__) || defined(__i386__)
        // The raw instruction, not __get_cpuid: the probes check the highest
        // leaf themselves, in the order they need.
        __cpuid_count(leaf, 0, registers.eax, registers.ebx, registers.ecx, registers.edx);
#else
        (void)leaf;
#endif
        return registers;
    }
};

} // namespace

const CpuidSource& NativeCpuid()
{
    static const InstructionCpuid source;
    return source;
}

void AppendRegisterText(std::string& text, std::uint32_t word)
{
    for (int shift = 0; shift < 32; shift += 8)
        text.push_back(static_cast<char>((word >> shift) & 0xFFu));
}

} // namespace hwinfo
