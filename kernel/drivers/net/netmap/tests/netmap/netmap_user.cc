// The user side of netmap (see netmap_user.h).
#include "drivers/net/netmap/tests/netmap/netmap_user.h"

#include <cstring>

#include "linux/delay.h"
#include "linux/fs.h"
#include "linux/jiffies.h"
#include "linux/mman.h"
#include "linux/poll.h"

namespace nmt {

// Acts as a user program on /dev/netmap from inside a test process. Requests travel as packed
// records at fixed offsets, while rings, slots and buffers are reached through the memory of the
// process. bind() keeps the reply in info and map() sets base and the area sizes; ring() needs
// both, and everything that touches slots or frames goes through ring(). Slots need buffer
// indices, as from fill_indices(), before put_frames() can fill them. Moving cur and avail only
// changes shared memory; the kernel acts on it at the next sync or poll.
std::vector<uint8_t> encode_nmreq(const NmReq &r) {
  ktest::RecordWriter w(NMREQ_SIZE);
  // A name of 16 bytes or more is cut and has no terminator, which is why decode_nmreq bounds its
  // search with strnlen.
  w.bytes(0, r.name.data(), std::min<size_t>(r.name.size(), 16));
  return w.u32(16, r.version)
      .u64(24, r.offset)
      .u64(32, r.memsize)
      .u32(40, r.tx_slots)
      .u32(44, r.rx_slots)
      .u16(48, r.tx_rings)
      .u16(50, r.rx_rings)
      .u16(52, r.ringid)
      .u16(54, r.buf_size)
      .u32(56, r.pool_count)
      .data();
}

NmReq decode_nmreq(const std::vector<uint8_t> &rec) {
  ktest::RecordReader rd(rec);
  NmReq r;
  r.name.assign((const char *)rec.data(), strnlen((const char *)rec.data(), 16));
  r.version = rd.u32(16);
  r.offset = rd.u64(24);
  r.memsize = rd.u64(32);
  r.tx_slots = rd.u32(40);
  r.rx_slots = rd.u32(44);
  r.tx_rings = rd.u16(48);
  r.rx_rings = rd.u16(50);
  r.ringid = rd.u16(52);
  r.buf_size = rd.u16(54);
  r.pool_count = rd.u32(56);
  return r;
}

std::vector<uint8_t> encode_slot(const Slot &s) {
  return ktest::RecordWriter(SLOT_SIZE)
      .u32(0, s.buf_idx)
      .u16(4, s.len)
      .u16(6, s.flags)
      .u16(8, s.offset)
      .u16(10, s.ext_flags)
      .u16(12, s.reserved)
      .u16(14, s.pkt_len)
      .data();
}

Slot decode_slot(const uint8_t *p) {
  ktest::RecordReader rd(p, SLOT_SIZE);
  // The values fill Slot in the order of its members, so that order must match the record.
  return Slot{rd.u32(0), rd.u16(4), rd.u16(6), rd.u16(8), rd.u16(10), rd.u16(12), rd.u16(14)};
}

// Allocated on first use and shared by all requests, so each ioctl overwrites the record of the
// last.
uint64_t NetmapUser::req_addr() {
  if (!req_) req_ = p_.alloc(NMREQ_SIZE);
  return req_;
}

long NetmapUser::open() { return fd = (int)p_.open("/dev/netmap", O_RDWR); }

long NetmapUser::ioctl(unsigned cmd, NmReq *req) {
  if (!req) return p_.ioctl(fd, cmd, 0);
  uint64_t a = req_addr();
  p_.write_mem(a, encode_nmreq(*req).data(), NMREQ_SIZE);
  long r = p_.ioctl(fd, cmd, a);
  // The record is read back even when the ioctl failed, so *req always ends up with what is in
  // user memory afterwards.
  std::vector<uint8_t> back(NMREQ_SIZE);
  p_.read_mem(a, back.data(), NMREQ_SIZE);
  *req = decode_nmreq(back);
  return r;
}

long NetmapUser::pool_request(uint32_t buffers) {
  NmReq r;
  r.pool_count = buffers;
  return ioctl(NIOCPOOLREQ, &r);
}

long NetmapUser::bind(const std::string &ifname, uint16_t ringid) {
  NmReq r;
  r.name = ifname;
  r.ringid = ringid;
  long rc = ioctl(NIOCREGIF, &r);
  // A failed bind leaves the info of an earlier one in place.
  if (rc == 0) info = r;
  return rc;
}

long NetmapUser::map() {
  NmReq pool;
  long rc = ioctl(NIOCPOOLINFO, &pool);
  if (rc) return rc;
  // The offset is where the buffers start in the device's mapping, and so also the size of the
  // ring area before them.
  rings_size = pool.offset;
  bufs_size = pool.memsize;
  buf_size = pool.buf_size;
  // Reserves one range for both areas first. The two fixed mappings then replace it piece by
  // piece, so the buffers start exactly at base + rings_size, as buffer() assumes.
  long a = p_.mmap(0, rings_size + bufs_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS);
  if (a < 0) return a;
  long r = p_.mmap((uint64_t)a, rings_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
  if (r < 0) return r;
  // An empty pool has no buffers, and an mmap of length 0 would fail.
  if (bufs_size) {
    r = p_.mmap((uint64_t)a + rings_size, bufs_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, rings_size);
    if (r < 0) return r;
  }
  // Set only when both mappings hold; close() takes a nonzero base as the sign that there is
  // something to unmap.
  base = (uint64_t)a;
  return 0;
}

// The table after the interface header holds signed offsets from that header, transmit rings
// first. The stored count leaves out the host ring, hence the + 1: with one hardware ring ntx is
// 2, so receive ring 0 is entry 2 and the host receive ring entry 3.
uint64_t NetmapUser::ring(bool tx, uint32_t r) {
  uint64_t nifp = base + info.offset;
  uint32_t ntx = p_.get<uint32_t>(nifp + IF_TX_RINGS) + 1;
  uint64_t entry = nifp + IF_RING_OFS + 8 * (tx ? r : ntx + r);
  return nifp + (uint64_t)p_.get<int64_t>(entry);
}

uint32_t NetmapUser::ring_u32(bool tx, uint32_t r, size_t field) { return p_.get<uint32_t>(ring(tx, r) + field); }
void NetmapUser::set_ring_u32(bool tx, uint32_t r, size_t field, uint32_t v) {
  p_.put<uint32_t>(ring(tx, r) + field, v);
}

Slot NetmapUser::slot(bool tx, uint32_t r, uint32_t i) {
  uint8_t b[SLOT_SIZE];
  p_.read_mem(ring(tx, r) + RING_SLOTS + SLOT_SIZE * i, b, SLOT_SIZE);
  return decode_slot(b);
}

void NetmapUser::set_slot(bool tx, uint32_t r, uint32_t i, const Slot &s) {
  p_.write_mem(ring(tx, r) + RING_SLOTS + SLOT_SIZE * i, encode_slot(s).data(), SLOT_SIZE);
}

std::vector<uint8_t> NetmapUser::buffer(uint32_t idx, uint32_t off, uint32_t len) {
  std::vector<uint8_t> out(len);
  p_.read_mem(base + rings_size + (uint64_t)idx * buf_size + off, out.data(), len);
  return out;
}

void NetmapUser::write_buffer(uint32_t idx, const std::vector<uint8_t> &bytes, uint32_t off) {
  p_.write_mem(base + rings_size + (uint64_t)idx * buf_size + off, bytes.data(), bytes.size());
}

// Numbers the slots of all transmit rings, then all receive rings, host rings included. With one
// hardware ring each way and 64 slots a ring, starting at 2 uses 2 to 257 and returns 258, the
// next free index.
uint32_t NetmapUser::fill_indices(uint32_t first) {
  uint32_t next = first;
  for (bool tx : {true, false}) {
    uint32_t n = (tx ? info.tx_rings : info.rx_rings) + 1;
    for (uint32_t r = 0; r < n; r++) {
      uint32_t slots = ring_u32(tx, r, RING_NUM_SLOTS);
      for (uint32_t i = 0; i < slots; i++) {
        // Read first, so that the other fields of the slot stay as they are.
        Slot s = slot(tx, r, i);
        s.buf_idx = next++;
        set_slot(tx, r, i, s);
      }
    }
  }
  return next;
}

uint32_t NetmapUser::put_frames(bool tx, uint32_t r, const std::vector<std::vector<uint8_t>> &frames) {
  uint32_t n = ring_u32(tx, r, RING_NUM_SLOTS);
  uint32_t cur = ring_u32(tx, r, RING_CUR), avail = ring_u32(tx, r, RING_AVAIL);
  uint32_t done = 0;
  for (const auto &f : frames) {
    // The ring is full: the remaining frames are dropped and the caller sees a count below
    // frames.size().
    if (done == avail) break;
    Slot s = slot(tx, r, cur);
    // Written from the start of the buffer, hence offset 0 below. A frame longer than buf_size
    // would run into the next buffer.
    write_buffer(s.buf_idx, f);
    s.len = (uint16_t)f.size();
    s.offset = 0;
    set_slot(tx, r, cur, s);
    // Wraps at the end of the ring: with 64 slots, 63 is followed by 0.
    cur = cur + 1 == n ? 0 : cur + 1;
    done++;
  }
  // Published after the slots are filled, so the indices never cover a slot that is not ready.
  set_ring_u32(tx, r, RING_CUR, cur);
  set_ring_u32(tx, r, RING_AVAIL, avail - done);
  return done;
}

// Copies out all that avail offers and marks it consumed; the slots go back to the kernel at the
// next sync.
std::vector<std::vector<uint8_t>> NetmapUser::take_frames(bool tx, uint32_t r) {
  uint32_t n = ring_u32(tx, r, RING_NUM_SLOTS);
  uint32_t cur = ring_u32(tx, r, RING_CUR), avail = ring_u32(tx, r, RING_AVAIL);
  std::vector<std::vector<uint8_t>> out;
  for (uint32_t i = 0; i < avail; i++) {
    Slot s = slot(tx, r, cur);
    out.push_back(buffer(s.buf_idx, s.offset, s.len));
    cur = cur + 1 == n ? 0 : cur + 1;
  }
  set_ring_u32(tx, r, RING_CUR, cur);
  set_ring_u32(tx, r, RING_AVAIL, 0);
  return out;
}

// Returns the revents bits, 0 on a timeout, or the negative error of the call itself.
long NetmapUser::poll(short events, int timeout_ms) {
  if (!pfd_) pfd_ = p_.alloc(8);
  uint64_t a = pfd_;
  p_.write_mem(a, ktest::encode_pollfd(fd, events).data(), 8);
  long r = p_.poll(a, 1, timeout_ms);
  if (r < 0) return r;
  std::vector<uint8_t> rec(8);
  p_.read_mem(a, rec.data(), 8);
  return ktest::pollfd_revents(rec);
}

long NetmapUser::close() {
  // Unmapped before the close, because a mapping keeps the file open by itself.
  if (base) p_.munmap(base, rings_size + bufs_size);
  base = 0;
  long r = p_.close(fd);
  fd = -1;
  return r;
}

// Runs remove in one thread while another closes the binding after a delay, and returns the
// jiffies of both so that the caller can compare them.
NetmapUser::RemoveTimes NetmapUser::remove_while_bound(const std::function<void()> &remove, unsigned close_after_ms) {
  ktest::Proc rt = p_.spawn_thread(), ct = p_.spawn_thread();
  ktest::Async removed = rt.async([&](ktest::Proc &q) {
    return q.run([&] {
      remove();
      return (long)jiffies;
    });
  });
  ktest::Async closed = ct.async([&](ktest::Proc &q) {
    q.run([&] {
      msleep(close_after_ms);
      return 0L;
    });
    NetmapUser v(q);  // the same descriptor and mapping, closed from this thread
    // v has to carry base and the sizes as well, or its close() would leave the mapping behind.
    v.fd = fd;
    v.base = base;
    v.rings_size = rings_size;
    v.bufs_size = bufs_size;
    // Taken before the close, so a removal that waits for the close cannot have an earlier time.
    long at = (long)jiffies;
    return v.close() == 0 ? at : -1L;
  });
  // Waits for both threads, whose lambdas use this object and the arguments by reference.
  RemoveTimes t = {closed.get(), removed.get()};
  // The descriptor and mapping went with v, so this object must not release them again.
  fd = -1;
  base = 0;
  rt.exit(0);
  ct.exit(0);
  return t;
}

}  // namespace nmt
