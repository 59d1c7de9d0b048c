/*
 * Converts Region values to and from the byte layouts of the datamover system calls, and issues
 * those calls from a test process. The wrappers place a descriptor array in that process's memory,
 * pass its address through call(), and decode the same memory afterwards, so results are what the
 * process itself would see. One compat flag picks record layout, allocation and gate together, so
 * it must stay the same through a whole call. The _raw forms skip the array setup and take an
 * address and count as they are.
 */
#include "datamover_abi.h"

namespace dmt {

using ktest::RecordReader;
using ktest::RecordWriter;

// Bytes 4 to 7 get no field here: the 64-bit address starts at 8 to keep its alignment.
std::vector<uint8_t> encode_region(const Region &r) {
  return RecordWriter(CS_REGION_SIZE)
      .i32(0, r.id)
      .u64(8, r.addr)
      .u32(16, r.size)
      .u32(20, r.offset)
      .u32(24, r.length)
      .data();
}

// With a four-byte address the gap of the native layout goes away, and each field after id sits at
// a lower offset.
std::vector<uint8_t> encode_region32(const Region &r) {
  return RecordWriter(CS_REGION32_SIZE)
      .i32(0, r.id)
      .u32(4, (uint32_t)r.addr)
      .u32(8, r.size)
      .u32(12, r.offset)
      .u32(16, r.length)
      .data();
}

Region decode_region(const uint8_t *p) {
  RecordReader r(p, CS_REGION_SIZE);
  return Region{r.i32(0), r.u64(8), r.u32(16), r.u32(20), r.u32(24)};
}

// The address is widened with zeros, so a Region survives encode and decode unchanged only if its
// addr is below 4 GiB.
Region decode_region32(const uint8_t *p) {
  RecordReader r(p, CS_REGION32_SIZE);
  return Region{r.i32(0), r.u32(4), r.u32(8), r.u32(12), r.u32(16)};
}

// Bytes from 2 on depend on their position, so a shifted copy is noticeable. The sum wraps at 256:
// with fill 0xF0, byte 2 is 0xF2 and byte 16 is 0x00.
std::vector<uint8_t> encode_ctl(uint16_t flags, uint8_t fill) {
  RecordWriter w(CS_CTL_SIZE);
  for (size_t i = 2; i < CS_CTL_SIZE; i++) w.u8(i, (uint8_t)(fill + i));
  return w.u16(0, flags).data();
}

static size_t rec_size(bool compat) { return compat ? CS_REGION32_SIZE : CS_REGION_SIZE; }

// count is raised to in.size() so that the initial records fit; with one record in and count 4,
// room for four is made and only the first is written. The Proc is kept by reference and must
// outlive this object.
Descs::Descs(ktest::Proc &p, const std::vector<Region> &in, size_t count, bool compat)
    : p_(p), count_(count < in.size() ? in.size() : count), compat_(compat) {
  // The extra byte keeps the request above zero when there are no records, so the call still gets
  // an address.
  addr_ = p.alloc(count_ * rec_size(compat) + 1, compat);
  for (size_t i = 0; i < in.size(); i++) {
    std::vector<uint8_t> b = compat ? encode_region32(in[i]) : encode_region(in[i]);
    p.write_mem(addr_ + i * b.size(), b.data(), b.size());
  }
}

std::vector<uint8_t> Descs::raw() const {
  std::vector<uint8_t> b(count_ * rec_size(compat_));
  p_.read_mem(addr_, b.data(), b.size());
  return b;
}

// Declared ahead because Descs::read needs it before its body appears.
static std::vector<Region> read_regions(ktest::Proc &p, uint64_t at, size_t n, bool compat);

// n is capped at the array's size, so a large return value cannot make this read past the end.
std::vector<Region> Descs::read(size_t n) const { return read_regions(p_, addr_, n < count_ ? n : count_, compat_); }

static long call(ktest::Proc &p, bool compat, unsigned nr, unsigned long a0, unsigned long a1 = 0, unsigned long a2 = 0,
                 unsigned long a3 = 0, unsigned long a4 = 0, unsigned long a5 = 0) {
  return compat ? p.syscall32(nr, a0, a1, a2, a3, a4, a5) : p.syscall(nr, a0, a1, a2, a3, a4, a5);
}

long cs_alloc_raw(ktest::Proc &p, int bytes, uint64_t desc, int regions, bool compat) {
  // The casts sign-extend, so a count of -1 reaches the gate as all ones in 64 bits.
  return call(p, compat, __NR_cs_alloc, (unsigned long)(long)bytes, desc, (unsigned long)(long)regions);
}
long cs_free_raw(ktest::Proc &p, uint64_t desc, int count, bool compat) {
  return call(p, compat, __NR_cs_free, desc, (unsigned long)(long)count);
}
long cs_clone_raw(ktest::Proc &p, uint64_t desc, int count, bool compat) {
  return call(p, compat, __NR_cs_clone, desc, (unsigned long)(long)count);
}
long cs_init(ktest::Proc &p, unsigned long size, bool compat) { return call(p, compat, __NR_cs_init, size); }

static std::vector<Region> read_regions(ktest::Proc &p, uint64_t at, size_t n, bool compat) {
  std::vector<uint8_t> b(n * rec_size(compat));
  p.read_mem(at, b.data(), b.size());
  std::vector<Region> v;
  for (size_t i = 0; i < n; i++)
    v.push_back(compat ? decode_region32(&b[i * CS_REGION32_SIZE]) : decode_region(&b[i * CS_REGION_SIZE]));
  return v;
}

Result cs_alloc(ktest::Proc &p, int bytes, int regions, bool compat, uint64_t buf) {
  // A zero or negative regions still gets room for one record, while the call below receives the
  // number unchanged.
  if (!buf) buf = p.alloc((regions > 0 ? (size_t)regions : 1) * rec_size(compat), compat);
  Result r;
  r.ret = cs_alloc_raw(p, bytes, buf, regions, compat);
  // Only a positive return is a record count; on zero or an error the list stays empty.
  if (r.ret > 0) r.regions = read_regions(p, buf, (size_t)r.ret, compat);
  return r;
}

static std::vector<Region> id_records(const std::vector<int> &ids) {
  std::vector<Region> v;
  for (int id : ids) v.push_back(Region{id, 0, 0, 0, 0});
  return v;
}

long cs_free(ktest::Proc &p, const std::vector<int> &ids, bool compat) {
  Descs d(p, id_records(ids), ids.size(), compat);
  return cs_free_raw(p, d.addr(), (int)ids.size(), compat);
}

long cs_clone(ktest::Proc &p, const std::vector<int> &ids, bool compat) {
  Descs d(p, id_records(ids), ids.size(), compat);
  return cs_clone_raw(p, d.addr(), (int)ids.size(), compat);
}

long cs_send(ktest::Proc &p, int fd, const std::vector<Region> &entries, int flags, const std::vector<uint8_t> *ctl,
             bool compat, std::vector<Region> *after) {
  Descs d(p, entries, entries.size(), compat);
  // Without a control block the call gets address 0.
  uint64_t uctl = 0;
  if (ctl) uctl = put_data(p, *ctl, compat);
  long r = call(p, compat, __NR_cs_send, (unsigned long)(long)fd, d.addr(), entries.size(), (unsigned long)(long)flags,
                uctl);
  // Read back even when the call failed, so a test can check what an error left in the entries.
  if (after) *after = d.read(entries.size());
  return r;
}

Recv cs_recv(ktest::Proc &p, int fd, const RecvArgs &a) {
  // The array holds at least one record even for a count of 0 or -1, which is passed on as given.
  size_t n = a.count > 0 ? (size_t)a.count : 1;
  Descs d(p, a.in, n, a.compat);
  uint64_t uctl = 0;
  // The 0xEE fill shows afterwards which control bytes the call wrote.
  if (a.want_ctl) uctl = put_data(p, std::vector<uint8_t>(CS_CTL_SIZE, 0xEE), a.compat);
  Recv r;
  r.ret = call(p, a.compat, __NR_cs_recv, (unsigned long)(long)fd, d.addr(), (unsigned long)(long)a.count,
               (unsigned long)(long)a.flags, (unsigned long)(long)a.limit, uctl);
  if (r.ret > 0) r.regions = d.read((size_t)r.ret);
  if (a.want_ctl) r.ctl = get_data(p, uctl, CS_CTL_SIZE);
  r.raw = d.raw();
  return r;
}

// sv is left untouched on failure. The 8 bytes hold the two 32-bit descriptors.
long envoy_pair(ktest::Proc &p, int protocol, int sv[2]) {
  uint64_t u = p.alloc(8);
  long r = p.syscall(53 /* socketpair */, 11 /* AF_ENVOY */, 5 /* SOCK_SEQPACKET */, (unsigned long)protocol, u);
  if (r == 0) {
    sv[0] = p.get<int32_t>(u);
    sv[1] = p.get<int32_t>(u + 4);
  }
  return r;
}

uint64_t put_data(ktest::Proc &p, const std::vector<uint8_t> &data, bool compat) {
  // Empty data still gets one byte, so the address returned is that of an allocation.
  uint64_t a = p.alloc(data.size() ? data.size() : 1, compat);
  p.write_mem(a, data.data(), data.size());
  return a;
}

std::vector<uint8_t> get_data(ktest::Proc &p, uint64_t addr, size_t n) {
  std::vector<uint8_t> b(n);
  p.read_mem(addr, b.data(), n);
  return b;
}

std::vector<uint8_t> pattern(size_t n, int seed) {
  std::vector<uint8_t> b(n);
  // The i >> 8 term stops the pattern from repeating every 256 bytes: with seed 0, byte 0 is 1 but
  // byte 256 is 14 (1792 + 13 + 1, modulo 256). Seeds that differ by a multiple of 256 give equal
  // bytes.
  for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(i * 7 + (i >> 8) * 13 + (size_t)seed * 31 + 1);
  return b;
}

}  // namespace dmt
