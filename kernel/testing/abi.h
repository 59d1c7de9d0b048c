#pragma once
// Byte-exact encoders of user ABI records: a little-endian writer and reader with explicit
// offsets, and a layout checker against a field table.
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace ktest {

class RecordWriter {
 public:
  explicit RecordWriter(size_t size) : buf_(size, 0) {}
  RecordWriter &u8(size_t off, uint8_t v) { return put(off, v, 1); }
  RecordWriter &u16(size_t off, uint16_t v) { return put(off, v, 2); }
  RecordWriter &u32(size_t off, uint32_t v) { return put(off, v, 4); }
  RecordWriter &u64(size_t off, uint64_t v) { return put(off, v, 8); }
  RecordWriter &i16(size_t off, int16_t v) { return put(off, (uint16_t)v, 2); }
  RecordWriter &i32(size_t off, int32_t v) { return put(off, (uint32_t)v, 4); }
  RecordWriter &i64(size_t off, int64_t v) { return put(off, (uint64_t)v, 8); }
  RecordWriter &bytes(size_t off, const void *p, size_t n);
  const std::vector<uint8_t> &data() const { return buf_; }
  size_t size() const { return buf_.size(); }

 private:
  RecordWriter &put(size_t off, uint64_t v, size_t n);
  std::vector<uint8_t> buf_;
};

class RecordReader {
 public:
  RecordReader(const void *p, size_t n) : p_((const uint8_t *)p), n_(n) {}
  explicit RecordReader(const std::vector<uint8_t> &v) : RecordReader(v.data(), v.size()) {}
  uint8_t u8(size_t off) const { return (uint8_t)get(off, 1); }
  uint16_t u16(size_t off) const { return (uint16_t)get(off, 2); }
  uint32_t u32(size_t off) const { return (uint32_t)get(off, 4); }
  uint64_t u64(size_t off) const { return get(off, 8); }
  int16_t i16(size_t off) const { return (int16_t)get(off, 2); }
  int32_t i32(size_t off) const { return (int32_t)get(off, 4); }
  int64_t i64(size_t off) const { return (int64_t)get(off, 8); }

 private:
  uint64_t get(size_t off, size_t n) const;
  const uint8_t *p_;
  size_t n_;
};

struct Field {
  const char *name;
  size_t offset;
  size_t size;
};

// Checks that the fields lie inside a record of `size` bytes, in order, without overlap,
// and (when `actual` is given) at the offsets the compiled structure has.
bool check_layout(const char *record, size_t size, std::initializer_list<Field> expected,
                  std::initializer_list<Field> actual, std::string *why);

// struct pollfd {int fd; short events; short revents;}: 8 bytes.
std::vector<uint8_t> encode_pollfd(int fd, short events, short revents = 0);
short pollfd_revents(const std::vector<uint8_t> &rec);

// The boot-flash request {int dev_major, dev_minor, sector, rw; void *buffer}: 24 bytes.
inline std::vector<uint8_t> encode_kxreq(int32_t major, int32_t minor, int32_t sector, int32_t rw, uint64_t buffer) {
  return RecordWriter(24).i32(0, major).i32(4, minor).i32(8, sector).i32(12, rw).u64(16, buffer).data();
}

// The inline configuration ioctls' argument (iil2_ioctl_struct), 528 bytes: the command (the
// reply's retval) at 0, then ints from offset 4; every other byte is `fill`.
constexpr size_t kIil2Size = 528;
constexpr size_t kIil2PortStatus = 4, kIil2PortCounters = 8, kIil2PortDevname = 60, kIil2ConfigDevname = 4,
                 kIil2DevnameLen = 20;
inline std::vector<uint8_t> encode_iil2(int32_t command, std::initializer_list<int32_t> body, uint8_t fill = 0) {
  RecordWriter w(kIil2Size);
  for (size_t i = 0; i < kIil2Size; i++) w.u8(i, fill);
  w.i32(0, command);
  size_t off = 4;
  for (int32_t v : body) {
    w.i32(off, v);
    off += 4;
  }
  return w.data();
}

// struct ifreq {char ifr_name[16]; union {...; void *ifr_data;}}: 40 bytes, the union at 16.
constexpr size_t kIfreqSize = 40, kIfreqUnion = 16;
inline std::vector<uint8_t> encode_ifreq_data(const std::string &name, uint64_t data) {
  RecordWriter w(kIfreqSize);
  w.bytes(0, name.data(), name.size() < 15 ? name.size() : 15);
  return w.u64(kIfreqUnion, data).data();
}
// The MII request in the union: {u16 phy_id, reg_num, val_in, val_out}.
inline std::vector<uint8_t> encode_ifreq_mii(const std::string &name, uint16_t phy_id, uint16_t reg, uint16_t val = 0) {
  RecordWriter w(kIfreqSize);
  w.bytes(0, name.data(), name.size() < 15 ? name.size() : 15);
  return w.u16(kIfreqUnion, phy_id).u16(kIfreqUnion + 2, reg).u16(kIfreqUnion + 4, val).data();
}
constexpr size_t kMiiValOut = kIfreqUnion + 6;

// ethtool requests: {u32 cmd; u32 reserved; u64 sset_mask; u32 data[]} (16 bytes, then a
// count per set) and {u32 cmd; u32 string_set; u32 len; u8 data[]} (12 bytes, then len
// strings of 32 bytes); room is left for `sets` counts or `strings` strings.
constexpr uint32_t kEthtoolGstrings = 0x1b, kEthtoolGssetInfo = 0x37;
constexpr size_t kSsetInfoSize = 16, kGstringsSize = 12, kGstringLen = 32;
inline std::vector<uint8_t> encode_ethtool_sset_info(uint64_t mask, size_t sets) {
  return RecordWriter(kSsetInfoSize + 4 * sets).u32(0, kEthtoolGssetInfo).u64(8, mask).data();
}
inline std::vector<uint8_t> encode_ethtool_gstrings(uint32_t set, size_t strings) {
  return RecordWriter(kGstringsSize + kGstringLen * strings).u32(0, kEthtoolGstrings).u32(4, set).data();
}

// struct sockaddr_nl {u16 nl_family (16); u16 pad; u32 nl_pid; u32 nl_groups}: 12 bytes.
constexpr size_t kSockaddrNlSize = 12;
inline std::vector<uint8_t> encode_sockaddr_nl(uint32_t pid, uint32_t groups, uint16_t family = 16) {
  return RecordWriter(kSockaddrNlSize).u16(0, family).u32(4, pid).u32(8, groups).data();
}
// struct nlmsghdr {u32 len; u16 type; u16 flags; u32 seq; u32 pid}: 16 bytes, then payload.
constexpr size_t kNlmsghdrSize = 16;
inline std::vector<uint8_t> encode_nlmsghdr(uint32_t len, uint16_t type, uint16_t flags, uint32_t seq, uint32_t pid) {
  return RecordWriter(kNlmsghdrSize).u32(0, len).u16(4, type).u16(6, flags).u32(8, seq).u32(12, pid).data();
}

}  // namespace ktest
