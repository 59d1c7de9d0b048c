#pragma once
// Descriptor codecs: 16-byte little-endian descriptors of each family, read and written in
// place by the engine.
#include <cstring>
#include "linux/types.h"
#include "board/nic/nic_regs.h"

namespace nic {
inline u32 get32(const u8 *p) {
  u32 v;
  memcpy(&v, p, 4);
  return v;
}
inline u64 get64(const u8 *p) {
  u64 v;
  memcpy(&v, p, 8);
  return v;
}
inline void put16(u8 *p, u16 v) { memcpy(p, &v, 2); }
inline void put32(u8 *p, u32 v) { memcpy(p, &v, 4); }

struct tx_piece {
  u64 addr;
  u32 len;
  bool eop, rs;
};

struct codec {
  const char *name;
  tx_piece (*tx_parse)(const u8 *d);
  void (*tx_done)(u8 *d);                          // the done bit where the family writes it
  u64 (*rx_addr)(const u8 *d);                     // buffer of a posted descriptor
  void (*rx_writeback)(u8 *d, u32 len, bool eop);  // status, length
};

// Legacy transmit: {address; length | command << 24; status in the upper word's low byte}.
inline tx_piece legacy_tx_parse(const u8 *d) {
  u32 lower = get32(d + 8);
  return {get64(d), lower & 0xFFFF, (lower & TXD_CMD_EOP) != 0, (lower & TXD_CMD_RS) != 0};
}
inline void legacy_tx_done(u8 *d) { d[12] |= TXD_STAT_DD; }
// Legacy receive: {address; length u16; checksum u16; status u8; errors u8; special u16}.
inline u64 legacy_rx_addr(const u8 *d) { return get64(d); }
inline void legacy_rx_writeback(u8 *d, u32 len, bool eop) {
  put16(d + 8, (u16)len);
  put16(d + 10, 0);
  d[12] = RXD_STAT_DD | (eop ? RXD_STAT_EOP : 0);
  d[13] = 0;
}
// Extended and advanced receive: read {address; header address or 0}, write-back {u32; u32;
// status word; length u16; vlan u16}.
inline u64 ext_rx_addr(const u8 *d) { return get64(d); }
inline void ext_rx_writeback(u8 *d, u32 len, bool eop) {
  memset(d, 0, 16);
  put32(d + 8, RXD_STAT_DD | (eop ? RXD_STAT_EOP : 0));
  put16(d + 12, (u16)len);
}
// Advanced transmit: {address; command word with the length in its low 16 bits; status word}.
inline tx_piece adv_tx_parse(const u8 *d) {
  u32 cmd = get32(d + 8);
  return {get64(d), cmd & 0xFFFF, (cmd & TXD_CMD_EOP) != 0, (cmd & TXD_CMD_RS) != 0};
}
inline void adv_tx_done(u8 *d) { put32(d + 12, get32(d + 12) | TXD_STAT_DD); }

constexpr codec legacy_tx_legacy_rx = {"legacy", legacy_tx_parse, legacy_tx_done, legacy_rx_addr, legacy_rx_writeback};
constexpr codec legacy_tx_ext_rx = {"extended", legacy_tx_parse, legacy_tx_done, ext_rx_addr, ext_rx_writeback};
constexpr codec advanced = {"advanced", adv_tx_parse, adv_tx_done, ext_rx_addr, ext_rx_writeback};
}  // namespace nic
