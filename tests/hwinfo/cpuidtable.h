#pragma once

#include "cpuidsource.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// A processor described by a table of CPUID answers; leaves not in the table
// answer with four zero registers. It records which leaves were asked.
class CpuidTable : public hwinfo::CpuidSource
{
public:
    hwinfo::CpuidRegisters Query(std::uint32_t leaf) const override
    {
        asked_.push_back(leaf);
        const auto it = leaves_.find(leaf);
        return it == leaves_.end() ? hwinfo::CpuidRegisters{} : it->second;
    }

    CpuidTable& Set(std::uint32_t leaf, hwinfo::CpuidRegisters registers)
    {
        leaves_[leaf] = registers;
        return *this;
    }

    hwinfo::CpuidRegisters& At(std::uint32_t leaf) { return leaves_[leaf]; }

    // Leaf 0: the highest standard leaf and a 12-character vendor text.
    CpuidTable& Vendor(const std::string& vendor, std::uint32_t highestLeaf)
    {
        const std::string text = Padded(vendor, 12);
        return Set(0, {highestLeaf, Word(text, 0), Word(text, 8), Word(text, 4)});
    }

    // Leaves 0x80000002 to 0x80000004 carry the 48 bytes of the brand text.
    CpuidTable& Brand(const std::string& brand)
    {
        const std::string text = Padded(brand, 48);
        for (std::uint32_t i = 0; i < 3; ++i) {
            const std::size_t base = i * 16;
            Set(0x80000002u + i, {Word(text, base), Word(text, base + 4), Word(text, base + 8),
                                  Word(text, base + 12)});
        }
        return *this;
    }

    bool WasAsked(std::uint32_t leaf) const
    {
        for (std::uint32_t asked : asked_) {
            if (asked == leaf)
                return true;
        }
        return false;
    }

    // Little-endian word of four characters of text from offset.
    static std::uint32_t Word(const std::string& text, std::size_t offset)
    {
        std::uint32_t word = 0;
        for (std::size_t i = 0; i < 4; ++i)
            word |= static_cast<std::uint32_t>(static_cast<unsigned char>(text[offset + i])) << (8 * i);
        return word;
    }

private:
    static std::string Padded(std::string text, std::size_t size)
    {
        text.resize(size, '\0');
        return text;
    }

    std::map<std::uint32_t, hwinfo::CpuidRegisters> leaves_;
    mutable std::vector<std::uint32_t> asked_;
};
