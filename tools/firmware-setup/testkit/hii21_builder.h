// Builds UEFI 2.1 HII databases byte by byte for the tests: package lists,
// forms packages of IFR opcodes (END opcodes close the scopes opened),
// strings packages of string blocks, and raw packages the reader skips.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "efi_guid.h"

namespace fw::testkit {

using Bytes = std::vector<uint8_t>;

// String blocks of one strings package.
class StringBlocks {
 public:
  StringBlocks& ucs2(const std::u16string& s);
  StringBlocks& strings(const std::vector<std::u16string>& list);
  StringBlocks& skip1(uint8_t n);
  StringBlocks& skip2(uint16_t n);
  StringBlocks& raw(const Bytes& b);
  StringBlocks& end();
  const Bytes& bytes() const { return b_; }

 private:
  Bytes b_;
};

class Hii21Builder {
 public:
  Hii21Builder& beginList(const tav::EFI_GUID& guid);
  Hii21Builder& endList();  // adds the end package, fixes the length
  Hii21Builder& beginForms();
  Hii21Builder& endForms();  // closes the open scopes
  Hii21Builder& strings(const std::string& language, const StringBlocks& blocks);
  Hii21Builder& package(uint8_t type, const Bytes& body);

  // Opcodes of the open forms package.
  Hii21Builder& op(uint8_t code, const Bytes& body, bool scope = false);
  Hii21Builder& formSet(const tav::EFI_GUID& guid, uint16_t title, uint16_t help);
  Hii21Builder& classGuid(uint16_t value, uint8_t ext = 3, const tav::EFI_GUID& guid = {});
  Hii21Builder& form(uint16_t id, uint16_t title);
  Hii21Builder& varStore(const tav::EFI_GUID& guid, uint16_t id, uint16_t size, const std::string& name);
  struct Q {
    uint16_t prompt = 0, help = 0, qid = 0, varstore = 0, offset = 0;
  };
  // ONE_OF or NUMERIC: flags bits 0-1 give the value size, min/max/step in it.
  Hii21Builder& oneOf(const Q& q, uint8_t flags, uint64_t min = 0, uint64_t max = 0);
  Hii21Builder& numeric(const Q& q, uint8_t flags, uint64_t min, uint64_t max);
  Hii21Builder& option(uint16_t text, uint8_t type, uint64_t value, uint8_t flags = 0);
  Hii21Builder& checkBox(const Q& q, uint8_t flags = 0);
  Hii21Builder& orderedList(const Q& q, uint8_t containers);
  Hii21Builder& string(const Q& q, uint8_t minSize, uint8_t maxSize);
  Hii21Builder& password(const Q& q, uint16_t minSize, uint16_t maxSize);
  Hii21Builder& question(uint8_t code, const Q& q, const Bytes& tail = {},
                         bool scope = false);  // DATE, TIME, ACTION, REF
  Hii21Builder& text(uint16_t prompt, uint16_t help, uint16_t text);
  Hii21Builder& suppressIf();
  Hii21Builder& grayOutIf();
  Hii21Builder& eqIdVal(uint16_t qid, uint16_t value);
  Hii21Builder& eqIdValList(uint16_t qid, const std::vector<uint16_t>& values);
  Hii21Builder& end();  // closes the innermost open scope

  const Bytes& bytes() const { return db_; }

 private:
  Bytes db_;
  size_t list_ = 0;
  size_t forms_ = 0;
  int depth_ = 0;
};

tav::EFI_GUID HiiGuid(uint32_t n);

}  // namespace fw::testkit
