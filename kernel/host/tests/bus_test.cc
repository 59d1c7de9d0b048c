// Interrupt lines, device time, memory-mapped and port registers, resources and the PCI layer,
// driven by small register-file models of the test's own.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include "testing/fixture.h"
#include "linux/interrupt.h"
#include "linux/khost_dev.h"
#include "linux/pci.h"
#include "linux/timer.h"
#include "linux/skbuff.h"
#include "linux/netdevice.h"
#include "linux/sched.h"
#include "linux/wait.h"

namespace {
using ktest::Kernel;
using ktest::Proc;

// A register file: reads return the offset's stored value; a write to offset 0x40 raises the
// model's line at its next step.
struct Regs {
  // 64 words cover 256 bytes of register space.
  u32 store[64] = {};
  // Offset and value of each write in order; reads leave no entry.
  std::vector<std::pair<u64, u64>> writes;
  unsigned int line = 0;
  // Set by a write to 0x40 and consumed by regs_step, so a write only asks for the interrupt and
  // the step raises it.
  bool raise = false;
  struct khost_device dev {};
};
// Offsets are rounded down to a word and wrap at 256 bytes: offset 8 reads store[2], and 0x104
// reads store[1]. The access width is ignored, so a narrower read relies on its caller to cut the
// value down.
u64 regs_read(void *ctx, u64 off, int) { return ((Regs *)ctx)->store[off / 4 % 64]; }
void regs_write(void *ctx, u64 off, u64 v, int) {
  auto *r = (Regs *)ctx;
  r->writes.emplace_back(off, v);
  r->store[off / 4 % 64] = (u32)v;
  if (off == 0x40) r->raise = true;
}
const khost_io_ops regs_ops = {regs_read, regs_write};
// The result tells whether the model did anything. Clearing the flag before the raise makes one
// request give one interrupt, and the next step reports no work.
bool regs_step(struct khost_device *d) {
  auto *r = (Regs *)d->ctx;
  if (!r->raise) return false;
  r->raise = false;
  khost_irq_raise(r->line);
  return true;
}

// One handler's record, passed as its dev_id, so two handlers on the same line keep separate
// counts and can return different answers.
struct Seen {
  std::atomic<int> calls{0};
  bool in_irq_always = true;
  irqreturn_t ret = IRQ_HANDLED;
  struct sk_buff *free_in_irq = nullptr;
};
irqreturn_t record_irq(int, void *dev_id) {
  auto *s = (Seen *)dev_id;
  s->calls++;
  // Once false this stays false, so a single call outside interrupt context is enough to fail the
  // test.
  s->in_irq_always = s->in_irq_always && in_irq();
  if (s->free_in_irq) dev_kfree_skb_irq(s->free_in_irq);
  // The pointer is cleared so that a second interrupt does not free the same buffer again.
  s->free_in_irq = nullptr;
  return s->ret;
}

class BusTest : public ProcessTest {};

TEST_F(BusTest, SharedLineRunsEveryHandlerAndRecordsWhatEachSaid) {
  unsigned int irq = khost_irq_alloc();
  Seen a, b;
  b.ret = IRQ_NONE;
  EXPECT_EQ(request_irq(irq, record_irq, IRQF_SHARED, "a", &a), 0);
  EXPECT_EQ(request_irq(irq, record_irq, 0, "x", &b), -EBUSY);  // flags disagree
  // A shared line needs a dev_id, because free_irq uses it to tell which handler to take off.
  EXPECT_EQ(request_irq(irq, record_irq, IRQF_SHARED, "x", nullptr), -EINVAL);
  EXPECT_EQ(request_irq(irq, record_irq, IRQF_SHARED, "b", &b), 0);
  // The baseline is taken before the buffer is allocated. dev_kfree_skb_irq only queues the
  // buffer, so the count returns to this value once the softirq has run.
  long live = khost_skb_live();
  p.run([&] {
    a.free_in_irq = alloc_skb(64, GFP_KERNEL);
    khost_irq_raise(irq);
    EXPECT_TRUE(khost_irq_deliver());
    return 0L;
  });
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(b.calls, 1);
  EXPECT_TRUE(a.in_irq_always && b.in_irq_always);
  EXPECT_EQ(khost_skb_live(), live);  // NET_TX ran at irq exit
  EXPECT_EQ(khost_irq_action_stats(irq, &a).handled, 1u);
  EXPECT_EQ(khost_irq_action_stats(irq, &b).none, 1u);
  free_irq(irq, &a);
  free_irq(irq, &b);
  khost_irq_free(irq);
}

TEST_F(BusTest, DisabledLineKeepsItsInterruptUntilEnabledAgain) {
  unsigned int irq = khost_irq_alloc();
  Seen s;
  ASSERT_EQ(request_irq(irq, record_irq, 0, "t", &s), 0);
  p.run([&] {
    disable_irq(irq);
    disable_irq(irq);  // nests
    khost_irq_raise(irq);
    EXPECT_FALSE(khost_irq_deliver());
    // Two disables need two enables: this one takes the depth from 2 to 1, and the handler must
    // still not have run.
    enable_irq(irq);
    EXPECT_EQ(s.calls, 0);
    enable_irq(irq);  // delivers what waited
    EXPECT_EQ(s.calls, 1);
    // No delivery where interrupts are off or a lock is held.
    khost_irq_raise(irq);
    unsigned long flags;
    local_irq_save(flags);
    EXPECT_FALSE(khost_irq_deliver());
    local_irq_restore(flags);
    // The raise made while interrupts were off is still pending after the restore, and this call
    // delivers it.
    EXPECT_TRUE(khost_irq_deliver());
    return 0L;
  });
  // One call came from the second enable_irq and one from the delivery after local_irq_restore.
  EXPECT_EQ(s.calls, 2);
  free_irq(irq, &s);
  khost_irq_free(irq);
}

// A handshake between real threads: handler_in says the handler has started, and handler_release
// lets it return.
std::atomic<bool> handler_in, handler_release;
irqreturn_t blocking_irq(int, void *) {
  handler_in = true;
  while (!handler_release) std::this_thread::yield();
  return IRQ_HANDLED;
}

TEST_F(BusTest, FreeAndDisableWaitForARunningHandler) {
  Kernel::set_idle_advance(false);
  unsigned int irq = khost_irq_alloc();
  ASSERT_EQ(request_irq(irq, blocking_irq, 0, "t", &handler_in), 0);
  Proc other = p.spawn_thread();
  // The delivery needs a thread of its own, because it does not come back until the handler is
  // released.
  ktest::Async running = other.async([&](Proc &) {
    khost_irq_raise(irq);
    return (long)khost_irq_deliver();
  });
  while (!handler_in) std::this_thread::yield();
  ktest::Async disabling = p.async([&](Proc &) {
    disable_irq(irq);
    free_irq(irq, &handler_in);
    return 0L;
  });
  // This is real time, long enough for a disable_irq that fails to wait to finish. On a slow
  // machine too short a sleep could miss such a failure but could not invent one.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(disabling.ready());
  handler_release = true;
  EXPECT_EQ(disabling.get(), 0);
  EXPECT_EQ(running.get(), 1);
  other.exit(0);
  khost_irq_free(irq);
  // Idle advance was switched off at the start of this test and is put back here for whatever runs
  // next.
  Kernel::set_idle_advance(true);
}

struct timer_list due;
bool due_ran;
void mark_due(unsigned long) { due_ran = true; }

TEST_F(BusTest, RegisterAccessesChargeDeviceTimeAndDeliverPendingInterrupts) {
  // Static storage keeps the model valid even when a failed ASSERT returns early and skips the
  // unregister calls below, which would leave the kernel pointing at it.
  static Regs regs;
  u64 phys = khost_mmio_alloc(256);
  ASSERT_EQ(khost_mmio_register(phys, 256, &regs_ops, &regs, 300), 0);
  regs.line = khost_irq_alloc();
  regs.dev = {"regs", regs_step, nullptr, &regs, 0};
  khost_device_add(&regs.dev);
  Seen s;
  ASSERT_EQ(request_irq(regs.line, record_irq, 0, "regs", &s), 0);
  void __iomem *io = ioremap(phys, 256);
  p.run([&] {
    setup_timer(&due, mark_due, 0);
    mod_timer(&due, jiffies + 1);
    unsigned long start = jiffies;
    // 3333 reads of 300 ns make 999,900 ns, 100 ns short of a millisecond, so jiffies must not
    // have moved yet.
    for (int i = 0; i < 3333; i++) readl(io);
    EXPECT_EQ(jiffies, start);
    readl(io);  // 3334 x 300 ns: one whole millisecond, the rest kept
    EXPECT_EQ(jiffies, start + 1);
    // The clock step made the timer due, but its softirq is only pending at this point; the
    // callback is checked after p.run returns.
    EXPECT_TRUE(khost_softirq_pending());
    writel(1, (u8 __iomem *)io + 0x40);  // the model raises its line at this device point
    EXPECT_EQ(s.calls, 1);
    return 0L;
  });
  EXPECT_TRUE(due_ran);  // TIMER ran where bottom halves came back
  EXPECT_EQ(regs.writes, (std::vector<std::pair<u64, u64>>{{0x40, 1}}));
  free_irq(regs.line, &s);
  khost_device_remove(&regs.dev);
  khost_irq_free(regs.line);
  khost_mmio_unregister(phys);
}

// A model busy until a deadline raises its line when the period ends: a task asleep on the
// interrupt wakes by idle advance, which counts the busy device as work.
struct Busy {
  unsigned long until = 0;
  bool done = false;
  unsigned int line = 0;
  struct khost_device dev {};
};
// Reports no work until the deadline has come, then raises the line once; done keeps later steps
// quiet.
bool busy_step(struct khost_device *d) {
  auto *b = (Busy *)d->ctx;
  if (b->done || time_before(jiffies, b->until)) return false;
  b->done = true;
  khost_irq_raise(b->line);
  return true;
}
// Gives the time of the next event. The result turns false once the interrupt has been raised, so
// a finished device no longer offers a deadline to wait for.
bool busy_deadline(struct khost_device *d, unsigned long *j) {
  auto *b = (Busy *)d->ctx;
  *j = b->until;
  return !b->done;
}
DECLARE_WAIT_QUEUE_HEAD(busy_wq);
std::atomic<bool> busy_irq_seen;
irqreturn_t busy_irq(int, void *) {
  // The flag is set before the wake-up because the sleeper checks it again when it wakes; in the
  // other order it could find it false and go back to sleep.
  busy_irq_seen = true;
  wake_up(&busy_wq);
  return IRQ_HANDLED;
}

TEST_F(BusTest, ASleeperWakesOnAModelInterruptAtTheEndOfItsBusyPeriod) {
  static Busy b;
  b.line = khost_irq_alloc();
  b.until = jiffies + 250;
  b.dev = {"busy", busy_step, busy_deadline, &b, 0};
  ASSERT_EQ(request_irq(b.line, busy_irq, 0, "busy", &b), 0);
  khost_device_add(&b.dev);
  unsigned long start = Kernel::jiffies();
  // The timeout of 10000 is far beyond the busy period of 250, so time left over means the
  // interrupt ended the sleep. The exact difference below shows that the clock went no further
  // than the deadline.
  long left = p.run([] { return (long)wait_event_timeout(busy_wq, busy_irq_seen.load(), 10000); });
  EXPECT_GT(left, 0);
  EXPECT_EQ(Kernel::jiffies() - start, 250u);
  khost_device_remove(&b.dev);
  free_irq(b.line, &b);
  khost_irq_free(b.line);
}

TEST_F(BusTest, MappedRegistersFaultOnADirectDereference) {
  static Regs regs;
  u64 phys = khost_mmio_alloc(4096);
  ASSERT_EQ(khost_mmio_register(phys, 4096, &regs_ops, &regs, 0), 0);
  regs.store[2] = 0x12345678;
  volatile u32 *io = (volatile u32 *)ioremap(phys, 4096);
  // The pointer is to u32, so io + 2 is byte offset 8, which the model maps to store[2].
  EXPECT_EQ(readl(io + 2), 0x12345678u);
  // The faulting read runs in the death test's child process, so this process goes on with the
  // mapping intact.
  EXPECT_DEATH((void)io[2], "");
  // This address lies past the 4096 bytes registered above, so no model answers there.
  u64 unclaimed = phys + 0x100000;
  EXPECT_EQ(readl(ioremap(unclaimed, 4)), 0xffffffffu);
  khost_mmio_unregister(phys);
}

TEST_F(BusTest, PortsReachTheirModelsAndUnclaimedOnesReadAllOnes) {
  static Regs regs;
  ASSERT_EQ(khost_ioport_register(0xF00, 8, &regs_ops, &regs, 0), 0);
  // The first claim covers 0xF00 to 0xF07, and this one would start inside it at 0xF04.
  EXPECT_EQ(khost_ioport_register(0xF04, 8, &regs_ops, &regs, 0), -EBUSY);
  outb(0x5a, 0xF02);
  // Ports 0xF04 to 0xF07 are offsets 4 to 7, which the model keeps in store[1].
  regs.store[1] = 0xbeef;
  EXPECT_EQ(inw(0xF04), 0xbeef);
  EXPECT_EQ(khost_ioport_accesses(0xF00), 2u);
  EXPECT_EQ(regs.writes, (std::vector<std::pair<u64, u64>>{{2, 0x5a}}));
  EXPECT_EQ(inb(0x80), 0xff);
  EXPECT_EQ(inb(0x80), 0xff);
  // Two reads of the same unclaimed port give one log line, not two.
  EXPECT_EQ(Kernel::count("port 0x80 read: no device there"), 1);
  khost_ioport_unregister(0xF00);
  // Claims of port and memory ranges refuse overlaps.
  struct resource *r = request_mem_region(0xD0000000, 0x1000, "a");
  ASSERT_NE(r, nullptr);
  // The range overlaps the upper half of the first claim, 0xD0000800 to 0xD0000FFF. The same
  // request succeeds further down, after that claim is released.
  EXPECT_EQ(request_mem_region(0xD0000800, 0x1000, "b"), nullptr);
  EXPECT_NE(request_region(0x3f8, 8, "serial"), nullptr);
  EXPECT_EQ(request_region(0x3fc, 2, "x"), nullptr);
  release_region(0x3f8, 8);
  release_mem_region(0xD0000000, 0x1000);
  r = request_mem_region(0xD0000800, 0x1000, "b");
  EXPECT_NE(r, nullptr);
  release_mem_region(0xD0000800, 0x1000);
}

// A PCI driver that records probes and removals, and reaches its BAR.
std::vector<std::string> bound;
// Logs the device name and the driver_data of the matching table entry, which shows both the probe
// order and which entry matched. The mapping is stored as driver data because test_remove needs it
// for iounmap.
int test_probe(struct pci_dev *dev, const struct pci_device_id *id) {
  bound.push_back(std::string("probe ") + pci_name(dev) + " " + std::to_string(id->driver_data));
  if (pci_enable_device_mem(dev) || pci_request_regions(dev, "t")) return -EIO;
  pci_set_master(dev);
  void __iomem *io = pci_ioremap_bar(dev, 0);
  writel(7, (u8 __iomem *)io + 8);
  pci_set_drvdata(dev, io);
  return 0;
}
// Undoes the probe: the mapping goes first, then the claim on the regions, then the device is
// disabled.
void test_remove(struct pci_dev *dev) {
  bound.push_back(std::string("remove ") + pci_name(dev));
  iounmap(pci_get_drvdata(dev));
  pci_release_regions(dev);
  pci_disable_device(dev);
}
// The first matching entry wins. The 8086:10c9 device also has the Ethernet class, so the exact
// entry must stand before the class entry for it to get 1 and not 2. The mask 0xffff00 leaves out
// the lowest class byte, and the empty entry ends the table.
const struct pci_device_id test_ids[] = {
    {PCI_DEVICE(0x8086, 0x10c9), .driver_data = 1},
    {PCI_DEVICE_CLASS(PCI_CLASS_NETWORK_ETHERNET << 8, 0xffff00), .driver_data = 2},
    {},
};
struct pci_driver test_driver = {"t", test_ids, test_probe, test_remove, nullptr, {}};

std::vector<std::pair<int, u32>> cfg_seen;
int cfg_rd(struct pci_dev *, int where, int, u32 *val) {
  cfg_seen.emplace_back(where, 0);
  *val = 0xa5;
  return 0;
}
int cfg_wr(struct pci_dev *dev, int where, int, u32 val) {
  cfg_seen.emplace_back(where, val);
  // The callback stores the byte itself, besides recording the offset and value.
  dev->config[where] = (u8)val;
  return 0;
}

TEST_F(BusTest, PciDriversProbeInBusOrderAndGoAtHotRemoval) {
  static Regs r1, r3;
  khost_pci_desc d3 = {};
  d3.bus = 0;
  d3.devfn = PCI_DEVFN(3, 0);
  d3.vendor = 0x14e4;
  d3.device = 0x163a;
  d3.class_ = PCI_CLASS_NETWORK_ETHERNET << 8;
  d3.bars[0] = {0x10000, &regs_ops, &r3, 0};
  d3.msix_vectors = 4;
  khost_pci_desc d1 = d3;
  d1.devfn = PCI_DEVFN(1, 0);
  d1.vendor = 0x8086;
  d1.device = 0x10c9;
  d1.bars[0] = {0x20000, &regs_ops, &r1, 0};
  // Slot 3 is added before slot 1, so probing slot 1 first shows that bus order decides and not
  // the order of adding.
  struct pci_dev *p3 = khost_pci_add(&d3), *p1 = khost_pci_add(&d1);
  ASSERT_TRUE(p1 && p3);
  bound.clear();
  p.run([] { return (long)pci_register_driver(&test_driver); });
  EXPECT_EQ(bound, (std::vector<std::string>{"probe 0000:00:01.0 1", "probe 0000:00:03.0 2"}));
  EXPECT_EQ(r1.writes, (std::vector<std::pair<u64, u64>>{{8, 7}}));
  EXPECT_TRUE(p1->is_busmaster);
  // Config callbacks see reads and writes; the rest is plain storage.
  p1->cfg_read[0x40] = cfg_rd;
  p1->cfg_write[0x41] = cfg_wr;
  u8 b;
  u16 w;
  pci_read_config_byte(p1, 0x40, &b);
  pci_write_config_byte(p1, 0x41, 0x3c);
  // The vendor ID has no callback, so it comes from plain storage and adds nothing to cfg_seen.
  pci_read_config_word(p1, PCI_VENDOR_ID, &w);
  EXPECT_EQ(b, 0xa5);
  EXPECT_EQ(w, 0x8086);
  EXPECT_EQ(cfg_seen, (std::vector<std::pair<int, u32>>{{0x40, 0}, {0x41, 0x3c}}));
  // MSI-X: the 3.10 answer to too many vectors, then distinct lines; the pin's raise that
  // nobody took is withdrawn once the function signals by message.
  struct msix_entry e[5] = {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}};
  khost_irq_raise(p3->irq);
  // The function has 4 vectors. Asking for 5 returns 4, the number available, and enables none, so
  // the pin interrupt is still pending afterwards.
  EXPECT_EQ(pci_enable_msix(p3, e, 5), 4);
  EXPECT_TRUE(khost_irq_pending(p3->irq));
  EXPECT_EQ(pci_enable_msix(p3, e, 4), 0);
  EXPECT_FALSE(khost_irq_pending(p3->intx_irq));
  EXPECT_NE(e[0].vector, e[1].vector);
  EXPECT_NE(e[0].vector, p3->irq);
  EXPECT_EQ(khost_pci_irq(p3, 2), e[2].vector);
  pci_disable_msix(p3);
  // Iteration without a put is a leak.
  struct pci_dev *it = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, nullptr);
  EXPECT_EQ(it, p1);
  it = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, it);
  EXPECT_EQ(it, p3);
  ktest::CleanReport rep = Kernel::check_clean();
  // Passing p1 back in dropped its reference, so the one still counted is the reference on p3.
  EXPECT_NE(rep.text().find("pci_dev_refs: 1"), std::string::npos) << rep.text();
  EXPECT_EQ(pci_get_device(PCI_ANY_ID, PCI_ANY_ID, it), nullptr);  // puts it
  bound.clear();
  // Removal calls the driver's remove while the driver is still registered. The later unregister
  // then has only p1 left to unbind.
  khost_pci_remove(p3);
  EXPECT_EQ(bound, std::vector<std::string>{"remove 0000:00:03.0"});
  p.run([] {
    pci_unregister_driver(&test_driver);
    return 0L;
  });
  EXPECT_EQ(bound.back(), "remove 0000:00:01.0");
  khost_pci_remove(p1);
}
}  // namespace
