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

inline void putLe(std::vector<uint8_t>& v, size_t at, size_t width, uint64_t value)
{
    if (v.size() < at + width)
        v.resize(at + width);
    for (size_t i = 0; i < width; ++i)
        v[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint64_t getLe(const std::vector<uint8_t>& v, size_t at, size_t width)
{
    uint64_t value = 0;
    for (size_t i = 0; i < width && at + i < v.size(); ++i)
        value |= uint64_t{v[at + i]} << (8 * i);
    return value;
}

// A population or state number: decimal, 0x hex or 0 octal.
inline uint64_t number(const std::string& s) { return std::stoull(s, nullptr, 0); }

// Bytes as a text of hex digit pairs, and back.
inline std::string hexText(const std::vector<uint8_t>& v)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : v) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

inline std::vector<uint8_t> hexBytes(const std::string& text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

} // namespace model
