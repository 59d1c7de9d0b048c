#pragma once
// SFP+ cages of a board's 10 GbE ports and the modules in them: the two ID pages (0xA0 and
// 0xA2, 256 bytes each) read a byte at a time over the cage's two-wire bus, canned modules,
// read failures and module events. The bus timing and the module's writable bytes are left
// out. No platform kernel has it.
#include <functional>
#include "linux/types.h"

struct pci_dev;
struct khost_sfp_cage;

enum khost_sfp_module {
  KHOST_SFP_EMPTY,          // no module
  KHOST_SFP_TOLVA,          // the maker's 10G SR module: vendor "TOLVA", pid, vid and DOM page
  KHOST_SFP_TOLVA_BAD_PID,  // the same, a pid byte on 0xA0 not printable, the good pid on 0xA2
  KHOST_SFP_FOREIGN_SR,     // another vendor's 10G SR module
  KHOST_SFP_DA_PASSIVE,     // direct-attach cables
  KHOST_SFP_DA_ACTIVE,
  KHOST_SFP_1G_SX,  // 1G modules
  KHOST_SFP_1G_LX,
  KHOST_SFP_1G_COPPER,
  KHOST_SFP_UNSUPPORTED,  // no 10G compliance, no known 1G type, not a cable
};
constexpr u8 KHOST_SFP_A0 = 0xA0, KHOST_SFP_A2 = 0xA2;  // the pages' device addresses
constexpr int KHOST_SFP_NOT_PRESENT = -20, KHOST_SFP_I2C_ERROR = -18;

// The driver's side: the cage of a PCI function (null: none) and one byte of a page; 0 or
// the failure (KHOST_SFP_NOT_PRESENT without a module, KHOST_SFP_I2C_ERROR, or a code set
// with khost_sfp_fail). The handler runs at each module event, in the caller's context.
struct khost_sfp_cage *khost_sfp_cage_of(struct pci_dev *pdev);
int khost_sfp_read(struct khost_sfp_cage *c, u8 dev_addr, u8 offset, u8 *byte);
void khost_sfp_on_event(struct khost_sfp_cage *c, void (*handler)(void *ctx), void *ctx);

// The test's side, by the port's index on the board. Insert (a swap when a module is in) and
// remove raise the module event; a canned module's pages, and the pages as they are now.
struct khost_sfp_cage *khost_sfp_cage_add(struct pci_dev *pdev, khost_sfp_module m);
void khost_sfp_insert(int port, khost_sfp_module m);
void khost_sfp_remove(int port);
void khost_sfp_canned(khost_sfp_module m, u8 a0[256], u8 a2[256]);
void khost_sfp_pages(int port, u8 a0[256], u8 a2[256]);
void khost_sfp_poke(int port, u8 dev_addr, u8 offset, u8 value);
// A read of (page, offset) fails with code (0: succeeds again); the module is pulled at the
// nth read from now (0: never), which fails with KHOST_SFP_NOT_PRESENT, as do all after it.
void khost_sfp_fail(int port, u8 dev_addr, u8 offset, int code);
void khost_sfp_pull_at(int port, unsigned long nth);
unsigned long khost_sfp_reads(int port);
