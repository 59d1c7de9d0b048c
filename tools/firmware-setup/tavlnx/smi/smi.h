// TAVLNX_64's SMI transport: the command port, the 0xEF requests in driver
// buffers, and the variable and HII services built on them. Status results:
// 0 success, 87 a missing argument, 8 no physical buffer, otherwise the
// firmware's status byte (0x85 too small, 0x8E not found / end of list).
#pragma once

#include <cstdint>

#include "efi_guid.h"
#include "tav_state.h"

namespace fw::tav {

// The register block that opens every 0xEF request.
struct _REG_BLOCK {
  uint32_t EAX, EBX, ECX, EDX, ESI, EDI, EFLAGS;
  uint16_t ES, CS, SS, DS, FS, GS;
  uint32_t EBP, ESP;
};
static_assert(sizeof(_REG_BLOCK) == 48);

// Parameters of 0x100 and 0x300.
struct _VARIABLE_BLOCK {
  EFI_GUID VendorGuid;
  uint32_t VariableName;  // physical address of the UTF-16 name
  uint32_t Attributes;
  uint32_t DataSize;
  uint32_t Data;  // physical address of the data area
};
static_assert(sizeof(_VARIABLE_BLOCK) == 32);

// Parameters of 0x200.
struct _GET_NEXT_VARIABLE_BLOCK {
  EFI_GUID VendorGuid;
  uint32_t VariableName;
  uint32_t VariableNameSize;
};
static_assert(sizeof(_GET_NEXT_VARIABLE_BLOCK) == 24);

inline constexpr uint16_t kSmiCommand = 0xEF;
inline constexpr uint32_t kStOk = 0, kStNoBuffer = 8, kStTooSmall = 14, kStInvalid = 87;
inline constexpr uint32_t kStFwTooSmall = 0x85, kStFwNotFound = 0x8E;
inline constexpr uint32_t kHiiSizeLimit = 1600000;
inline constexpr uint32_t kCopyChunk = 4036;  // data area of a 0x500 request
inline constexpr uint32_t kNameArea = 512;    // bytes of the 0x200 name area
inline constexpr uint32_t kNameUnits = kNameArea / 2;

extern const EFI_GUID DbGuid;      // "HiiDB"
extern const EFI_GUID GlobalGuid;  // UEFI global variables

void InitBIOSInfo();
int AccessSmi(uint32_t port, uint16_t command, uint32_t address);
int PortWriteEsiByte(uint32_t port, uint16_t value, uint32_t address);

// name: wide, terminated. *size: capacity in, data size out.
uint32_t SMI_GetVariable(const wchar_t* name, const EFI_GUID* guid, uint32_t* attributes, uint64_t* size, void* buffer);
// name: a wide buffer of at least 256 characters, the previous name in.
uint32_t SMI_GetNextVariableName(uint32_t* size, wchar_t* name, EFI_GUID* guid);
uint32_t SMI_SetVariable(const wchar_t* name, const EFI_GUID* guid, uint32_t attributes, uint64_t size,
                         const void* data);
uint32_t SMI_RetrieveHIIData(void* buffer, uint64_t* size);
uint32_t Old_SMI_RetrieveHIIData(void* buffer, uint64_t* size);
uint32_t GetHiiAddress(uint32_t* size);
uint32_t SMI_CopyFromBios(void* destination, uint32_t source, uint32_t length);

int LoadSMIDriver();
int UnloadSMIDriver();
int SMI_CheckDriverVersion();

}  // namespace fw::tav
