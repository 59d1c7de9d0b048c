// Links between endpoints, test queues and the pcap tap. A frame sent from one side is written
// to the taps, then handed to the other side's endpoint (dropped when nothing holds it).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <utility>
#include "kernel/khost_internal.h"
#include "linux/khost_wire.h"

struct khost_link {
  std::string name;
  std::mutex mu;  // the taps and the ends' endpoints
  // Borrowed pointers: the link does not free its endpoints, and whoever attached one detaches it
  // by attaching null.
  struct khost_endpoint *ends[2] = {nullptr, nullptr};
  std::string what[2] = {"nothing", "nothing"};
  FILE *pcap = nullptr;
};

namespace {
// Taken before a link's own mu where both are needed, as in khost_links().
std::mutex links_mutex;
std::list<khost_link *> links;

// Values go out in the host's byte order; a pcap reader tells the order from the magic number.
void put_u32(FILE *f, u32 v) { fwrite(&v, 4, 1, f); }
void put_u16(FILE *f, u16 v) { fwrite(&v, 2, 1, f); }
}  // namespace

struct khost_link *khost_link_create(const char *name) {
  auto *l = new khost_link;
  l->name = name;
  std::lock_guard lk(links_mutex);
  links.push_back(l);
  return l;
}

// Tap and test queue endpoints must be freed before this, because their free functions still use
// the link.
void khost_link_destroy(struct khost_link *l) {
  {
    std::lock_guard lk(links_mutex);
    // Unlisted first, so khost_links() can no longer reach the link when it is deleted.
    links.remove(l);
  }
  if (l->pcap) fclose(l->pcap);
  delete l;
}

void khost_link_attach(struct khost_link *l, int side, struct khost_endpoint *ep) {
  std::lock_guard lk(l->mu);
  l->ends[side & 1] = ep;
}

void khost_link_describe(struct khost_link *l, int side, const char *what) {
  std::lock_guard lk(l->mu);
  l->what[side & 1] = what;
}

const char *khost_link_name(const struct khost_link *l) { return l->name.c_str(); }

std::vector<std::string> khost_links(void) {
  std::lock_guard lk(links_mutex);
  std::vector<std::string> out;
  for (auto *l : links) {
    std::lock_guard g(l->mu);
    out.push_back(l->name + ": " + l->what[0] + " <-> " + l->what[1] + (l->pcap ? " (pcap)" : ""));
  }
  return out;
}

void khost_link_send(struct khost_link *l, int side, const std::vector<u8> &frame) {
  struct khost_endpoint *peer;
  {
    // The lock covers the capture record and the peer lookup, but not the delivery, so a deliver
    // function may send a reply over the same link without deadlocking on mu.
    std::lock_guard lk(l->mu);
    if (l->pcap) {
      u64 ns = khost::clock_ns();
      // Seconds, then microseconds: 1500002000 ns is written as 1 and 500002.
      put_u32(l->pcap, (u32)(ns / 1000000000));
      put_u32(l->pcap, (u32)(ns % 1000000000 / 1000));
      // Captured length and original length are equal because the frame is stored whole.
      put_u32(l->pcap, (u32)frame.size());
      put_u32(l->pcap, (u32)frame.size());
      fwrite(frame.data(), 1, frame.size(), l->pcap);
      // Flushed after each frame so the capture can be read while the link is still in use.
      fflush(l->pcap);
    }
    // Side 0 sends to ends[1] and side 1 to ends[0].
    peer = l->ends[(side & 1) ^ 1];
  }
  if (peer) peer->deliver(peer, frame);
}

int khost_link_pcap(struct khost_link *l, const char *path) {
  FILE *f = fopen(path, "wb");
  if (!f) return -errno;
  put_u32(f, 0xa1b2c3d4);  // microsecond timestamps
  put_u16(f, 2);
  put_u16(f, 4);
  put_u32(f, 0);      // time zone
  put_u32(f, 0);      // accuracy
  put_u32(f, 65535);  // snapshot length
  put_u32(f, 1);      // Ethernet
  fflush(f);
  // The header is complete before the file is put in place under the lock, so no frame record can
  // come ahead of it. An earlier capture on this link is closed and replaced.
  std::lock_guard lk(l->mu);
  if (l->pcap) fclose(l->pcap);
  l->pcap = f;
  return 0;
}

struct khost_test_queue {
  struct khost_endpoint ep;
  struct khost_link *link;
  int side;
  std::mutex mu;
  std::vector<std::vector<u8>> got;
};

static void test_queue_deliver(struct khost_endpoint *ep, const std::vector<u8> &frame) {
  auto *q = (khost_test_queue *)ep->ctx;
  std::lock_guard lk(q->mu);
  q->got.push_back(frame);
}

struct khost_test_queue *khost_test_queue_attach(struct khost_link *link, int side) {
  auto *q = new khost_test_queue;
  q->ep = {test_queue_deliver, q};
  q->link = link;
  q->side = side;
  khost_link_attach(link, side, &q->ep);
  khost_link_describe(link, side, "test queue");
  return q;
}

void khost_test_queue_send(struct khost_test_queue *q, const std::vector<u8> &frame) {
  khost_link_send(q->link, q->side, frame);
}

std::vector<std::vector<u8>> khost_test_queue_take(struct khost_test_queue *q) {
  std::lock_guard lk(q->mu);
  // Leaves an empty queue behind, so each frame is handed out once.
  return std::exchange(q->got, {});
}

void khost_test_queue_free(struct khost_test_queue *q) {
  // Detached before the delete, so that later sends find no endpoint on this side.
  khost_link_attach(q->link, q->side, nullptr);
  khost_link_describe(q->link, q->side, "nothing");
  delete q;
}
