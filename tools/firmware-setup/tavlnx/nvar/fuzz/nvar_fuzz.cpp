// Fuzz target of the NVAR store: the first byte picks the polarity, the rest
// is the image. Opens it, walks it, reads every variable found, writes one
// and compacts.
#include <cstring>
#include <string>
#include <vector>

#include "nvram.h"

using fw::tav::EFI_GUID;
using namespace fw::tav::nvar;

namespace {

std::u16string NameAt(const std::vector<uint8_t>& img, NvPos p) {
  uint32_t size = 0;
  NvPos at = NVGetName(p, &size);
  bool ascii = img[static_cast<size_t>(p) + 9] & NVAR_ASCII_NAME;
  std::u16string name;
  for (uint32_t i = 0; i + (ascii ? 1 : 2) <= size; i += ascii ? 1 : 2) {
    char16_t c = ascii ? img[at + i] : static_cast<char16_t>(img[at + i] | (img[at + i + 1] << 8));
    if (c == 0) break;
    name.push_back(c);
  }
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536 + 1) return 0;
  uint8_t polarity = data[0] & 1 ? 0xFF : 0;
  std::vector<uint8_t> img(data + 1, data + size);
  NvramLibInit(img.data(), static_cast<uint32_t>(img.size()), polarity);
  int steps = 0;
  for (NvPos p = NVisValid(0) ? 0 : NVGetNext(0); p != kNone; p = NVGetNext(p)) {
    if (++steps > 70000) __builtin_trap();  // an endless walk
    EFI_GUID g{};
    if (!NVGetGuid(p, &g)) continue;
    std::u16string name = NameAt(img, p);
    uint32_t need = 0;
    if (GetVariable(name.c_str(), &g, nullptr, &need, nullptr) == EFI_BUFFER_TOO_SMALL) {
      std::vector<uint8_t> out(need);
      GetVariable(name.c_str(), &g, nullptr, &need, out.data());
    }
  }
  const EFI_GUID g = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  const uint8_t value[5] = {1, 2, 3, 4, 5};
  SetVariable(u"Fuzz", &g, 3, sizeof value, value);
  NvramCompact();
  ResetNvram();
  return 0;
}
