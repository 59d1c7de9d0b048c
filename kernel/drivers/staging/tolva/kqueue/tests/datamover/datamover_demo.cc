// A short walk through the datamover on the kernel stand-in, for people: two processes, a
// region written by one and moved to the other without copying, a shared read-only page,
// zone chunks and the end of both areas.
#include <cstdio>
#include <string>
#include <vector>

#include "common/datamover_abi.h"
#include "datamover_region_helpers.h"
#include "drivers/staging/tolva/kqueue/envoy_uapi.h"
#include "drivers/staging/tolva/kqueue/datamover_internal.h"
#include "linux/mm.h"
#include "testing/harness.h"

struct container_area *current_area(void);  // datamover_test_helpers.cc

using ktest::Kernel;
using ktest::Proc;

namespace {

// current_area answers for the running process, so it has to be called inside p. The pointer is
// used after run returns and is good only while p keeps its area.
struct container_area *area(Proc &p) {
  struct container_area *ca = nullptr;
  p.run([&] {
    ca = current_area();
    return 0L;
  });
  return ca;
}

// Sends region d of a on fd (flags as cs_send takes them) and receives it in b: the
// region's descriptor in b.
dmt::Region move(Proc &a, int afd, Proc &b, int bfd, dmt::Region d, int flags) {
  // The result of the send is not looked at; a failed receive gives an empty Region, with id and
  // address 0.
  dmt::cs_send(a, afd, {d}, flags);
  dmt::Recv got = dmt::cs_recv(b, bfd, {.count = 1});
  return got.ret == 1 ? got.regions[0] : dmt::Region{};
}

}  // namespace

int main() {
  ktest::BootConfig cfg;
  cfg.console_level = 4;
  Kernel::boot(cfg);
  Proc a = Proc::spawn("sender");
  int sv[2];
  dmt::envoy_pair(a, ENVOY_PROTO_CONTAINER, sv);  // a keeps sv[0], its child b sv[1]
  // The fork comes before cs_init, so b inherits the sockets but no area from a.
  Proc b = a.fork();
  a.close(sv[1]);
  b.close(sv[0]);
  long first = a.syscall(321, 0x800000);
  long again = a.syscall(321, 0x800000);
  std::printf("cs_init(8 MiB) in sender: %ld, again: %ld (-EALREADY)\n", first, again);

  std::vector<dm_region> r;
  dm_alloc_region(a, 10000, 1, &r);
  std::printf("sender allocates 10000 bytes as one region: id %d, %u bytes, %d area pages at 0x%lx\n", r[0].id,
              r[0].size, r[0].pages, r[0].addr);
  std::string msg = "moved, not copied";
  a.write_mem(r[0].addr, msg.data(), msg.size());
  // The frame is noted before the send, because the sender's address no longer leads to it
  // afterwards. An equal frame in b shows that the page itself moved.
  long pfn = a.run([&] { return dm_user_frame(r[0].addr); });
  unsigned long copied = khost_bytes_copied();

  // The last field is the number of bytes in use, 17 for this message, while the region's size is
  // given separately.
  dmt::Region moved = move(a, sv[0], b, sv[1], {r[0].id, r[0].addr, r[0].size, 0, (uint32_t)msg.size()}, 0);
  unsigned long addr = moved.addr;
  std::string got(msg.size(), 0);
  b.read_mem(addr, got.data(), got.size());
  std::printf(
      "cs_send and cs_recv move it to the receiver as id %d at 0x%lx: \"%s\", same frame: %s, bytes copied: "
      "%lu (descriptors)\n",
      moved.id, addr, got.c_str(), b.run([&] { return dm_user_frame(addr); }) == pfn ? "yes" : "no",
      khost_bytes_copied() - copied);
  char byte;
  bool readable = a.read_mem(r[0].addr, &byte, 1);
  std::printf("sender touching its old address: %s\n", readable ? "readable (unexpected)" : "SIGBUS");

  std::vector<dm_region> s;
  dm_alloc_region(a, 4096, 1, &s);
  dmt::Region kept = move(a, sv[0], b, sv[1], {s[0].id, s[0].addr, s[0].size, 0, 4096}, CS_SEND_KEEP);
  unsigned long kaddr = kept.addr;
  // After a kept send both processes map the page, so both entries are inspected for write access
  // and the page for its reference count.
  long sender_w = a.run([&] { return dm_pte_writable_at(s[0].addr); });
  long receiver_w = b.run([&] { return dm_pte_writable_at(kaddr); });
  long refs = b.run([&] { return dm_page_count_at(kaddr); });
  std::printf("kept send: sender entry writable %ld, receiver entry writable %ld, page references %ld\n", sender_w,
              receiver_w, refs);

  std::vector<dm_region> z;
  dm_alloc_region(a, 100, 1, &z);
  // The second call appends to z, so z[0] is the 100-byte region and z[1] the 1500-byte one.
  dm_alloc_region(a, 1500, 1, &z);
  std::printf("small regions become zone chunks: %u and %u bytes; sender zone pages %lu\n", z[0].size, z[1].size,
              (unsigned long)ca_stat_read(area(a), CA_STAT_ZONE_PAGES));

  std::printf("areas %lu, datamover pages %lu\n", (unsigned long)dm_stat_read(DM_STAT_AREAS),
              (unsigned long)dm_stat_read(DM_STAT_PAGES));
  a.exit(0);
  b.exit(0);
  std::printf("both exited: areas %lu, datamover pages %lu\n", (unsigned long)dm_stat_read(DM_STAT_AREAS),
              (unsigned long)dm_stat_read(DM_STAT_PAGES));
  // Drops the harness's references to the two processes, which would otherwise still be there when
  // the check runs.
  a = Proc();
  b = Proc();
  ktest::CleanReport clean = Kernel::check_clean();
  std::printf("kernel %s\n", clean.clean ? "clean" : clean.text().c_str());
  Kernel::halt();
  return clean.clean ? 0 : 1;
}
