// Writes the seed corpus of fuzz_hii into a directory: the OVMF export, its
// form with class GUID opcodes (made by inject_class.py), and built UEFI
// 2.1 and 2.0 databases.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hii20_builder.h"
#include "hii21_builder.h"
#include "ovmf_setup.h"

using namespace fw::testkit;

namespace {

// False when the file could not be opened or the write failed.
bool Write(const std::string& path, const Bytes& b) {
  std::ofstream o(path, std::ios::binary | std::ios::trunc);
  o.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return static_cast<bool>(o);
}

Bytes Built21() {
  Hii21Builder b;
  using Q = Hii21Builder::Q;
  b.beginList(HiiGuid(1)).beginForms().formSet(HiiGuid(1), 2, 3).classGuid(1);
  b.varStore(HiiGuid(7), 1, 16, "Setup")
      .varStore({0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0, 0xE0, 0x98, 3, 0x2B, 0x8C}}, 2, 8, "PlatformLangCodes");
  b.form(1, 4).oneOf(Q{5, 6, 1, 1, 0}, 0).option(7, 0, 1).option(8, 0, 2).end();
  // The condition wraps the question after it and is closed by the end() on the same line.
  b.suppressIf().eqIdVal(2, 0xFFFF).checkBox(Q{9, 10, 2, 2, 1}).end();
  b.grayOutIf().eqIdValList(1, {0xFFFF}).numeric(Q{11, 12, 3, 1, 2}, 1, 0, 100).end();
  b.orderedList(Q{13, 14, 4, 1, 4}, 2).option(15, 1, 1).option(16, 1, 2).end();
  b.string(Q{17, 18, 5, 1, 8}, 1, 4).password(Q{17, 18, 6, 1, 8}, 1, 4).endForms();
  // The skips leave gaps in the numbering: "english" is token 1, 2 and 3 are skipped, "a" to "c"
  // are 4 to 6, 7 is skipped and "z" is 8. Prompt 5 therefore finds "b", while prompts from 9 up
  // lie past the last string.
  b.strings("en-US", StringBlocks().ucs2(u"english").skip1(2).strings({u"a", u"b", u"c"}).skip2(1).ucs2(u"z").end());
  b.strings("fr-FR", StringBlocks().ucs2(u"fran\u00e7ais").end());
  // A package that is neither forms nor strings, which a reader has to step over.
  b.package(0x08, {1, 2, 3, 4}).endList();
  return b.bytes();
}

Bytes Built20() {
  Ifr20 f;
  f.formSet(HiiGuid(0x21), 2, 3, 1, 0, 8).varStore(HiiGuid(6), 3, 2, "Three").form(1, 4).varStoreSelect(3);
  // The conditions run across these statements: hidden() is closed by the first endIf() on the
  // next line, and suppressIf() by the one after that.
  f.oneOf(0, 1, 5, 6).option(7, 0, 1).option(8, 1, 0).endOneOf().hidden().varStoreSelectPair(0, 3);
  f.checkBox(1, 1, 9, 10, 1, 0x10).endIf().suppressIf().eqIdVal(1, 1, 0xFFFF).numeric(2, 2, 1, 2, 3, 0, 9, 4);
  f.endIf().grayOutIf().eqIdList(1, 1, {1, 2}).orderedList(4, 2, 1, 2).option(1, 1).option(2, 2).endOneOf();
  f.endIf().endForm().endFormSet();
  Hii20Builder b;
  b.table(1, HiiGuid(1), f.pack(),
          {StringPack20(u"eng", u"English", {u"", u"Yes", u"No"}), StringPack20(u"fra", u"Francais", {u"", u"Oui"})});
  // A table with neither forms nor strings.
  b.table(2, HiiGuid(2), {}, {});
  return b.bytes();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  std::filesystem::create_directories(dir);
  std::string ovmf = OVMF_FIXTURES;
  std::filesystem::copy_file(ovmf + "/HIIDB.BIN", dir + "/ovmf-raw", std::filesystem::copy_options::overwrite_existing);
  // The work directory lies inside the corpus, so it is removed once its database has been copied
  // out, leaving only seeds.
  std::string work = dir + "/.setup";
  if (!MakeOvmfSetup(ovmf, work)) return 1;
  std::filesystem::copy_file(work + "/hiidb.bin", dir + "/ovmf-setup",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::remove_all(work);
  // The second database is written only if the first succeeded, and either failure gives exit
  // status 1.
  bool ok = Write(dir + "/built-21", Built21()) && Write(dir + "/built-20", Built20());
  return ok ? 0 : 1;
}
