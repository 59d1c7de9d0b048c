#pragma once
// Register offsets and bits of the modelled NIC families, shared by the model and the stand-in
// drivers. Queue registers of queue q lie at the low form (+0x100 * q) for q < 4 and at the
// high form (+0x40 * q) above.
#include "linux/types.h"

namespace nic {
// Global registers.
constexpr u32 CTRL = 0x0000, STATUS = 0x0008, ICR = 0x00C0, ICS = 0x00C8, IMS = 0x00D0, IMC = 0x00D8;
constexpr u32 RCTL = 0x0100, TCTL = 0x0400, RAL0 = 0x5400, RAH0 = 0x5404;
constexpr u32 STATUS_LU = 0x2;        // link up
constexpr u32 CTRL_RST = 0x04000000;  // reset: registers to their reset values
constexpr u32 RCTL_EN = 0x2, RCTL_SECRC = 0x04000000;
constexpr u32 RCTL_BSIZE_MASK = 0x30000;  // 00: 2048, 01: 1024, 10: 512, 11: 256
constexpr u32 TCTL_EN = 0x2;
// MSI-X: per-vector cause, set and clear of the vector mask, and the vector of each queue's
// receive (byte 0) and transmit (byte 1) causes and of the other causes (IVAR_MISC byte 0);
// a vector number counts only with its valid bit 0x80.
constexpr u32 EICR = 0x1580, EIMS = 0x1524, EIMC = 0x1528, IVAR0 = 0x1700, IVAR_MISC = 0x1740;
constexpr u32 IVAR_VALID = 0x80;
// MDIO of the ixgbe families: the command register {address 15:0, device 20:16, port 25:21,
// opcode 27:26, command 30 (clear when done)} and the data register {write data 15:0, read
// data 31:16}. An address cycle selects the register that the next read or write reaches.
constexpr u32 MSCA = 0x425C, MSRWD = 0x4260;
constexpr u32 MSCA_ADDR_CYCLE = 0x00000000, MSCA_WRITE = 0x04000000, MSCA_READ = 0x0C000000, MSCA_OPCODE = 0x0C000000,
              MSCA_MDI_COMMAND = 0x40000000;
// Interrupt causes.
constexpr u32 ICR_TXDW = 0x01, ICR_LSC = 0x04, ICR_RXT0 = 0x80;

// Per-queue registers: offsets inside a queue's block.
constexpr u32 RX_LOW = 0x2800, RX_HIGH = 0xC000, TX_LOW = 0x3800, TX_HIGH = 0xE000;
constexpr u32 Q_BAL = 0x00, Q_BAH = 0x04, Q_LEN = 0x08, Q_SRRCTL = 0x0C, Q_HEAD = 0x10, Q_TAIL = 0x18, Q_DCTL = 0x28;
constexpr u32 DCTL_ENABLE = 0x02000000;
constexpr u32 SRRCTL_BSIZE_MASK = 0x7F;  // receive buffer size in KiB
inline u32 queue_block(bool tx, int q) {
  if (q < 4) return (tx ? TX_LOW : RX_LOW) + 0x100 * q;
  return (tx ? TX_HIGH : RX_HIGH) + 0x40 * q;
}

// Descriptor bits.
constexpr u32 TXD_CMD_EOP = 0x01000000, TXD_CMD_IFCS = 0x02000000, TXD_CMD_RS = 0x08000000;
constexpr u32 TXD_STAT_DD = 0x1;
constexpr u8 RXD_STAT_DD = 0x1, RXD_STAT_EOP = 0x2;
}  // namespace nic

// bnx2 (the model's layout, doorbells as the chip's): ring and status-block addresses,
// interrupt acknowledgement, mode; receive doorbells at context × 0x100 + 0x10004 (producer
// index) and + 0x10008 (byte sequence) with the receive ring in context 0; transmit doorbells
// at 0x11088 (producer index) and 0x11090 (byte sequence).
namespace nic::bnx2 {
constexpr u32 RX_RING_HI = 0x0800, RX_RING_LO = 0x0804, RX_BUF_SIZE = 0x0808, TX_RING_HI = 0x0810, TX_RING_LO = 0x0814,
              SBLK_HI = 0x0820, SBLK_LO = 0x0824, INT_ACK = 0x0830, MODE = 0x0840, HC_COMMAND = 0x0848,
              MISC_COMMAND = 0x084C, MAC_HI = 0x0850, MAC_LO = 0x0854;
constexpr u32 INT_ACK_MASK = 0x10000;  // with the acknowledged status index in bits 15:0
constexpr u32 MODE_RX = 0x1, MODE_TX = 0x2;
constexpr u32 HC_COAL_NOW = 0x1;  // publish the status block and interrupt now
constexpr u32 MISC_RESET = 0x1;   // the rings, indices and status index back to their reset values
// MAC_HI holds the address's first two bytes (byte 0 in bits 15:8), MAC_LO the other four.
constexpr u32 RX_DB_PROD = 0x10004, RX_DB_BSEQ = 0x10008, TX_DB_PROD = 0x11088, TX_DB_BSEQ = 0x11090;
// Buffer descriptors {address high; address low; length; flags}, 256 to a page, the last
// chaining to the next page.
constexpr u32 BD_RX_START = 0x8, BD_RX_END = 0x4, BD_TX_START = 0x80, BD_TX_END = 0x40;
constexpr int BD_PER_PAGE = 256;
// The status block: attention bits (link up bit 0), transmit and receive consumer indices,
// status index.
constexpr u32 SB_ATTN = 0x00, SB_TX_CONS = 0x04, SB_RX_CONS = 0x06, SB_INDEX = 0x08, SB_SIZE = 0x40;
// A received buffer: 16-byte frame header (frame length with FCS as u16 at byte 10), 2 bytes
// of padding, the frame at byte 18.
constexpr u32 RX_HDR_LEN_OFF = 10, RX_DATA_OFF = 18;
}  // namespace nic::bnx2
