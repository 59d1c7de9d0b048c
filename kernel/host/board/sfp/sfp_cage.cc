// SFP+ cages and canned modules (SFF-8472 page 0xA0 with the maker's product id at 192 and
// version id at 148; digital monitoring data on page 0xA2).
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>
#include "linux/khost_board.h"
#include "linux/khost_nic.h"
#include "linux/khost_sfp.h"

// Models module cages, each tied to a PCI function and holding the two 256-byte pages of its
// current module. A board port leads to its NIC, the NIC to its PCI function, and that to the
// cage. Inserting a module rebuilds both pages from a table and then calls the registered handler;
// reads return single bytes, an injected failure code or "not present". One mutex guards all cages
// and is not recursive, so the port-based calls look up the cage first and lock afterwards.
struct khost_sfp_cage {
  struct pci_dev *pdev;
  khost_sfp_module module = KHOST_SFP_EMPTY;
  u8 a0[256] = {}, a2[256] = {};
  std::map<int, int> failures;  // (page << 8 | offset) -> code
  unsigned long pull_in = 0, reads = 0;
  void (*handler)(void *) = nullptr;
  void *ctx = nullptr;
};

namespace {
std::mutex cage_mutex;
std::vector<std::unique_ptr<khost_sfp_cage>> cages;  // for the process's life

struct canned {
  const char *vendor;  // 16 bytes at 20, blank-filled
  u8 oui[3];
  u8 comp10g, comp1g, cable;  // bytes 3, 6, 8
  const char *pid, *vid, *serial;
  bool dom;  // a DOM page with data
};
// Indexed by khost_sfp_module.
const canned modules[] = {
    {},
    {"TOLVA", {0x00, 0x25, 0x90}, 0x10, 0, 0, "TLV-10SR", "0103", "TV1A2B3C4D5E6F70", true},
    {"TOLVA", {0x00, 0x25, 0x90}, 0x10, 0, 0, "TLV-10SR", "0103", "TV1A2B3C4D5E6F71", true},
    {"ACME OPTICS", {0x00, 0x11, 0x22}, 0x10, 0, 0, "AC-SR850", "B2  ", "AC00000000001234", true},
    {"CABLECO", {0x00, 0x33, 0x44}, 0, 0, 0x04, "CB-DAC1M", "A   ", "CB00000000000001", false},
    {"CABLECO", {0x00, 0x33, 0x44}, 0, 0, 0x08, "CB-AOC3M", "A   ", "CB00000000000002", false},
    {"ACME OPTICS", {0x00, 0x11, 0x22}, 0, 0x01, 0, "AC-1GSX ", "A1  ", "AC00000000000011", false},
    {"ACME OPTICS", {0x00, 0x11, 0x22}, 0, 0x02, 0, "AC-1GLX ", "A1  ", "AC00000000000012", false},
    {"ACME OPTICS", {0x00, 0x11, 0x22}, 0, 0x08, 0, "AC-1GT  ", "A1  ", "AC00000000000013", false},
    {"ACME OPTICS", {0x00, 0x11, 0x22}, 0, 0x04, 0, "AC-1GCX ", "A1  ", "AC00000000000014", false},
};

// Writes exactly n bytes with no terminator: shorter text is filled up and longer text is cut.
void put_text(u8 *p, const char *s, size_t n, char fill) {
  size_t len = strlen(s);
  for (size_t i = 0; i < n; i++) p[i] = i < len ? (u8)s[i] : (u8)fill;
}

khost_sfp_cage *cage_at(int port) {
  struct khost_nic *n = khost_board_port(port);
  return n ? khost_sfp_cage_of(khost_nic_pci(n)) : nullptr;
}

void raise_event(khost_sfp_cage *c) {
  if (c->handler) c->handler(c->ctx);
}
}  // namespace

void khost_sfp_canned(khost_sfp_module m, u8 a0[256], u8 a2[256]) {
  memset(a0, 0, 256);
  memset(a2, 0, 256);
  // An empty cage has both pages all zero.
  if (m == KHOST_SFP_EMPTY) return;
  const canned &k = modules[m];
  a0[0] = 3;  // SFP
  a0[1] = 4;
  a0[3] = k.comp10g;
  a0[6] = k.comp1g;
  a0[8] = k.cable;
  put_text(a0 + 20, k.vendor, 16, ' ');
  memcpy(a0 + 37, k.oui, 3);
  put_text(a0 + 68, k.serial, 16, ' ');
  put_text(a0 + 148, k.vid, 4, ' ');
  put_text(a0 + 192, k.pid, 8, ' ');
  // The monitoring page is a fixed pattern that wraps at a byte: offset 0 holds 0x40, offset 1
  // holds 0x47 and offset 28 holds 0x04.
  if (k.dom)
    for (int i = 0; i < 256; i++) a2[i] = (u8)(0x40 + i * 7);
  // These modules repeat the version and product id on the second page, over the pattern. The
  // bad-pid variant gets a different product id there.
  if (m == KHOST_SFP_TOLVA || m == KHOST_SFP_TOLVA_BAD_PID) {
    put_text(a2 + 148, k.vid, 4, ' ');
    put_text(a2 + 192, m == KHOST_SFP_TOLVA ? k.pid : "TLV-10LR", 8, ' ');
  }
  // Replaces the fourth character of the product id, the "-" at 192 + 3, with a non-ASCII byte. It
  // must come after put_text has filled the field.
  if (m == KHOST_SFP_TOLVA_BAD_PID) a0[195] = 0x85;
}

