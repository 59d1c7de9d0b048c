// Board profiles as data, and making one: its NIC ports as PCI functions in slot order and
// the links between them. "nic-lab" holds a cabled pair of each modelled family;
// "appliance-ich9" the ICH9 LPC bridge with its SPI controller and boot flash, and a copper
// four-port interface module with its BMC; "iom-copper-8" and "iom-fiber" other modules.
// nic-lab and appliance-ich9 have the byte latch at port 0xF02 that drives the 5709 NICs'
// reset line. "bare", "kvm-guest" and "other-vm-guest" carry only their CPU profile (CPUID),
// every other board is bare; "amd-fch" the AMD FCH with its IMC; "ixgbe-sfp" an 82598 port and a
// two-function 82599, each port with an SFP+ cage that holds the maker's module.
#include <cstdio>
#include "kernel/khost_internal.h"
#include "linux/khost_board.h"
#include "linux/khost_cpu.h"
#include "linux/khost_dev.h"
#include "linux/time.h"
#include "linux/khost_nic.h"
#include "linux/khost_sfp.h"
#include "linux/khost_wire.h"
#include "linux/pci.h"

namespace {
struct port_profile {
  unsigned int slot;
  u16 vendor, device;
  khost_nic_family family;
  int queues;
  unsigned int fn = 0;
  bool sfp_cage = false;  // an SFP+ cage, the maker's module in it
};
struct board_profile {
  const char *name;
  std::vector<port_profile> ports;  // cabled in pairs: ports 2k and 2k + 1
  const char *cmdline_default;      // added unless the command line sets the same option
  bool ich9 = false;                // the ICH9 LPC bridge with its SPI controller and flash
  bool nic_reset_latch = false;     // the latch at port 0xF02
  khost_cpu_profile cpu = KHOST_CPU_BARE;
  bool amd_fch = false;  // the AMD FCH with the IMC
  u16 iom_device = 0;    // an interface module's functions (0: none), with the BMC
  std::vector<int> iom_ifindexes = {};
};
const board_profile profiles[] = {
    {"nic-lab",
     {
         {1, 0x8086, 0x100e, KHOST_NIC_E1000, 1},
         {2, 0x8086, 0x100e, KHOST_NIC_E1000, 1},
         {3, 0x8086, 0x10d3, KHOST_NIC_E1000E, 1},
         {4, 0x8086, 0x10d3, KHOST_NIC_E1000E, 1},
         {5, 0x8086, 0x10c9, KHOST_NIC_IGB, 4},
         {6, 0x8086, 0x10c9, KHOST_NIC_IGB, 4},
         {7, 0x8086, 0x10fb, KHOST_NIC_IXGBE, 4},
         {8, 0x8086, 0x10c6, KHOST_NIC_IXGBE_82598, 4},
         {9, 0x8086, 0x10ed, KHOST_NIC_IXGBEVF, 1},
         {10, 0x8086, 0x10ed, KHOST_NIC_IXGBEVF, 1},
         {11, 0x14e4, 0x1639, KHOST_NIC_BNX2, 1},
         {12, 0x14e4, 0x1639, KHOST_NIC_BNX2, 1},
     },
     "testnic.count=0",
     false,
     true},
    {"ixgbe-sfp",
     {
         {7, 0x8086, 0x10c6, KHOST_NIC_IXGBE_82598, 4, 0, true},
         {8, 0x8086, 0x10fb, KHOST_NIC_IXGBE, 4, 0, true},
         {8, 0x8086, 0x10fb, KHOST_NIC_IXGBE, 4, 1, true},
     },
     "testnic.count=0"},
    {"appliance-ich9", {}, "testnic.count=0", true, true, KHOST_CPU_BARE, false, 0x10c9, {14, 15, 16, 17}},
    {"iom-copper-8",
     {},
     "testnic.count=20",
     false,
     false,
     KHOST_CPU_BARE,
     false,
     0x10c9,
     {14, 15, 16, 17, 18, 19, 20, 21}},
    {"iom-fiber", {}, "testnic.count=16", false, false, KHOST_CPU_BARE, false, 0x10e6, {5, 7, 14, 16}},
    {"bare", {}, "testnic.count=0", false, false, KHOST_CPU_BARE},
    {"kvm-guest", {}, "testnic.count=0", false, false, KHOST_CPU_KVM_GUEST},
    {"other-vm-guest", {}, "testnic.count=0", false, false, KHOST_CPU_OTHER_VM_GUEST},
    {"amd-fch", {}, "testnic.count=0", false, false, KHOST_CPU_BARE, true},
};

const board_profile *booted;
std::string booted_name;
std::vector<khost_nic *> ports;
std::vector<khost_link *> links;

// The reset latch: reads return the last byte written; writes are kept with their time.
constexpr unsigned int kLatchPort = 0xF02;
u8 latch_value = 0xDF;
std::vector<khost_latch_write> latch_writes;
u64 latch_read(void *, u64, int) { return latch_value; }
void latch_write(void *, u64, u64 v, int) {
  latch_value = (u8)v;
  latch_writes.push_back({local_clock(), (u8)v});
}
const khost_io_ops latch_ops = {latch_read, latch_write};

const board_profile *find(const std::string &name) {
  for (auto &p : profiles)
    if (name == p.name) return &p;
  return nullptr;
}
}  // namespace

