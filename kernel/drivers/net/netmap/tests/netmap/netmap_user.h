#pragma once
// The user side of netmap for tests and init steps: byte-exact encoders of the request record
// and readers of the shared records (on testing/abi.h), and a process that opens the device,
// asks for a pool, binds, maps the region, fills the rings' buffer indices, enables, moves
// frames through the slots and syncs or polls, all through the calls a process makes.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "testing/abi.h"
#include "testing/harness.h"

namespace nmt {

constexpr unsigned NIOCGETINFO = 0xc0486991, NIOCREGIF = 0xc0486992, NIOCUNREGIF = 0x6993, NIOCTXSYNC = 0x6994,
                   NIOCRXSYNC = 0x6995, NIOCPOOLINFO = 0xc0486996, NIOCENABLE = 0x6997, NIOCPOOLREQ = 0xc0486998;
constexpr uint16_t NO_TX_POLL = 0x1000, SW_RING = 0x2000, HW_RING = 0x4000;

// netmap_request, 72 bytes.
constexpr size_t NMREQ_SIZE = 72;
struct NmReq {
  std::string name;
  uint32_t version = 2;
  uint64_t offset = 0, memsize = 0;
  uint32_t tx_slots = 0, rx_slots = 0;
  uint16_t tx_rings = 0, rx_rings = 0, ringid = 0, buf_size = 0;
  uint32_t pool_count = 0;
};
std::vector<uint8_t> encode_nmreq(const NmReq &r);
NmReq decode_nmreq(const std::vector<uint8_t> &rec);

// netmap_if: 32 bytes, then one signed 64-bit ring offset per ring.
constexpr size_t IF_NAME = 0, IF_VERSION = 16, IF_RX_RINGS = 20, IF_TX_RINGS = 24, IF_RING_OFS = 32;
// netmap_ring: 48 bytes, then 16 per slot.
constexpr size_t RING_BUF_OFS = 0, RING_NUM_SLOTS = 8, RING_AVAIL = 12, RING_CUR = 16, RING_RESERVED = 20,
                 RING_BUF_SIZE = 24, RING_FLAGS = 26, RING_TS = 32, RING_SLOTS = 48;
constexpr size_t SLOT_SIZE = 16;
struct Slot {
  uint32_t buf_idx = 0;
  uint16_t len = 0, flags = 0, offset = 0, ext_flags = 0, reserved = 0, pkt_len = 0;
  bool operator==(const Slot &) const = default;
};
std::vector<uint8_t> encode_slot(const Slot &s);
Slot decode_slot(const uint8_t *p);

class NetmapUser {
 public:
  explicit NetmapUser(ktest::Proc &p) : p_(p) {}
  long open();                                                // the descriptor, or -errno
  long ioctl(unsigned cmd, NmReq *req = nullptr);             // the record goes in and comes back
  long pool_request(uint32_t buffers);                        // NIOCPOOLREQ
  long bind(const std::string &ifname, uint16_t ringid = 0);  // NIOCREGIF; fills `info`
  long map();                                 // the interfaces and rings at offset 0, the buffers right behind
  uint32_t fill_indices(uint32_t first = 2);  // distinct indices in every slot of every ring
  long enable() { return ioctl(NIOCENABLE); }
  long txsync() { return ioctl(NIOCTXSYNC); }
  long rxsync() { return ioctl(NIOCRXSYNC); }
  long poll(short events, int timeout_ms = 0);  // revents, or -errno
  long close();                                 // unmaps the region (the mapping holds the file too) and closes

  // The mapped region. Ring r of a direction; r == the hardware ring count is the host ring.
  uint64_t ring(bool tx, uint32_t r);
  uint32_t ring_u32(bool tx, uint32_t r, size_t field);
  void set_ring_u32(bool tx, uint32_t r, size_t field, uint32_t v);
  Slot slot(bool tx, uint32_t r, uint32_t i);
  void set_slot(bool tx, uint32_t r, uint32_t i, const Slot &s);
  std::vector<uint8_t> buffer(uint32_t idx, uint32_t off, uint32_t len);
  void write_buffer(uint32_t idx, const std::vector<uint8_t> &bytes, uint32_t off = 0);
  // Writes frames into the slots from cur on and advances cur and avail (no sync); the
  // number written.
  uint32_t put_frames(bool tx, uint32_t r, const std::vector<std::vector<uint8_t>> &frames);
  // Reads the frames between cur and cur + avail and gives them back (cur advances, avail 0).
  std::vector<std::vector<uint8_t>> take_frames(bool tx, uint32_t r);

  // The virtual times (jiffies) at which remove(), run on a thread of the process, returned
  // and at which another thread closed this binding's descriptor after close_after_ms: a
  // device removed while bound.
  struct RemoveTimes {
    long closed_at, removed_at;
  };
  RemoveTimes remove_while_bound(const std::function<void()> &remove, unsigned close_after_ms);
  int fd = -1;
  NmReq info;               // the reply of the last bind
  uint64_t base = 0;        // where the region is mapped
  uint64_t rings_size = 0;  // interfaces and rings (the buffers follow)
  uint64_t bufs_size = 0;
  uint32_t buf_size = 2048;

 private:
  uint64_t req_addr();
  ktest::Proc &p_;
  uint64_t req_ = 0;
  uint64_t pfd_ = 0;
};

}  // namespace nmt
