/*
 * Lays out records one after another in a fixed-size image filled with the erased byte. Each
 * append writes at the cursor and then moves it, and the returned offsets are what link() takes to
 * chain records. The GUID table is placed from the end of the image and does not move the cursor.
 * Nothing grows the image, so the caller must choose a size that holds the records and the table
 * together.
 */
#include "nvar_builder.h"

#include <cstring>

namespace fw::testkit {

namespace {
constexpr uint8_t kValid = 0x80, kRuntime = 0x01, kAscii = 0x02, kInline = 0x04, kDataOnly = 0x08;
}

NvarBuilder::NvarBuilder(uint32_t size, uint8_t polarity)
    : image_(size, polarity != 0 ? 0xFF : 0x00), erased_(polarity != 0 ? 0xFF : 0x00) {}

// Writes the 10-byte header but leaves the cursor alone; the callers advance it once the body is
// in place.
size_t NvarBuilder::header(uint16_t size, uint8_t flags) {
  size_t at = at_;
  std::memcpy(&image_[at], "NVAR", 4);
  std::memcpy(&image_[at + 4], &size, 2);
  std::memset(&image_[at + 6], erased_, 3);  // next: none
  image_[at + 9] = flags;
  return at;
}

size_t NvarBuilder::full(const FullRecord& r) {
  std::vector<uint8_t> body;
  if (r.guidIndex < 0) {
    body.resize(16);
    std::memcpy(body.data(), &r.guid, 16);
  } else {
    body.push_back(static_cast<uint8_t>(r.guidIndex));
  }
  for (char16_t c : r.name) {
    body.push_back(static_cast<uint8_t>(c));
    if (!r.ascii) body.push_back(static_cast<uint8_t>(c >> 8));
  }
  body.push_back(0);
  if (!r.ascii) body.push_back(0);
  body.insert(body.end(), r.data.begin(), r.data.end());
  // The valid bit of a live record equals the erased state. With erased byte 0xFF, a live runtime
  // ASCII record with a table index has flags 0x83 and a deleted one 0x03; with 0x00 they are 0x03
  // and 0x83.
  uint8_t valid = erased_ & kValid;
  auto flags = static_cast<uint8_t>((r.deleted ? valid ^ kValid : valid) | (r.runtime ? kRuntime : 0) |
                                    (r.ascii ? kAscii : 0) | (r.guidIndex < 0 ? kInline : 0));
  // Replaces the flags byte only; the body keeps the layout chosen by guidIndex and ascii.
  if (r.flags >= 0) flags = static_cast<uint8_t>(r.flags);
  // The size counts the header: an indexed ASCII name "Setup" with 4 data bytes gives 10 + 1 + 6 +
  // 4 = 21. It must fit 16 bits.
  size_t at = header(static_cast<uint16_t>(10 + body.size()), flags);
  std::memcpy(&image_[at + 10], body.data(), body.size());
  at_ += 10 + body.size();
  return at;
}

size_t NvarBuilder::dataOnly(const std::vector<uint8_t>& data, bool deleted) {
  uint8_t valid = erased_ & kValid;
  size_t at = header(static_cast<uint16_t>(10 + data.size()),
                     static_cast<uint8_t>((deleted ? valid ^ kValid : valid) | kDataOnly));
  std::memcpy(&image_[at + 10], data.data(), data.size());
  at_ += 10 + data.size();
  return at;
}

void NvarBuilder::gap(size_t bytes, uint8_t fill) {
  std::memset(&image_[at_], fill, bytes);
  at_ += bytes;
}

void NvarBuilder::raw(const std::vector<uint8_t>& bytes) {
  std::memcpy(&image_[at_], bytes.data(), bytes.size());
  at_ += bytes.size();
}

// Stores a 24-bit little-endian distance, so to must lie after from. From 0x10 to 0x150 the bytes
// are 40 01 00.
void NvarBuilder::link(size_t from, size_t to) {
  size_t d = to - from;
  image_[from + 6] = static_cast<uint8_t>(d);
  image_[from + 7] = static_cast<uint8_t>(d >> 8);
  image_[from + 8] = static_cast<uint8_t>(d >> 16);
}

void NvarBuilder::table(const std::vector<tav::EFI_GUID>& guids) {
  for (size_t i = 0; i < guids.size(); ++i) std::memcpy(&image_[image_.size() - 16 * (i + 1)], &guids[i], 16);
}

tav::EFI_GUID TestGuid(uint32_t n) {
  tav::EFI_GUID g{0x10000000u + n, static_cast<uint16_t>(n * 7), static_cast<uint16_t>(0x4000 | (n & 0xFFF)), {}};
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(n * 31 + i);
  return g;
}

}  // namespace fw::testkit