bool khost_board_known(const std::string &name) { return find(name) != nullptr; }

std::vector<std::string> khost_board_names(void) {
  std::vector<std::string> v;
  for (auto &p : profiles) v.push_back(p.name);
  return v;
}

const std::string &khost_board_name(void) { return booted_name; }

std::vector<khost_latch_write> khost_board_latch_writes(void) { return latch_writes; }

struct khost_nic *khost_board_port(int index) {
  return index >= 0 && index < (int)ports.size() ? ports[index] : nullptr;
}

std::vector<std::string> khost_board_devices(void) {
  std::vector<std::string> out;
  for (auto *n : ports) {
    struct pci_dev *d = khost_nic_pci(n);
    const char *mode = d->msix_enabled ? "MSI-X" : d->msi_enabled ? "MSI" : "INTx";
    char line[160];
    snprintf(line, sizeof(line), "%s %04x:%04x %s, interrupts %s (irq %u)%s%s", pci_name(d), d->vendor, d->device,
             khost_nic_family_name(n), mode, d->irq, d->msi_capable ? ", MSI capable" : "",
             d->msix_vectors ? (", " + std::to_string(d->msix_vectors) + " MSI-X vectors").c_str() : "");
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> khost_board_wires(void) { return khost_links(); }

namespace khost {
std::string board_cmdline(const std::string &board, const std::string &cmdline) {
  const board_profile *p = find(board);
  if (!p || !p->cmdline_default[0]) return cmdline;
  std::string opt = p->cmdline_default;
  std::string key = opt.substr(0, opt.find('=') + 1);
  if (cmdline.find(key) != std::string::npos) return cmdline;
  return cmdline.empty() ? opt : cmdline + " " + opt;
}

int board_boot(const std::string &board) {
  const board_profile *p = find(board);
  if (!p) return -ENOENT;
  booted = p;
  booted_name = board;
  khost_cpu_set_profile(p->cpu);
  for (auto &pp : p->ports) {
    khost_nic_config cfg;
    cfg.family = pp.family;
    cfg.devfn = PCI_DEVFN(pp.slot, pp.fn);
    cfg.vendor = pp.vendor;
    cfg.device = pp.device;
    cfg.queues = pp.queues;
    cfg.mac[4] = (u8)pp.fn;
    cfg.mac[5] = (u8)pp.slot;
    khost_nic *n = khost_nic_create(cfg);
    if (!n) return -ENOMEM;
    ports.push_back(n);
    if (pp.sfp_cage) khost_sfp_cage_add(khost_nic_pci(n), KHOST_SFP_TOLVA);
  }
  if (p->nic_reset_latch) {
    int err = khost_ioport_register(kLatchPort, 1, &latch_ops, nullptr, 0);
    if (err) return err;
  }
  if (p->ich9) {
    int err = board_ich9();
    if (err) return err;
  }
  if (p->amd_fch) {
    int err = board_amd_fch();
    if (err) return err;
  }
  if (p->iom_device) {
    int err = board_iom(p->iom_device, p->iom_ifindexes);
    if (err) return err;
  }
  for (size_t i = 0; i + 1 < ports.size(); i += 2) {
    char name[32];
    snprintf(name, sizeof(name), "cable%zu", i / 2);
    khost_link *l = khost_link_create(name);
    khost_nic_attach(ports[i], l, 0);
    khost_nic_attach(ports[i + 1], l, 1);
    links.push_back(l);
  }
  return 0;
}
}  // namespace khost
