// Crash start with a loaded crash image, one death test per scenario in virtual time: which
// CPU starts the crash kernel and when (after the shootdown's NMIs), which CPUs halted, who
// disabled the IO-APIC, that the crashing CPU saved its registers before the start, and the
// crash notifier chain. Without an image a panic ends as it always does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <tuple>
#include "testing/fixture.h"
#include "asm/processor.h"
#include "linux/kernel.h"
#include "linux/kexec.h"
#include "linux/khost_cpu.h"
#include "linux/preempt.h"
#include "linux/sched.h"
#include "linux/smp.h"

namespace {
struct CrashCase {
  const char *name, *board, *cmdline;
  int ncpus, boot_cpu, crash_cpu, deaf_cpu;  // deaf: ignores NMIs (-1 none)
  int starter;                               // the CPU that starts the crash kernel
  std::set<int> halted;
  double earliest_ms, latest_ms;  // the start, after the shootdown's NMIs
};
void PrintTo(const CrashCase &c, std::ostream *os) { *os << c.name; }

const CrashCase kCases[] = {
    {"KvmGuest", "kvm-guest", "", 4, 0, 3, -1, 0, {1, 2, 3}, 0, 10},
    {"KvmGuestLostNmi", "kvm-guest", "", 4, 0, 3, 1, 0, {2, 3}, 1000, 1010},
    {"OtherGuestOnAzure", "other-vm-guest", "azure", 4, 0, 3, -1, 0, {1, 2, 3}, 0, 10},
    {"OtherGuest", "other-vm-guest", "", 4, 0, 3, -1, 3, {0, 1, 2}, 0, 10},
    {"Bare", "bare", "", 4, 0, 3, -1, 3, {0, 1, 2}, 0, 10},
    {"KvmGuestCrashOnBootCpu", "kvm-guest", "", 4, 0, 0, -1, 0, {1, 2, 3}, 0, 10},
    {"KvmGuestBootCpu2", "kvm-guest", "", 4, 2, 0, -1, 2, {0, 1, 3}, 0, 10},
    {"OneCpu", "kvm-guest", "", 1, 0, 0, -1, 0, {}, 0, 0},
};

int notified[2];
int on_crash(struct notifier_block *nb, unsigned long event, void *data) {
  int which = nb->priority;
  notified[which]++;
  khost_cpu_event(smp_processor_id(), (std::string("notifier ") + std::to_string(which) + " event " +
                                       std::to_string(event) + (data ? " with data" : ""))
                                          .c_str());
  return NOTIFY_DONE;
}
struct notifier_block kept = {on_crash, nullptr, 0}, removed = {on_crash, nullptr, 1};

struct Event {
  double ms;
  int cpu;
  std::string what;
};
struct Outcome {
  int cpu = -1;
  double ms = -1;
  std::vector<Event> events;
};

// The lines machine_kexec writes.
Outcome parse(const std::string &text) {
  Outcome o;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    char what[128];
    double ms;
    int cpu;
    if (sscanf(line.c_str(), "kexec: event %lf ms cpu %d %127[^\n]", &ms, &cpu, what) == 3)
      o.events.push_back({ms, cpu, what});
    else if (sscanf(line.c_str(), "kexec: cpu %d at %lf ms", &cpu, &ms) == 2)
      o.cpu = cpu, o.ms = ms;
  }
  return o;
}

class Crash : public KernelTest, public testing::WithParamInterface<CrashCase> {
 protected:
  ktest::BootConfig boot_config() override {
    ktest::BootConfig cfg = KernelTest::boot_config();
    const CrashCase &c = GetParam();
    cfg.board = c.board;
    cfg.cmdline = c.cmdline;
    cfg.ncpus = c.ncpus;
    cfg.boot_cpu = c.boot_cpu;
    return cfg;
  }
};