struct khost_sfp_cage *khost_sfp_cage_add(struct pci_dev *pdev, khost_sfp_module m) {
  auto c = std::make_unique<khost_sfp_cage>();
  c->pdev = pdev;
  c->module = m;
  khost_sfp_canned(m, c->a0, c->a2);
  std::lock_guard lk(cage_mutex);
  cages.push_back(std::move(c));
  // The vector holds pointers, so the returned cage stays at its address when more are added.
  return cages.back().get();
}

struct khost_sfp_cage *khost_sfp_cage_of(struct pci_dev *pdev) {
  std::lock_guard lk(cage_mutex);
  for (auto &c : cages)
    if (c->pdev == pdev) return c.get();
  return nullptr;
}

int khost_sfp_read(struct khost_sfp_cage *c, u8 dev_addr, u8 offset, u8 *byte) {
  std::lock_guard lk(cage_mutex);
  c->reads++;
  // The pull takes effect within the nth read itself: with 3 set, two more reads succeed and the
  // third finds the cage empty. No event is raised for it.
  if (c->pull_in && --c->pull_in == 0) {
    c->module = KHOST_SFP_EMPTY;
    khost_sfp_canned(KHOST_SFP_EMPTY, c->a0, c->a2);
  }
  if (c->module == KHOST_SFP_EMPTY) return KHOST_SFP_NOT_PRESENT;
  // Looked up before the address check, so a failure can be set for any device address, but an
  // empty cage reports "not present" first.
  auto f = c->failures.find(dev_addr << 8 | offset);
  if (f != c->failures.end()) return f->second;
  if (dev_addr != KHOST_SFP_A0 && dev_addr != KHOST_SFP_A2) return KHOST_SFP_I2C_ERROR;  // nothing answers
  *byte = (dev_addr == KHOST_SFP_A0 ? c->a0 : c->a2)[offset];
  return 0;
}

void khost_sfp_on_event(struct khost_sfp_cage *c, void (*handler)(void *ctx), void *ctx) {
  std::lock_guard lk(cage_mutex);
  c->handler = handler;
  c->ctx = ctx;
}

void khost_sfp_insert(int port, khost_sfp_module m) {
  khost_sfp_cage *c = cage_at(port);
  if (!c) return;
  {
    std::lock_guard lk(cage_mutex);
    c->module = m;
    // The pages are built afresh, so poked bytes are lost; injected failures and a pending pull
    // remain.
    khost_sfp_canned(m, c->a0, c->a2);
  }
  // Called without the lock, so that a handler may read the module, which takes the same mutex.
  raise_event(c);
}

void khost_sfp_remove(int port) { khost_sfp_insert(port, KHOST_SFP_EMPTY); }

void khost_sfp_pages(int port, u8 a0[256], u8 a2[256]) {
  khost_sfp_cage *c = cage_at(port);
  // With no cage at the port the caller's buffers are left as they were.
  if (!c) return;
  std::lock_guard lk(cage_mutex);
  memcpy(a0, c->a0, 256);
  memcpy(a2, c->a2, 256);
}

void khost_sfp_poke(int port, u8 dev_addr, u8 offset, u8 value) {
  khost_sfp_cage *c = cage_at(port);
  if (!c) return;
  std::lock_guard lk(cage_mutex);
  (dev_addr == KHOST_SFP_A0 ? c->a0 : c->a2)[offset] = value;
}

void khost_sfp_fail(int port, u8 dev_addr, u8 offset, int code) {
  khost_sfp_cage *c = cage_at(port);
  if (!c) return;
  std::lock_guard lk(cage_mutex);
  if (code)
    c->failures[dev_addr << 8 | offset] = code;
  else
    c->failures.erase(dev_addr << 8 | offset);
}

// Counts from the next read on; 0 cancels a pending pull.
void khost_sfp_pull_at(int port, unsigned long nth) {
  khost_sfp_cage *c = cage_at(port);
  if (!c) return;
  std::lock_guard lk(cage_mutex);
  c->pull_in = nth;
}

unsigned long khost_sfp_reads(int port) {
  khost_sfp_cage *c = cage_at(port);
  if (!c) return 0;
  std::lock_guard lk(cage_mutex);
  // Includes reads that failed or found the cage empty.
  return c->reads;
}
