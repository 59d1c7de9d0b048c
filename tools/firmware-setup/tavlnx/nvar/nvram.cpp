// Changing the store: reads and writes of variables, deletion, compaction
// and the flash primitives.
#include "nvram.h"

#include <cstring>
#include <string>
#include <vector>

#include "nvram_detail.h"

namespace fw::tav::nvar {

using namespace detail;

namespace {

// The header stores a record's size in 16 bits, so 0xFFFF is the largest size that can be written.
constexpr uint32_t kMaxRecord = 0x10000;

size_t NameLen(const char16_t* name) {
  size_t n = 0;
  while (name[n] != 0) ++n;
  return n;
}

// The limit is 0xFF, not 0x7F: U+00FC still fits in one byte, while U+0101 forces the whole name
// into UTF-16.
bool AsciiName(const char16_t* name) {
  for (size_t i = 0; name[i] != 0; ++i)
    if (name[i] > 0xFF) return false;
  return true;
}

// The name as stored: bytes and a 0 byte, or UTF-16 units and a 0 unit.
std::vector<uint8_t> NameBytes(const char16_t* name, bool ascii) {
  size_t n = NameLen(name);
  std::vector<uint8_t> out;
  // The bound includes the terminator. "Ab" becomes 41 62 00 as bytes, or 41 00 62 00 00 00 as
  // units with the low byte first.
  for (size_t i = 0; i <= n; ++i) {
    out.push_back(static_cast<uint8_t>(name[i]));
    if (!ascii) out.push_back(static_cast<uint8_t>(name[i] >> 8));
  }
  return out;
}

// The valid bit as erased flash shows it: set for 0xFF, clear for 0x00. New records keep that
// state, and a deletion flips it.
uint8_t ValidBit() { return S().erased & NVAR_VALID; }

// A full record's flags; one that would read as the erased byte (polarity 0)
// keeps its GUID inline so that it still shows as a record.
uint8_t FullFlags(uint8_t base, bool* inlineGuid) {
  // inlineGuid carries the caller's wish in and the decision out, so it must be read again after
  // the call. With polarity 0, a wide-named variable without the runtime flag has base 0, equal to
  // the erased byte, and is forced inline.
  uint8_t f = static_cast<uint8_t>(base | (*inlineGuid ? NVAR_GUID_INLINE : 0));
  if (f == S().erased) {
    *inlineGuid = true;
    f |= NVAR_GUID_INLINE;
  }
  return f;
}

// Where a GUID goes: an index into the table (found, or the next free one),
// or inline when the table is full without it.
struct GuidChoice {
  bool inlineGuid = false;
  bool added = false;  // a new table entry
  // Has a meaning only while inlineGuid is false.
  uint8_t index = 0;
};

// Only decides and changes no table. When added is set, the caller must store the GUID at index
// itself: BuildCompacted in its own table, WriteFull in the store.
GuidChoice ChooseGuid(const EFI_GUID& g, const std::vector<EFI_GUID>& table) {
  GuidChoice c;
  for (size_t i = 0; i < table.size(); ++i)
    if (table[i] == g) {
      c.index = static_cast<uint8_t>(i);
      return c;
    }
  if (table.size() < kMaxGuids) {
    c.index = static_cast<uint8_t>(table.size());
    c.added = true;
  } else {
    c.inlineGuid = true;
  }
  return c;
}

std::vector<EFI_GUID> CurrentTable() {
  std::vector<EFI_GUID> t;
  for (int i = 0; i < S().NextGuid; ++i) {
    EFI_GUID g{};
    // The table grows downwards, with entry i at guid0 - 16 * i. An entry is pushed whatever Read
    // returns, so positions in the vector stay equal to the table indices.
    Read(S().guid0 - 16 * i, &g, 16, S().size);
    t.push_back(g);
  }
  return t;
}

// Records grow up and the GUID table grows down. Room is always kept for one more table entry and
// one more header: with end at 512, two GUIDs and a 10-byte header, records may reach 512 - 48 -
// 10 = 454.
bool Fits(NvPos recordsEnd, int nextGuid, uint64_t needed) {
  return recordsEnd + static_cast<NvPos>(needed) <= S().end - 16 * (nextGuid + 1) - static_cast<NvPos>(kHeader);
}

// Lays out the signature at 0, the size at 4, the 24-bit distance to the next record at 6 and the
// flags at 9. Writers that append to the store pass the erased pattern as sig and program the real
// signature later.
void PutHeader(uint8_t* p, uint16_t size, uint32_t next, uint8_t flags, uint32_t sig) {
  std::memcpy(p, &sig, 4);
  std::memcpy(p + 4, &size, 2);
  p[6] = static_cast<uint8_t>(next);
  p[7] = static_cast<uint8_t>(next >> 8);
  p[8] = static_cast<uint8_t>(next >> 16);
  p[9] = flags;
}

// The compacted image of the valid records, except drop.
struct Compacted {
  // As large as the whole store: records packed from offset 0, GUID table at the very end, erased
  // bytes between.
  std::vector<uint8_t> image;
  std::vector<EFI_GUID> table;
  NvPos length = 0;
};

// Works in memory and leaves the store untouched, so a caller can weigh the result before
// committing. Each variable becomes a single full record without a next link. Returns false when
// the image would overflow or a read fails.
bool BuildCompacted(NvPos drop, Compacted* c) {
  c->image.assign(S().size, S().erased);
  // NVGetNext moves on from the position it is given, so a record at the very start has to be
  // tested separately.
  NvPos p = NVisValid(S().first) ? S().first : NVGetNext(S().first);
  for (; p != kNone; p = NVGetNext(p)) {
    if (p == drop) continue;
    EFI_GUID g{};
    if (!NVGetGuid(p, &g)) continue;  // a table entry outside the store names nothing
    Header h = HeaderAt(p);
    uint32_t nameSize = 0, dataSize = 0;
    NvPos name = NVGetName(p, &nameSize);
    NvPos data = NVGetData(p, nameSize, &dataSize);
    // The inline flag is dropped so that a GUID stored inline so far can move into the table if
    // there is room.
    uint8_t base = static_cast<uint8_t>(h.flags & ~NVAR_GUID_INLINE);
    bool inlineGuid = false;
    // Worked out before the table is consulted, so that a record forced inline takes up no table
    // entry. The second call below covers a full table.
    uint8_t flags = FullFlags(base, &inlineGuid);
    GuidChoice choice;
    if (!inlineGuid) {
      choice = ChooseGuid(g, c->table);
      if (choice.added) c->table.push_back(g);
      inlineGuid = choice.inlineGuid;
      flags = FullFlags(base, &inlineGuid);
    }
    uint64_t size = kHeader + GuidPart(flags) + nameSize + dataSize;
    // The table already counts a GUID added just now. In a 512-byte store with three GUIDs,
    // records may fill at most 512 - 48 = 464 bytes.
    if (size >= kMaxRecord ||
        c->length + static_cast<NvPos>(size) > static_cast<NvPos>(S().size) - 16 * static_cast<NvPos>(c->table.size()))
      return false;
    uint8_t* out = c->image.data() + c->length;
    PutHeader(out, static_cast<uint16_t>(size), S().none24, flags, kSignature);
    uint8_t* q = out + kHeader;
    if (inlineGuid) {
      std::memcpy(q, &g, 16);
      q += 16;
    } else {
      *q++ = choice.index;
    }
    if (!Read(name, q, nameSize, S().recordsEnd) || !Read(data, q + nameSize, dataSize, S().recordsEnd)) return false;
    c->length += static_cast<NvPos>(size);
  }
  // Entry 0 takes the last 16 bytes and later ones lie below it, the same downward order that
  // CurrentTable reads.
  for (size_t i = 0; i < c->table.size(); ++i) std::memcpy(c->image.data() + S().size - 16 * (i + 1), &c->table[i], 16);
  return true;
}

// Replaces the store with the image. The image must be complete beforehand, because the erase
// removes the records it was built from.
uint32_t CommitCompacted(const Compacted& c) {
  FlashAreaWriteEnable();
  bool ok = FlashAreaErase(0, S().size);
  S().recordsEnd = S().first + c.length;
  S().NextGuid = static_cast<int16_t>(c.table.size());
  uint32_t tableBytes = static_cast<uint32_t>(16 * c.table.size());
  // The table goes in before the records, so no record is in place before the GUID its index
  // refers to. After a failed erase nothing is programmed.
  ok = ok && NvramFlashProgram(S().size - tableBytes, c.image.data() + S().size - tableBytes, tableBytes);
  ok = ok && NvramFlashProgram(S().first, c.image.data(), static_cast<uint32_t>(c.length));
  FlashAreaWriteDisable();
  return ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// Appends a full record at the end of records.
uint32_t WriteFull(const EFI_GUID& g, uint8_t base, const std::vector<uint8_t>& name, const void* data, uint32_t size) {
  // Works out size and placement first. EFI_OUT_OF_RESOURCES is returned before anything is
  // written, which lets NVSetVariable compact and call again.
  bool inlineGuid = false;
  uint8_t flags = FullFlags(base, &inlineGuid);
  GuidChoice choice;
  if (!inlineGuid) {
    choice = ChooseGuid(g, CurrentTable());
    inlineGuid = choice.inlineGuid;
    flags = FullFlags(base, &inlineGuid);
  }
  uint64_t needed = kHeader + GuidPart(flags) + name.size() + size;
  if (needed >= kMaxRecord || !Fits(S().recordsEnd, S().NextGuid, needed)) return EFI_OUT_OF_RESOURCES;
  NvPos at = S().recordsEnd;
  std::vector<uint8_t> rec(needed);
  // The signature is left erased here and programmed last, so a partly written record does not
  // carry a valid one.
  PutHeader(rec.data(), static_cast<uint16_t>(needed), S().none24, flags, S().erased32);
  uint8_t* q = rec.data() + kHeader;
  if (inlineGuid) {
    std::memcpy(q, &g, 16);
    q += 16;
  } else {
    *q++ = choice.index;
  }
  std::memcpy(q, name.data(), name.size());
  if (size != 0) std::memcpy(q + name.size(), data, size);
  FlashAreaWriteEnable();
  bool ok = true;
  if (!inlineGuid && choice.added) {
    // CurrentTable returned NextGuid entries, so this slot is the one that choice.index names.
    ok = NvramFlashProgram(S().guid0 - 16 * S().NextGuid, &g, 16);
    ++S().NextGuid;
  }
  // The call stands before ok, so the later steps run even if an earlier one failed.
  ok = NvramFlashProgram(at, rec.data(), static_cast<uint32_t>(needed)) && ok;
  const uint32_t sig = kSignature;
  ok = NvramFlashProgram(at, &sig, 4) && ok;
  FlashAreaWriteDisable();
  // Advances on failure too, so the next record does not land on bytes that may already have been
  // written.
  S().recordsEnd += static_cast<NvPos>(needed);
  return ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// Appends a data-only record and links it from the chain's last record.
uint32_t WriteDataOnly(NvPos rec, const void* data, uint32_t size) {
  // Does not check the room or the record limit; the caller must have tested both.
  uint64_t needed = kHeader + uint64_t{size};
  NvPos at = S().recordsEnd;
  NvPos last = NVGetDataNvar(rec);
  // The next field holds a distance, not a position: from a last record at 40 to a new one at 200
  // it is 160, stored as A0 00 00.
  uint64_t distance = static_cast<uint64_t>(at - last);
  if (distance >= 0xFFFFFF) return EFI_OUT_OF_RESOURCES;  // beyond what a next field holds
  std::vector<uint8_t> out(needed);
  PutHeader(out.data(), static_cast<uint16_t>(needed), S().none24, ValidBit() | NVAR_DATA_ONLY, S().erased32);
  std::memcpy(out.data() + kHeader, data, size);
  FlashAreaWriteEnable();
  bool ok = NvramFlashProgram(at, out.data(), static_cast<uint32_t>(needed));
  const uint32_t sig = kSignature;
  ok = NvramFlashProgram(at, &sig, 4) && ok;
  const uint8_t link[3] = {static_cast<uint8_t>(distance), static_cast<uint8_t>(distance >> 8),
                           static_cast<uint8_t>(distance >> 16)};
  // Linked last: until these three bytes at offset 6 of the old header are set, the chain still
  // ends at the previous data.
  ok = NvramFlashProgram(last + 6, link, 3) && ok;
  FlashAreaWriteDisable();
  S().recordsEnd += static_cast<NvPos>(needed);
  return ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

}  // namespace

// size is both input and output. A null data pointer is allowed with *size 0, which asks for the
// length: the call then returns EFI_BUFFER_TOO_SMALL and the size needed.
uint32_t NVGetVariable(const char16_t* name, const EFI_GUID* guid, uint32_t* attributes, uint32_t* size, void* data) {
  if (name == nullptr || guid == nullptr || size == nullptr || (data == nullptr && *size != 0))
    return EFI_INVALID_PARAMETER;
  uint32_t nameSize = 0;
  NvPos rec = FindVariable(name, guid, &nameSize);
  if (rec == kNone) return EFI_NOT_FOUND;
  // These are UEFI attribute bits: 3 is non-volatile plus boot service access, 4 is runtime
  // access. Only the runtime bit is stored in the record.
  if (attributes != nullptr) *attributes = 3 | ((HeaderAt(rec).flags & NVAR_RUNTIME) ? 4 : 0);
  uint32_t dataSize = 0;
  NvPos at = NVGetData(rec, nameSize, &dataSize);
  if (dataSize > *size) {
    *size = dataSize;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (dataSize != 0 && !Read(at, data, dataSize, S().recordsEnd)) return EFI_DEVICE_ERROR;
  *size = dataSize;
  return EFI_SUCCESS;
}

// Picks the cheapest change that works: flip a flag to delete, append a new variable, overwrite
// data of equal length, append a data-only record, or rewrite the variable in a compacted store.
uint32_t NVSetVariable(const char16_t* name, const EFI_GUID* guid, uint32_t attributes, uint32_t size,
                       const void* data) {
  // Runtime access requires boot service access, so attributes 5 is refused and 7 is accepted.
  if (name == nullptr || name[0] == 0 || guid == nullptr || attributes >= 8 ||
      ((attributes & 4) && !(attributes & 2)) || (size != 0 && data == nullptr))
    return EFI_INVALID_PARAMETER;
  uint32_t nameSize = 0;
  NvPos rec = FindVariable(name, guid, &nameSize);
  bool runtime = attributes & 4;

  if (size == 0 || !(attributes & 2)) {
    if (rec == kNone) return EFI_NOT_FOUND;
    // XOR moves the bit away from its erased state under either polarity. Only the flag byte
    // changes; the space comes back with the next compaction.
    uint8_t flags = HeaderAt(rec).flags ^ NVAR_VALID;
    FlashAreaWriteEnable();
    bool ok = NvramFlashProgram(rec + 9, &flags, 1);
    FlashAreaWriteDisable();
    return ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  }

  if (rec == kNone) {
    bool ascii = AsciiName(name);
    std::vector<uint8_t> stored = NameBytes(name, ascii);
    auto base = static_cast<uint8_t>(ValidBit() | (runtime ? NVAR_RUNTIME : 0) | (ascii ? NVAR_ASCII_NAME : 0));
    uint32_t st = WriteFull(*guid, base, stored, data, size);
    if (st != EFI_OUT_OF_RESOURCES) return st;
    // Not enough room: compact, then try once more.
    bool inlineGuid = false;
    uint8_t flags = FullFlags(base, &inlineGuid);
    uint64_t needed = kHeader + GuidPart(flags) + stored.size() + size;
    // A record over the size limit would not fit after compaction either, so it is refused before
    // the store is touched.
    if (needed >= kMaxRecord) return EFI_OUT_OF_RESOURCES;
    // Success does not promise room, since NVCompact also returns it when it rewrites nothing.
    // WriteFull works out the size and tests the fit again.
    if (NVCompact(kNone, static_cast<uint32_t>(needed)) != EFI_SUCCESS) return EFI_DEVICE_ERROR;
    return WriteFull(*guid, base, stored, data, size);
  }

  Header h = HeaderAt(rec);
  // The runtime attribute of an existing variable cannot be changed; the variable has to be
  // deleted and created anew.
  if (((h.flags & NVAR_RUNTIME) != 0) != runtime) return EFI_INVALID_PARAMETER;
  uint32_t current = 0;
  NvPos at = NVGetData(rec, nameSize, &current);
  if (current == size) {
    FlashAreaWriteEnable();
    bool ok = NvramFlashProgram(at, data, size);
    FlashAreaWriteDisable();
    return ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  }
  uint64_t needed = kHeader + uint64_t{size};
  if (needed >= kMaxRecord) return EFI_OUT_OF_RESOURCES;
  if (Fits(S().recordsEnd, S().NextGuid, needed)) return WriteDataOnly(rec, data, size);

  // Rewrite the variable as one full record in a compacted store, but only
  // when it then fits: dropping the old chain first would lose the variable.
  std::vector<uint8_t> oldName(nameSize);
  // Copied out because the commit erases the store. The bytes keep their stored form, so base must
  // carry the matching NVAR_ASCII_NAME flag.
  Read(rec + kHeader + GuidPart(h.flags), oldName.data(), nameSize, S().recordsEnd);
  auto base = static_cast<uint8_t>(ValidBit() | (h.flags & (NVAR_RUNTIME | NVAR_ASCII_NAME)));
  Compacted plan;
  if (!BuildCompacted(rec, &plan)) return EFI_DEVICE_ERROR;
  bool inlineGuid = false;
  uint8_t flags = FullFlags(base, &inlineGuid);
  // Uses the planned table, since compaction can change which GUIDs it holds. This predicts the
  // choice WriteFull will make after the commit.
  if (!inlineGuid) inlineGuid = ChooseGuid(*guid, plan.table).inlineGuid;
  if (inlineGuid) flags |= NVAR_GUID_INLINE;
  uint64_t full = kHeader + GuidPart(flags) + nameSize + size;
  // The result must be strictly smaller than what is in use now: with 400 bytes used, 250 kept and
  // 150 for the new record, the rewrite is refused.
  bool rewrites = S().recordsEnd - S().first > plan.length + static_cast<NvPos>(full);
  if (full >= kMaxRecord || !rewrites || !Fits(S().first + plan.length, static_cast<int>(plan.table.size()), full))
    return EFI_OUT_OF_RESOURCES;
  if (CommitCompacted(plan) != EFI_SUCCESS) return EFI_DEVICE_ERROR;
  return WriteFull(*guid, base, oldName, data, size);
}

// drop names a record to leave out, or kNone. extra is the room the caller wants next. With 300
// bytes in use, 200 after packing and 120 extra, nothing is rewritten because 300 <= 320, and the
// call still succeeds.
uint32_t NVCompact(NvPos drop, uint32_t extra) {
  Compacted c;
  if (!BuildCompacted(drop, &c)) return EFI_DEVICE_ERROR;
  if (S().recordsEnd - S().first <= c.length + static_cast<NvPos>(extra)) return EFI_SUCCESS;
  return CommitCompacted(c);
}

uint32_t GetVariable(const char16_t* name, const EFI_GUID* guid, uint32_t* attributes, uint32_t* size, void* data) {
  return NVGetVariable(name, guid, attributes, size, data);
}

uint32_t SetVariable(const char16_t* name, const EFI_GUID* guid, uint32_t attributes, uint32_t size, const void* data) {
  return NVSetVariable(name, guid, attributes, size, data);
}

// With no extra, the store is rewritten as soon as packing saves a single byte.
uint32_t NvramCompact() { return NVCompact(kNone, 0); }

// The store is plain memory at S().base, so there is nothing to unlock. The writers still bracket
// each change with this pair.
bool FlashAreaWriteEnable() { return true; }
bool FlashAreaWriteDisable() { return true; }

bool FlashAreaErase(NvPos at, uint32_t len) {
  // The length is widened to NvPos before the sum. A range that ends past the store is refused
  // whole: 20 bytes at 500 in a 512-byte store change nothing.
  if (S().base == nullptr || at < 0 || at + NvPos{len} > NvPos{S().size}) return false;
  std::memset(S().base + at, S().erased, len);
  return true;
}

// Copies bytes outright, so bits can change in both directions without an erase, which the
// overwrite in place in NVSetVariable depends on.
bool NvramFlashProgram(NvPos at, const void* data, uint32_t len) {
  // Comes before the range test: compacting a store without valid records programs an empty table
  // and no records, and that must count as success.
  if (len == 0) return true;
  if (S().base == nullptr || at < 0 || at + NvPos{len} > NvPos{S().size}) return false;
  std::memcpy(S().base + at, data, len);
  return true;
}

}  // namespace fw::tav::nvar
