/*
 * Turns the raw bytes of a monitor's EDID base block into a name, a resolution, a refresh rate and
 * a colour depth. ParseEdid lets IsBaseBlock check length, header and checksum first; the readers
 * after it use fixed offsets without bounds checks and depend on that order. Name and timing each
 * come from their own walk over the same four 18-byte descriptors, while colour depth comes from
 * the block's leading fields. A fact that is not found keeps its default in Edid.
 */
#include "edid.h"

#include "utilities.h"

#include <array>

namespace hwinfo {

namespace {

constexpr std::size_t kBaseBlockSize = 128;
constexpr std::array<unsigned char, 8> kHeader = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
constexpr std::size_t kDescriptorOffsets[] = {54, 72, 90, 108};
constexpr std::size_t kDescriptorSize = 18;
constexpr unsigned char kProductNameTag = 0xFC;

class Block
{
public:
    explicit Block(std::string_view bytes)
        : bytes_(bytes)
    {
    }

    // The cast keeps bytes from 0x80 up from turning negative where char is signed. The offset is
    // not checked: the highest one used on a whole block is 108 + 17 = 125, within the 128 bytes.
    unsigned Byte(std::size_t offset) const { return static_cast<unsigned char>(bytes_[offset]); }

    // A 12-bit number: eight low bits in one byte, four high bits in the
    // upper or lower nibble of another.
    unsigned Twelve(std::size_t low, std::size_t high, bool upperNibble) const
    {
        // For a width of 1920 the low byte is 0x80 and the nibble 7: 0x80 | 0x700 = 0x780.
        const unsigned nibble = upperNibble ? Byte(high) >> 4 : Byte(high) & 0x0Fu;
        return Byte(low) | (nibble << 8);
    }

private:
    std::string_view bytes_;
};

bool IsBaseBlock(std::string_view bytes)
{
    if (bytes.size() < kBaseBlockSize)
        return false;
    for (std::size_t i = 0; i < kHeader.size(); ++i) {
        if (static_cast<unsigned char>(bytes[i]) != kHeader[i])
            return false;
    }
    unsigned sum = 0;
    for (std::size_t i = 0; i < kBaseBlockSize; ++i)
        sum += static_cast<unsigned char>(bytes[i]);
    // The block's last byte is chosen so that all 128 bytes add up to a multiple of 256.
    return sum % 256 == 0;
}

// Colour depth exists only in EDID 1.4 for digital inputs.
std::int32_t BitsPerColor(const Block& block)
{
    const bool atLeast14 = block.Byte(18) == 1 && block.Byte(19) >= 4;
    const unsigned input = block.Byte(20);
    if (!atLeast14 || (input & 0x80u) == 0)
        return 0;
    switch ((input >> 4) & 0x07u) {
    case 1: return 6;
    case 2: return 8;
    case 3: return 10;
    case 4: return 12;
    case 5: return 14;
    case 6: return 16;
    default: return 0; // undefined or reserved
    }
}

// The first detailed timing is the monitor's preferred mode.
void ReadPreferredTiming(const Block& block, Edid& edid)
{
    for (std::size_t at : kDescriptorOffsets) {
        // The pixel clock is stored low byte first in units of 10 kHz; zero marks a descriptor
        // that carries something other than a timing.
        const unsigned pixelClock10kHz = block.Byte(at) | (block.Byte(at + 1) << 8);
        if (pixelClock10kHz == 0)
            continue; // a display descriptor, not a timing
        const unsigned hActive = block.Twelve(at + 2, at + 4, true);
        const unsigned hBlank = block.Twelve(at + 3, at + 4, false);
        const unsigned vActive = block.Twelve(at + 5, at + 7, true);
        const unsigned vBlank = block.Twelve(at + 6, at + 7, false);
        const bool interlaced = (block.Byte(at + 17) & 0x80u) != 0;

        edid.horizontal_pixels = static_cast<std::int32_t>(hActive);
        // An interlaced timing counts the lines of one field.
        edid.vertical_pixels = static_cast<std::int32_t>(interlaced ? vActive * 2 : vActive);
        // Blanking counts towards the frame time. 1920x1080 with blanking 280 and 45 gives 2200 *
        // 1125 = 2475000 pixels; a clock of 14850 (148.5 MHz) then yields 60 Hz. The undoubled
        // vActive makes this the field rate for an interlaced timing.
        const std::uint64_t pixelsPerFrame = std::uint64_t(hActive + hBlank) * (vActive + vBlank);
        if (pixelsPerFrame != 0)
            edid.refresh_rate = static_cast<std::int32_t>(std::uint64_t(pixelClock10kHz) * 10000 / pixelsPerFrame);
        return;
    }
}

void ReadProductName(std::string_view bytes, Edid& edid)
{
    for (std::size_t at : kDescriptorOffsets) {
        const Block descriptor(bytes.substr(at, kDescriptorSize));
        if (descriptor.Byte(0) != 0 || descriptor.Byte(1) != 0 || descriptor.Byte(3) != kProductNameTag)
            continue;
        std::string name;
        // The text fills bytes 5 to 17, so a name has at most 13 characters; a line feed ends a
        // shorter one.
        for (std::size_t i = 5; i < kDescriptorSize; ++i) {
            const unsigned c = descriptor.Byte(i);
            if (c == 0x0A)
                break;
            if (c >= 0x20 && c < 0x7F)
                name.push_back(static_cast<char>(c));
        }
        TrimWhitespace(name);
        edid.product_name = name;
        return;
    }
}

} // namespace

std::optional<Edid> ParseEdid(std::string_view bytes)
{
    if (!IsBaseBlock(bytes))
        return std::nullopt;
    const Block block(bytes);
    Edid edid;
    ReadProductName(bytes, edid);
    ReadPreferredTiming(block, edid);
    edid.bits_per_color = BitsPerColor(block);
    return edid;
}

} // namespace hwinfo
