// The NVAR variable store of the default stores: a log-structured image of
// NVAR records with a GUID table at its end, worked on in memory as if it
// were flash (append, invalidate by a flag, reclaim by compaction). One
// store is open at a time. Results are UEFI status codes.
#pragma once

#include <cstdint>

#include "efi_guid.h"

namespace fw::tav::nvar {

inline constexpr uint32_t EFI_SUCCESS = 0;
inline constexpr uint32_t EFI_INVALID_PARAMETER = 0x80000002;
inline constexpr uint32_t EFI_BUFFER_TOO_SMALL = 0x80000005;
inline constexpr uint32_t EFI_DEVICE_ERROR = 0x80000007;
inline constexpr uint32_t EFI_OUT_OF_RESOURCES = 0x80000009;
inline constexpr uint32_t EFI_NOT_FOUND = 0x8000000E;

// Record flags.
inline constexpr uint8_t NVAR_RUNTIME = 0x01;
inline constexpr uint8_t NVAR_ASCII_NAME = 0x02;
inline constexpr uint8_t NVAR_GUID_INLINE = 0x04;
inline constexpr uint8_t NVAR_DATA_ONLY = 0x08;
inline constexpr uint8_t NVAR_RESERVED = 0x70;
inline constexpr uint8_t NVAR_VALID = 0x80;

inline constexpr uint32_t kHeader = 10;  // signature, size, next, flags
inline constexpr uint32_t kMaxGuids = 256;
inline constexpr uint32_t kSignature = 0x5241564E;  // "NVAR"

// A position in the store: an offset from its start, or none.
using NvPos = int64_t;
inline constexpr NvPos kNone = -1;

// The open store. Positions are offsets from base.
struct NvStore {
  uint8_t* base = nullptr;
  uint32_t size = 0;
  uint8_t erased = 0xFF;
  uint16_t erased16 = 0xFFFF;
  uint32_t erased32 = 0xFFFFFFFF;
  uint32_t none24 = 0xFFFFFF;  // the next field's "none"
  NvPos end = 0;               // the store's end
  NvPos guid0 = 0;             // GUID index 0: end - 16
  NvPos first = 0;             // the first record
  NvPos recordsEnd = 0;        // the end of records
  int16_t NextGuid = 0;        // GUID table entries in use
};

NvStore& Nvram();
void ResetNvram();

void NvramLibInit(void* address, uint32_t size, uint8_t polarity);
// attributes may be null; *size: capacity in, data size out.
uint32_t GetVariable(const char16_t* name, const EFI_GUID* guid, uint32_t* attributes, uint32_t* size, void* data);
uint32_t SetVariable(const char16_t* name, const EFI_GUID* guid, uint32_t attributes, uint32_t size, const void* data);
uint32_t NvramCompact();

// Inside the library, for its tests.
bool NVisVariable(NvPos p);
bool NVisValid(NvPos p);
NvPos NVDetextNext(NvPos p);
NvPos NVGetNext(NvPos p);
// The record's GUID; false when its table entry lies outside the store.
bool NVGetGuid(NvPos p, EFI_GUID* guid);
// The name's offset and its size in bytes, terminator included.
NvPos NVGetName(NvPos p, uint32_t* nameSize);
// The current data of the variable starting at p, and its size.
NvPos NVGetData(NvPos p, uint32_t nameSize, uint32_t* dataSize);
NvPos NVGetDataNvar(NvPos p);
bool VarEq(NvPos p, const char16_t* name, const EFI_GUID* guid);
NvPos FindVariable(const char16_t* name, const EFI_GUID* guid, uint32_t* nameSize);
void InitNV();
uint32_t NVGetVariable(const char16_t* name, const EFI_GUID* guid, uint32_t* attributes, uint32_t* size, void* data);
uint32_t NVSetVariable(const char16_t* name, const EFI_GUID* guid, uint32_t attributes, uint32_t size,
                       const void* data);
uint32_t NVCompact(NvPos drop, uint32_t extra);

// The flash primitives, on memory: they always succeed.
bool FlashAreaWriteEnable();
bool FlashAreaWriteDisable();
bool FlashAreaErase(NvPos at, uint32_t len);
bool NvramFlashProgram(NvPos at, const void* data, uint32_t len);

}  // namespace fw::tav::nvar
