// QTVLNX's channel to the firmware: one 16 KiB SMI buffer, the SMI trigger,
// the flash-interface start-up ("$ASF" port, open, flash information, the
// "$FID" check), flash reads, the close, and the keyboard lock of the driver.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qt_status.h"
#include "session.h"

namespace qt {

inline constexpr uint32_t kSmiBufferSize = 0x4000;
inline constexpr uint64_t kF000Phys = 0xF0000;
inline constexpr uint32_t kF000Size = 0x10000;
inline constexpr uint16_t kDefaultSmiPort = 0xB2;
inline constexpr uint32_t kFlashReadSize = 1024;
inline constexpr uint32_t kFidStride = 894;      // search positions per read
inline constexpr size_t kFlashInfoTableAt = 16;  // FlashInfo's block table
inline constexpr size_t kFlashEntrySize = 9;
// The largest block count whose answer fits in the buffer.
inline constexpr uint32_t kMaxFlashBlocks = (kSmiBufferSize - 25) / kFlashEntrySize;
inline constexpr size_t kPromptTextSize = 136;

// SMI function bytes of the flash interface.
enum SmiFunction : uint8_t {
  kSmiFlashOpen = 0x20,
  kSmiFlashRead = 0x21,
  kSmiFlashClose = 0x24,
  kSmiFlashInfo = 0x25,
  kSmiOfbd = 0x26,
  kSmiDumpChunk = 0xCA,
  kSmiGetSetting = 0xCB,
  kSmiSetSetting = 0xCC,
  kSmiLoadDefaults = 0xCD,
};

// The process-wide state of the firmware interface.
struct FlashIfc {
  explicit FlashIfc(fw::FwSession& session) : s(session) {}

  fw::FwSession& s;
  uint16_t port = kDefaultSmiPort;
  uint8_t* buf = nullptr;        // SmiBuffer: user mapping, null when none
  uint32_t phys = 0;             // its physical address (below 16 MiB)
  uint8_t* flashInfo = nullptr;  // FlashInfo: table always at 16
  size_t flashInfoSize = 0;
  uint64_t flashSize = 0;
  char romId16[17] = {};
  char romId8[9] = {};
  // Password step: the firmware's prompt text and the last answer's flags.
  char promptText[kPromptTextSize] = {};
  uint16_t lastFlags = 0;
};

void TriggerSmi(FlashIfc& f, uint8_t function);
int FlashIfcInit(FlashIfc& f);
int FlashIfcOpen(FlashIfc& f);
// 1 = read, 0 = the firmware reported failure; len is a multiple of 1024.
int ReadBlk(FlashIfc& f, uint32_t offset, uint32_t len, uint8_t* dst);
int FlashIfcClose(FlashIfc& f);
void SetKeyboardLock(FlashIfc& f, int unlock);
// Frees FlashInfo (the clean-up's step).
void FreeFlashInfo(FlashIfc& f);

// Little-endian fields of the buffer.
uint16_t Rd16(const uint8_t* p);
uint32_t Rd32(const uint8_t* p);
void Wr16(uint8_t* p, uint16_t v);
void Wr32(uint8_t* p, uint32_t v);
void Wr64(uint8_t* p, uint64_t v);

}  // namespace qt
