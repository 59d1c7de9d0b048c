#pragma once
// The ICH9 LPC bridge's SPI controller and its serial flash chip, as models of the board
// (profile "appliance-ich9"). Knobs are set before boot (khost_ich9_setup) or between cycles;
// counters are read by tests and benchmarks. No platform kernel has it.
#include <string>
#include "linux/types.h"

struct khost_ich9_knobs {
  // flash chip
  u32 flash_size = 8u << 20;  // a power of two; the JEDEC id's third byte is its log2
  u8 jedec_vendor = 0x20, jedec_type = 0x20;
  std::string image;  // backing file of flash_size bytes ("" : erased chip)
  u8 status = 0x1c;   // initial status register (BP bits set)
  u64 erase64_ns = 30000000, erase32_ns = 25000000, erase4_ns = 20000000, chip_erase_ns = 8000000000ULL;
  u64 program_ns = 5000, wrsr_ns = 5000000;
  // controller
  u64 access_ns = 100;               // charged per register access
  bool hw_poll = true;               // an atomic cycle ends only when the flash's WIP clears
  bool flockdn = false, fdv = true;  // locked profile: FLOCKDN with FDV (or without)
  u8 opmenu[8] = {};                 // the locked OPMENU and PREOP (used with flockdn)
  u16 preop = 0, optype = 0;
  bool gcs_sticks = true;  // GCS bits 10-11 keep what is written
  u8 bios_cntl = 0;        // BIOS_CNTL at boot: bit 0 BIOSWE, bit 1 BLE
  bool scip_stuck = false, fdone_never = false;
  long long fcerr_addr = -1;  // a cycle touching this address fails with FCERR
};
void khost_ich9_setup(const khost_ich9_knobs &k);  // before boot; the profile reads it
khost_ich9_knobs &khost_ich9_knobs_now(void);      // the live knobs (after boot)

struct khost_ich9_counts {
  unsigned long sw_cycles, hw_cycles;         // by sequencing mode
  unsigned long by_opcode[256];               // software cycles (and their prefixes) by opcode
  unsigned long hw_read, hw_write, hw_erase;  // hardware cycles by kind
  unsigned long sw_count[65];                 // software cycles by data byte count
  unsigned long accesses;                     // register accesses (window, GCS, BIOS_CNTL)
  long long last_addr[256];                   // the last address used with each opcode
  u8 last_prefix[256];                        // the prefix of the last atomic cycle per opcode
};
khost_ich9_counts khost_ich9_stats(void);  // all zero on a board without the bridge
void khost_ich9_stats_clear(void);
u8 *khost_ich9_flash(void);  // the chip's bytes (flash_size)
u8 khost_ich9_flash_status(void);
u8 khost_ich9_bios_cntl(void);
u32 khost_ich9_gcs(void);
u64 khost_ich9_flash_busy_ns(void);  // modelled time the chip spent busy
u64 khost_ich9_rcba(void);
