/*
 * Builds the variable and HII services on the SMI calls, mostly by asking for a size, allocating
 * that much and reading again. New buffers belong to the caller, and a failed allocation throws
 * out of these functions.
 */
#include "variables.h"

#include "utilities.h"

namespace fw::tav {

TavBuffer GetNVRAMVariable(const wchar_t* name, const EFI_GUID* guid, uint32_t* attributes, uint64_t* size) {
  // A one-byte probe learns the size; the second call reads the data.
  uint64_t want = 1;
  TavBuffer buf = TavAllocBuffer(want);
  uint32_t st = SMI_GetVariable(name, guid, attributes, &want, buf.get());
  if (st == kStFwTooSmall) {
    buf.reset();
    // want now holds the size the firmware reported. A 1-byte variable never gets here, as the
    // probe has already read it, and one that grows before the second call ends as null.
    buf = TavAllocBuffer(want);
    st = SMI_GetVariable(name, guid, attributes, &want, buf.get());
  }
  if (st != kStOk) {
    *size = 0;
    return nullptr;
  }
  *size = want;
  return buf;
}

uint32_t SetNVRAMVariable(const wchar_t* name, const EFI_GUID* guid, uint32_t attributes, uint64_t size,
                          const void* data) {
  return SMI_SetVariable(name, guid, attributes, size, data);
}

uint32_t GetNextVariable(uint32_t* size, wchar_t* name, EFI_GUID* guid) {
  return SMI_GetNextVariableName(size, name, guid);
}

uint32_t RetrieveHIIData(TavBuffer* buffer, uint64_t* size, uint32_t* crc) {
  uint64_t need = 0;
  uint32_t st = SMI_RetrieveHIIData(nullptr, &need);
  // With no buffer, "too small" is the expected answer and carries the size; other statuses go
  // straight back.
  if (st != kStTooSmall) return st;
  TavBuffer db = TavAllocBuffer(need);
  uint64_t got = need;
  st = SMI_RetrieveHIIData(db.get(), &got);
  // On failure the new buffer is freed and the caller's buffer and size stay as they were.
  if (st != kStOk) return st;
  CalculateCRC_32(db.get(), static_cast<uint32_t>(got), crc);
  *buffer = std::move(db);
  *size = got;
  return kStOk;
}

std::optional<std::wstring> GetCurrentSystemLanguage() {
  const wchar_t* name = nullptr;
  size_t chars = 0;
  if (Tav().gUEFIVersion == 0x20) {
    name = L"Lang";
    chars = 3;
  } else if (Tav().gUEFIVersion == 0x21) {
    name = L"PlatformLang";
    chars = 5;
  } else {
    return std::nullopt;
  }
  uint32_t attributes = 0;
  uint64_t size = 0;
  TavBuffer v = GetNVRAMVariable(name, &GlobalGuid, &attributes, &size);
  if (v == nullptr) return std::nullopt;
  // At most the variable's own bytes, up to a NUL.
  std::wstring code;
  for (size_t i = 0; i < chars && i < size && v[i] != 0; ++i) code.push_back(static_cast<wchar_t>(v[i]));
  return code;
}

}  // namespace fw::tav
