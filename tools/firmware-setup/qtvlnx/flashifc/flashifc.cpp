#include "flashifc.h"

#include <cstring>

#include "memmgr.h"

namespace qt {

uint16_t Rd16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
uint32_t Rd32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void Wr16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void Wr32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void Wr64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

namespace {

constexpr size_t kAsfPortAt = 12;

// The first "$ASF" whose port field lies inside the mapping.
uint16_t FindSmiPort(const uint8_t* f000) {
  if (f000 == nullptr) return kDefaultSmiPort;
  for (size_t i = 0; i + kAsfPortAt + 2 <= kF000Size; ++i)
    if (std::memcmp(f000 + i, "$ASF", 4) == 0) return Rd16(f000 + i + kAsfPortAt);
  return kDefaultSmiPort;
}

// The 0x25 answer copied with its table at 16; the flash size summed in
// 64 bits. 0 or a status.
int CopyFlashInfo(FlashIfc& f) {
  const uint8_t* b = f.buf;
  uint8_t version = b[5];
  uint32_t count = Rd16(b + 6);
  if (count > kMaxFlashBlocks) return eEID_FLASH_GET_INFO;
  size_t size = count * kFlashEntrySize + 25;
  auto* info = static_cast<uint8_t*>(fw::AllocMem(f.s, size));
  if (info == nullptr) return eEID_MEM_ALLOC;
  if (version <= 10) {
    std::memcpy(info, b, 8);
    std::memcpy(info + kFlashInfoTableAt, b + 8, count * kFlashEntrySize);
  } else {
    std::memcpy(info, b, size);
  }
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) total += Rd32(info + kFlashInfoTableAt + i * kFlashEntrySize + 4);
  f.flashInfo = info;
  f.flashInfoSize = size;
  f.flashSize = total;
  if (total > UINT32_MAX) return eEID_FLASH_GET_INFO;
  return 0;
}

// Reads the top of the flash backwards in overlapping 1 KiB windows and
// keeps the fields of the first "$FID" found. 0 or a status.
int FindFirmwareId(FlashIfc& f) {
  auto* scratch = static_cast<uint8_t*>(fw::AllocMem(f.s, kSmiBufferSize));
  if (scratch == nullptr) return eEID_MEM_ALLOC;
  std::memset(f.romId16, 0, sizeof f.romId16);
  std::memset(f.romId8, 0, sizeof f.romId8);
  auto size = static_cast<uint32_t>(f.flashSize);
  for (uint32_t offset = size - kFlashReadSize; offset < size; offset -= kFidStride) {
    if (ReadBlk(f, offset, kFlashReadSize, scratch) == 0) {
      fw::FreeMem(f.s, scratch);
      return eEID_READ_FLASH;
    }
    const uint8_t* hit = nullptr;
    for (uint32_t i = 0; i < kFidStride && hit == nullptr; ++i)
      if (std::memcmp(scratch + i, "$FID", 4) == 0) hit = scratch + i;
    if (hit != nullptr) {
      std::memcpy(f.romId16, hit + 16, 16);
      std::memcpy(f.romId8, hit + 7, 8);
      break;
    }
  }
  fw::FreeMem(f.s, scratch);
  return 0;
}

bool AllZero(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

}  // namespace

void TriggerSmi(FlashIfc& f, uint8_t function) { f.s.os.smiOut(f.port, function, f.phys, 0, 0); }

int FlashIfcOpen(FlashIfc& f) {
  TriggerSmi(f, kSmiFlashOpen);
  switch (f.buf[16]) {
    case 1:
      return eEID_FLASH_INTERFACE_OPEN;
    case 2:
      return eEID_POWER_NOT_CONNECTED;
    case 3:
      return eEID_FLASH_NOT_ALLOWED;
    default:
      break;
  }
  Wr32(f.buf, kSmiBufferSize);
  f.buf[4] = 1;
  TriggerSmi(f, kSmiFlashInfo);
  return f.buf[4] == 1 ? eEID_FLASH_GET_INFO : 0;
}

int FlashIfcInit(FlashIfc& f) {
  auto* f000 = static_cast<const uint8_t*>(fw::MapPhyMem(f.s, kF000Phys, kF000Size));
  if (f000 == nullptr) return eEID_BIOS_MAPPING;
  f.port = FindSmiPort(f000);
  uint64_t phys = 0;
  void* user = nullptr;
  if (fw::AllocPhyMem(f.s, kSmiBufferSize, &phys, &user) != 1) return eEID_BIOS_BUFFER_ALLOC;
  f.buf = static_cast<uint8_t*>(user);
  f.phys = static_cast<uint32_t>(phys);
  std::memset(f.buf, 0, kSmiBufferSize);
  Wr64(f.buf, f.phys);
  if (int st = FlashIfcOpen(f); st != 0) return st;
  if (int st = CopyFlashInfo(f); st != 0) return st;
  if (int st = FindFirmwareId(f); st != 0) return st;
  if (AllZero(f.romId16, 16)) return eEID_INEXIST_SYSTEM_ROM_ID;
  if (AllZero(f.romId8, 8)) return eEID_NO_BIOS_SUPPORT;
  return 0;
}

int ReadBlk(FlashIfc& f, uint32_t offset, uint32_t len, uint8_t* dst) {
  for (uint32_t i = 0; i < len / kFlashReadSize; ++i) {
    Wr64(f.buf, static_cast<uint64_t>(f.phys) + 17);
    Wr32(f.buf + 8, offset + i * kFlashReadSize);
    Wr32(f.buf + 12, kFlashReadSize);
    TriggerSmi(f, kSmiFlashRead);
    if (f.buf[16] == 1) return 0;
    std::memcpy(dst + i * kFlashReadSize, f.buf + 17, kFlashReadSize);
  }
  return 1;
}

int FlashIfcClose(FlashIfc& f) {
  if (f.buf == nullptr) return 0;
  TriggerSmi(f, kSmiFlashClose);
  // Nothing of the run (a password among it) stays in driver memory.
  std::memset(f.buf, 0, kSmiBufferSize);
  int ok = fw::FreePhyMem(f.s, f.phys, kSmiBufferSize);
  f.buf = nullptr;
  f.phys = 0;
  return ok == 1 ? 0 : eEID_BIOS_BUFFER_FREE;
}

void SetKeyboardLock(FlashIfc& f, int unlock) {
  f.s.os.ioctl(f.s.fd, unlock != 0 ? fw::CMD_UNLOCK_KB : fw::CMD_LOCK_KB);
}

void FreeFlashInfo(FlashIfc& f) {
  fw::FreeMem(f.s, f.flashInfo);
  f.flashInfo = nullptr;
  f.flashInfoSize = 0;
}

}  // namespace qt
