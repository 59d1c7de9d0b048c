// A short walk through the datamover on the kernel stand-in, for people: two processes, a
// region written by one and moved to the other without copying, a shared read-only page,
// zone chunks and the end of both areas.
#include <cstdio>
#include <string>
#include <vector>

#include "datamover_region_helpers.h"
#include "drivers/staging/tolva/kqueue/datamover_internal.h"
#include "linux/mm.h"
#include "testing/harness.h"

struct container_area *current_area(void);  // datamover_test_helpers.cc

using ktest::Kernel;
using ktest::Proc;

namespace {

struct container_area *area(Proc &p) {
  struct container_area *ca = nullptr;
  p.run([&] {
    ca = current_area();
    return 0L;
  });
  return ca;
}

unsigned long region_addr(Proc &p, int id) {
  struct container_map *m = nullptr;
  if (p.run([&] { return (long)cm_lookup(current_area(), id, 0, &m); })) return 0;
  p.run([&] {
    cm_unbusy_adjust_chain(current_area(), m, 0);
    return 0L;
  });
  return m->cm_addr;
}

}  // namespace

int main() {
  ktest::BootConfig cfg;
  cfg.console_level = 4;
  Kernel::boot(cfg);
  Proc a = Proc::spawn("sender"), b = Proc::spawn("receiver");
  long first = a.syscall(321, 0x800000);
  long again = a.syscall(321, 0x800000);
  std::printf("cs_init(8 MiB) in sender: %ld, again: %ld (-EALREADY)\n", first, again);

  std::vector<dm_region> r;
  dm_alloc_region(a, 10000, 1, &r);
  std::printf("sender allocates 10000 bytes as one region: id %d, %u bytes, %d area pages at 0x%lx\n", r[0].id,
              r[0].size, r[0].pages, r[0].addr);
  std::string msg = "moved, not copied";
  a.write_mem(r[0].addr, msg.data(), msg.size());
  long pfn = a.run([&] { return dm_user_frame(r[0].addr); });
  unsigned long copied = khost_bytes_copied();

  struct container *c = nullptr;
  a.run([&] { return dm_move_out(r[0].id, 0, &c); });
  int id = (int)b.run([&] { return dm_move_in(c); });
  unsigned long addr = region_addr(b, id);
  std::string got(msg.size(), 0);
  b.read_mem(addr, got.data(), got.size());
  std::printf("moved to receiver as id %d at 0x%lx: \"%s\", same frame: %s, bytes copied: %lu\n", id, addr,
              got.c_str(), b.run([&] { return dm_user_frame(addr); }) == pfn ? "yes" : "no",
              khost_bytes_copied() - copied);
  char byte;
  bool readable = a.read_mem(r[0].addr, &byte, 1);
  std::printf("sender touching its old address: %s\n", readable ? "readable (unexpected)" : "SIGBUS");

  std::vector<dm_region> s;
  dm_alloc_region(a, 4096, 1, &s);
  a.run([&] { return dm_move_out(s[0].id, 1, &c); });
  int kept = (int)b.run([&] { return dm_move_in(c); });
  unsigned long kaddr = region_addr(b, kept);
  long sender_w = a.run([&] { return dm_pte_writable_at(s[0].addr); });
  long receiver_w = b.run([&] { return dm_pte_writable_at(kaddr); });
  long refs = b.run([&] { return dm_page_count_at(kaddr); });
  std::printf("kept send: sender entry writable %ld, receiver entry writable %ld, page references %ld\n", sender_w,
              receiver_w, refs);

  std::vector<dm_region> z;
  dm_alloc_region(a, 100, 1, &z);
  dm_alloc_region(a, 1500, 1, &z);
  std::printf("small regions become zone chunks: %u and %u bytes; sender zone pages %lu\n", z[0].size, z[1].size,
              (unsigned long)ca_stat_read(area(a), CA_STAT_ZONE_PAGES));

  std::printf("areas %lu, datamover pages %lu\n", (unsigned long)dm_stat_read(DM_STAT_AREAS),
              (unsigned long)dm_stat_read(DM_STAT_PAGES));
  a.exit(0);
  b.exit(0);
  std::printf("both exited: areas %lu, datamover pages %lu\n", (unsigned long)dm_stat_read(DM_STAT_AREAS),
              (unsigned long)dm_stat_read(DM_STAT_PAGES));
  a = Proc();
  b = Proc();
  ktest::CleanReport clean = Kernel::check_clean();
  std::printf("kernel %s\n", clean.clean ? "clean" : clean.text().c_str());
  Kernel::halt();
  return clean.clean ? 0 : 1;
}
