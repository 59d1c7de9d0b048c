/*
 * Writes an HII package list database straight into one growing buffer. beginList and beginForms
 * remember where they started and leave room for a length, which endList and endForms fill in once
 * the content is known; only one start of each kind is kept, so lists cannot nest and each must be
 * ended before the next begins. Opcodes that open a scope raise a depth counter, which end()
 * lowers and endForms uses to close whatever is still open.
 */
#include "hii21_builder.h"

#include <cstring>

#include "hii_bytes.h"

namespace fw::testkit {

namespace {

using namespace detail;

// Overwrites four bytes already in the buffer, low byte first, so the place must have been
// reserved before.
void Set32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
Bytes QuestionHeader(const Hii21Builder::Q& q) {
  Bytes b;
  for (uint16_t v : {q.prompt, q.help, q.qid, q.varstore, q.offset}) Put16(b, v);
  b.push_back(0);  // question flags
  return b;
}
constexpr size_t kSizes[4] = {1, 2, 4, 8};

// ONE_OF and NUMERIC: the question header, flags, then minimum, maximum and
// step in the value size the flags give.
Bytes Ranged(const Hii21Builder::Q& q, uint8_t flags, uint64_t min, uint64_t max, uint64_t step) {
  // The low two bits of the flags select 1, 2, 4 or 8 bytes for each of the three values. With
  // flags 1 they take 6 bytes, after 11 of question header and 1 of flags.
  Bytes b = QuestionHeader(q);
  b.push_back(flags);
  for (uint64_t v : {min, max, step}) PutN(b, v, kSizes[flags & 3]);
  return b;
}

}  // namespace

// The number fills the first field and its low eight bits the last byte, so different numbers give
// different GUIDs.
tav::EFI_GUID HiiGuid(uint32_t n) { return {n, 0x1111, 0x2222, {0x33, 0x44, 1, 2, 3, 4, 5, static_cast<uint8_t>(n)}}; }

StringBlocks& StringBlocks::ucs2(const std::u16string& s) {
  b_.push_back(0x14);
  PutUcs2(b_, s);
  return *this;
}
// One block gives its strings consecutive ids in list order; the count field is 16 bits wide.
StringBlocks& StringBlocks::strings(const std::vector<std::u16string>& list) {
  b_.push_back(0x16);
  Put16(b_, static_cast<uint16_t>(list.size()));
  for (const auto& s : list) PutUcs2(b_, s);
  return *this;
}
// Moves the next string id forward by n without storing text, which leaves a gap in the ids; skip2
// does the same with a 16-bit count.
StringBlocks& StringBlocks::skip1(uint8_t n) {
  b_.push_back(0x22);
  b_.push_back(n);
  return *this;
}
StringBlocks& StringBlocks::skip2(uint16_t n) {
  b_.push_back(0x21);
  Put16(b_, n);
  return *this;
}
StringBlocks& StringBlocks::raw(const Bytes& b) {
  b_.insert(b_.end(), b.begin(), b.end());
  return *this;
}
// The zero block ends the string data, so this call comes last in the chain.
StringBlocks& StringBlocks::end() {
  b_.push_back(0x00);
  return *this;
}

Hii21Builder& Hii21Builder::beginList(const tav::EFI_GUID& guid) {
  list_ = db_.size();
  PutGuid(db_, guid);
  // Holds the place of the list length, 16 bytes in after the GUID, until endList writes it.
  PutN(db_, 0, 4);
  return *this;
}
Hii21Builder& Hii21Builder::endList() {
  package(0xDF, {});
  // Measured after the end package was added, so the length covers the GUID, the length field and
  // that package as well.
  Set32(db_, list_ + 16, static_cast<uint32_t>(db_.size() - list_));
  return *this;
}
Hii21Builder& Hii21Builder::beginForms() {
  forms_ = db_.size();
  PutN(db_, 0, 4);
  depth_ = 0;
  return *this;
}
// Closes the scopes left open before measuring, so a caller may leave out the last end calls for a
// form and its form set.
Hii21Builder& Hii21Builder::endForms() {
  while (depth_ > 0) end();
  // The length takes the low 24 bits and the package type 2 the top byte: 0x1234 bytes give
  // 0x02001234.
  Set32(db_, forms_, static_cast<uint32_t>(db_.size() - forms_) | 0x02000000u);
  return *this;
}
Hii21Builder& Hii21Builder::strings(const std::string& language, const StringBlocks& blocks) {
  Bytes body;
  // The 46 bytes include the 4-byte package header that package() adds later, so "en-US" with its
  // null gives 52, the offset of the first string block from the start of the package.
  uint32_t hdrSize = static_cast<uint32_t>(46 + language.size() + 1);
  PutN(body, hdrSize, 4);
  PutN(body, hdrSize, 4);          // StringInfoOffset
  body.insert(body.end(), 32, 0);  // LanguageWindow
  Put16(body, 1);                  // LanguageName: string 1
  body.insert(body.end(), language.begin(), language.end());
  body.push_back(0);
  body.insert(body.end(), blocks.bytes().begin(), blocks.bytes().end());
  return package(0x04, body);
}
Hii21Builder& Hii21Builder::package(uint8_t type, const Bytes& body) {
  PutN(db_, static_cast<uint32_t>(body.size() + 4) | (uint32_t{type} << 24), 4);
  db_.insert(db_.end(), body.begin(), body.end());
  return *this;
}

// Length and scope flag share a byte, so a body may have at most 125 bytes. A form has a body of 4
// and opens a scope: 6 with 0x80 gives 0x86.
Hii21Builder& Hii21Builder::op(uint8_t code, const Bytes& body, bool scope) {
  db_.push_back(code);
  db_.push_back(static_cast<uint8_t>((body.size() + 2) | (scope ? 0x80 : 0)));
  db_.insert(db_.end(), body.begin(), body.end());
  if (scope) ++depth_;
  return *this;
}
Hii21Builder& Hii21Builder::formSet(const tav::EFI_GUID& guid, uint16_t title, uint16_t help) {
  Bytes b;
  PutGuid(b, guid);
  Put16(b, title);
  Put16(b, help);
  b.push_back(0);  // no class GUIDs listed
  return op(0x0E, b, true);
}
Hii21Builder& Hii21Builder::classGuid(uint16_t value, uint8_t ext, const tav::EFI_GUID& guid) {
  Bytes b;
  PutGuid(b, guid);
  b.push_back(ext);
  Put16(b, value);
  return op(0x5F, b);
}
Hii21Builder& Hii21Builder::form(uint16_t id, uint16_t title) {
  Bytes b;
  Put16(b, id);
  Put16(b, title);
  return op(0x01, b, true);
}
Hii21Builder& Hii21Builder::varStore(const tav::EFI_GUID& guid, uint16_t id, uint16_t size, const std::string& name) {
  return op(0x24, VarStoreBody(guid, id, size, name));
}
// Opens a scope for its options, so it needs an end() even when it has none; numeric opens no
// scope and must not get one.
Hii21Builder& Hii21Builder::oneOf(const Q& q, uint8_t flags, uint64_t min, uint64_t max) {
  return op(0x05, Ranged(q, flags, min, max, 0), true);
}
Hii21Builder& Hii21Builder::numeric(const Q& q, uint8_t flags, uint64_t min, uint64_t max) {
  return op(0x07, Ranged(q, flags, min, max, 1));
}
Hii21Builder& Hii21Builder::option(uint16_t text, uint8_t type, uint64_t value, uint8_t flags) {
  Bytes b;
  Put16(b, text);
  b.push_back(flags);
  b.push_back(type);
  // Types 0 to 3 store the value in 1, 2, 4 or 8 bytes; any other type gets 8.
  PutN(b, value, type < 4 ? kSizes[type] : 8);
  return op(0x09, b);
}
Hii21Builder& Hii21Builder::checkBox(const Q& q, uint8_t flags) {
  Bytes b = QuestionHeader(q);
  b.push_back(flags);
  return op(0x06, b);
}
Hii21Builder& Hii21Builder::orderedList(const Q& q, uint8_t containers) {
  Bytes b = QuestionHeader(q);
  b.push_back(containers);
  b.push_back(0);
  return op(0x23, b, true);
}
Hii21Builder& Hii21Builder::string(const Q& q, uint8_t minSize, uint8_t maxSize) {
  Bytes b = QuestionHeader(q);
  b.push_back(minSize);
  b.push_back(maxSize);
  b.push_back(0);
  return op(0x1C, b);
}
Hii21Builder& Hii21Builder::password(const Q& q, uint16_t minSize, uint16_t maxSize) {
  Bytes b = QuestionHeader(q);
  Put16(b, minSize);
  Put16(b, maxSize);
  return op(0x08, b);
}
Hii21Builder& Hii21Builder::question(uint8_t code, const Q& q, const Bytes& tail, bool scope) {
  Bytes b = QuestionHeader(q);
  b.insert(b.end(), tail.begin(), tail.end());
  return op(code, b, scope);
}
Hii21Builder& Hii21Builder::text(uint16_t prompt, uint16_t help, uint16_t text) {
  Bytes b;
  for (uint16_t v : {prompt, help, text}) Put16(b, v);
  return op(0x03, b);
}
// The condition and the questions it governs both go inside this scope, condition first, and one
// end() closes it.
Hii21Builder& Hii21Builder::suppressIf() { return op(0x0A, {}, true); }
Hii21Builder& Hii21Builder::grayOutIf() { return op(0x19, {}, true); }
Hii21Builder& Hii21Builder::eqIdVal(uint16_t qid, uint16_t value) {
  Bytes b;
  Put16(b, qid);
  Put16(b, value);
  return op(0x12, b);
}
// After the question id and the count, 60 values are the most that fit the 7-bit opcode length.
Hii21Builder& Hii21Builder::eqIdValList(uint16_t qid, const std::vector<uint16_t>& values) {
  Bytes b;
  Put16(b, qid);
  Put16(b, static_cast<uint16_t>(values.size()));
  for (uint16_t v : values) Put16(b, v);
  return op(0x14, b);
}
Hii21Builder& Hii21Builder::end() {
  // An extra end() still writes its opcode, but the counter stops at zero, so endForms does not go
  // wrong afterwards.
  if (depth_ > 0) --depth_;
  db_.push_back(0x29);
  db_.push_back(0x02);
  return *this;
}

}  // namespace fw::testkit
