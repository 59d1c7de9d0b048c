// The image's init step `zero-copy`: init forks a child; init makes an envoy pair of
// protocol 0, allocates a region of three pages, writes a pattern and sends it; the child
// waits for it with kevent, receives it into its own area and checks the bytes and the
// frames behind them; then a protocol-7 socket reads the statistics dump.
#include <cstdio>
#include <string>
#include <vector>

#include "common/datamover_abi.h"
#include "common/kqueue_abi.h"
#include "drivers/staging/tolva/kqueue/envoy_uapi.h"
#include "linux/mm.h"
#include "linux/sched.h"
#include "testing/abi.h"
#include "testing/init_steps.h"

namespace {

// Registers a boot-time step that proves a region travels between two processes without its bytes
// being copied. The proof has three parts: the pattern arrives intact, the frames behind it are
// the same, and the copy counter rises by less than a page. The step returns an empty string on
// success or else a reason; from the send on, why keeps the first failure, and the later stages
// still run so that sockets and child are tidied up.
constexpr int kPage = 4096;

// The lookup uses current->mm, so it must run inside p to see that process's pages.
long frame_of(ktest::Proc &p, uint64_t addr) {
  return p.run([&] { return khost_user_frame(current->mm, addr); });
}

ktest::InitStepRegistrar zero_copy_step("zero-copy", [](ktest::Proc &init, const auto &say) -> std::string {
  std::string why;
  int sv[2];
  if (dmt::envoy_pair(init, ENVOY_PROTO_CONTAINER, sv)) return "socketpair failed";
  ktest::Proc child = init.fork();
  if (child.pid() <= 0) return "fork failed";
  init.close(sv[1]);
  child.close(sv[0]);
  int kq = (int)kqt::kqueue(child);
  // The read filter is in place before init sends, so the child's later collect finds the event.
  kqt::change(child, kq, kqt::kev((uint64_t)sv[1], EVFILT_READ, EV_ADD));

  dmt::Result a = dmt::cs_alloc(init, 3 * kPage, 1);
  if (a.ret != 1) return "cs_alloc gave " + std::to_string(a.ret);
  dmt::Region d = a.regions[0];
  const std::vector<uint8_t> data = dmt::pattern(3 * kPage, 1);
  init.write_mem(d.addr, data.data(), data.size());
  std::vector<long> frames;
  // Noted before the send, while init still maps the pages.
  for (int i = 0; i < 3; i++) frames.push_back(frame_of(init, d.addr + (uint64_t)i * kPage));
  d.length = (uint32_t)data.size();
  say("1 cs_alloc(12288, 1) = 1: id " + std::to_string(d.id) + ", size " + std::to_string(d.size) +
      "; pattern written");

  // The copy counter is read around the send and again around the receive, and the two rises are
  // added. What kevent and the helper calls between them copy is left out.
  const unsigned long before = khost_bytes_copied();
  long sent = dmt::cs_send(init, sv[0], {d});
  const unsigned long between = khost_bytes_copied();
  say("2 cs_send = " + std::to_string(sent));
  if (sent != 3 * kPage) why = "send failed";

  kqt::Result ev = kqt::collect(child, kq, 4, 1000);
  say("3 child: kevent = " + std::to_string(ev.ret) +
      (ev.ret == 1 ? ", EVFILT_READ data " + std::to_string(ev.events[0].data) : std::string()));
  // The event's data must be the whole payload, 3 x 4096 = 12288 bytes.
  if (why.empty() && (ev.ret != 1 || ev.events[0].data != 3 * kPage)) why = "no read event";

  const unsigned long before_recv = khost_bytes_copied();
  dmt::Recv got = dmt::cs_recv(child, sv[1], {.count = 1});
  const unsigned long rise = (between - before) + (khost_bytes_copied() - before_recv);
  if (got.ret == 1) {
    const dmt::Region &g = got.regions[0];
    bool same = dmt::get_data(child, g.addr, g.length) == data;
    bool frames_same = true;
    for (int i = 0; i < 3; i++) frames_same &= frame_of(child, g.addr + (uint64_t)i * kPage) == frames[i];
    say("4 child: cs_recv(1) = 1: id " + std::to_string(g.id) + ", length " + std::to_string(g.length) + ", pattern " +
        (same ? "intact" : "DIFFERS") + ", same frames: " + (frames_same ? "yes" : "no") +
        ", bytes copied by the two calls: " + std::to_string(rise) + " (descriptors only)");
    // The payload is 12288 bytes, so a rise below 4096 leaves room for descriptors but not for
    // copying even one page of it.
    if (why.empty() && (!same || !frames_same || g.length != 3u * kPage || rise >= (unsigned long)kPage))
      why = "unexpected receive";
    dmt::cs_free(child, {g.id});
  } else {
    say("4 child: cs_recv = " + std::to_string(got.ret));
    if (why.empty()) why = "receive failed";
  }

  int st = (int)child.syscall(41 /* socket */, AF_ENVOY, 5 /* SOCK_SEQPACKET */, ENVOY_PROTO_DATAMOVER);
  uint64_t cmd = dmt::put_data(child, ktest::RecordWriter(4).u32(0, 1).data()), buf = child.alloc(4096);
  child.write(st, cmd, 4);
  long n = child.read(st, buf, 4096);
  // The dump opens with 12 global counters of 8 bytes, 96 bytes in all, and a shorter read has no
  // complete header. Area records of 184 bytes follow, so 648 bytes would be (648 - 96) / 184 = 3
  // records.
  if (n >= 96) {
    std::vector<uint8_t> rec = dmt::get_data(child, buf, (size_t)n);
    ktest::RecordReader rd(rec);
    std::string g = "5 dump: " + std::to_string(n) + " bytes; global";
    for (int i = 0; i < 12; i++) g += " " + std::to_string(rd.u64((size_t)i * 8));
    say(g + "; area records " + std::to_string((n - 96) / 184) + " (the last of zeros)");
  } else {
    say("5 dump: read = " + std::to_string(n));
    if (why.empty()) why = "no dump";
  }
  child.close(st);
  child.close(kq);
  // The child has to exit before init waits for it, since both are driven from this one function.
  child.exit(0);
  int status = 0;
  init.wait(child.pid(), &status);
  init.close(sv[0]);
  return why;
});

}  // namespace
