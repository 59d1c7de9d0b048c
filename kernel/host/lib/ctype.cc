// The kernel's character-class table, built from the class ranges.
#include "linux/ctype.h"

namespace {
// The order of tests matters: tab to carriage return must be caught before the wider control
// range, or they would lose _S.
constexpr unsigned char ctype_of(int c) {
  if (c == ' ') return _S | _SP;
  if (c >= '\t' && c <= '\r') return _C | _S;
  if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) return _C;
  if (c >= '0' && c <= '9') return _D;
  // Hex digits stop at F: 'F' gets _U | _X, 'G' only _U.
  if (c >= 'A' && c <= 'Z') return _U | (c <= 'F' ? _X : 0);
  if (c >= 'a' && c <= 'z') return _L | (c <= 'f' ? _X : 0);
  if (c < 0x80) return _P;
  if (c == 0xa0) return _S | _SP;
  if (c < 0xc0 || c == 0xd7 || c == 0xf7) return _P;
  // 0xdf itself falls through to _L; 0xd7 and 0xf7 were already taken as _P.
  if (c < 0xdf) return _U;
  return _L;
}
struct table {
  unsigned char v[256];
  constexpr table() : v() {
    for (int c = 0; c < 256; c++) v[c] = ctype_of(c);
  }
};
// Computed at compile time, so _ctype needs no run-time initialization.
constexpr table built;
}  // namespace

const unsigned char _ctype[256] = {
#define R(i) built.v[i], built.v[i + 1], built.v[i + 2], built.v[i + 3]
#define R16(i) R(i), R(i + 4), R(i + 8), R(i + 12)
    R16(0x00), R16(0x10), R16(0x20), R16(0x30), R16(0x40), R16(0x50), R16(0x60), R16(0x70),
    R16(0x80), R16(0x90), R16(0xa0), R16(0xb0), R16(0xc0), R16(0xd0), R16(0xe0), R16(0xf0),
#undef R16
#undef R
};
