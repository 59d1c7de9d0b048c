// IFR opcodes and packages of the UEFI 2.1 layout, read through HiiSpan.
#pragma once

#include <new>

#include "alloc_counter.h"
#include "hii.h"
#include "tav_errors.h"

namespace fw::tav::hii {

enum : uint8_t {
  kOpForm = 0x01,
  kOpText = 0x03,
  kOpOneOf = 0x05,
  kOpCheckBox = 0x06,
  kOpNumeric = 0x07,
  kOpPassword = 0x08,
  kOpOneOfOption = 0x09,
  kOpSuppressIf = 0x0A,
  kOpAction = 0x0C,
  kOpFormSet = 0x0E,
  kOpRef = 0x0F,
  kOpEqIdVal = 0x12,
  kOpEqIdValList = 0x14,
  kOpGrayOutIf = 0x19,
  kOpDate = 0x1A,
  kOpTime = 0x1B,
  kOpString = 0x1C,
  kOpOrderedList = 0x23,
  kOpVarStore = 0x24,
  kOpEnd = 0x29,
  kOpGuid = 0x5F,
};
enum : uint8_t { kPkgForms = 0x02, kPkgStrings = 0x04, kPkgStopForms = 0x09, kPkgEnd = 0xDF };
inline constexpr size_t kListHeader = 20;

struct IfrOp {
  size_t at = 0;
  uint8_t code = 0;
  uint8_t len = 0;
  bool scope = false;
  HiiSpan body;  // the opcode's own bytes: its fields are read within them
  size_t next() const { return at + len; }
};

// The opcode at `at` within s, or nullopt when its header or its Length
// (below 2, or past the end of s) does not fit: the walk ends there.
inline std::optional<IfrOp> OpAt(const HiiSpan& s, size_t at) {
  auto code = s.u8(at);
  auto lenScope = s.u8(at + 1);
  if (!code || !lenScope) return std::nullopt;
  uint8_t len = *lenScope & 0x7F;
  if (len < 2 || !s.at(at, len)) return std::nullopt;
  return IfrOp{at, *code, len, (*lenScope & 0x80) != 0, s.sub(at, len)};
}

inline uint16_t Field16(const IfrOp& op, size_t off) { return op.body.u16(op.at + off).value_or(0); }
inline uint8_t Field8(const IfrOp& op, size_t off) { return op.body.u8(op.at + off).value_or(0); }

struct PackageHeader {
  uint32_t length;
  uint8_t type;
};
inline std::optional<PackageHeader> PackageAt(const HiiSpan& s, size_t at) {
  auto word = s.u32(at);
  if (!word) return std::nullopt;
  return PackageHeader{*word & 0xFFFFFF, static_cast<uint8_t>(*word >> 24)};
}

// A record of the walk: a failed allocation ends the run as every other
// allocation of the tool does.
template <typename T>
std::unique_ptr<T> NewRecord() {
  if (Allocations().next()) throw MemoryAllocationFailure();
  try {
    return std::make_unique<T>();
  } catch (const std::bad_alloc&) {
    throw MemoryAllocationFailure();
  }
}

// The span of a reference: the database cut off at the end of its package.
inline HiiSpan SpanOf(HiiDb db, HiiRef r) { return HiiSpan(db).sub(0, r.end); }

}  // namespace fw::tav::hii
