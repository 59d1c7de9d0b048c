// What drivers use of the network core: carrier and linkwatch, MTU changes, unregistering
// with references held, the notifier roll-back, transmit queues, receive skbs in RAM, skbs
// freed from interrupts, and NAPI polling.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include "net/tests/net_test_util.h"
#include "linux/netdevice.h"
#include "linux/interrupt.h"
#include "linux/khost.h"
#include "linux/mm.h"
#include "linux/timer.h"
#include "net/net_namespace.h"

namespace {
using namespace nettest;
using ktest::Kernel;
using Event = std::pair<unsigned long, std::string>;

// The notifier chain holds the address of nb, so a Recorder may not move while registered and must
// be unregistered before it goes out of scope.
struct Recorder {
  struct notifier_block nb;
  std::vector<Event> events;
};
// container_of gets from the notifier block back to the Recorder around it. The device's name is
// copied as text, so an event can still be compared after the device is gone.
int record_event(struct notifier_block *nb, unsigned long ev, void *ptr) {
  auto *r = container_of(nb, Recorder, nb);
  r->events.emplace_back(ev, netdev_notifier_info_to_dev(ptr)->name);
  return NOTIFY_DONE;
}

// A device whose transmit records the queue it was called for.
std::vector<int> sent_on;
netdev_tx_t record_xmit(struct sk_buff *skb, struct net_device *) {
  sent_on.push_back(skb_get_queue_mapping(skb));
  // A transmit that returns NETDEV_TX_OK has taken the skb over, so it has to free it.
  dev_kfree_skb(skb);
  return NETDEV_TX_OK;
}
const struct net_device_ops record_ops = {.ndo_start_xmit = record_xmit};

class NetCoreTest : public SockProcTest {
 protected:
  NetCoreTest() : SockProcTest("netcore") {}
  struct net_device *eth0() {
    // __dev_get_by_name takes no reference, so there is nothing to put back, and the pointer holds
    // only while eth0 stays registered.
    return (struct net_device *)p.run([] { return (long)__dev_get_by_name(&init_net, "eth0"); });
  }
  struct net_device *new_dev(unsigned int queues) {
    return (struct net_device *)p.run([&] {
      struct net_device *d = alloc_etherdev_mq(0, queues);
      d->netdev_ops = &record_ops;
      // register_netdev takes the RTNL lock itself, so the test may take it only afterwards, for
      // dev_open, which needs it held.
      register_netdev(d);
      rtnl_lock();
      dev_open(d);
      rtnl_unlock();
      return (long)d;
    });
  }
  void drop_dev(struct net_device *d) {
    p.run([&] {
      // The device must leave the kernel's lists, with its references gone, before its memory is
      // freed.
      unregister_netdev(d);
      free_netdev(d);
      return 0L;
    });
  }
  long xmit(struct net_device *d, u16 queue) {
    return p.run([&] {
      struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
      skb_put(skb, 60);
      skb->dev = d;
      skb_set_queue_mapping(skb, queue);
      // dev_queue_xmit consumes the skb on failure too, so nothing is freed here.
      return (long)dev_queue_xmit(skb);
    });
  }
  void ifreq_ioctl(int fd, unsigned cmd, struct ifreq *ifr, long want) {
    uint64_t u = p.alloc(sizeof(*ifr));
    p.write_mem(u, ifr, sizeof(*ifr));
    EXPECT_EQ(p.ioctl(fd, cmd, u), want) << std::hex << cmd;
    *ifr = p.get<struct ifreq>(u);
  }
};

TEST_F(NetCoreTest, CarrierChangesReachTheChainThroughLinkwatchForDevicesThatAreUp) {
  Recorder r{{record_event, nullptr, 0}, {}};
  p.run([&] { return (long)register_netdevice_notifier(&r.nb); });
  // Registering a notifier replays events for the devices that already exist. They are dropped
  // here so that only the changes made by the test count.
  r.events.clear();
  struct net_device *d = eth0();
  EXPECT_TRUE(netif_carrier_ok(d));  // a new device has carrier
  int fd = (int)s->socket(AF_INET, SOCK_DGRAM);
  struct ifreq ifr = {};
  strcpy(ifr.ifr_name, "eth0");
  p.run([&] {
    netif_carrier_off(d);
    netif_carrier_off(d);  // no change: no second event
    return 0L;
  });
  EXPECT_TRUE(r.events.empty());  // the linkwatch work has not run yet
  Kernel::run_pending();
  EXPECT_EQ(r.events, (std::vector<Event>{{NETDEV_CHANGE, "eth0"}}));
  ifreq_ioctl(fd, SIOCGIFFLAGS, &ifr, 0);
  // Without carrier the device is still up but no longer running.
  EXPECT_EQ(ifr.ifr_flags & (IFF_UP | IFF_RUNNING), IFF_UP);
  p.run([&] {
    netif_carrier_on(d);
    return 0L;
  });
  Kernel::run_pending();
  ifreq_ioctl(fd, SIOCGIFFLAGS, &ifr, 0);
  EXPECT_EQ(ifr.ifr_flags & (IFF_UP | IFF_RUNNING), IFF_UP | IFF_RUNNING);
  // A device that is down changes carrier silently.
  p.run([&] {
    rtnl_lock();
    dev_close(d);
    rtnl_unlock();
    netif_carrier_off(d);
    return 0L;
  });
  Kernel::run_pending();
  // The two NETDEV_CHANGE events come from carrier off and carrier on, and the next two from
  // dev_close. The carrier change after the close adds none.
  EXPECT_EQ(r.events,
            (std::vector<Event>{
                {NETDEV_CHANGE, "eth0"}, {NETDEV_CHANGE, "eth0"}, {NETDEV_GOING_DOWN, "eth0"}, {NETDEV_DOWN, "eth0"}}));
  // The recorder lives on the stack, so it has to leave the chain before the test returns.
  p.run([&] { return (long)unregister_netdevice_notifier(&r.nb); });
  p.close(fd);
}

TEST_F(NetCoreTest, SetMtuNeedsNetAdminAndAnnouncesTheChange) {
  Recorder r{{record_event, nullptr, 0}, {}};
  p.run([&] { return (long)register_netdevice_notifier(&r.nb); });
  r.events.clear();
  int fd = (int)s->socket(AF_INET, SOCK_DGRAM);
  struct ifreq ifr = {};
  strcpy(ifr.ifr_name, "eth0");
  ifr.ifr_mtu = 9000;
  ifreq_ioctl(fd, SIOCSIFMTU, &ifr, 0);
  EXPECT_EQ(eth0()->mtu, 9000u);
  EXPECT_EQ(r.events, (std::vector<Event>{{NETDEV_CHANGEMTU, "eth0"}}));
  ifr.ifr_mtu = 10;  // below what the driver takes
  ifreq_ioctl(fd, SIOCSIFMTU, &ifr, -EINVAL);
  p.drop_caps();
  ifr.ifr_mtu = 1500;
  ifreq_ioctl(fd, SIOCSIFMTU, &ifr, -EPERM);
  // Neither refused request changed the MTU, and the single event is still that of the change to
  // 9000.
  EXPECT_EQ(eth0()->mtu, 9000u);
  EXPECT_EQ(r.events.size(), 1u);
  p.run([&] { return (long)unregister_netdevice_notifier(&r.nb); });
  p.close(fd);
}

// The timer fires after the p.run call that arms it has returned, so it can't live on that call's
// stack.
struct timer_list put_timer;
void put_later(unsigned long data) { dev_put((struct net_device *)data); }

TEST_F(NetCoreTest, UnregisterWaitsForReferencesLoggingEveryTenSeconds) {
  struct net_device *d = new_dev(1);
  unsigned long start = Kernel::jiffies();
  p.run([&] {
    // This extra reference is what unregister_netdev has to wait for. The timer drops it after
    // 15000 jiffies, late enough for one line of the ten-second log and too early for a second,
    // hence the count of 1.
    dev_hold(d);
    setup_timer(&put_timer, put_later, (unsigned long)d);
    mod_timer(&put_timer, jiffies + 15000);
    return 0L;
  });
  ktest::Async a = p.async([&](Proc &) {
    unregister_netdev(d);
    return (long)d->reg_state;
  });
  EXPECT_EQ(a.get(), NETREG_UNREGISTERED);
  // Shows that the unregistering really lasted until the timer had put the reference back.
  EXPECT_GE(Kernel::jiffies() - start, 15000u);
  std::string line = std::string("unregister_netdevice: waiting for ") + d->name + " to become free. Usage count = 1";
  EXPECT_EQ(Kernel::count(line), 1);
  // The device is freed only after its name was used to build the expected line.
  p.run([&] {
    free_netdev(d);
    return 0L;
  });
}

TEST_F(NetCoreTest, UnregisteringTheNotifierRollsBackEveryDevice) {
  struct net_device *d = (struct net_device *)p.run([] {
    struct net_device *n = alloc_etherdev(0);
    register_netdev(n);  // registered, never up
    return (long)n;
  });
  Recorder r{{record_event, nullptr, 0}, {}};
  p.run([&] { return (long)register_netdevice_notifier(&r.nb); });
  r.events.clear();
  p.run([&] { return (long)unregister_netdevice_notifier(&r.nb); });
  // The three devices that are up get going-down, down and unregister events in turn. The new one
  // was never opened and gets the unregister event alone, so 3 * 3 + 1 = 10 events are expected,
  // device by device.
  std::vector<Event> want;
  for (const char *n : {"lo", "eth0", "eth1"})
    for (unsigned long ev : {NETDEV_GOING_DOWN, NETDEV_DOWN, NETDEV_UNREGISTER}) want.emplace_back(ev, n);
  want.emplace_back(NETDEV_UNREGISTER, "eth2");
  EXPECT_EQ(r.events, want);
  // The block has left the chain already, so removing it a second time finds nothing.
  EXPECT_EQ(p.run([&] { return (long)unregister_netdevice_notifier(&r.nb); }), -ENOENT);
  drop_dev(d);
}

TEST_F(NetCoreTest, TransmitQueuesPickStopAndDrop) {
  struct net_device *d = new_dev(4);
  sent_on.clear();
  // The device was allocated with 4 queues, and the number in use can't exceed that.
  EXPECT_EQ(p.run([&] { return (long)netif_set_real_num_tx_queues(d, 5); }), -EINVAL);
  EXPECT_EQ(p.run([&] { return (long)netif_set_real_num_tx_queues(d, 2); }), 0);
  EXPECT_EQ(xmit(d, 1), 0);
  EXPECT_EQ(xmit(d, 3), 0);  // beyond the real queues: queue 0
  EXPECT_EQ(sent_on, (std::vector<int>{1, 0}));
  struct Case {
    const char *what;
    void (*stop)(struct net_device *);
    void (*start)(struct net_device *);
    u16 queue;
  };
  // netif_stop_queue acts on queue 0 alone, so that case sends on queue 0. The others affect the
  // whole device and are checked on queue 1, which shows that they reach past the first queue.
  const Case cases[] = {
      {"stop queue 0", netif_stop_queue, netif_wake_queue, 0},
      {"stop all", netif_tx_stop_all_queues, netif_tx_start_all_queues, 1},
      {"disable", netif_tx_disable, netif_tx_wake_all_queues, 1},
      {"detach", netif_device_detach, netif_device_attach, 1},
  };
  for (const Case &c : cases) {
    sent_on.clear();
    // The drop counter keeps growing from case to case, so each one compares it with its value
    // just before.
    unsigned long dropped = d->tx_dropped;
    p.run([&] {
      c.stop(d);
      return 0L;
    });
    // A packet for a stopped queue is neither held nor sent: the call fails and the packet counts
    // as dropped.
    EXPECT_EQ(xmit(d, c.queue), -ENETDOWN) << c.what;
    EXPECT_EQ(d->tx_dropped, dropped + 1) << c.what;
    p.run([&] {
      c.start(d);
      return 0L;
    });
    EXPECT_FALSE(netif_tx_queue_stopped(netdev_get_tx_queue(d, c.queue))) << c.what;
    EXPECT_EQ(xmit(d, c.queue), 0) << c.what;
    // The list was emptied before the stop, so the one entry also shows that the refused packet
    // never reached the driver.
    EXPECT_EQ(sent_on, std::vector<int>{c.queue}) << c.what;
  }
  drop_dev(d);
}

TEST_F(NetCoreTest, ReceiveSkbHeadsLieInRamFramesAndGoWithTheSkb) {
  long live = khost_skb_live();
  // The lengths are a minimal frame, a full Ethernet frame of 1500 + 14 bytes and a jumbo frame,
  // which needs more than one 4 KiB page.
  for (unsigned len : {60u, 1514u, 9018u}) {
    p.run([&] {
      struct sk_buff *skb = netdev_alloc_skb_ip_align(nullptr, len);
      EXPECT_TRUE(skb->head_frag) << len;
      struct page *pg = virt_to_page(skb->head);
      EXPECT_TRUE(pfn_valid(page_to_pfn(pg))) << len;
      EXPECT_EQ(page_address(pg), (void *)skb->head) << len;
      // The block of pages must hold the data area and also the shared info that lies behind its
      // end.
      EXPECT_GE((size_t)(PAGE_SIZE << pg->order), (size_t)(skb->end + sizeof(struct skb_shared_info))) << len;
      EXPECT_EQ(skb_headroom(skb), NET_SKB_PAD + NET_IP_ALIGN) << len;
      EXPECT_GE(skb_tailroom(skb), (int)len) << len;
      kfree_skb(skb);  // the frames go back (the clean check counts them)
      return 0L;
    });
  }
  // Makes the first page allocation fail. The skb allocation must then give null, and the live
  // count below shows that no half-built skb is left behind.
  Kernel::fail_nth("page", 1);
  EXPECT_EQ(p.run([] { return (long)netdev_alloc_skb(nullptr, 100); }), 0);
  EXPECT_TRUE(Kernel::injected());
  // The injection is cleared so that later allocations work normally.
  Kernel::fail_clear();
  EXPECT_EQ(khost_skb_live(), live);
}

TEST_F(NetCoreTest, SkbsFreedInInterruptContextGoAtIrqExit) {
  long live = khost_skb_live();
  p.run([&] {
    struct sk_buff *a = alloc_skb(100, GFP_KERNEL), *b = alloc_skb(100, GFP_KERNEL);
    // b now has two references, so the free in the interrupt takes only one of them away.
    skb_get(b);
    irq_enter();
    dev_kfree_skb_any(a);
    dev_kfree_skb_irq(b);  // one of two references
    // Inside the interrupt both skbs are still alive. At its exit a goes, while b is kept by its
    // other reference, which leaves one more than at the start.
    EXPECT_EQ(khost_skb_live(), live + 2);
    irq_exit();
    EXPECT_EQ(khost_skb_live(), live + 1);
    dev_kfree_skb_any(b);  // process context: at once
    return 0L;
  });
  EXPECT_EQ(khost_skb_live(), live);
}

// A NAPI context whose poll returns a scripted amount of work and completes below weight.
struct TestNapi {
  struct napi_struct napi;
  std::vector<int> script;  // work per poll
  std::vector<int> budgets;
  // Stays true only if every poll ran in softirq context; one poll elsewhere makes it false for
  // good.
  bool in_softirq_always = true;
};
int scripted_poll(struct napi_struct *n, int budget) {
  auto *t = container_of(n, TestNapi, napi);
  t->in_softirq_always = t->in_softirq_always && in_serving_softirq();
  // An exhausted script reports no work, so an unexpected extra poll completes at once and shows
  // up in the number of budgets.
  int work = t->script.empty() ? 0 : t->script.front();
  if (!t->script.empty()) t->script.erase(t->script.begin());
  t->budgets.push_back(budget);
  // A poll may complete only when it did less work than its budget. At the full budget it has to
  // leave the context listed to be polled again.
  if (work < budget) napi_complete(n);
  return work;
}

TEST_F(NetCoreTest, NapiIsPolledAtInterruptExitAndStaysListedAtWeight) {
  struct net_device *d = new_dev(1);
  struct Case {
    std::vector<int> script;
    size_t polls;
    bool warns;
  };
  // In the second case the polls return 64, 64 and 10: the first two use up the weight and keep
  // the context listed, and the third completes it. In the last case 65 exceeds the weight and
  // warns, and the 0 of the next poll completes it.
  const Case cases[] = {
      {{3}, 1, false},           // below weight, completed: off the list
      {{64, 64, 10}, 3, false},  // at weight it stays listed and is polled again
      {{65, 0}, 2, true},        // above weight: the WARN line
  };
  for (const Case &c : cases) {
    TestNapi t;
    t.script = c.script;
    unsigned long warns = khost_warn_count();
    p.run([&] {
      netif_napi_add(d, &t.napi, scripted_poll, NAPI_POLL_WEIGHT);
      napi_enable(&t.napi);
      irq_enter();
      napi_schedule(&t.napi);
      // Scheduling inside the interrupt only lists the context; the polling starts in irq_exit.
      EXPECT_TRUE(t.budgets.empty());
      irq_exit();
      return 0L;
    });
    // Every poll is given the full weight, whatever work the one before it did.
    EXPECT_EQ(t.budgets, std::vector<int>(c.polls, NAPI_POLL_WEIGHT));
    EXPECT_TRUE(t.in_softirq_always);
    EXPECT_FALSE(test_bit(NAPI_STATE_SCHED, &t.napi.state));
    EXPECT_EQ(khost_warn_count() > warns, c.warns);
    p.run([&] {
      // The context lives on the stack of this loop, so it is disabled and removed before the next
      // case.
      napi_disable(&t.napi);
      netif_napi_del(&t.napi);
      return 0L;
    });
  }
  drop_dev(d);
}

// A poll that completes below weight gives the context up: napi_disable on another CPU may
// take its scheduled bit at once, and the softirq must not list or poll it again.
int complete_then_taken(struct napi_struct *n, int) {
  auto *t = container_of(n, TestNapi, napi);
  // The list serves only as a counter of polls here, so the value doesn't matter.
  t->budgets.push_back(0);
  napi_complete(n);
  set_bit(NAPI_STATE_SCHED, &n->state);  // what napi_disable's test-and-set does
  return 1;
}

TEST_F(NetCoreTest, ACompletedNapiIsNotPolledAgainOnceAnotherHoldsIt) {
  struct net_device *d = new_dev(1);
  TestNapi t;
  p.run([&] {
    netif_napi_add(d, &t.napi, complete_then_taken, NAPI_POLL_WEIGHT);
    napi_enable(&t.napi);
    irq_enter();
    napi_schedule(&t.napi);
    irq_exit();
    return 0L;
  });
  EXPECT_EQ(t.budgets.size(), 1u);
  EXPECT_TRUE(list_empty(&t.napi.poll_list));
  p.run([&] {
    // The poll set the scheduled bit by hand and no one else will clear it. napi_disable waits for
    // that bit, so it would never return without this step.
    clear_bit(NAPI_STATE_SCHED, &t.napi.state);
    napi_disable(&t.napi);
    netif_napi_del(&t.napi);
    return 0L;
  });
  drop_dev(d);
}

// The poll and the test run on different threads and meet through these two flags: one reports
// that the poll has started, the other lets it finish.
std::atomic<bool> poll_entered, poll_release;
int blocking_poll(struct napi_struct *n, int) {
  poll_entered = true;
  while (!poll_release) std::this_thread::yield();
  napi_complete(n);
  return 0;
}

// The poll here spins on one thread while the test sleeps on another, so the kernel is booted in
// real-time mode.
class NapiRealTime : public NetCoreTest {
  ktest::BootConfig boot_config() override {
    ktest::BootConfig cfg = NetCoreTest::boot_config();
    cfg.time = ktest::TimeMode::Real;
    return cfg;
  }
};

TEST_F(NapiRealTime, DisableWaitsForARunningPoll) {
  struct net_device *d = new_dev(1);
  // The context is static because the thread functions below have no captures and still need to
  // reach it.
  static struct napi_struct napi;
  p.run([&] {
    netif_napi_add(d, &napi, blocking_poll, NAPI_POLL_WEIGHT);
    napi_enable(&napi);
    return 0L;
  });
  // A second thread plays the interrupted CPU, since its irq_exit doesn't return until the poll is
  // released.
  Proc irq = p.spawn_thread();
  ktest::Async polling = irq.async([](Proc &) {
    irq_enter();
    napi_schedule(&napi);
    irq_exit();
    return 0L;
  });
  while (!poll_entered) std::this_thread::yield();
  // The disabling starts only once the poll is known to be running, so it has to wait for that
  // poll.
  ktest::Async disabling = p.async([](Proc &) {
    napi_disable(&napi);
    return 0L;
  });
  // Gives a napi_disable that doesn't wait the time to finish, which the next line would catch.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(disabling.ready());
  poll_release = true;
  EXPECT_EQ(disabling.get(), 0);
  EXPECT_EQ(polling.get(), 0);
  p.run([&] {
    // Both threads' work is finished here, so nothing uses the context when it is removed.
    netif_napi_del(&napi);
    return 0L;
  });
  irq.exit(0);
  drop_dev(d);
}

TEST_F(NetCoreTest, TransmitReadsTheOperationsTableAtEveryCall) {
  struct net_device *d = new_dev(1);
  // The replacement transmit is a lambda turned into a plain function pointer, which can't
  // capture, so its counter has to be static.
  static int swapped_calls;
  static const struct net_device_ops swapped = {.ndo_start_xmit = [](struct sk_buff *skb, struct net_device *) {
    swapped_calls++;
    dev_kfree_skb(skb);
    return NETDEV_TX_OK;
  }};
  sent_on.clear();
  EXPECT_EQ(xmit(d, 0), 0);
  d->netdev_ops = &swapped;  // on a running device
  EXPECT_EQ(xmit(d, 0), 0);
  // The first table is put back before the device is dropped.
  d->netdev_ops = &record_ops;
  // Of the two packets one went through each table: the first is recorded in sent_on and the
  // second only counted, so the new table took effect without reopening the device.
  EXPECT_EQ(sent_on.size(), 1u);
  EXPECT_EQ(swapped_calls, 1);
  drop_dev(d);
}

}  // namespace
