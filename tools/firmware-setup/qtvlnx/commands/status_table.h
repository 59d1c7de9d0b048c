// The status texts of QTVLNX and the names of EFI status values.
#pragma once

#include <cstdint>

namespace qt {

const char* GetStatusText(int value);          // "Unknown Error..." when not listed
const char* GetEfiStatusName(uint64_t value);  // likewise
// A firmware status byte as an EFI status: 0 is EFI_SUCCESS, any other b the
// error value 0x8000000000000000 + b.
uint64_t EfiStatusOfByte(uint8_t b);

struct StatusRow {
  int value;
  const char* text;
};
struct EfiRow {
  uint64_t value;
  const char* name;
};
extern const StatusRow kStatusTable[59];
extern const EfiRow kEfiStatusTable[34];

}  // namespace qt
