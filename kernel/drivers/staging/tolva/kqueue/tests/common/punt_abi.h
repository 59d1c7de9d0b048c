#pragma once
// User-side encoders of the punt interface: the 124-byte request and a frame builder.
#include <cstdint>
#include <cstring>
#include <vector>

#include "drivers/staging/tolva/kqueue/envoy_uapi.h"

namespace punt {

struct Request {
  int32_t command = 0;
  uint32_t data[PUNT_REQUEST_WORDS] = {};
};
static_assert(sizeof(Request) == PUNT_REQUEST_SIZE);

inline std::vector<uint8_t> encode(const Request &r) {
  std::vector<uint8_t> b(PUNT_REQUEST_SIZE);
  std::memcpy(b.data(), &r.command, 4);
  for (int i = 0; i < PUNT_REQUEST_WORDS; i++) std::memcpy(b.data() + 4 + 4 * i, &r.data[i], 4);
  return b;
}
inline Request decode(const std::vector<uint8_t> &b) {
  Request r;
  std::memcpy(&r.command, b.data(), 4);
  for (int i = 0; i < PUNT_REQUEST_WORDS; i++) std::memcpy(&r.data[i], b.data() + 4 + 4 * i, 4);
  return r;
}
inline Request req(int cmd, std::initializer_list<uint32_t> words = {}) {
  Request r;
  r.command = cmd;
  int i = 0;
  for (uint32_t w : words) r.data[i++] = w;
  return r;
}

// The bytes after the Ethernet header: reason (big-endian), the rest of the punt header
// (2 bytes for reason 6, else 4 in all), then the payload.
inline std::vector<uint8_t> punt_body(uint16_t reason, size_t payload, uint8_t fill = 0xa5) {
  size_t hdr = reason == 6 ? 2 : 4;
  std::vector<uint8_t> b(hdr + payload, 0);
  b[0] = uint8_t(reason >> 8);
  b[1] = uint8_t(reason);
  for (size_t i = 0; i < payload; i++) b[hdr + i] = uint8_t(fill + i);
  return b;
}

// A whole Ethernet frame: destination, source, ethertype (big-endian), body.
inline std::vector<uint8_t> frame(const uint8_t dst[6], const uint8_t src[6], uint16_t type,
                                  const std::vector<uint8_t> &body) {
  std::vector<uint8_t> f(dst, dst + 6);
  f.insert(f.end(), src, src + 6);
  f.push_back(uint8_t(type >> 8));
  f.push_back(uint8_t(type));
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

}  // namespace punt
