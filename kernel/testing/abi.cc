/*
 * Reads and writes fixed-size records at explicit byte offsets, least significant byte first
 * whatever the host's order, and checks field tables against each other. Writes and reads outside
 * a record throw instead of being cut short, while a layout mismatch is returned as false with a
 * reason.
 */
#include "testing/abi.h"
#include <stdexcept>

namespace ktest {

RecordWriter &RecordWriter::put(size_t off, uint64_t v, size_t n) {
  if (off + n > buf_.size()) throw std::out_of_range("RecordWriter: field beyond record");
  // With v = 0x1234 and n = 2 the bytes stored are 34 12; bits above the n bytes are dropped.
  for (size_t i = 0; i < n; i++) buf_[off + i] = (uint8_t)(v >> (8 * i));
  return *this;
}

RecordWriter &RecordWriter::bytes(size_t off, const void *p, size_t n) {
  if (off + n > buf_.size()) throw std::out_of_range("RecordWriter: bytes beyond record");
  memcpy(buf_.data() + off, p, n);
  return *this;
}

uint64_t RecordReader::get(size_t off, size_t n) const {
  if (off + n > n_) throw std::out_of_range("RecordReader: field beyond record");
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) v |= (uint64_t)p_[off + i] << (8 * i);
  return v;
}

// Expected fields must come in ascending offset order. Gaps are allowed, so padding needs no
// entry. An empty actual list skips the comparison, and why is written only on failure.
bool check_layout(const char *record, size_t size, std::initializer_list<Field> expected,
                  std::initializer_list<Field> actual, std::string *why) {
  size_t end = 0;
  for (auto &f : expected) {
    if (f.offset < end || f.offset + f.size > size) {
      *why = std::string(record) + ": field " + f.name + " overlaps or lies outside the record";
      return false;
    }
    end = f.offset + f.size;
  }
  if (actual.size() && actual.size() != expected.size()) {
    *why = std::string(record) + ": field count differs";
    return false;
  }
  auto a = actual.begin();
  for (auto &f : expected) {
    if (a == actual.end()) break;
    if (a->offset != f.offset || a->size != f.size) {
      *why = std::string(record) + ": field " + f.name + " at " + std::to_string(a->offset) + "/" +
             std::to_string(a->size) + ", expected " + std::to_string(f.offset) + "/" + std::to_string(f.size);
      return false;
    }
    ++a;
  }
  return true;
}

std::vector<uint8_t> encode_pollfd(int fd, short events, short revents) {
  return RecordWriter(8).i32(0, fd).i16(4, events).i16(6, revents).data();
}

short pollfd_revents(const std::vector<uint8_t> &rec) { return RecordReader(rec).i16(6); }

}  // namespace ktest
