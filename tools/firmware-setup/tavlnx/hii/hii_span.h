// The bounded cursor that every reader of the HII database uses. Positions
// are offsets from the start of the database; a span is the database cut
// off at the end of the package, pack or opcode being read. A read that
// would pass that end fails, and the caller treats it as "no more".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "efi_guid.h"

namespace fw::tav::hii {

inline constexpr size_t kNoPos = SIZE_MAX;

class HiiSpan {
 public:
  HiiSpan() = default;
  explicit HiiSpan(std::span<const uint8_t> db, size_t pos = 0) : base_(db.data()), size_(db.size()), pos_(pos) {}

  size_t size() const { return size_; }  // the end, as an offset from the database start
  size_t pos() const { return pos_; }
  bool has(size_t n) const { return pos_ <= size_ && size_ - pos_ >= n; }
  bool at(size_t off, size_t n) const { return off <= size_ && size_ - off >= n; }

  // The same database ending at off + len (never beyond this span's end), at off.
  HiiSpan sub(size_t off, size_t len) const {
    HiiSpan s = *this;
    s.size_ = off > size_ ? off : (size_ - off < len ? size_ : off + len);
    s.pos_ = off;
    return s;
  }
  bool seek(size_t off) {
    pos_ = off;
    return off <= size_;
  }
  bool skip(size_t n) {
    if (!has(n)) return false;
    pos_ += n;
    return true;
  }

  template <typename T>
  std::optional<T> read(size_t off) const {
    if (!at(off, sizeof(T))) return std::nullopt;
    T v{};
    std::memcpy(&v, base_ + off, sizeof(T));  // little-endian host
    return v;
  }
  std::optional<uint8_t> u8(size_t off) const { return read<uint8_t>(off); }
  std::optional<uint16_t> u16(size_t off) const { return read<uint16_t>(off); }
  std::optional<uint32_t> u32(size_t off) const { return read<uint32_t>(off); }
  std::optional<uint64_t> u64(size_t off) const { return read<uint64_t>(off); }
  std::optional<EFI_GUID> guid(size_t off) const { return read<EFI_GUID>(off); }

  // Sequential reads from pos, which they advance only on success.
  template <typename T>
  std::optional<T> next() {
    auto v = read<T>(pos_);
    if (v) pos_ += sizeof(T);
    return v;
  }

  // A NUL-terminated UTF-16 string at off, widened; nullopt when it is not
  // terminated within the span. *end (when given) is the offset after the NUL.
  std::optional<std::wstring> ucs2(size_t off, size_t* end = nullptr) const {
    std::wstring s;
    for (size_t p = off; at(p, 2); p += 2) {
      uint16_t c = static_cast<uint16_t>(base_[p] | (base_[p + 1] << 8));
      if (c == 0) {
        if (end != nullptr) *end = p + 2;
        return s;
      }
      s.push_back(static_cast<wchar_t>(c));
    }
    return std::nullopt;
  }
  // Whether the NUL-terminated UTF-16 string at off is text, without copying it.
  bool ucs2Equals(size_t off, std::wstring_view text) const {
    size_t p = off;
    for (wchar_t c : text) {
      if (!at(p, 2) || (base_[p] | (base_[p + 1] << 8)) != static_cast<int>(c) || c == 0) return false;
      p += 2;
    }
    return at(p, 2) && base_[p] == 0 && base_[p + 1] == 0;
  }
  // The offset after the NUL of a UTF-16 string at off, without copying it.
  std::optional<size_t> ucs2End(size_t off) const {
    for (size_t p = off; at(p, 2); p += 2)
      if (base_[p] == 0 && base_[p + 1] == 0) return p + 2;
    return std::nullopt;
  }
  // A NUL-terminated 8-bit text at off, at most max characters; nullopt when
  // the span ends first.
  std::optional<std::string> text(size_t off, size_t max = SIZE_MAX) const {
    std::string s;
    for (size_t p = off; at(p, 1); ++p) {
      if (base_[p] == 0 || s.size() == max) return s;
      s.push_back(static_cast<char>(base_[p]));
    }
    return std::nullopt;
  }
  bool equal(size_t off, std::span<const uint8_t> bytes) const {
    return at(off, bytes.size()) && std::memcmp(base_ + off, bytes.data(), bytes.size()) == 0;
  }
  std::span<const uint8_t> bytes(size_t off, size_t n) const {
    if (!at(off, n)) return {};
    return {base_ + off, n};
  }

 private:
  const uint8_t* base_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
};

}  // namespace fw::tav::hii
