// The user ABI: record layouts, native and 32-bit copy-in and copy-out, and faults.
#include "kqueue_fixture.h"

using namespace kqt;
using ktest::Field;

// Pins the byte layout of the records and the argument block, then drives kevent through those
// bytes. The layout test compares sizes and offsets and checks that the encoders agree with the
// kernel side's field reader; the later tests build their calls on these encoders. The 32-bit
// tests send or receive in one ABI and compare with known wide values, so widening on copy-in and
// cutting on copy-out are seen separately. The fault test hands over one unmapped pointer at a
// time in both ABIs. Source levels set through level() decide whether a registered knote has an
// event to copy out.
TEST(KqueueAbi, RecordLayouts) {
  std::string why;
  EXPECT_TRUE(ktest::check_layout(
      "kevent", KEVENT_SIZE,
      {{"ident", 0, 8}, {"filter", 8, 2}, {"flags", 10, 2}, {"fflags", 12, 4}, {"data", 16, 8}, {"udata", 24, 8}}, {},
      &why))
      << why;
  EXPECT_TRUE(ktest::check_layout(
      "kevent32", KEVENT32_SIZE,
      {{"ident", 0, 4}, {"filter", 4, 2}, {"flags", 6, 2}, {"fflags", 8, 4}, {"data", 12, 4}, {"udata", 16, 4}}, {},
      &why))
      << why;
  // The native block has holes: fd, nchanges and nevents take 4 bytes, but each is followed by an
  // 8-byte pointer that must start on a multiple of 8. So nchanges at 16 ends at 20 and eventlist
  // starts at 24. The probe's offsets are matched against the literal table.
  size_t off[7];
  kqt_args_offsets(off);
  EXPECT_TRUE(ktest::check_layout("kevent_args", ARGS_SIZE,
                                  {{"fd", 0, 4},
                                   {"changelist", 8, 8},
                                   {"nchanges", 16, 4},
                                   {"eventlist", 24, 8},
                                   {"nevents", 32, 4},
                                   {"timeout", 40, 8},
                                   {"nprocessed", 48, 8}},
                                  {{"fd", off[0], 4},
                                   {"changelist", off[1], 8},
                                   {"nchanges", off[2], 4},
                                   {"eventlist", off[3], 8},
                                   {"nevents", off[4], 4},
                                   {"timeout", off[5], 8},
                                   {"nprocessed", off[6], 8}},
                                  &why))
      << why;
  // With 4-byte pointers nothing needs padding, so the seven fields follow each other and the last
  // ends at 28.
  EXPECT_TRUE(ktest::check_layout("kevent_args32", ARGS32_SIZE,
                                  {{"fd", 0, 4},
                                   {"changelist", 4, 4},
                                   {"nchanges", 8, 4},
                                   {"eventlist", 12, 4},
                                   {"nevents", 16, 4},
                                   {"timeout", 20, 4},
                                   {"nprocessed", 24, 4}},
                                  {}, &why))
      << why;
  EXPECT_EQ(encode_timespec(1, 2).size(), 16u);
  EXPECT_EQ(encode_timespec32(1, 2).size(), 8u);

  // The encoders write the bytes the kernel's structures read.
  Kev k{0x1122334455667788ull, -7, 0x0a0b, 0xdeadbeef, -5, 0x8877665544332211ull};
  // Every field has a different value, and the wide ones differ in each byte, so a swapped,
  // shifted or shortened field cannot pass unnoticed.
  auto b = encode_kevent(k);
  int64_t f[6];
  kqt_kevent_fields(b.data(), f);
  EXPECT_EQ((uint64_t)f[0], k.ident);
  EXPECT_EQ(f[1], -7);
  EXPECT_EQ(f[2], 0x0a0b);
  // fflags is unsigned and must widen to a positive 64-bit number, while filter and data keep
  // their sign as -7 and -5.
  EXPECT_EQ(f[3], 0xdeadbeef);
  EXPECT_EQ(f[4], -5);
  EXPECT_EQ((uint64_t)f[5], k.udata);
  EXPECT_EQ(decode_kevent(b.data()), k);
  auto b32 = encode_kevent32(k);
  EXPECT_EQ(b32.size(), 20u);
  // Records are little-endian and ident is cut to 0x55667788, so its first byte is 0x88. The
  // filter -7 is 0xfff9 in 16 bits, which puts 0xf9 at offset 4.
  EXPECT_EQ(b32[0], 0x88);
  EXPECT_EQ(b32[4], 0xf9);   // -7
  EXPECT_EQ(b32[12], 0xfb);  // -5, low 32 bits
}

TEST_F(KqTest, CompatCopyInZeroExtends) {
  int kq = (int)kqueue(p);
  // A 32-bit data of -1 is 4294967295 wide: a valid timer period, where a native -1 is not.
  Call c;
  c.compat = true;
  c.changes = {kev(0xfffffff0u, EVFILT_TIMER, EV_ADD, 0, -1, 0)};
  EXPECT_EQ(kevent(p, kq, c).ret, 0);
  EXPECT_EQ(change(p, kq, kev(5, EVFILT_TIMER, EV_ADD, 0, -1)).ret, -EINVAL);
  // The ident came in as 0xfffffff0, not sign-extended.
  EXPECT_EQ(change(p, kq, kev(0xfffffff0u, EVFILT_TIMER, EV_DELETE)).ret, 0);

  // udata 0x80000001 reads back natively unchanged.
  c.changes = {src(3, EV_ADD, 0x80000001u)};
  ASSERT_EQ(kevent(p, kq, c).ret, 0);
  level(3, 1);
  auto n = collect(p, kq);
  ASSERT_EQ(n.ret, 1);
  EXPECT_EQ(n.events[0].udata, 0x80000001u);
  EXPECT_EQ(n.events[0].ident, 3u);
  level(3, 0);
  p.close(kq);
}

