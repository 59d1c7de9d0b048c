// Writes the seed corpus of fuzz_nvar into a directory: small stores of
// either polarity with chains, deletions, gaps and inline GUIDs.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "nvar_builder.h"

using fw::testkit::FullRecord;
using fw::testkit::NvarBuilder;
using fw::testkit::TestGuid;

namespace {

// Takes the characters without the terminating 0, so "abcd" gives four bytes.
std::vector<uint8_t> Bytes(const char* s) { return {s, s + std::char_traits<char>::length(s)}; }

// Puts the polarity byte in front of the image, as the fuzz target expects: 1 for erased 0xFF, 0
// for erased 0x00.
bool Write(const std::string& dir, const char* name, NvarBuilder& b) {
  std::vector<uint8_t> out{static_cast<uint8_t>(b.erased() ? 1 : 0)};
  out.insert(out.end(), b.image().begin(), b.image().end());
  FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  // fclose stands first so that the file is closed even after a short write, and a failed flush
  // counts as an error.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  std::filesystem::create_directories(dir);
  bool ok = true;
  for (uint8_t polarity : {0xFF, 0x00}) {
    NvarBuilder b(512, polarity);
    b.table({TestGuid(1), TestGuid(2)});
    size_t a = b.full({u"Setup", Bytes("abcd")});
    b.full({u"Gone", Bytes("x"), 1, {}, true, false, true});
    size_t d = b.dataOnly(Bytes("abcdef"));
    // Links Setup's record to the data-only one, giving a chain whose data grows from four to six
    // bytes.
    b.link(a, d);
    b.gap(12);
    b.full({u"\u0101Wide", Bytes("w"), -1, TestGuid(9), false, true, false, polarity ? -1 : 0x05});
    // Write stands before ok, so one failure does not keep the remaining seeds from being written.
    ok = Write(dir, polarity ? "chain-ff" : "chain-00", b) && ok;
  }
  NvarBuilder empty(256, 0xFF);
  ok = Write(dir, "empty", empty) && ok;
  NvarBuilder many(2048, 0xFF);
  std::vector<fw::tav::EFI_GUID> guids;
  for (uint32_t i = 0; i < 20; ++i) {
    guids.push_back(TestGuid(i));
    // Names run from "Va" to "Vt". Each record gets the number i, the position at which its GUID
    // was just pushed.
    many.full({u"V" + std::u16string(1, static_cast<char16_t>(u'a' + i)), Bytes("0123456789"), static_cast<int>(i)});
  }
  many.table(guids);
  ok = Write(dir, "many", many) && ok;
  return ok ? 0 : 1;
}
