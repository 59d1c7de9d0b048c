// Writes NVAR store images for tests, record by record: full and data-only
// records, ASCII and UTF-16 names, a table index or an inline GUID, either
// polarity, deleted records, garbage gaps and a GUID table of any length.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "efi_guid.h"

namespace fw::testkit {

struct FullRecord {
  std::u16string name;
  std::vector<uint8_t> data;
  int guidIndex = 0;     // index into the table, or -1 for the inline GUID
  tav::EFI_GUID guid{};  // the inline GUID
  bool ascii = true;     // one byte per character (every character below 256)
  bool runtime = false;
  bool deleted = false;  // bit 7 flipped
  int flags = -1;        // >= 0: these flags exactly, in place of the computed ones
};

class NvarBuilder {
 public:
  // An erased image: 0xFF bytes for a non-zero polarity, else 0x00.
  NvarBuilder(uint32_t size, uint8_t polarity);

  // Each append returns the record's offset.
  size_t full(const FullRecord& r);
  size_t dataOnly(const std::vector<uint8_t>& data, bool deleted = false);
  void gap(size_t bytes, uint8_t fill = 0x5A);
  void raw(const std::vector<uint8_t>& bytes);
  // The next field of the record at from: the distance to the record at to.
  void link(size_t from, size_t to);
  // The GUID table: entry i at the store's end - 16 * (i + 1).
  void table(const std::vector<tav::EFI_GUID>& guids);

  size_t cursor() const { return at_; }
  uint8_t erased() const { return erased_; }
  std::vector<uint8_t>& image() { return image_; }

 private:
  size_t header(uint16_t size, uint8_t flags);
  std::vector<uint8_t> image_;
  uint8_t erased_;
  size_t at_ = 0;
};

// A GUID whose bytes all derive from n, for tables of many entries.
tav::EFI_GUID TestGuid(uint32_t n);

}  // namespace fw::testkit
