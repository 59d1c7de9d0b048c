// sysctl tables under /proc/sys, /proc entries and misc devices under /dev.
#include <gtest/gtest.h>
#include "testing/fixture.h"
#include "linux/khost.h"
#include "linux/miscdevice.h"
#include "linux/proc_fs.h"
#include "linux/sysctl.h"
#include "linux/uaccess.h"

namespace {
using ktest::Kernel;
using ktest::Proc;

int vals[3] = {1, 2, 3};
int ro_val = 9;
int ranged = 5;
// Both bounds are inclusive: the ranged entry takes 0 and 10 but refuses -1 and 11.
int lo = 0, hi = 10;

// The size is in bytes and sets how many integers an entry shows, three for vals. The row with a
// null name ends the table.
struct ctl_table test_table[] = {
    {"vals", vals, sizeof(vals), 0644, nullptr, proc_dointvec, nullptr, nullptr},
    {"ro", &ro_val, sizeof(int), 0444, nullptr, proc_dointvec, nullptr, nullptr},
    {"ranged", &ranged, sizeof(int), 0644, nullptr, proc_dointvec_minmax, &lo, &hi},
    {nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr},
};
int other = 42;
// Registered one level higher than test_table, so that two tables share the tolva directory.
struct ctl_table other_table[] = {
    {"tcp_thing", &other, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr},
    {nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr},
};
const struct ctl_path test_path[] = {{"tolva"}, {"test"}, {nullptr}};
const struct ctl_path tolva_path[] = {{"tolva"}, {nullptr}};

// Registers two tables that meet in /proc/sys/tolva and starts a process that opens the entries by
// path, as a user program would.
class Sysctl : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    p = Proc::spawn("reader");
    h1 = register_sysctl_paths(test_path, test_table);
    h2 = register_sysctl_paths(tolva_path, other_table);
  }
  void TearDown() override {
    // h1 is null after the test that unregisters it itself, so the table is not unregistered
    // twice.
    unregister_sysctl_table(h1);
    unregister_sysctl_table(h2);
    if (!p.exited()) p.exit(0);
    p = Proc();
    KernelTest::TearDown();
  }
  // Reads up to piece bytes at a time until a read returns 0 or an error; an error therefore looks
  // like the end of the file. In pieces of 2, the six bytes of "1\t2\t3\n" take three reads and a
  // fourth that returns 0.
  std::string read_all(int fd, size_t piece) {
    std::string out;
    uint64_t buf = p.alloc(piece);
    for (;;) {
      long n = p.read(fd, buf, piece);
      if (n <= 0) break;
      std::string chunk(n, 0);
      p.read_mem(buf, chunk.data(), n);
      out += chunk;
    }
    return out;
  }
  // Returns what write returned, a byte count or a negative error. The terminating null is not
  // part of the length.
  long write_str(int fd, const std::string &s) { return p.write(fd, p.alloc_str(s), s.size()); }
  Proc p;
  struct ctl_table_header *h1 = nullptr, *h2 = nullptr;
};

TEST_F(Sysctl, ReadsInPiecesTakesWritesAndSharesDirectories) {
  ASSERT_NE(h1, nullptr);
  ASSERT_NE(h2, nullptr);
  int fd = (int)p.open("/proc/sys/tolva/test/vals", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_all(fd, 2), "1\t2\t3\n");
  // The write starts again at the first value even though the reads have moved the file position
  // to 6.
  EXPECT_EQ(write_str(fd, "4 5 6"), 5);
  EXPECT_EQ(vals[0] * 100 + vals[1] * 10 + vals[2], 456);
  EXPECT_EQ(p.close(fd), 0);
  int fd2 = (int)p.open("/proc/sys/tolva/tcp_thing", O_RDONLY);
  EXPECT_EQ(read_all(fd2, 64), "42\n");
  p.close(fd2);
  EXPECT_EQ(p.open("/proc/sys/tolva/none", O_RDONLY), -ENOENT);
  EXPECT_EQ(p.open("/proc/sys/tolva", O_RDONLY), -EISDIR);
}

