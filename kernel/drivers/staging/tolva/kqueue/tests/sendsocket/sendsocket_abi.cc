// The request block of call 323, laid out as a native process does, and the dump record.
#include "sendsocket_abi.h"

#include <algorithm>

#include "linux/fs.h"
#include "linux/net.h"
#include "net/sock.h"

namespace sst {

// size ends at byte 20 and value starts at 24, the next multiple of 8. These offsets and the ones
// in encode_req describe the same block and have to change together.
const std::initializer_list<ktest::Field> REQ_FIELDS = {
    {"src_fd", 0, 4}, {"dst_fd", 4, 4}, {"kq_fd", 8, 4}, {"flags", 12, 4},
    {"size", 16, 4},  {"value", 24, 8}, {"ctl", 32, 8},  {"udata", 40, 8},
};

std::vector<uint8_t> encode_req(const Req &r) {
  ktest::RecordWriter w(REQ_SIZE);
  w.i32(0, r.src_fd).i32(4, r.dst_fd).i32(8, r.kq_fd).i32(12, r.flags).i32(16, r.size);
  w.u64(24, r.value).u64(32, r.ctl).u64(40, r.udata);
  return w.data();
}

// The call takes one argument, the address of the block, which is copied into fresh memory of p
// each time.
long sendsocket(ktest::Proc &p, const Req &r) {
  std::vector<uint8_t> b = encode_req(r);
  uint64_t a = p.alloc(b.size());
  p.write_mem(a, b.data(), b.size());
  return p.syscall(NR_sendsocket, a);
}

namespace {
std::string stat_path(const char *name) { return std::string("/proc/sys/tolva/sendsocket/") + name; }
}  // namespace

std::string stat_read(ktest::Proc &p, const char *name) {
  long fd = p.open(stat_path(name), O_RDONLY);
  if (fd < 0) return "";
  std::string text;
  uint64_t buf = p.alloc(4096);
  // Reads until the result is 0 or negative, so an error midway ends the text just as the end of
  // the file does, and what was gathered so far is returned.
  for (long n; (n = p.read((int)fd, buf, 4096)) > 0;) {
    std::vector<char> part((size_t)n);
    p.read_mem(buf, part.data(), part.size());
    text.append(part.begin(), part.end());
  }
  p.close((int)fd);
  return text;
}

// A negative result may come from the open or from the write; the caller cannot tell which.
long stat_write(ktest::Proc &p, const char *name, const std::string &text) {
  long fd = p.open(stat_path(name), O_WRONLY);
  if (fd < 0) return fd;
  long n = p.write((int)fd, p.alloc_str(text), text.size());
  p.close((int)fd);
  return n;
}

// The last field ends at 84, while DUMP_SIZE is 88: four bytes of tail padding round the record up
// to a multiple of 8.
const std::initializer_list<ktest::Field> DUMP_FIELDS = {
    {"done", 0, 8},
    {"limit", 8, 8},
    {"size", 16, 4},
    {"type", 20, 4},
    {"waits_on", 24, 4},
    {"inuse", 28, 4},
    {"flags", 32, 8},
    {"result", 40, 4},
    {"reserved", 44, 4},
    {"src_rcvbuf", 48, 4},
    {"src_rmem_alloc", 52, 4},
    {"src_forward_alloc", 56, 4},
    {"dst_sndbuf", 60, 4},
    {"dst_wmem_queued", 64, 4},
    {"dst_wmem_alloc", 68, 4},
    {"dst_forward_alloc", 72, 4},
    {"dst_space", 76, 4},
    {"dst_has_space", 80, 4},
};

namespace {
// A nonzero fill makes even written zeros visible, though a written byte that happens to be 0xAB
// goes unnoticed.
constexpr uint8_t kFill = 0xAB;
}

Dump decode_dump(const std::vector<uint8_t> &raw) {
  Dump d;
  // The search stops at the record's end, so bytes changed beyond it count as overrun and not as
  // written.
  d.written = std::any_of(raw.begin(), raw.begin() + (long)std::min(raw.size(), DUMP_SIZE),
                          [](uint8_t c) { return c != kFill; });
  ktest::RecordReader r(raw);
  d.done = r.u64(0);
  d.limit = r.i64(8);
  d.size = r.i32(16);
  d.type = r.i32(20);
  d.waits_on = r.i32(24);
  d.inuse = r.i32(28);
  d.flags = r.i64(32);
  d.result = r.i32(40);
  d.reserved = r.i32(44);
  d.src_rcvbuf = r.i32(48);
  d.src_rmem_alloc = r.i32(52);
  d.src_forward_alloc = r.i32(56);
  d.dst_sndbuf = r.i32(60);
  d.dst_wmem_queued = r.i32(64);
  d.dst_wmem_alloc = r.i32(68);
  d.dst_forward_alloc = r.i32(72);
  d.dst_space = r.i32(76);
  d.dst_has_space = r.i32(80);
  return d;
}

// When fd has no socket, ret is the lookup's error and written stays false, but the fields are
// still decoded from the fill bytes; look at ret or written before using them.
Dump read_dump(ktest::Proc &p, int fd) {
  // Room past the record too: a dump that wrote beyond it shows as a changed tail.
  std::vector<uint8_t> raw(DUMP_SIZE + 32, kFill);
  long ret = p.run([&] {
    int err = 0;
    struct socket *s = sockfd_lookup(fd, &err);
    if (!s) return (long)err;
    long r = sendsocket_hook->dump(s->sk, raw.data());
    // The reference taken by the lookup is held across the dump and dropped only afterwards, so
    // the sock stays alive while it is read.
    sockfd_put(s);
    return r;
  });
  Dump d = decode_dump(raw);
  d.ret = ret;
  if (std::any_of(raw.begin() + DUMP_SIZE, raw.end(), [](uint8_t c) { return c != kFill; })) d.overrun = true;
  return d;
}

}  // namespace sst
