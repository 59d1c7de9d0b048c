// Variable and HII services over the SMI layer, as the file formats use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "smi.h"
#include "tav_errors.h"

namespace fw::tav {

// The variable's data in a new buffer, or null with *size 0.
TavBuffer GetNVRAMVariable(const wchar_t* name, const EFI_GUID* guid, uint32_t* attributes, uint64_t* size);
uint32_t SetNVRAMVariable(const wchar_t* name, const EFI_GUID* guid, uint32_t attributes, uint64_t size,
                          const void* data);
uint32_t GetNextVariable(uint32_t* size, wchar_t* name, EFI_GUID* guid);
// On success a new buffer with the database, its size and its checksum.
uint32_t RetrieveHIIData(TavBuffer* buffer, uint64_t* size, uint32_t* crc);
// "Lang" (UEFI 2.0) or "PlatformLang" (UEFI 2.1) of the detected layout.
std::optional<std::wstring> GetCurrentSystemLanguage();

}  // namespace fw::tav