TEST_F(Sysctl, RefusesWritesToAReadOnlyEntryAndOutOfRangeValues) {
  // Root may open the 0444 entry for writing; the refusal comes at the write.
  int fd = (int)p.open("/proc/sys/tolva/test/ro", O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write_str(fd, "1"), -EPERM);
  EXPECT_EQ(ro_val, 9);
  p.close(fd);
  fd = (int)p.open("/proc/sys/tolva/test/ranged", O_RDWR);
  // The rows build on each other, as a refused write leaves the value as it was: 5 survives "11"
  // and "-1", then "10" is stored and survives "abc". A trailing newline counts in the returned
  // length.
  struct Row {
    const char *text;
    long ret;
    int value;
  } rows[] = {{"11", -EINVAL, 5}, {"-1", -EINVAL, 5}, {"10", 2, 10}, {"abc", -EINVAL, 10}, {"0\n", 2, 0}};
  for (auto &r : rows) {
    EXPECT_EQ(write_str(fd, r.text), r.ret) << r.text;
    EXPECT_EQ(ranged, r.value) << r.text;
  }
  p.close(fd);
}

TEST_F(Sysctl, KernelStringAndIntegerEntriesRoundTrip) {
  int fd = (int)p.open("/proc/sys/kernel/zent_version", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_all(fd, 3), "6.0.0\n");
  p.close(fd);
  // The stored text ends at the first newline or after 63 characters, and reading adds one
  // newline. The write still reports its full length: 70 characters return 70 though 63 are kept.
  struct Row {
    std::string text, shown;
  } rows[] = {
      {"7.1\n", "7.1\n"}, {"8", "8\n"}, {std::string(70, 'v'), std::string(63, 'v') + "\n"}, {"9.2\nrest", "9.2\n"}};
  for (auto &r : rows) {
    fd = (int)p.open("/proc/sys/kernel/zent_version", O_RDWR);
    EXPECT_EQ(write_str(fd, r.text), (long)r.text.size());
    p.close(fd);
    // A new descriptor starts at position 0, so the read shows the whole text.
    fd = (int)p.open("/proc/sys/kernel/zent_version", O_RDONLY);
    EXPECT_EQ(read_all(fd, 64), r.shown) << r.text;
    p.close(fd);
  }
  for (const char *name : {"pf_eth0", "pf_eth1", "pf_eth2"}) {
    std::string path = std::string("/proc/sys/kernel/") + name;
    fd = (int)p.open(path, O_RDWR);
    ASSERT_GE(fd, 0) << name;
    EXPECT_EQ(read_all(fd, 8), "0\n");
    EXPECT_EQ(write_str(fd, "3"), 1);
    p.close(fd);
    fd = (int)p.open(path, O_RDONLY);
    EXPECT_EQ(read_all(fd, 8), "3\n") << name;
    p.close(fd);
  }
  // Each path must reach its own variable: three times 3 makes 9.
  EXPECT_EQ(pf_eth0 + pf_eth1 + pf_eth2, 9);
}

TEST_F(Sysctl, DuplicatesAndInjectedFailuresRegisterNothing) {
  EXPECT_EQ(register_sysctl_paths(test_path, test_table), nullptr);
  EXPECT_TRUE(Kernel::logged("sysctl duplicate entry: /proc/sys/tolva/test/vals"));
  Kernel::fail_nth("sysctl", 1);
  // This table has no name clash directly under /proc/sys, so the null comes from the injected
  // failure.
  EXPECT_EQ(register_sysctl_table(other_table), nullptr);
  Kernel::fail_clear();
  // The first registration is intact.
  int fd = (int)p.open("/proc/sys/tolva/test/vals", O_RDONLY);
  EXPECT_GE(fd, 0);
  p.close(fd);
}

TEST_F(Sysctl, AnEntryUnregisteredWhileOpenAnswersNoEntry) {
  int fd = (int)p.open("/proc/sys/tolva/test/vals", O_RDONLY);
  // The descriptor stays open while its table goes away; the read must notice that and not reach
  // the removed entry.
  unregister_sysctl_table(h1);
  // Tells TearDown that this registration is already gone.
  h1 = nullptr;
  EXPECT_EQ(p.read(fd, p.alloc(16), 16), -ENOENT);
  p.close(fd);
  EXPECT_EQ(p.open("/proc/sys/tolva/test/vals", O_RDONLY), -ENOENT);
}

