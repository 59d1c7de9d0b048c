/*
 * Turns raw data into the forms the tool works with: checksums, GUID text, trimmed lines and clock
 * text, plus the privilege step at start-up. The checksum builds its table in the shared state on
 * first use, so a state reset only causes a rebuild. Parsers fill local values first and write the
 * caller's GUID only once the whole text has passed. File and clock text is widened byte by byte,
 * with no locale conversion.
 */
#include "utilities.h"

#include <cstring>
#include <cwchar>

namespace fw::tav {

namespace {

// Mirrors the low n bits: with n = 8, 0x01 becomes 0x80.
uint64_t Reflect(uint64_t v, int n) {
  uint64_t r = 0;
  for (int i = 0; i < n; ++i)
    if (v & (uint64_t{1} << i)) r |= uint64_t{1} << (n - 1 - i);
  return r;
}

void BuildCrcTable() {
  auto& table = Tav().crcTable;
  for (uint64_t i = 0; i < 256; ++i) {
    // 64-bit arithmetic: bits shifted past bit 31 stay and keep the XOR going.
    uint64_t t = Reflect(i, 8) << 24;
    for (int k = 0; k < 8; ++k) {
      // Once a bit has passed position 31 this stays true for the rest of the 8 steps, so don't
      // narrow t to 32 bits: that would give the standard table and different checksums.
      bool high = (t >> 31) != 0;
      t <<= 1;
      if (high) t ^= 0x04C11DB7;
    }
    table[i] = static_cast<uint32_t>(Reflect(t & 0xFFFFFFFFu, 32));
  }
  Tav().crcTableBuilt = true;
}

// White space as the C locale has it, whatever locale the program set.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int HexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// A '-'-terminated hexadecimal field of at most maxDigits at text[*pos].
bool HexField(const wchar_t* text, size_t* pos, int maxDigits, uint64_t* out) {
  uint64_t v = 0;
  int n = 0;
  while (n < maxDigits && HexDigit(text[*pos]) >= 0) {
    v = v * 16 + static_cast<uint64_t>(HexDigit(text[(*pos)++]));
    ++n;
  }
  // A field with too many digits fails here as well, because the digit after maxDigits stands
  // where the '-' must be.
  if (n == 0 || text[*pos] != L'-') return false;
  ++*pos;
  *out = v;
  return true;
}

template <typename Char>
std::basic_string<Char> GuidText(const EFI_GUID& g) {
  // The text takes 36 characters and a NUL, so 40 bytes are enough.
  char out[40];
  std::snprintf(out, sizeof out, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return std::basic_string<Char>(out, out + std::strlen(out));
}

// Both formats in use give 8 characters, which fit text and need 9 in the caller's buffer.
wchar_t* WidenTime(wchar_t* buffer, const char* format) {
  std::tm tm = Session().os.localTime();
  char text[16];
  size_t n = std::strftime(text, sizeof text, format, &tm);
  for (size_t i = 0; i < n; ++i) buffer[i] = static_cast<unsigned char>(text[i]);
  buffer[n] = 0;
  return buffer;
}

}  // namespace

uint32_t CalculateCRC_32(const void* data, uint32_t length, uint32_t* crc) {
  if (!Tav().crcTableBuilt) BuildCrcTable();
  const auto& table = Tav().crcTable;
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t c = 0xFFFFFFFFu;
  // The low byte of the running value and the next data byte pick the table entry.
  for (uint32_t i = 0; i < length; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  c = ~c;
  if (crc != nullptr) *crc = c;
  return c;
}

uint32_t GetGuidFromString(EFI_GUID* guid, const wchar_t* text) {
  if (guid == nullptr || text == nullptr || std::wcslen(text) != 36) return kStInvalid;
  size_t pos = 0;
  uint64_t d1, d2, d3;
  // Read into 64-bit values, stored at each field's width.
  if (!HexField(text, &pos, 8, &d1) || !HexField(text, &pos, 4, &d2) || !HexField(text, &pos, 4, &d3))
    return kStInvalid;
  EFI_GUID g{static_cast<uint32_t>(d1), static_cast<uint16_t>(d2), static_cast<uint16_t>(d3), {}};
  // 8 + 4 + 4 digits and three '-' come before it, which makes 19.
  pos = 19;  // Data4 from the 20th character on
  for (int i = 0; i < 8; ++i) {
    // The second digit is read only if the first is valid, so a text that ends early is never read
    // past its NUL.
    int hi = HexDigit(text[pos]), lo = hi < 0 ? -1 : HexDigit(text[pos + 1]);
    if (hi < 0 || lo < 0) return kStInvalid;
    g.Data4[i] = static_cast<uint8_t>(hi * 16 + lo);
    pos += 2;
    if (text[pos] == L'-') ++pos;
  }
  if (text[pos] != 0) return kStInvalid;
  *guid = g;
  return kStOk;
}

std::string GetGuidAsString(const EFI_GUID& guid) { return GuidText<char>(guid); }
std::wstring GetGuidAsUnicodeString(const EFI_GUID& guid) { return GuidText<wchar_t>(guid); }

char* LTrim(char* text) {
  size_t skip = 0;
  while (text[skip] != 0 && IsSpace(text[skip])) ++skip;
  // The move includes the NUL, and memmove is needed because source and target overlap.
  if (skip > 0) std::memmove(text, text + skip, std::strlen(text + skip) + 1);
  return text;
}

char* RTrim(char* text) {
  size_t n = std::strlen(text);
  while (n > 0 && IsSpace(text[n - 1])) text[--n] = 0;
  return text;
}

wchar_t* ReadLine(wchar_t* buffer, FILE* file) {
  char line[kLineChars];
  if (std::fgets(line, sizeof line, file) == nullptr) return nullptr;
  if (line[0] == 0 || std::strcmp(line, "\r\n") == 0) {
    buffer[0] = 0;
    return buffer;
  }
  RTrim(LTrim(line));
  size_t i = 0;
  // The cast through unsigned char keeps bytes from 0x80 up as 128 to 255 where char is signed.
  for (; line[i] != 0; ++i) buffer[i] = static_cast<unsigned char>(line[i]);
  buffer[i] = 0;
  return buffer;
}

wchar_t* _wstrdate(wchar_t* buffer) { return WidenTime(buffer, "%D"); }
wchar_t* _wstrtime(wchar_t* buffer) { return WidenTime(buffer, "%T"); }

int OsInit() {
  Session().os.pinCpu0();
  return Session().os.iopl(3) == 0 ? 0 : 1;
}

}  // namespace fw::tav
