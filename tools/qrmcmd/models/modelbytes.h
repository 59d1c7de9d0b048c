// Byte helpers of the drive models: texts, big-endian numbers, ATA words
// and strings, VPD page headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace model {

inline void putText(std::vector<uint8_t>& v, size_t at, size_t width, const std::string& text)
{
    if (v.size() < at + width)
        v.resize(at + width);
    for (size_t i = 0; i < width; ++i)
        v[at + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
}

inline void putBe(std::vector<uint8_t>& v, size_t at, size_t width, uint64_t value)
{
    if (v.size() < at + width)
        v.resize(at + width);
    for (size_t i = 0; i < width; ++i)
        v[at + i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
}

// An ATA string: two characters per word, the first in the high byte.
inline void putAtaText(std::vector<uint8_t>& v, size_t word, size_t words, const std::string& text)
{
    for (size_t i = 0; i < 2 * words; ++i) {
        uint8_t c = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
        v[2 * word + (i ^ 1)] = c;
    }
}

inline void putWord(std::vector<uint8_t>& v, size_t word, uint16_t value)
{
    v[2 * word] = static_cast<uint8_t>(value);
    v[2 * word + 1] = static_cast<uint8_t>(value >> 8);
}

inline std::vector<uint8_t> vpdHeader(uint8_t peripheral, uint8_t page, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> v(4 + payload.size(), 0);
    v[0] = peripheral;
    v[1] = page;
    v[2] = static_cast<uint8_t>(payload.size() >> 8);
    v[3] = static_cast<uint8_t>(payload.size());
    for (size_t i = 0; i < payload.size(); ++i)
        v[4 + i] = payload[i];
    return v;
}

} // namespace model
