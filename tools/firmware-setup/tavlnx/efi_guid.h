// The firmware's GUID as stored: Data1..3 little-endian, then Data4.
#pragma once

#include <cstdint>

namespace fw::tav {

struct EFI_GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
  bool operator==(const EFI_GUID&) const = default;
};
static_assert(sizeof(EFI_GUID) == 16);

}  // namespace fw::tav
