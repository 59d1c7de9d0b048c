// Reading the store: the record test, the walk, lookups and opening.
#include <cstring>

#include "nvram.h"
#include "nvram_detail.h"

namespace fw::tav::nvar {

namespace detail {

// Opens an NVAR image held in memory and finds variables in it. NvramLibInit resets the one shared
// NvStore and calls InitNV, which walks the records once to learn where they end and which GUID
// index comes next; later lookups rely on both. FindVariable steps through the valid full records
// with NVGetNext and compares each by VarEq, and NVGetData then follows the links to the newest
// data. Image bytes are fetched through Read, whose limit check stops damaged sizes and offsets
// from leading outside the image.
bool Read(NvPos at, void* out, uint64_t len, NvPos limit) {
  // len is compared with limit first, so limit - len cannot go negative: with limit 20 and len 10
  // the last accepted offset is 10.
  if (at < 0 || limit < 0 || static_cast<uint64_t>(limit) < len || at > limit - static_cast<NvPos>(len) ||
      S().base == nullptr)
    return false;
  std::memcpy(out, S().base + at, len);
  return true;
}

bool ReadHeader(NvPos p, Header* h) {
  uint8_t b[kHeader];
  if (!Read(p, b, kHeader, S().recordsEnd)) return false;
  std::memcpy(&h->sig, b, 4);
  std::memcpy(&h->size, b + 4, 2);
  h->next = b[6] | (b[7] << 8) | (static_cast<uint32_t>(b[8]) << 16);
  h->flags = b[9];
  return true;
}

Header HeaderAt(NvPos p) {
  Header h{};
  ReadHeader(p, &h);
  return h;
}

uint32_t NameSizeAt(NvPos at, uint8_t flags, NvPos recEnd) {
  uint32_t unit = (flags & NVAR_ASCII_NAME) ? 1 : 2;
  for (NvPos q = at; q + unit <= recEnd; q += unit) {
    uint8_t u[2] = {0, 0};
    if (!Read(q, u, unit, S().recordsEnd)) return 0;
    if (u[0] == 0 && u[1] == 0) return static_cast<uint32_t>(q + unit - at);
  }
  return 0;
}

}  // namespace detail

using namespace detail;

namespace {
// Bit 7 of a valid record equals the erased state, so a record is invalidated by programming that
// bit away from it.
uint8_t ValidBit() { return S().erased & NVAR_VALID; }
}  // namespace

NvStore& Nvram() {
  static NvStore store;
  return store;
}

void ResetNvram() { Nvram() = NvStore{}; }

void NvramLibInit(void* address, uint32_t size, uint8_t polarity) {
  NvStore& s = Nvram();
  s = NvStore{};
  s.erased = polarity != 0 ? 0xFF : 0x00;
  s.erased16 = polarity != 0 ? 0xFFFF : 0;
  s.erased32 = polarity != 0 ? 0xFFFFFFFFu : 0;
  s.none24 = polarity != 0 ? 0xFFFFFFu : 0;
  s.base = static_cast<uint8_t*>(address);
  s.size = address != nullptr ? size : 0;
  s.end = s.size;
  // Negative for a store under 16 bytes; Read then refuses each table entry.
  s.guid0 = s.end - 16;
  s.first = 0;
  // ReadHeader refuses anything past recordsEnd, so it must span the whole image before InitNV
  // walks and narrows it.
  s.recordsEnd = s.end;
  InitNV();
}

bool NVisVariable(NvPos p) {
  Header h;
  if (p < 0 || !ReadHeader(p, &h)) return false;
  // Flags equal to the erased byte count as unwritten space. With erased 0 that excludes a record
  // whose flags are all clear.
  if (h.sig != kSignature || h.flags == S().erased || (h.flags & NVAR_RESERVED) != 0) return false;
  if (h.size == S().erased16 || h.size < kHeader + 1) return false;
  if (h.next != S().none24 && static_cast<NvPos>(h.next) >= S().recordsEnd - S().first) return false;
  NvPos recEnd = p + h.size;
  if (recEnd > S().recordsEnd) return false;
  if (h.flags & NVAR_DATA_ONLY) return true;
  // A full record's GUID part and terminated name lie inside the record.
  NvPos name = p + kHeader + GuidPart(h.flags);
  return name < recEnd && NameSizeAt(name, h.flags, recEnd) != 0;
}

bool NVisValid(NvPos p) {
  if (!NVisVariable(p)) return false;
  Header h = HeaderAt(p);
  return (h.flags & NVAR_VALID) == ValidBit() && (h.flags & NVAR_DATA_ONLY) == 0;
}

// Steps to the next record, deleted and data-only ones included. Without a record at the expected
// place it tries the following 256 offsets, so damage of up to 256 bytes is bridged.
NvPos NVDetextNext(NvPos p) {
  if (p == kNone || p >= S().recordsEnd) return kNone;
  NvPos q = p;
  if (NVisVariable(p)) {
    q = p + HeaderAt(p).size;
    if (q >= S().recordsEnd) return kNone;
    if (NVisVariable(q)) return q;
  }
  for (NvPos r = q + 1; r <= q + 256 && r < S().recordsEnd; ++r)
    if (NVisVariable(r)) return r;
  return kNone;
}

NvPos NVGetNext(NvPos p) {
  do {
    p = NVDetextNext(p);
  } while (p != kNone && !NVisValid(p));
  return p;
}

bool NVGetGuid(NvPos p, EFI_GUID* guid) {
  Header h = HeaderAt(p);
  if (h.flags & NVAR_GUID_INLINE) return Read(p + kHeader, guid, 16, S().recordsEnd);
  uint8_t index = 0;
  if (!Read(p + kHeader, &index, 1, S().recordsEnd)) return false;
  // The table grows down from the store's end: index 2 starts 48 bytes before it. It lies past the
  // records, hence the limit of size.
  return Read(S().guid0 - 16 * NvPos{index}, guid, 16, S().size);
}

NvPos NVGetName(NvPos p, uint32_t* nameSize) {
  Header h = HeaderAt(p);
  NvPos name = p + kHeader + GuidPart(h.flags);
  *nameSize = NameSizeAt(name, h.flags, p + h.size);
  return name;
}

NvPos NVGetDataNvar(NvPos p) {
  // Offsets only move forward, so the walk ends; a link that leads nowhere
  // ends the chain at the current record.
  for (;;) {
    Header h = HeaderAt(p);
    // A link of 0 points at the record itself and would loop forever.
    if (h.next == S().none24 || h.next == 0) return p;
    NvPos q = p + h.next;
    if (q >= S().recordsEnd || !NVisVariable(q)) return p;
    p = q;
  }
}

NvPos NVGetData(NvPos p, uint32_t nameSize, uint32_t* dataSize) {
  NvPos last = NVGetDataNvar(p);
  if (last != p) {
    *dataSize = HeaderAt(last).size - kHeader;
    return last + kHeader;
  }
  Header h = HeaderAt(p);
  // For "Setup" in ASCII with a table index the data starts at 10 + 1 + 6 = 17, so a 21-byte
  // record holds 4 bytes.
  NvPos data = p + kHeader + GuidPart(h.flags) + nameSize;
  *dataSize = static_cast<uint32_t>(p + h.size - data);
  return data;
}

bool VarEq(NvPos p, const char16_t* name, const EFI_GUID* guid) {
  uint32_t nameSize = 0;
  NvPos at = NVGetName(p, &nameSize);
  bool ascii = HeaderAt(p).flags & NVAR_ASCII_NAME;
  uint32_t unit = ascii ? 1 : 2;
  for (uint32_t i = 0;; ++i) {
    // An unterminated stored name has size 0 and fails here at once.
    if ((i + 1) * unit > nameSize) return false;
    uint8_t u[2] = {0, 0};
    Read(at + NvPos{i} * unit, u, unit, S().recordsEnd);
    char16_t c = static_cast<char16_t>(u[0] | (u[1] << 8));
    if (c != name[i]) return false;
    if (c == 0) break;
  }
  EFI_GUID g{};
  return NVGetGuid(p, &g) && g == *guid;
}

NvPos FindVariable(const char16_t* name, const EFI_GUID* guid, uint32_t* nameSize) {
  if (!NVisVariable(S().first)) return kNone;
  NvPos p = NVisValid(S().first) ? S().first : NVGetNext(S().first);
  for (; p != kNone; p = NVGetNext(p)) {
    if (VarEq(p, name, guid)) {
      NVGetName(p, nameSize);
      return p;
    }
  }
  return kNone;
}

void InitNV() {
  NvStore& s = S();
  s.NextGuid = 0;
  if (!NVisVariable(s.first)) {
    s.recordsEnd = s.first;
    return;
  }
  int largest = -1;
  NvPos last = s.first;
  for (NvPos p = s.first; p != kNone; p = NVDetextNext(p)) {
    last = p;
    // Only valid full records with a table index count; a largest index of 2 makes NextGuid 3,
    // none makes it 0.
    if (!NVisValid(p) || (HeaderAt(p).flags & NVAR_GUID_INLINE)) continue;
    uint8_t index = 0;
    Read(p + kHeader, &index, 1, s.recordsEnd);
    if (index > largest) largest = index;
  }
  s.NextGuid = static_cast<int16_t>(largest + 1);
  s.recordsEnd = last + HeaderAt(last).size;
}

}  // namespace fw::tav::nvar
