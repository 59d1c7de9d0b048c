// TAVLNX_64's small utilities: the HII checksum, GUID text, line reading
// and trimming, date and time text, and the start-up hook.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "smi.h"

namespace fw::tav {

// The tool's own table-driven checksum (not the standard CRC-32: its table
// is built in 64-bit arithmetic).
uint32_t CalculateCRC_32(const void* data, uint32_t length, uint32_t* crc);

// 0, or 87 when text is not a GUID of 36 characters (the GUID is then unchanged).
uint32_t GetGuidFromString(EFI_GUID* guid, const wchar_t* text);
std::string GetGuidAsString(const EFI_GUID& guid);
std::wstring GetGuidAsUnicodeString(const EFI_GUID& guid);

inline constexpr size_t kLineChars = 1024;
// One line (pieces of at most 1,023 bytes) trimmed and widened into buffer
// (kLineChars characters); an empty string for a blank line; null at end of file.
wchar_t* ReadLine(wchar_t* buffer, FILE* file);
char* LTrim(char* text);
char* RTrim(char* text);

// "%D" and "%T" of the local time, widened; buffer holds at least 9 characters.
wchar_t* _wstrdate(wchar_t* buffer);
wchar_t* _wstrtime(wchar_t* buffer);

// Pins the process to CPU 0 (a failure is ignored) and raises the I/O
// privilege to 3: 0, or 1 when that is refused (the first SMI would kill
// the process with the driver still loaded).
int OsInit();

}  // namespace fw::tav
