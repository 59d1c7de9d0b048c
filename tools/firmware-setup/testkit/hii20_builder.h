// Builds framework (UEFI 2.0) HII exports for the tests: the export
// header, data tables with one IFR pack and their string packs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "efi_guid.h"
#include "hii21_builder.h"

namespace fw::testkit {

struct TableHeader20 {
  uint16_t handle = 1;
  tav::EFI_GUID guid{};
  uint32_t size = 0, ifr = 0, strings = 0, variables = 0, devicePath = 0, variableCount = 0, languages = 0;
  Bytes bytes() const;  // the 46-byte header
};

// One IFR pack: opcodes {OpCode, Length, body}.
class Ifr20 {
 public:
  Ifr20& op(uint8_t code, const Bytes& body);
  Ifr20& formSet(const tav::EFI_GUID& guid, uint16_t title, uint16_t help, uint16_t cls, uint16_t subclass,
                 uint16_t nvSize);
  Ifr20& endFormSet();
  Ifr20& form(uint16_t id, uint16_t title);
  Ifr20& endForm();
  Ifr20& varStore(const tav::EFI_GUID& guid, uint16_t id, uint16_t size, const std::string& name);
  Ifr20& varStoreSelect(uint16_t id);
  Ifr20& varStoreSelectPair(uint16_t id, uint16_t second);
  Ifr20& suppressIf();
  Ifr20& grayOutIf();
  Ifr20& hidden();
  Ifr20& eqIdVal(uint16_t qid, uint8_t width, uint16_t value);
  Ifr20& eqIdList(uint16_t qid, uint8_t width, const std::vector<uint16_t>& values);
  Ifr20& endIf();
  Ifr20& oneOf(uint16_t qid, uint8_t width, uint16_t prompt, uint16_t help);
  Ifr20& orderedList(uint16_t qid, uint8_t maxEntries, uint16_t prompt, uint16_t help);
  Ifr20& option(uint16_t text, uint16_t value, uint8_t flags = 0);
  Ifr20& endOneOf();
  Ifr20& checkBox(uint16_t qid, uint8_t width, uint16_t prompt, uint16_t help, uint8_t flags, uint16_t key);
  Ifr20& numeric(uint16_t qid, uint8_t width, uint16_t prompt, uint16_t help, uint16_t key, uint16_t min, uint16_t max,
                 uint16_t deflt);
  // STRING, PASSWORD, DATE, TIME: the question header, then the rest.
  Ifr20& question(uint8_t code, uint16_t qid, uint8_t width, uint16_t prompt, uint16_t help, uint16_t key,
                  const Bytes& tail = {});
  Bytes pack() const;  // the pack header, then the opcodes

 private:
  Bytes ops_;
};

// One string pack: its language, printable name and strings by token.
Bytes StringPack20(const std::u16string& language, const std::u16string& printable,
                   const std::vector<std::u16string>& strings);

class Hii20Builder {
 public:
  // A table of the IFR pack (empty: none) and string packs (none: no string data).
  Hii20Builder& table(uint16_t handle, const tav::EFI_GUID& guid, const Bytes& ifr, const std::vector<Bytes>& strings);
  Hii20Builder& raw(const Bytes& b);
  Bytes bytes(int tableCount = -1) const;  // the export header with the count (default: the tables added)

 private:
  Bytes tables_;
  uint16_t count_ = 0;
};

// Bytes from hex text; '#' starts a comment to the end of its line.
Bytes FromHexText(const std::string& text);

}  // namespace fw::testkit
