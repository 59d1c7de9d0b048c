/*
 * Assembles a framework HII export from the inside out. Ifr20 collects opcodes and pack() puts a
 * header before them, StringPack20 lays out one language, and Hii20Builder joins the packs behind
 * a table header and the tables behind the export header. Offsets count from the start of the pack
 * or table that holds them, so they are worked out from buffer sizes while the parts are joined,
 * and the order of the appends matters.
 */
#include "hii20_builder.h"

#include <cctype>
#include <cstring>

#include "hii_bytes.h"

namespace fw::testkit {

namespace {

using namespace detail;

Bytes QuestionHeader(uint16_t qid, uint8_t width, uint16_t prompt, uint16_t help) {
  Bytes b;
  Put16(b, qid);
  b.push_back(width);
  Put16(b, prompt);
  Put16(b, help);
  return b;
}
// The handle takes 2 bytes, the GUID 16 and the seven 32-bit fields 28, which makes 46; a new
// header field must change this too.
constexpr uint32_t kTableHeader = 46;
constexpr uint16_t kIfrPack = 1, kStringPack = 2;

}  // namespace

Bytes TableHeader20::bytes() const {
  Bytes b;
  Put16(b, handle);
  PutGuid(b, guid);
  for (uint32_t v : {size, ifr, strings, variables, devicePath, variableCount, languages}) Put32(b, v);
  return b;
}

// The length byte counts the opcode and itself, so a body may have at most 253 bytes. Nesting is
// not tracked: the caller must add each endOneOf, endIf, endForm and endFormSet.
Ifr20& Ifr20::op(uint8_t code, const Bytes& body) {
  ops_.push_back(code);
  ops_.push_back(static_cast<uint8_t>(body.size() + 2));
  ops_.insert(ops_.end(), body.begin(), body.end());
  return *this;
}
Ifr20& Ifr20::formSet(const tav::EFI_GUID& guid, uint16_t title, uint16_t help, uint16_t cls, uint16_t subclass,
                      uint16_t nvSize) {
  Bytes b;
  PutGuid(b, guid);
  Put16(b, title);
  Put16(b, help);
  // Eight zero bytes hold the place of the callback handle; without them the class and later
  // fields would shift.
  b.insert(b.end(), 8, 0);  // CallbackHandle
  Put16(b, cls);
  Put16(b, subclass);
  Put16(b, nvSize);
  return op(0x0E, b);
}
Ifr20& Ifr20::endFormSet() { return op(0x0D, {}); }
Ifr20& Ifr20::form(uint16_t id, uint16_t title) {
  Bytes b;
  Put16(b, id);
  Put16(b, title);
  return op(0x01, b);
}
Ifr20& Ifr20::endForm() { return op(0x0B, {}); }
Ifr20& Ifr20::varStore(const tav::EFI_GUID& guid, uint16_t id, uint16_t size, const std::string& name) {
  return op(0x24, VarStoreBody(guid, id, size, name));
}
Ifr20& Ifr20::varStoreSelect(uint16_t id) {
  Bytes b;
  Put16(b, id);
  return op(0x25, b);
}
Ifr20& Ifr20::varStoreSelectPair(uint16_t id, uint16_t second) {
  Bytes b;
  Put16(b, id);
  Put16(b, second);
  return op(0x26, b);
}
Ifr20& Ifr20::suppressIf() { return op(0x0A, {0}); }
Ifr20& Ifr20::grayOutIf() { return op(0x19, {0}); }
Ifr20& Ifr20::hidden() { return op(0x0C, {0, 0, 0, 0}); }
Ifr20& Ifr20::eqIdVal(uint16_t qid, uint8_t width, uint16_t value) {
  Bytes b;
  Put16(b, qid);
  b.push_back(width);
  Put16(b, value);
  return op(0x12, b);
}
// The values follow a 16-bit count. With five bytes before them, 124 values are the most that fit
// the one-byte opcode length.
Ifr20& Ifr20::eqIdList(uint16_t qid, uint8_t width, const std::vector<uint16_t>& values) {
  Bytes b;
  Put16(b, qid);
  b.push_back(width);
  Put16(b, static_cast<uint16_t>(values.size()));
  for (uint16_t v : values) Put16(b, v);
  return op(0x14, b);
}
Ifr20& Ifr20::endIf() { return op(0x18, {}); }
Ifr20& Ifr20::oneOf(uint16_t qid, uint8_t width, uint16_t prompt, uint16_t help) {
  return op(0x05, QuestionHeader(qid, width, prompt, help));
}
Ifr20& Ifr20::orderedList(uint16_t qid, uint8_t maxEntries, uint16_t prompt, uint16_t help) {
  return op(0x23, QuestionHeader(qid, maxEntries, prompt, help));
}
Ifr20& Ifr20::option(uint16_t text, uint16_t value, uint8_t flags) {
  Bytes b;
  Put16(b, text);
  Put16(b, value);
  b.push_back(flags);
  Put16(b, 0);  // Key
  return op(0x09, b);
}
Ifr20& Ifr20::endOneOf() { return op(0x10, {}); }
Ifr20& Ifr20::checkBox(uint16_t qid, uint8_t width, uint16_t prompt, uint16_t help, uint8_t flags, uint16_t key) {
  Bytes b = QuestionHeader(qid, width, prompt, help);
  b.push_back(flags);
  Put16(b, key);
  return op(0x06, b);
}
Ifr20& Ifr20::numeric(uint16_t qid, uint8_t width, uint16_t prompt, uint16_t help, uint16_t key, uint16_t min,
                      uint16_t max, uint16_t deflt) {
  Bytes b = QuestionHeader(qid, width, prompt, help);
  // The zero byte stands where checkBox writes its flags, so the key lands at the same place in
  // both opcodes.
  b.push_back(0);
  Put16(b, key);
  // The step is fixed at 1 and goes between maximum and default: a range of 0 to 0x1E with default
  // 5 is written as 0, 0x1E, 1, 5.
  for (uint16_t v : {min, max, uint16_t{1}, deflt}) Put16(b, v);
  return op(0x07, b);
}
Ifr20& Ifr20::question(uint8_t code, uint16_t qid, uint8_t width, uint16_t prompt, uint16_t help, uint16_t key,
                       const Bytes& tail) {
  Bytes b = QuestionHeader(qid, width, prompt, help);
  b.push_back(0);
  Put16(b, key);
  b.insert(b.end(), tail.begin(), tail.end());
  return op(code, b);
}
// The length includes the six header bytes, 4 for itself and 2 for the type. The opcodes are only
// copied, so more can be added and pack() called again.
Bytes Ifr20::pack() const {
  Bytes b;
  Put32(b, static_cast<uint32_t>(ops_.size() + 6));
  Put16(b, kIfrPack);
  b.insert(b.end(), ops_.begin(), ops_.end());
  return b;
}

Bytes StringPack20(const std::u16string& language, const std::u16string& printable,
                   const std::vector<std::u16string>& strings) {
  uint32_t count = static_cast<uint32_t>(strings.size());
  // The text starts after the 22 fixed header bytes and one 4-byte offset per string: with two
  // strings it starts at 30.
  uint32_t at = 22 + 4 * count;
  Bytes text;
  PutUcs2(text, language);
  // This has to be taken between the two appends, when the text holds the language code alone and
  // its end is where the printable name starts.
  uint32_t printableAt = at + static_cast<uint32_t>(text.size());
  PutUcs2(text, printable);
  Bytes offsets;
  for (const auto& s : strings) {
    Put32(offsets, at + static_cast<uint32_t>(text.size()));
    PutUcs2(text, s);
  }
  Bytes b;
  Put32(b, at + static_cast<uint32_t>(text.size()));
  Put16(b, kStringPack);
  Put32(b, at);  // LanguageNameString
  Put32(b, printableAt);
  Put32(b, count);
  Put32(b, 0);  // Attributes
  b.insert(b.end(), offsets.begin(), offsets.end());
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

// A missing part keeps the offset 0 in the table header. Parts that are present lie in a fixed
// order, first the IFR pack and then the string packs.
Hii20Builder& Hii20Builder::table(uint16_t handle, const tav::EFI_GUID& guid, const Bytes& ifr,
                                  const std::vector<Bytes>& strings) {
  TableHeader20 h;
  h.handle = handle;
  h.guid = guid;
  Bytes body;
  if (!ifr.empty()) {
    h.ifr = kTableHeader;
    body = ifr;
  }
  if (!strings.empty()) {
    // At this point the body holds only the IFR pack, so its size gives the start of the strings;
    // once they are appended it would be too large.
    h.strings = kTableHeader + static_cast<uint32_t>(body.size());
    for (const auto& s : strings) body.insert(body.end(), s.begin(), s.end());
    body.insert(body.end(), 6, 0);  // the empty pack that ends the string packs
  }
  // Counts the language packs only, not the empty one that closes them.
  h.languages = static_cast<uint32_t>(strings.size());
  h.size = kTableHeader + static_cast<uint32_t>(body.size());
  Bytes t = h.bytes();
  tables_.insert(tables_.end(), t.begin(), t.end());
  tables_.insert(tables_.end(), body.begin(), body.end());
  ++count_;
  return *this;
}
// The bytes go in as they are and the table count stays the same, so a raw table is counted only
// if the caller passes a count to bytes().
Hii20Builder& Hii20Builder::raw(const Bytes& b) {
  tables_.insert(tables_.end(), b.begin(), b.end());
  return *this;
}
Bytes Hii20Builder::bytes(int tableCount) const {
  Bytes b;
  // A negative argument means the count kept by table(); any other is written as given, even if it
  // disagrees with the tables present.
  Put16(b, tableCount < 0 ? count_ : static_cast<uint16_t>(tableCount));
  b.insert(b.end(), 16, 0);  // Revision
  b.insert(b.end(), tables_.begin(), tables_.end());
  return b;
}

// Pairs up hex digits and skips all other characters, so a pair may be split by spaces, line ends
// or comments. "1 2 # ff" gives the single byte 0x12, and an odd last digit is dropped. A "0x"
// prefix would add its 0 as a digit and shift the pairs.
Bytes FromHexText(const std::string& text) {
  Bytes out;
  int hi = -1;
  bool comment = false;
  for (char c : text) {
    if (c == '\n') comment = false;
    if (c == '#') comment = true;
    if (comment || !std::isxdigit(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

}  // namespace fw::testkit
