// Byte and text helpers shared by the firmware model's files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace fw::model::detail {

constexpr uint8_t kOk = 0x00, kTooSmall = 0x85, kNotFound = 0x8E;
constexpr uint32_t kQtBuffer = 0x4000;
// The F000 segment and the bytes that follow it in memory: a "$ASF" found
// near the top of the segment has its port beyond the 64 KiB.
constexpr size_t kF000Bytes = 65536 + 16;

inline uint32_t rd32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint16_t rd16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline uint64_t rd64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void wr32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void wr16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

std::string hex(uint64_t v, int w = 2);
std::string ascii(const std::u16string& s);
std::string toHex(const uint8_t* p, size_t n);
// UTF-16 name at p within maxBytes; false when it is not terminated there.
bool readName(const uint8_t* p, size_t maxBytes, std::u16string* out);
bool parseLong(const std::string& v, long* out);
std::vector<std::string> split(const std::string& s, char sep);

}  // namespace fw::model::detail