// Native registration holds values wider than 32 bits, and a 32-bit collection must drop the upper
// half without failing. The level 0x100000005 comes back as 5, and udata 0x1234567890 as
// 0x34567890.
TEST_F(KqTest, CompatCopyOutKeepsLow32Bits) {
  int kq = (int)kqueue(p);
  ASSERT_EQ(change(p, kq, src(2, EV_ADD, 0x1234567890ull)).ret, 0);
  level(2, 0x100000005l);
  Call c;
  c.compat = true;
  c.nevents = 4;
  auto r = kevent(p, kq, c);
  ASSERT_EQ(r.ret, 1);
  EXPECT_EQ(r.events[0].ident, 2u);
  EXPECT_EQ(r.events[0].filter, KQT_FILTER);
  EXPECT_EQ(r.events[0].data, 5);
  EXPECT_EQ(r.events[0].udata, 0x34567890u);
  level(2, 0);
  p.close(kq);
}

TEST_F(KqTest, CompatRecordsDecodeFieldByField) {
  int kq = (int)kqueue(p, true);
  ASSERT_GE(kq, 0);
  // Raw 20-byte change records: the second one's filter is refused and comes back as an
  // error event with every field where the 32-bit caller put it.
  auto r1 = encode_kevent32(src(1, EV_ADD, 0xa1));
  auto r2 = ktest::RecordWriter(20).u32(0, 17).i16(4, -3).u16(6, EV_ADD).u32(8, 0x55).u32(12, 9).u32(16, 0xb2).data();
  // The records are joined with no gap, so the second starts at byte 20. A kernel that stepped by
  // the native 32 bytes would read it from the wrong place.
  std::vector<uint8_t> changes(r1);
  changes.insert(changes.end(), r2.begin(), r2.end());
  uint64_t ch = p.alloc(changes.size(), true);
  p.write_mem(ch, changes.data(), changes.size());
  uint64_t ev = p.alloc(20 * 4, true);
  Args a;
  a.fd = kq;
  a.changelist = ch;
  a.nchanges = 2;
  a.eventlist = ev;
  a.nevents = 4;
  auto blk = encode_args32(a);
  uint64_t ua = p.alloc(blk.size(), true);
  p.write_mem(ua, blk.data(), blk.size());
  // One record comes back: the error for the second change. The first change succeeds, and success
  // produces no event.
  ASSERT_EQ(kevent_raw(p, ua, true), 1);
  uint8_t out[20];
  p.read_mem(ev, out, 20);
  ktest::RecordReader rr(out, 20);
  EXPECT_EQ(rr.u32(0), 17u);
  EXPECT_EQ(rr.i16(4), -3);
  // The error event is the change itself with two edits: EV_ERROR is added to flags, and data,
  // sent as 9, is replaced by -EINVAL. ident, fflags and udata return as sent, so the caller can
  // tell which change failed.
  EXPECT_EQ(rr.u16(6), EV_ADD | EV_ERROR);
  EXPECT_EQ(rr.u32(8), 0x55u);
  EXPECT_EQ(rr.i32(12), -EINVAL);
  EXPECT_EQ(rr.u32(16), 0xb2u);
  p.close(kq);
}

TEST_F(KqTest, FaultsGiveEfault) {
  const uint64_t bad = 0x10;  // never mapped
  for (bool compat : {false, true}) {
    SCOPED_TRACE(compat ? "32-bit" : "native");
    int kq = (int)kqueue(p);
    const size_t rec = compat ? KEVENT32_SIZE : KEVENT_SIZE;
    auto ch = compat ? encode_kevent32(src(1, EV_ADD)) : encode_kevent(src(1, EV_ADD));
    uint64_t good_ch = p.alloc(rec, compat);
    p.write_mem(good_ch, ch.data(), ch.size());
    uint64_t good_ev = p.alloc(rec * 2, compat);
    uint64_t ts = p.alloc(16, compat);
    auto t = compat ? encode_timespec32(0, 0) : encode_timespec(0, 0);
    p.write_mem(ts, t.data(), t.size());
    uint64_t np = p.alloc(4, compat);
    // Each row has exactly one bad pointer; the others are mapped or null. An -EFAULT can
    // therefore come only from the pointer that the row names.
    struct Row {
      const char *what;
      uint64_t changelist, eventlist, timeout, nprocessed;
      int nchanges;
    } rows[] = {
        {"change", bad, good_ev, ts, 0, 1},
        {"event", 0, bad, ts, 0, 0},
        {"timespec", 0, good_ev, bad, 0, 0},
        {"nprocessed", 0, good_ev, ts, bad, 0},
    };
    // The knote must be ready before the loop. The timeout is zero, so with nothing to report the
    // "event" row would return 0 and never touch its bad eventlist.
    level(1, 1);
    ASSERT_EQ(change(p, kq, src(1, EV_ADD)).ret, 0);
    for (auto &r : rows) {
      p.put<int32_t>(np, 0);
      Args a{kq, r.changelist, r.nchanges, r.eventlist, 2, r.timeout, r.nprocessed};
      auto blk = compat ? encode_args32(a) : encode_args(a);
      uint64_t ua = p.alloc(blk.size(), compat);
      p.write_mem(ua, blk.data(), blk.size());
      EXPECT_EQ(kevent_raw(p, ua, compat), -EFAULT) << r.what;
    }
    // Here the block holding all the pointers is itself unmapped, so the call must fail before it
    // has read any field.
    EXPECT_EQ(kevent_raw(p, bad, compat), -EFAULT) << "argument block";
    level(1, 0);
    p.close(kq);
  }
}
