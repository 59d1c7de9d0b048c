// Process-wide state of TAVLNX_64's firmware layer and the run flags that
// the later layers read, in one place so that tests can reset it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "session.h"

namespace fw::tav {

inline constexpr uint16_t kDefaultSmiPort = 0xB2;

struct TavState {
  FwSession* session = nullptr;  // the access driver and the OS seam
  uint16_t gSmiPort = kDefaultSmiPort;
  uint64_t gHiiDataSize = 0;  // size of the HII database last retrieved
  std::array<uint32_t, 256> crcTable{};
  bool crcTableBuilt = false;
  std::wstring wideSlot;      // the last string made by ConvertToWide
  uint32_t gUEFIVersion = 0;  // 0x20 or 0x21 once the HII layout is known
  bool gVerbose = false;      // /v
  bool gUEFI21 = false;       // /u: try the UEFI 2.1 layout first
};

TavState& Tav();
void ResetTavState();
bool IsVerbose();

// The session the firmware layer works on; set before the first call.
FwSession& Session();

}  // namespace fw::tav
