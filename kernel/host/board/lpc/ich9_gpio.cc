// The ICH9 GPIO block of "appliance-ich9": GPIOBASE in the LPC function's configuration dword
// 0x48 (I/O space, bit 0 set), and at it the second bank's use-select (+0x30), direction
// (+0x34) and level (+0x38) registers. GPIO 57 (bit 25 of the second bank) is the power
// button: a press drives its level to 0 and raises interrupt 16, a release drives it to 1.
#include <cstring>
#include <mutex>
#include "kernel/khost_internal.h"
#include "linux/khost_board.h"
#include "linux/khost_dev.h"
#include "linux/pci.h"

namespace {
constexpr unsigned kGpioBase = 0x500, kGpioLen = 0x40, kButtonBit = 1u << 25, kButtonIrq = 16;

struct Gpio {
  std::mutex m;
  u32 regs[kGpioLen / 4] = {};
};
Gpio *gpio;

u64 gpio_read(void *ctx, u64 off, int size) {
  auto *g = (Gpio *)ctx;
  std::lock_guard lk(g->m);
  u32 v = g->regs[off / 4] >> (8 * (off % 4));
  return size == 4 ? v : v & ((1u << (8 * size)) - 1);
}

// Whole registers only: the driver writes dwords.
void gpio_write(void *ctx, u64 off, u64 v, int size) {
  auto *g = (Gpio *)ctx;
  std::lock_guard lk(g->m);
  if (size == 4 && off % 4 == 0 && off != 0x38) g->regs[off / 4] = (u32)v;
}

const khost_io_ops gpio_ops = {gpio_read, gpio_write};
}  // namespace

std::vector<khost_irq_result> khost_ich9_button(bool pressed) {
  if (!gpio) return {};
  {
    std::lock_guard lk(gpio->m);
    if (pressed)
      gpio->regs[0x38 / 4] &= ~kButtonBit;
    else
      gpio->regs[0x38 / 4] |= kButtonBit;
  }
  return pressed ? khost_raise_irq(kButtonIrq) : std::vector<khost_irq_result>{};
}

u32 khost_ich9_gpio(unsigned offset) {
  if (!gpio) return ~0u;
  std::lock_guard lk(gpio->m);
  return gpio->regs[(offset % kGpioLen) / 4];
}

namespace khost {
int board_ich9_gpio(struct pci_dev *lpc) {
  auto *g = new Gpio;
  g->regs[0x38 / 4] = kButtonBit;  // released
  if (khost_ioport_register(kGpioBase, kGpioLen, &gpio_ops, g, 100)) {
    delete g;
    return -EBUSY;
  }
  u32 base = kGpioBase | 1;
  memcpy(&lpc->config[0x48], &base, 4);
  gpio = g;
  return 0;
}
}  // namespace khost
