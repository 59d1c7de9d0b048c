// Little-endian writers shared by the HII builders.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "efi_guid.h"

namespace fw::testkit::detail {

inline void PutN(std::vector<uint8_t>& b, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void Put16(std::vector<uint8_t>& b, uint16_t v) { PutN(b, v, 2); }
inline void Put32(std::vector<uint8_t>& b, uint32_t v) { PutN(b, v, 4); }
inline void PutGuid(std::vector<uint8_t>& b, const tav::EFI_GUID& g) {
  uint8_t raw[16];
  std::memcpy(raw, &g, 16);
  b.insert(b.end(), raw, raw + 16);
}
inline void PutUcs2(std::vector<uint8_t>& b, const std::u16string& s) {
  for (char16_t c : s) Put16(b, c);
  Put16(b, 0);
}

// A VARSTORE body, the same in both layouts: GUID, id, size, 8-bit name.
inline std::vector<uint8_t> VarStoreBody(const tav::EFI_GUID& guid, uint16_t id, uint16_t size,
                                         const std::string& name) {
  std::vector<uint8_t> b;
  PutGuid(b, guid);
  Put16(b, id);
  Put16(b, size);
  b.insert(b.end(), name.begin(), name.end());
  b.push_back(0);
  return b;
}

}  // namespace fw::testkit::detail