TEST_P(Crash, StartsTheCrashKernelOnTheRightCpu) {
  const CrashCase &c = GetParam();
  std::string text;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(60);  // a scenario that hangs fails
        register_kexec_crash_notifier(&kept);
        register_kexec_crash_notifier(&removed);
        unregister_kexec_crash_notifier(&removed);
        khost_load_crash_image();
        if (c.deaf_cpu >= 0) khost_cpu_ignore_nmi(c.deaf_cpu, true);
        struct khost_context ctx;
        khost_context_push(&ctx, current, c.crash_cpu);
        panic("test crash");
      },
      testing::ExitedWithCode(100 + c.starter), testing::Truly([&](const std::string &s) {
        text = s;
        return true;
      }));
  Outcome o = parse(text);
  ASSERT_EQ(o.cpu, c.starter) << text;
  auto find = [&](int cpu, const std::string &what) {
    return std::find_if(o.events.begin(), o.events.end(),
                        [&](const Event &e) { return e.cpu == cpu && e.what == what; }) -
           o.events.begin();
  };
  const long n = (long)o.events.size();
  auto count = [&](const std::string &what) {
    return std::count_if(o.events.begin(), o.events.end(), [&](const Event &e) { return e.what == what; });
  };
  long sent = find(c.crash_cpu, "NMIs sent");
  if (c.ncpus == 1) {
    EXPECT_EQ(count("NMIs sent"), 0) << text;
  } else {
    ASSERT_LT(sent, n) << text;
    double after = o.ms - o.events[sent].ms;
    EXPECT_GE(after, c.earliest_ms) << text;
    EXPECT_LE(after, c.latest_ms) << text;
  }
  // The notifier that stayed ran once, with event 0 and no data, before the shootdown.
  long notice = find(c.crash_cpu, "notifier 0 event 0");
  ASSERT_LT(notice, n) << text;
  if (c.ncpus > 1) {
    EXPECT_LT(notice, sent);
  }
  EXPECT_EQ(count("notifier 0 event 0"), 1);
  EXPECT_EQ(std::count_if(o.events.begin(), o.events.end(), [](auto &e) { return e.what.find("notifier 1") == 0; }), 0);
  // The crashing CPU's note comes before the start, on whichever CPU.
  long started = find(c.starter, "crash kernel started");
  ASSERT_LT(started, n) << text;
  EXPECT_LT(find(c.crash_cpu, "registers saved"), started) << text;
  std::set<int> halted;
  for (auto &e : o.events)
    if (e.what == "halted") halted.insert(e.cpu);
  EXPECT_EQ(halted, c.halted) << text;
  EXPECT_EQ(count("IO-APIC disabled"), 1) << text;
  EXPECT_LT(find(c.starter, "IO-APIC disabled"), started) << text;
  if (c.deaf_cpu >= 0) {
    EXPECT_EQ(find(c.deaf_cpu, "registers saved"), n) << text;  // it never took the NMI
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Crash, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<CrashCase> &i) { return std::string(i.param.name); });

class CrashDeafBootCpu : public KernelTest {
  ktest::BootConfig boot_config() override {
    ktest::BootConfig cfg = KernelTest::boot_config();
    cfg.board = "kvm-guest";
    return cfg;
  }
};

// The boot CPU misses its NMI: the others leave the start to it and halt, so nothing starts
// the crash kernel; the stand-in ends the hung machine.
TEST_F(CrashDeafBootCpu, HangsWithEveryOtherCpuHalted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(60);
        khost_load_crash_image();
        khost_cpu_ignore_nmi(0, true);
        struct khost_context ctx;
        khost_context_push(&ctx, current, 3);
        panic("test crash");
      },
      testing::ExitedWithCode(99), "khost: every CPU of the crash has halted");
}

class CrashWithoutImage : public KernelTest {};

TEST_F(CrashWithoutImage, PanicsAsUsual) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        alarm(60);
        register_kexec_crash_notifier(&kept);
        panic("no image");
      },
      "Kernel panic - not syncing: no image");
}

TEST_F(CrashWithoutImage, TheCpuidOfEachProfile) {
  unsigned a, b, c, d;
  char sig[13] = {};
  for (auto [p, hv, want] : {std::tuple{KHOST_CPU_BARE, 0u, ""}, std::tuple{KHOST_CPU_KVM_GUEST, 1u, "KVMKVMKVM"},
                             std::tuple{KHOST_CPU_OTHER_VM_GUEST, 1u, "Microsoft Hv"}}) {
    khost_cpu_set_profile(p);
    cpuid(1, &a, &b, &c, &d);
    EXPECT_EQ(c >> 31, hv);
    cpuid(0x40000000, &a, &b, &c, &d);
    memcpy(sig, &b, 4);
    memcpy(sig + 4, &c, 4);
    memcpy(sig + 8, &d, 4);
    EXPECT_STREQ(sig, want);
  }
  khost_cpu_set_profile(KHOST_CPU_BARE);
}
}  // namespace