const char status_text[] = "status: ready\n";
// The helper advances *pos and returns 0 at the end of the text, which is what ends the loop in
// read_all. The size leaves out the terminating null.
ssize_t status_read(struct file *, char __user *buf, size_t n, loff_t *pos) {
  return simple_read_from_buffer(buf, n, pos, status_text, sizeof(status_text) - 1);
}
const struct file_operations status_fops = {nullptr, nullptr, status_read, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, nullptr,     nullptr, nullptr, nullptr};

TEST_F(Sysctl, ProcEntriesOpenReadAndGo) {
  struct proc_dir_entry *dir = proc_mkdir("pwr_button", nullptr);
  ASSERT_NE(dir, nullptr);
  ASSERT_NE(proc_create("status", 0444, dir, &status_fops), nullptr);
  EXPECT_EQ(proc_create("status", 0444, dir, &status_fops), nullptr);  // taken
  int fd = (int)p.open("/proc/pwr_button/status", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_all(fd, 5), status_text);
  p.close(fd);
  fd = (int)p.open("/proc/pwr_button/status", O_WRONLY);  // root may open it; it has no write
  // The open succeeded, so the error comes from the missing write operation.
  EXPECT_EQ(p.write(fd, p.alloc_str("x"), 1), -EINVAL);
  p.close(fd);
  Proc user = Proc::spawn("user");
  // Without root's id and capabilities the mode 0444 counts, and for this user the refusal comes
  // at the open.
  user.set_ids(1000, 1000);
  user.drop_caps();
  EXPECT_EQ(user.open("/proc/pwr_button/status", O_WRONLY), -EACCES);
  EXPECT_GE(user.open("/proc/pwr_button/status", O_RDONLY), 0);
  user.exit(0);
  Kernel::fail_nth("proc", 1);
  EXPECT_EQ(proc_mkdir("other", nullptr), nullptr);
  Kernel::fail_clear();
  // The entry goes first, then the directory that holds it.
  remove_proc_entry("status", dir);
  remove_proc_entry("pwr_button", nullptr);
  EXPECT_EQ(p.open("/proc/pwr_button/status", O_RDONLY), -ENOENT);
}

struct miscdevice *opened_as;
// Relies on private_data already pointing to the miscdevice when open is called, and keeps it for
// the test to compare.
int misc_open_fn(struct inode *, struct file *f) {
  opened_as = (struct miscdevice *)f->private_data;
  return 0;
}
const struct file_operations misc_fops = {nullptr, nullptr,      nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, misc_open_fn, nullptr, nullptr, nullptr, nullptr};

TEST_F(Sysctl, MiscDevicesTakeFixedOrDynamicMinorsAndOpenAsDev) {
  struct miscdevice flash = {145, "kxflash", &misc_fops, {}, nullptr, nullptr, nullptr, 0};
  struct miscdevice again = {145, "kxflash2", &misc_fops, {}, nullptr, nullptr, nullptr, 0};
  struct miscdevice dyn = {MISC_DYNAMIC_MINOR, "netmap", &misc_fops, {}, nullptr, nullptr, nullptr, 0};
  EXPECT_EQ(misc_register(&flash), 0);
  // The name differs but minor 145 is taken, and that alone makes it busy.
  EXPECT_EQ(misc_register(&again), -EBUSY);
  EXPECT_EQ(misc_register(&dyn), 0);
  // Registration writes the chosen minor back into the structure.
  EXPECT_EQ(dyn.minor, 63);
  int fd = (int)p.open("/dev/kxflash", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(opened_as, &flash);
  p.close(fd);
  EXPECT_EQ(p.open("/dev/nothing", O_RDWR), -ENODEV);
  Proc user = Proc::spawn("user");
  user.set_ids(1000, 1000);
  user.drop_caps();
  EXPECT_EQ(user.open("/dev/netmap", O_RDWR), -EACCES);  // 0600 root
  user.exit(0);
  // Both devices are locals of this test, so they must be deregistered before it returns.
  misc_deregister(&dyn);
  misc_deregister(&flash);
  Kernel::fail_nth("misc", 1);
  EXPECT_EQ(misc_register(&dyn), -ENOMEM);
  Kernel::fail_clear();
}
}  // namespace
