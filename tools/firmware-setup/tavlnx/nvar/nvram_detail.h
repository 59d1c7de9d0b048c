// Bounded reads of the open store's image, shared by the store's files.
#pragma once

#include <cstdint>

#include "nvram.h"

namespace fw::tav::nvar::detail {

inline NvStore& S() { return Nvram(); }

struct Header {
  uint32_t sig;
  uint16_t size;
  uint32_t next;
  uint8_t flags;
};

// Every read of the image: inside [0, limit), where limit is the end of
// records for record bytes and the store's size for the GUID table.
bool Read(NvPos at, void* out, uint64_t len, NvPos limit);
bool ReadHeader(NvPos p, Header* h);
Header HeaderAt(NvPos p);  // zeroed when p holds no header
inline uint32_t GuidPart(uint8_t flags) { return (flags & NVAR_GUID_INLINE) ? 16 : 1; }
// The size of a full record's name (terminator included) that ends before
// recEnd, or 0 when it has no terminator there.
uint32_t NameSizeAt(NvPos at, uint8_t flags, NvPos recEnd);

}  // namespace fw::tav::nvar::detail
