#pragma once

#include <cstdint>
#include <string>

// A 128-byte EDID base block with one detailed timing and, when a name is
// given, a product-name descriptor; the checksum is made to fit.
struct EdidBlob {
    std::string name;
    unsigned pixelClock10kHz = 14850; // 1920x1080 at 60 Hz
    unsigned hActive = 1920;
    unsigned hBlank = 280;
    unsigned vActive = 1080;
    unsigned vBlank = 45;
    bool interlaced = false;
    unsigned revision = 4;
    unsigned videoInput = 0xA5; // digital, 8 bits per colour, DisplayPort

    std::string Bytes() const
    {
        std::string b(128, '\0');
        const unsigned char header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
        for (int i = 0; i < 8; ++i)
            b[i] = static_cast<char>(header[i]);
        b[18] = 1;
        b[19] = static_cast<char>(revision);
        b[20] = static_cast<char>(videoInput);

        b[54] = static_cast<char>(pixelClock10kHz & 0xFF);
        b[55] = static_cast<char>(pixelClock10kHz >> 8);
        b[56] = static_cast<char>(hActive & 0xFF);
        b[57] = static_cast<char>(hBlank & 0xFF);
        b[58] = static_cast<char>(((hActive >> 8) << 4) | (hBlank >> 8));
        b[59] = static_cast<char>(vActive & 0xFF);
        b[60] = static_cast<char>(vBlank & 0xFF);
        b[61] = static_cast<char>(((vActive >> 8) << 4) | (vBlank >> 8));
        b[71] = static_cast<char>(interlaced ? 0x80 : 0x18);

        // A serial-number descriptor first, so the name is not simply the
        // first descriptor.
        b[75] = static_cast<char>(0xFF);
        if (!name.empty()) {
            b[93] = static_cast<char>(0xFC);
            std::string text = name.substr(0, 13);
            if (text.size() < 13)
                text += '\n';
            text.resize(13, ' ');
            b.replace(95, 13, text);
        } else {
            b[93] = 0x10; // dummy descriptor
        }
        b[111] = 0x10;

        unsigned sum = 0;
        for (int i = 0; i < 127; ++i)
            sum += static_cast<unsigned char>(b[i]);
        b[127] = static_cast<char>((256 - sum % 256) % 256);
        return b;
    }
};
