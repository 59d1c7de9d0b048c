// Where a flow's work runs (the current CPU or its sibling, by load) on boots of several
// shapes, and the statistics the work item keeps under /proc/sys/tolva/sendsocket.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "drivers/staging/tolva/kqueue/tests/sendsocket/sendsocket_fixture.h"
#include "linux/khost.h"
#include "linux/smp.h"

namespace {

using ktest::Kernel;

// A pair record whose flow's work item only notes the CPU it ran on.
struct sendsocket_cb probe_pair;
// The CPU on which the probe's work last ran, or -1 if it has not run since the test reset it.
int ran_on = -1;

// Takes the place of the flow's real work, so it must give back what a queued item holds: the
// SF_QUEUED bit, one count on the record and a hold on each sock. Clearing the bit lets the next
// row queue the same item again.
void note_cpu(struct work_struct *work) {
  struct sflow *f = container_of(work, struct sflow, work);
  ran_on = smp_processor_id();
  clear_bit(SF_QUEUED, &f->flags);
  atomic_dec(&f->scb->scb_refcnt);
  sock_put(f->scb->scb_src);
  sock_put(f->scb->scb_dst);
}

// Statistics planted for one CPU before a row runs; a CPU without an entry has zeros and so counts
// as idle.
struct Load {
  int cpu, flows, delay;
};
struct Choice {
  int from;
  std::vector<Load> loads;
  int want;
};
// One boot and the choices tried on it; name becomes the suffix of the test.
struct Shape {
  const char *name;
  int ncpus;
  std::vector<int> offline;
  std::vector<Choice> rows;
};

// GoogleTest finds this overload by argument lookup; without it a parameter would be printed as
// raw bytes.
void PrintTo(const Shape &s, std::ostream *os) { *os << s.name; }

// Siblings are the pairs 0-1, 2-3 and so on. A CPU weighs its queued flows times (delay + 1), and
// work moves only if the sibling weighs strictly less: flows 2 and delay 1 give 4, flows 1 and
// delay 2 give 3, so it moves. With CPU 3 of 5 offline, CPU 2 keeps its work however loaded. CPU 4
// does too, although the online count is then 4, which is even.
const Shape shapes[] = {
    {"one_cpu", 1, {}, {{0, {}, 0}, {0, {{0, 5, 5}}, 0}}},
    {"three_cpus",
     3,
     {},
     {
         {2, {{2, 9, 9}}, 2},                      // the last of an odd count keeps its work
         {0, {{0, 1, 1}}, 1},                      // CPU 1 idle: strictly smaller
         {0, {{0, 1, 1}, {1, 2, 0}}, 0},           // 2 x 1 against 1 x 2: a tie stays
         {0, {{0, 2, 1}, {1, 1, 2}}, 1},           // 2 x 2 against 1 x 3: the sibling
         {0, {{1, 1, 0}}, 0},                      // CPU 1 busier
         {1, {{1, 3, 0}}, 0},                      // from CPU 1 to CPU 0
         {0, {{0, 1, 0}, {1, 2, 0x40000000}}, 0},  // 0x80000002 compared unsigned: larger
     }},
    {"four_cpus", 4, {}, {{3, {{3, 1, 0}}, 2}, {2, {{2, 1, 0}}, 3}, {3, {{3, 1, 0}, {2, 1, 0}}, 3}}},
    {"forty_cpus", 40, {}, {{39, {{39, 4, 10}}, 38}, {39, {{38, 4, 10}}, 39}, {38, {{38, 1, 0}}, 39}}},
    {"cpu3_offline", 5, {3}, {{2, {{2, 9, 9}}, 2}, {4, {{4, 9, 9}}, 4}, {1, {{1, 1, 0}}, 0}}},
};

// WithParamInterface adds only the parameter, since SendsocketTest already brings the test base
// class.
class SendsocketCpuChoice : public ::testing::WithParamInterface<Shape>, public SendsocketTest {
 protected:
  ktest::BootConfig boot_config() override {
    ktest::BootConfig cfg = SendsocketTest::boot_config();
    cfg.ncpus = GetParam().ncpus;
    cfg.offline_cpus = GetParam().offline;
    return cfg;
  }
};

TEST_P(SendsocketCpuChoice, WorkRunsOnTheLessLoadedOfCurrentAndSibling) {
  // The probe goes through no set-up, so the work function, back pointer, base count and socks
  // that note_cpu relies on are filled in by hand.
  INIT_WORK(&probe_pair.scb_flow[0].work, note_cpu);
  probe_pair.scb_flow[0].scb = &probe_pair;
  atomic_set(&probe_pair.scb_refcnt, 1);
  // The socks a queued item holds: two of the fixture's.
  on_sock(a[1], [](struct sock *sk) { return (long)(probe_pair.scb_src = sk, 0); });
  // The comma expression stores the sock and returns 0. The pointer stays good after on_sock drops
  // its reference, because the fixture keeps the descriptor open.
  on_sock(b[0], [](struct sock *sk) { return (long)(probe_pair.scb_dst = sk, 0); });
  unsigned long warns = khost_warn_count();
  for (const Choice &row : GetParam().rows) {
    SCOPED_TRACE("from CPU " + std::to_string(row.from));
    // Counts from the row before would sway the choice and spoil the exact counts below.
    memset(&ss_stat, 0, sizeof(ss_stat));
    for (const Load &l : row.loads) {
      ss_stat.cpu_queued_flows[l.cpu] = l.flows;
      ss_stat.cpu_delay[l.cpu] = l.delay;
    }
    // The choice starts from the CPU the process is on.
    p.set_cpu(row.from);
    p.run([] {
      sflow_schedule(&probe_pair.scb_flow[0]);
      return 0L;
    });
    // An item that never runs leaves -1, which no row wants.
    ran_on = -1;
    Kernel::run_pending();
    EXPECT_EQ(ran_on, row.want);
    // Counted on the CPU that was chosen, not on the one that made the call.
    EXPECT_EQ(ss_stat.cpu_queued_counter[row.want], 1);
    EXPECT_EQ(ss_stat.queued_flows, 1);  // the probe's work does not uncount
    EXPECT_EQ(atomic_read(&probe_pair.scb_refcnt), 1);
  }
  EXPECT_EQ(khost_warn_count(), warns);  // nothing queued on an offline CPU
  // The statistics are global, and the probe left queued_flows at 1.
  memset(&ss_stat, 0, sizeof(ss_stat));
  p.set_cpu(0);
}

// The per-CPU files show max(32, CPUs) entries, tab-separated.
TEST_P(SendsocketCpuChoice, ArrayFilesHoldAnEntryPerCpu) {
  size_t want = GetParam().ncpus > 32 ? (size_t)GetParam().ncpus : 32;
  for (const char *f : {"cpu_queued_flows", "cpu_queued_counter", "cpu_delay", "cpu_max_delay"}) {
    SCOPED_TRACE(f);
    std::string text = sst::stat_read(p, f);
    // Tabs stand between entries, so there is one fewer: 31 for 32 entries, 39 on the boot with 40
    // CPUs.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\t'), (long)want - 1);
    EXPECT_EQ(text.back(), '\n');
  }
}

INSTANTIATE_TEST_SUITE_P(Boots, SendsocketCpuChoice, ::testing::ValuesIn(shapes),
                         [](const ::testing::TestParamInfo<Shape> &i) { return std::string(i.param.name); });

class SendsocketStats : public SendsocketTest {
 protected:
  // Splits on white space, so tabs and the final newline both end a number.
  std::vector<long> ints(const char *f) {
    std::istringstream in(sst::stat_read(p, f));
    std::vector<long> v;
    for (long x; in >> x;) v.push_back(x);
    return v;
  }
};

// Queueing delays set by letting virtual time pass before the CPU's work runs.
TEST_F(SendsocketStats, DelaysLandInTheirCounters) {
  ASSERT_EQ(start(a[1], b[0]), 0);
  Kernel::run_pending();
  struct Row {
    unsigned long delay;
    std::vector<long> schedule;
    long cpu_delay;
  };
  // Each row builds on those before it. The CPU's delay becomes half its old value plus the new
  // delay: after 999 comes 499 + 1000 = 1499, then 749 + 1500 = 2249. The schedule counts add up
  // and leave out 999.
  const Row rows[] = {
      {999, {0, 0, 0, 0}, 999},
      {1000, {1, 0, 0, 0}, 999 / 2 + 1000},
      {1500, {2, 0, 0, 0}, 1499 / 2 + 1500},
      {12000, {2, 0, 1, 0}, 2249 / 2 + 12000},
      {61000, {2, 0, 1, 1}, 13124 / 2 + 61000},
  };
  // Set-up may have queued work already, so the counter is followed from here.
  long counter = ints("cpu_queued_counter")[0];
  long largest = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.delay);
    write_containers(a[0], 1, 4096);
    // The write woke the flow, but its work has not run yet, so both gauges show it.
    EXPECT_EQ(ints("queued_flows"), std::vector<long>{1});
    EXPECT_EQ(ints("cpu_queued_flows")[0], 1);
    Kernel::advance(row.delay);
    Kernel::run_pending();
    // Makes room at b1 for the next row's container.
    EXPECT_EQ(read_at(b[1], 4096), 4096);
    largest = std::max(largest, (long)row.delay);
    EXPECT_EQ(ints("schedule"), row.schedule);
    EXPECT_EQ(ints("cpu_delay")[0], row.cpu_delay);
    EXPECT_EQ(ints("cpu_max_delay")[0], largest);
    EXPECT_EQ(ints("max_delay"), std::vector<long>{largest});
    EXPECT_EQ(ints("queued_flows"), std::vector<long>{0});
    EXPECT_EQ(ints("cpu_queued_counter")[0], ++counter);
  }
  EXPECT_EQ(ints("events"), std::vector<long>(8, 0));
  EXPECT_EQ(ints("transfer"), std::vector<long>(8, 0));
  ASSERT_EQ(stop(a[1]), 0);
  EXPECT_EQ(one_event().fflags, (uint32_t)SS_END_STOPPED);
}

TEST_F(SendsocketStats, WritesSetTheValues) {
  // The result is the number of bytes taken, newline included; tabs and spaces both separate
  // values.
  EXPECT_EQ(sst::stat_write(p, "cpu_max_delay", "7\t8 9\n"), 6);
  std::vector<long> m = ints("cpu_max_delay");
  ASSERT_EQ(m.size(), 32u);
  EXPECT_EQ(std::vector<long>(m.begin(), m.begin() + 4), (std::vector<long>{7, 8, 9, 0}));
  EXPECT_EQ(sst::stat_write(p, "max_delay", "5"), 1);
  EXPECT_EQ(ints("max_delay"), std::vector<long>{5});
  EXPECT_EQ(sst::stat_write(p, "schedule", "1 2 3 4"), 7);
  EXPECT_EQ(ints("schedule"), (std::vector<long>{1, 2, 3, 4}));
  EXPECT_EQ(sst::stat_write(p, "schedule", "x"), -EINVAL);
  // Written values would otherwise stay in the global statistics.
  memset(&ss_stat, 0, sizeof(ss_stat));
}

}  // namespace
