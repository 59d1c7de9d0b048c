// sendsocket start-up: what it claims, and what each failure leaves behind; the call's
// paths that need no flow.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers/staging/tolva/kqueue/tests/common/kqueue_abi.h"
#include "drivers/staging/tolva/kqueue/tests/sendsocket/sendsocket_abi.h"
#include "testing/fixture.h"
#include "drivers/staging/tolva/kqueue/sendsocket_internal.h"
#include "linux/fs.h"
#include "linux/syscalls.h"
#include "linux/sysctl.h"

namespace {

using ktest::Kernel;
using ktest::Proc;

// Exercises the sendsocket entry point in two ways: raw requests are encoded, placed in user
// memory and passed to the syscall, and start-up is called by hand with one of its steps made to
// fail. The first fixture runs on a kernel whose boot already did start-up, the second on one that
// skipped it. A failure test sets one obstacle, calls sendsocket_module_init and compares the
// error, the log and what stays registered. The syscall table, hook and sysctl header are global
// to the kernel, so a test that disturbs them puts them back before it ends.
long __x64_sys_probe(const struct pt_regs *) { return 0; }

std::vector<uint8_t> encode_req(int src, int dst, int kq, int flags, int size, uint64_t value, uint64_t ctl,
                                uint64_t udata) {
  return sst::encode_req(sst::Req{src, dst, kq, flags, size, value, ctl, udata});
}

// Copies the encoded request into fresh user memory and passes its address as the only argument,
// so callers see the syscall's own return value.
long sendsocket(Proc &p, const std::vector<uint8_t> &req) {
  uint64_t a = p.alloc(req.size());
  p.write_mem(a, req.data(), req.size());
  return p.syscall(__NR_sendsocket, a);
}

class SendsocketStart : public ProcessTest {};

TEST(SendsocketAbi, RecordLayouts) {
  std::string why;
  // The field table of the test side is set against the kernel struct's real offsets; why carries
  // the text to print on a mismatch.
  EXPECT_TRUE(ktest::check_layout("sendsocket_req", sst::REQ_SIZE, sst::REQ_FIELDS,
                                  {{"src_fd", offsetof(sendsocket_req, src_fd), 4},
                                   {"dst_fd", offsetof(sendsocket_req, dst_fd), 4},
                                   {"kq_fd", offsetof(sendsocket_req, kq_fd), 4},
                                   {"flags", offsetof(sendsocket_req, flags), 4},
                                   {"size", offsetof(sendsocket_req, size), 4},
                                   {"value", offsetof(sendsocket_req, value), 8},
                                   {"ctl", offsetof(sendsocket_req, ctl), 8},
                                   {"udata", offsetof(sendsocket_req, udata), 8}},
                                  &why))
      << why;
  // offsetof says nothing of padding at the end, so the whole size is compared as well.
  EXPECT_EQ(sizeof(sendsocket_req), sst::REQ_SIZE);
  // The encoder's bytes as the kernel reads them.
  std::vector<uint8_t> raw = encode_req(3, -4, 5, 6, 7, 0x1122334455667788, 0x99aabbccddeeff00, 0xfedcba9876543210);
  // Must hold before the copy below, which reads sizeof(r) bytes and would run past the end of a
  // shorter encoding.
  ASSERT_EQ(raw.size(), sst::REQ_SIZE);
  sendsocket_req r;
  memcpy(&r, raw.data(), sizeof(r));
  // Every field was given a different value, so two swapped fields cannot pass. The -4 shows that
  // the sign survives, and no byte repeats within a 64-bit value, so a cut or reordered half would
  // show.
  EXPECT_EQ(r.src_fd, 3);
  EXPECT_EQ(r.dst_fd, -4);
  EXPECT_EQ(r.kq_fd, 5);
  EXPECT_EQ(r.flags, 6);
  EXPECT_EQ(r.size, 7);
  EXPECT_EQ(r.value, 0x1122334455667788u);
  EXPECT_EQ(r.ctl, 0x99aabbccddeeff00u);
  EXPECT_EQ(r.udata, 0xfedcba9876543210u);

  using rec = sendsocket_dump_rec;
  EXPECT_TRUE(ktest::check_layout("sendsocket_dump_rec", sst::DUMP_SIZE, sst::DUMP_FIELDS,
                                  {{"done", offsetof(rec, done), 8},
                                   {"limit", offsetof(rec, limit), 8},
                                   {"size", offsetof(rec, size), 4},
                                   {"type", offsetof(rec, type), 4},
                                   {"waits_on", offsetof(rec, waits_on), 4},
                                   {"inuse", offsetof(rec, inuse), 4},
                                   {"flags", offsetof(rec, flags), 8},
                                   {"result", offsetof(rec, result), 4},
                                   {"reserved", offsetof(rec, reserved), 4},
                                   {"src_rcvbuf", offsetof(rec, src_rcvbuf), 4},
                                   {"src_rmem_alloc", offsetof(rec, src_rmem_alloc), 4},
                                   {"src_forward_alloc", offsetof(rec, src_forward_alloc), 4},
                                   {"dst_sndbuf", offsetof(rec, dst_sndbuf), 4},
                                   {"dst_wmem_queued", offsetof(rec, dst_wmem_queued), 4},
                                   {"dst_wmem_alloc", offsetof(rec, dst_wmem_alloc), 4},
                                   {"dst_forward_alloc", offsetof(rec, dst_forward_alloc), 4},
                                   {"dst_space", offsetof(rec, dst_space), 4},
                                   {"dst_has_space", offsetof(rec, dst_has_space), 4}},
                                  &why))
      << why;
  // The widths listed above add up to 84, which is no multiple of 8, so the size may include
  // padding that no field accounts for.
  EXPECT_EQ(sizeof(rec), sst::DUMP_SIZE);
}

// Start-up has run by now, so its results are only read back here.
TEST_F(SendsocketStart, ClaimsNativeSlotHookAndSysctls) {
  EXPECT_TRUE(Kernel::logged("SS: created scb cache ", 1));
  EXPECT_TRUE(Kernel::logged("Tolva sendsocket initialised", 6));
  EXPECT_NE(sys_call_table[__NR_sendsocket], sys_ni_syscall);
  // Only the native table is claimed; the 32-bit slot keeps its own entry.
  EXPECT_EQ(ia32_sys_call_table[__NR_sendsocket], ia32_standin_entry(__NR_sendsocket));
  EXPECT_EQ(sendsocket_hook, &sendsocket_funcs);
  // The hook that start-up replaced is kept, and that was the null one.
  EXPECT_EQ(prev_sendsocket_hook, &null_sendsocket_funcs);
  EXPECT_EQ(cpu_ss, (int)num_online_cpus());
  // The low bit of the CPU count: 0 with 4 CPUs, 1 with 3, where the last CPU has no sibling to
  // share work with.
  EXPECT_EQ(odd_no_of_cpu, cpu_ss & 1);
  for (const char *f : {"queued_flows", "cpu_queued_flows", "cpu_queued_counter", "cpu_delay", "cpu_max_delay",
                        "events", "max_delay", "schedule", "transfer"}) {
    long fd = p.open(std::string("/proc/sys/tolva/sendsocket/") + f, O_RDONLY);
    EXPECT_GE(fd, 0) << f;
    if (fd >= 0) p.close((int)fd);
  }
}

TEST_F(SendsocketStart, CallsThatNeedNoFlow) {
  uint64_t value = p.alloc(8);
  p.put<int64_t>(value, 0);
  // Source and destination are the same descriptor, which the set-up of a real flow refuses, so
  // the 0 shows that the limit is settled first.
  EXPECT_EQ(sendsocket(p, encode_req(0, 0, 0, 0, 0, value, 0, 0)), 0);  // limit 0: nothing to do
  EXPECT_EQ(p.syscall(__NR_sendsocket, 0), -EFAULT);                    // no request block
  int sv[2];
  ASSERT_EQ(kqt::socketpair(p, 5, sv), 0);
  // An open socket that is the source of no flow gives -EINVAL for stop and query alike, while 99,
  // which is not open, gives -EBADF.
  EXPECT_EQ(sendsocket(p, encode_req(sv[0], 0, 0, SS_FLAG_STOP, 0, value, 0, 0)), -EINVAL);
  EXPECT_EQ(sendsocket(p, encode_req(sv[0], 0, 0, SS_FLAG_QUERY, 0, value, 0, 0)), -EINVAL);
  EXPECT_EQ(sendsocket(p, encode_req(99, 0, 0, SS_FLAG_STOP, 0, value, 0, 0)), -EBADF);
  p.close(sv[0]);
  p.close(sv[1]);
  // A process cannot register the completion filter itself.
  int kq = (int)kqt::kqueue(p);
  kqt::Call c;
  c.changes = {kqt::kev(0, EVFILT_SENDSOCKET, EV_ADD)};
  kqt::Result r = kqt::kevent(p, kq, c);
  // Start-up has registered this filter, yet an EV_ADD from user space is told that there is none.
  EXPECT_EQ(r.ret, -ENOENT);
  p.close(kq);
}

// Start-up driven by hand after a boot that skipped it.
class SendsocketManualStart : public KernelTest {
 protected:
  // Leaving out this one init call gives a test time to arrange its obstacle before start-up runs.
  ktest::BootConfig boot_config() override {
    ktest::BootConfig cfg = KernelTest::boot_config();
    cfg.initcalls_skip = {"sendsocket_module_init"};
    return cfg;
  }
  // Checks the slot, the hook and the success line. Sysctls and the filter are left to the tests,
  // because a late failure can leave both registered.
  void expect_not_started() {
    EXPECT_EQ(sys_call_table[__NR_sendsocket], sys_ni_syscall);
    EXPECT_EQ(sendsocket_hook, &null_sendsocket_funcs);
    EXPECT_FALSE(Kernel::logged("Tolva sendsocket initialised"));
  }
};

TEST_F(SendsocketManualStart, OccupiedSlotIsRefused) {
  // The probe serves only as a value other than sys_ni_syscall, which marks a free slot.
  sys_call_table[__NR_sendsocket] = __x64_sys_probe;
  EXPECT_EQ(sendsocket_module_init(), -EEXIST);
  EXPECT_TRUE(Kernel::logged("Tolva sendsocket init failed - syscall table not empty", 3));
  EXPECT_EQ(ss_sysctl_header, nullptr);
  // Freed before the check below, which would otherwise find the probe in the slot.
  sys_call_table[__NR_sendsocket] = sys_ni_syscall;
  expect_not_started();
}

TEST_F(SendsocketManualStart, SysctlFailure) {
  Kernel::fail_nth("sysctl", 1);
  // A failed sysctl registration gives the same -EEXIST as an occupied slot or a taken filter.
  EXPECT_EQ(sendsocket_module_init(), -EEXIST);
  // Confirms that the armed failure was hit, so the error has no other cause.
  EXPECT_TRUE(Kernel::injected());
  Kernel::fail_clear();
  EXPECT_TRUE(Kernel::logged("Tolva sendsocket init failed", 3));
  EXPECT_EQ(ss_sysctl_header, nullptr);
  expect_not_started();
}

TEST_F(SendsocketManualStart, FilterTakenRemovesSysctls) {
  // Only the number is filled in. Registering this entry takes EVFILT_SENDSOCKET, so start-up's
  // own registration fails.
  struct filterops taken = {{nullptr, nullptr}, EVFILT_SENDSOCKET, 0, nullptr, nullptr, nullptr, nullptr, nullptr};
  ASSERT_EQ(kqueue_add_filterops(&taken), 0);
  EXPECT_EQ(sendsocket_module_init(), -EEXIST);
  EXPECT_TRUE(Kernel::logged("Tolva sendsocket init failed", 3));
  // Sysctls are registered before the filter, so this failure has something to undo.
  EXPECT_EQ(ss_sysctl_header, nullptr);
  expect_not_started();
  // The entry lives in this stack frame and must leave the filter table before the test returns.
  kqueue_del_filterops(&taken);
}

TEST_F(SendsocketManualStart, CacheFailureKeepsSysctlsAndFilter) {
  // By the time the cache is created the sysctls and the filter are in place, and its failure
  // undoes neither.
  Kernel::fail_nth("cache", 1);
  EXPECT_EQ(sendsocket_module_init(), -ENOMEM);
  EXPECT_TRUE(Kernel::injected());
  Kernel::fail_clear();
  EXPECT_TRUE(Kernel::logged("SS: failed to create scb cache", 1));
  EXPECT_NE(ss_sysctl_header, nullptr);
  // A second entry with the same number is refused, which proves that start-up's filter is still
  // registered.
  struct filterops again = {{nullptr, nullptr}, EVFILT_SENDSOCKET, 0, nullptr, nullptr, nullptr, nullptr, nullptr};
  EXPECT_EQ(kqueue_add_filterops(&again), -EEXIST);
  expect_not_started();
  // What start-up left registered goes, so the kernel ends clean.
  kqueue_del_filterops(&sendsocket_filtops);
  unregister_sysctl_table(ss_sysctl_header);
  // The pointer would otherwise name a table that was just unregistered.
  ss_sysctl_header = nullptr;
}

}  // namespace
