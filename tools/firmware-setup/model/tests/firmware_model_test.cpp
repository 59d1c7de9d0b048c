// The firmware model's protocol, with requests laid out by hand.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "driver_cases.h"
#include "model_platform.h"
#include "scratch.h"

namespace fw::model {
namespace {

// Lays out firmware requests byte by byte in driver buffers, raises the SMI through the model
// platform and reads the reply from the same memory. The fixture's helpers build valid requests
// for the 0xEF functions and for the 16 KiB flash, password and setup commands; tests then alter
// single fields or knobs. A test fails at teardown if the model noted a violation, unless it
// turned that check off to provoke some. The last tests stand apart from the fixture and cover
// knob parsing, the clock and state passed between processes.
uint32_t rd32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint16_t rd16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
// Going through memcpy allows fields at any byte offset, such as the 32-bit dump address at
// request + 1.
void wr32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void wr16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void wr64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// One piece of memory seen from two sides: phys goes into address fields and registers, p is how
// the test fills and reads it.
struct Buf {
  uint32_t phys = 0;
  uint8_t* p = nullptr;
};

class FwTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = os_.openLoadedDriver();
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    // Comparing with an empty list, rather than testing for emptiness, makes a failure print the
    // violations themselves.
    if (checkViolations_) {
      EXPECT_EQ(os_.fw().violations(), std::vector<std::string>{});
    }
  }
  // A driver buffer the firmware can reach; the model keeps every one.
  Buf Alloc(uint32_t size) {
    VEDURIRU_ALLOC a{};
    EXPECT_EQ(cases::Alloc(os_, fd_, size, &a), 0);
    Buf b{static_cast<uint32_t>(a.kphysadd), os_.fw().translate(a.kphysadd, size)};
    // Requests rely on this zeroing: unused register fields must be 0, and names get their
    // terminator from it.
    std::memset(b.p, 0, size);
    return b;
  }
  // The status comes back in bits 8 to 15 of the block's first word, which held the function
  // number. An untouched 0x100 request therefore reads as 0x01.
  uint8_t Status(const Buf& b, uint32_t regAt = 0) { return static_cast<uint8_t>(rd32(b.p + regAt) >> 8); }

  // 0xEF request with its register block at regAt and parameters at paramAt.
  void Ef(const Buf& b, uint32_t fn, uint32_t regAt = 0, uint32_t paramAt = 48) {
    wr32(b.p + regAt, fn);
    wr32(b.p + regAt + 4, b.phys + paramAt);
    // The EFLAGS field must be 1 for the variable functions 0x100 to 0x300 and 0 for 0x400 and
    // 0x500.
    wr32(b.p + regAt + 24, (fn >= 0x100 && fn <= 0x300) ? 1 : 0);
  }
  // EBX and ESI both carry the register block's address and ECX is 0; tests that need other values
  // call smiOut directly.
  void Raise(const Buf& b, uint32_t regAt = 0) { os_.smiOut(os_.fw().port(), 0xEF, b.phys + regAt, b.phys + regAt, 0); }
  // 0x100/0x300 layout: variable block at 48, name at 80, data after it.
  Buf Variable(uint32_t fn, const Guid& g, const std::u16string& name, uint32_t size, const void* data = nullptr,
               uint32_t attrs = 0) {
    Buf b = Alloc(4096);
    Ef(b, fn);
    std::memcpy(b.p + 48, g.b.data(), 16);
    wr32(b.p + 64, b.phys + 80);
    wr32(b.p + 68, attrs);
    // Room for the data when reading, length of the data when writing. A reply to a read puts the
    // variable's real size here.
    wr32(b.p + 72, size);
    // The data follows the name's terminator: "Setup" takes 2 * 6 = 12 bytes, so its data starts
    // at 92.
    uint32_t dataAt = 80 + 2 * static_cast<uint32_t>(name.size() + 1);
    wr32(b.p + 76, b.phys + dataAt);
    for (size_t i = 0; i < name.size(); ++i) wr16(b.p + 80 + 2 * i, name[i]);
    if (data != nullptr) std::memcpy(b.p + dataAt, data, size);
    return b;
  }
  Buf GetNext(const Guid& g, const std::u16string& name) {
    // The name starts at 72 and has 512 bytes of room, which ends exactly at 584.
    Buf b = Alloc(584);
    Ef(b, 0x200);
    std::memcpy(b.p + 48, g.b.data(), 16);
    wr32(b.p + 64, b.phys + 72);
    wr32(b.p + 68, 512);
    for (size_t i = 0; i < name.size(); ++i) wr16(b.p + 72 + 2 * i, name[i]);
    return b;
  }
  // Reads up to a zero 16-bit unit, so the name must be terminated.
  std::u16string NameAt(const uint8_t* p) {
    std::u16string s;
    for (; rd16(p) != 0; p += 2) s.push_back(rd16(p));
    return s;
  }
  Buf Copy(uint32_t src, uint32_t len) {
    Buf b = Alloc(4096);
    // The 48-byte register block at 4036 and the 12 parameter bytes at 4084 fill the end of the
    // 4096-byte request, leaving the first 4036 bytes for the copied data.
    Ef(b, 0x500, 4036, 4084);
    wr32(b.p + 4084, src);
    wr32(b.p + 4088, b.phys);
    wr32(b.p + 4092, len);
    return b;
  }
  // QTVLNX: the 16 KiB buffer with its own address in the first 8 bytes.
  Buf Qt() {
    Buf b = Alloc(0x4000);
    wr64(b.p, b.phys);
    return b;
  }
  void QtSmi(const Buf& b, uint8_t fn) { os_.smiOut(os_.fw().port(), fn, b.phys, 0, 0); }
  void Ofbd(const Buf& b, uint8_t request, const std::string& password = "") {
    // A reply overwrites the flags, state and size words, so the header is rebuilt from zero for
    // each call.
    std::memset(b.p, 0, 0x4000);
    std::memcpy(b.p, "OFBD", 4);
    wr16(b.p + 6, 30);
    wr32(b.p + 8, 0x20000000);
    wr16(b.p + 14, 18);
    wr16(b.p + 16, 4);
    b.p[18] = 0x52;
    b.p[19] = 1;
    wr16(b.p + 20, 4);
    b.p[24] = request;
    static const uint8_t end[4] = {0xAA, 0x55, 0xFF, 0xFF};
    std::memcpy(b.p + 26, end, 4);
    // A check has no end marker: the password takes its place at 26, and the size drops from 30 to
    // 26.
    if (request == 2) {
      wr16(b.p + 6, 26);
      wr16(b.p + 22, static_cast<uint16_t>(password.size()));
      std::memcpy(b.p + 26, password.data(), password.size());
    }
    QtSmi(b, 0x26);
  }

  Scratch scratch_;
  ModelPlatform os_{scratch_.sub("root"), ""};
  int fd_ = -1;
  bool checkViolations_ = true;
  // Reads os_, so it must stay declared after it. Index 2 is the "Setup" variable, third in
  // insertion order.
  Guid setup_ = os_.fw().vars[2].guid;
};

TEST_F(FwTest, GetVariable) {
  Buf b = Variable(0x100, setup_, u"Setup", 512);
  Raise(b);
  EXPECT_EQ(Status(b), 0);
  EXPECT_EQ(rd32(b.p + 72), 64u);
  EXPECT_EQ(rd32(b.p + 68), 7u);
  EXPECT_EQ(b.p[80 + 12 + 5], 5);  // the data after the name
  // One byte of room is too little: the call fails with 0x85 but still reports the 64 bytes
  // needed.
  Buf small = Variable(0x100, setup_, u"Setup", 1);
  Raise(small);
  EXPECT_EQ(Status(small), 0x85);
  EXPECT_EQ(rd32(small.p + 72), 64u);
  Buf none = Variable(0x100, setup_, u"Nope", 16);
  Raise(none);
  EXPECT_EQ(Status(none), 0x8E);
}

TEST_F(FwTest, GetNextVariableNameWalksInInsertionOrder) {
  std::u16string longName(300, u'x');
  os_.fw().vars.push_back({setup_, longName, 7, {1}});
  // A zero GUID and an empty name start the walk; each later request sends back the GUID and name
  // just returned.
  Buf b = GetNext(Guid{}, u"");
  std::vector<std::u16string> seen;
  // The bound keeps a walk that never ends from hanging the test.
  for (int i = 0; i < 10; ++i) {
    Raise(b);
    if (Status(b) != 0) break;
    seen.push_back(NameAt(b.p + 72));
    Guid g;
    std::memcpy(g.b.data(), b.p + 48, 16);
    std::u16string n = seen.back();
    b = GetNext(g, n);
  }
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"Lang", u"PlatformLang", u"Setup"}));
  EXPECT_EQ(Status(b), 0x85);  // the 300-character name does not fit in 512 bytes
  // The size needed counts the terminator: 2 * 301 = 602.
  EXPECT_EQ(rd32(b.p + 68), 602u);
  // With the long name gone "Setup" is the last variable, so asking for its successor gives 0x8E.
  os_.fw().vars.pop_back();
  Buf end = GetNext(setup_, u"Setup");
  Raise(end);
  EXPECT_EQ(Status(end), 0x8E);
}

TEST_F(FwTest, SetVariableStoresOrIsRefused) {
  const uint8_t v[3] = {9, 8, 7};
  Buf b = Variable(0x300, setup_, u"New", 3, v, 7);
  Raise(b);
  EXPECT_EQ(Status(b), 0);
  ASSERT_NE(os_.fw().find(setup_, u"New"), nullptr);
  EXPECT_EQ(os_.fw().find(setup_, u"New")->data, (std::vector<uint8_t>{9, 8, 7}));
  // Refusals are keyed by variable name and give the status to return; the variable must then not
  // be stored.
  os_.fw().knobs.refuse["Locked"] = 0x88;
  Buf r = Variable(0x300, setup_, u"Locked", 3, v, 7);
  Raise(r);
  EXPECT_EQ(Status(r), 0x88);
  EXPECT_EQ(os_.fw().find(setup_, u"Locked"), nullptr);
}

TEST_F(FwTest, HiiDataAndCopy) {
  size_t size = os_.fw().hiidb.size();
  Buf small = Alloc(112 + 512);
  Ef(small, 0x400);
  wr32(small.p + 48, 512);
  wr32(small.p + 52, small.phys + 112);
  Raise(small);
  EXPECT_EQ(Status(small), 0x85);
  // The refused call replaced the 512 with the full database size, which is why the size is
  // written again before this buffer is reused below.
  EXPECT_EQ(rd32(small.p + 48), size);
  Buf big = Alloc(112 + 8192);
  Ef(big, 0x400);
  wr32(big.p + 48, 8192);
  wr32(big.p + 52, big.phys + 112);
  Raise(big);
  EXPECT_EQ(Status(big), 0);
  EXPECT_EQ(std::memcmp(big.p + 112, os_.fw().hiidb.data(), size), 0);
  os_.fw().knobs.hii400Overreport = true;
  wr32(small.p + 48, 512);
  // The register block is rebuilt because the last reply left its status in the word that holds
  // the function number.
  Ef(small, 0x400);
  Raise(small);
  EXPECT_EQ(Status(small), 0);
  // With this knob the call succeeds while claiming 100 bytes more than the 512 offered.
  EXPECT_EQ(rd32(small.p + 48), 612u);

  // 4036 bytes is the longest copy allowed; the data then ends right where the register block
  // begins.
  Buf c = Copy(os_.fw().knobs.hiiPhys + 100, 4036);
  Raise(c, 4036);
  EXPECT_EQ(Status(c, 4036), 0);
  EXPECT_EQ(std::memcmp(c.p, os_.fw().hiidb.data() + 100, 4036), 0);
  Buf u = Copy(0x3F000000, 4);
  Raise(u, 4036);
  EXPECT_EQ(Status(u, 4036), 0x8E);
}

TEST_F(FwTest, HiiDbVariableKnobs) {
  auto read = [&](const char* knob) {
    os_.fw().knobs.hiiVar = knob;
    Buf b = Variable(0x100, kDbGuid, u"HiiDB", 16);
    Raise(b);
    // "HiiDB" is five characters long, so its data also starts at 80 + 12 = 92. The reply's size
    // field decides how many bytes are taken.
    return std::make_pair(Status(b), std::vector<uint8_t>(b.p + 92, b.p + 92 + rd32(b.p + 72)));
  };
  auto [st, v] = read("normal");
  ASSERT_EQ(st, 0);
  ASSERT_EQ(v.size(), 8u);
  // The variable holds two 32-bit words: the database's size, then its physical address.
  EXPECT_EQ(rd32(v.data()), os_.fw().hiidb.size());
  EXPECT_EQ(rd32(v.data() + 4), os_.fw().knobs.hiiPhys);
  EXPECT_EQ(read("absent").first, 0x8E);
  EXPECT_EQ(read("short").second.size(), 7u);
  EXPECT_EQ(rd32(read("oversize").second.data()), 1600001u);

  os_.fw().knobs.hiiSwap = true;
  uint32_t before = rd32(read("normal").second.data());  // this read swaps the database
  uint32_t after = rd32(read("normal").second.data());
  EXPECT_EQ(after, before + 4096u);
  // Fails if the second read had grown the database again after reporting its size.
  EXPECT_EQ(os_.fw().hiidb.size(), after);
}

TEST_F(FwTest, EveryStrictnessCheckNamesItsViolation) {
  checkViolations_ = false;
  // Each row spoils one thing in a valid request: either a field, through mutate, or a register,
  // through ecx and esiDiffers. The text in expected must occur in the first violation.
  struct Row {
    const char* name;
    std::function<void(FwTest&, Buf&)> mutate;
    const char* expected;
    uint32_t ecx = 0;
    bool esiDiffers = false;
  };
  std::vector<Row> rows = {
      {"ecx", [](FwTest&, Buf&) {}, "ECX is", 5},
      {"esi", [](FwTest&, Buf&) {}, "ESI", 0, true},
      {"zero field", [](FwTest&, Buf& b) { wr32(b.p + 12, 1); }, "register block EDX"},
      {"segment", [](FwTest&, Buf& b) { wr16(b.p + 30, 8); }, "register block CS"},
      {"eflags", [](FwTest&, Buf& b) { wr32(b.p + 24, 0); }, "EFLAGS is"},
      {"params", [](FwTest&, Buf& b) { wr32(b.p + 4, b.phys + 52); }, "EBX field"},
      {"name address", [](FwTest&, Buf& b) { wr32(b.p + 64, b.phys + 82); }, "VariableName"},
      {"data address", [](FwTest&, Buf& b) { wr32(b.p + 76, b.phys + 200); }, "Data"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Violations are gathered from the journal, so clearing it keeps one row's findings out of the
    // next.
    os_.fw().journal.clear();
    Buf b = Variable(0x100, setup_, u"Setup", 512);
    r.mutate(*this, b);
    os_.smiOut(os_.fw().port(), 0xEF, b.phys, r.esiDiffers ? b.phys + 4 : b.phys, r.ecx);
    auto v = os_.fw().violations();
    ASSERT_FALSE(v.empty());
    EXPECT_NE(v[0].find(r.expected), std::string::npos) << v[0];
  }
  // Stricter than the table above: the request must cause exactly one violation, so everything
  // else in it has to be valid.
  auto one = [&](std::function<void()> send, const char* expected) {
    os_.fw().journal.clear();
    send();
    auto v = os_.fw().violations();
    ASSERT_EQ(v.size(), 1u) << expected;
    EXPECT_NE(v[0].find(expected), std::string::npos) << v[0];
  };
  one(
      [&] {
        Buf b = GetNext(Guid{}, u"");
        wr32(b.p + 68, 256);
        Raise(b);
      },
      "VariableNameSize is 256");
  one(
      [&] {
        // One byte over the limit of 4036.
        Buf b = Copy(os_.fw().knobs.hiiPhys, 4037);
        Raise(b, 4036);
      },
      "over 4036");
  one(
      [&] {
        Buf b = Copy(os_.fw().knobs.hiiPhys, 4);
        wr32(b.p + 4088, b.phys + 8);
        Raise(b, 4036);
      },
      "destination");
  one(
      [&] {
        Buf b = Copy(os_.fw().knobs.hiiPhys, 4);
        // Moves the parameter pointer in the register block, at its offset 4, while the block
        // itself stays at 4036.
        wr32(b.p + 4036 + 4, b.phys + 4000);
        Raise(b, 4036);
      },
      "request + 4084");
  one(
      [&] {
        Buf b = Alloc(1024);
        Ef(b, 0x400);
        wr32(b.p + 48, 512);
        wr32(b.p + 52, b.phys + 100);
        Raise(b);
      },
      "request + 112");
  one(
      [&] {
        Buf q = Qt();
        wr64(q.p, 0);
        QtSmi(q, 0x20);
      },
      "first 8 bytes");
  one(
      [&] {
        Buf q = Qt();
        // The data address is made right so that only the length is at fault; the next case does
        // the reverse.
        wr64(q.p, q.phys + 17);
        wr32(q.p + 12, 512);
        QtSmi(q, 0x21);
      },
      "is not 1024");
  one(
      [&] {
        Buf q = Qt();
        wr64(q.p, q.phys);
        wr32(q.p + 12, 1024);
        QtSmi(q, 0x21);
      },
      "request + 17");
  one(
      [&] {
        Buf q = Qt();
        // The buffer is exactly 16 KiB, so a request starting 16 bytes in runs past its end and is
        // not answered.
        os_.smiOut(os_.fw().port(), 0x20, q.phys + 16, 0, 0);
      },
      "16 KiB request buffer");
  one(
      [&] {
        Buf q = Qt();
        QtSmi(q, 0x77);
      },
      "unknown command 0x77");
  one(
      [&] {
        Buf b = Variable(0x100, setup_, u"Setup", 16);
        wr32(b.p, 0x600);
        // Functions outside 0x100 to 0x300 need a zero EFLAGS field; leaving 1 here would add a
        // second violation.
        wr32(b.p + 24, 0);
        Raise(b);
      },
      "unknown function");
  one(
      [&] {
        Buf q = Qt();
        wr32(q.p, 0x1000);
        q.p[4] = 1;
        QtSmi(q, 0x25);
      },
      "not 0x4000");
  one(
      [&] {
        Buf q = Qt();
        wr32(q.p, 0x4000);
        q.p[4] = 0;
        QtSmi(q, 0x25);
      },
      "byte 4");
  one(
      [&] {
        Buf q = Qt();
        q.p[0] = 1;
        wr32(q.p + 1, q.phys + 8);
        QtSmi(q, 0xCA);
      },
      "dump text address");
  one(
      [&] {
        Buf q = Qt();
        // The question text is empty, which matches no setting. That is reported in the status
        // byte and is no violation.
        wr32(q.p, q.phys + 10);
        wr32(q.p + 4, q.phys + 121);
        QtSmi(q, 0xCB);
      },
      "question address");
  one(
      [&] {
        Buf q = Qt();
        wr32(q.p, q.phys + 9);
        wr32(q.p + 4, q.phys + 120);
        QtSmi(q, 0xCC);
      },
      "setting address");
  one(
      [&] {
        Buf b = Alloc(2048);
        // The register block and parameters keep their usual distance of 48, but sit at 1000 in a
        // 2048-byte buffer instead of at 4036 in a 4096-byte one.
        Ef(b, 0x500, 1000, 1048);
        os_.smiOut(0xB2, 0xEF, b.phys + 1000, b.phys + 1000, 0);
      },
      "offset 4036 of a 4096-byte request");
}

TEST_F(FwTest, OfbdHeaderChecks) {
  checkViolations_ = false;
  // Overwrites one byte of a valid query. At 11, for example, 0x21 is the top byte of word 8 and
  // turns 0x20000000 into 0x21000000.
  struct Row {
    const char* name;
    int at;
    uint8_t value;
    const char* expected;
  } rows[] = {
      {"signature", 1, 'X', "signature"}, {"word 4", 4, 1, "word 4"},       {"size", 6, 31, "OFBD size"},
      {"word 8", 11, 0x21, "word 8"},     {"flags", 12, 1, "flags"},        {"word 14", 14, 17, "word 14"},
      {"word 16", 16, 5, "word 16"},      {"block", 19, 2, "block header"}, {"end marker", 27, 0, "end marker"},
  };
  Buf q = Qt();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    os_.fw().journal.clear();
    // Clears what the previous reply wrote, such as the flags at 12, which would otherwise count
    // as a violation in the next row.
    std::memset(q.p, 0, 64);
    std::memcpy(q.p, "OFBD", 4);
    wr16(q.p + 6, 30);
    wr32(q.p + 8, 0x20000000);
    wr16(q.p + 14, 18);
    wr16(q.p + 16, 4);
    q.p[18] = 0x52, q.p[19] = 1, wr16(q.p + 20, 4), q.p[24] = 1;
    q.p[26] = 0xAA, q.p[27] = 0x55, q.p[28] = 0xFF, q.p[29] = 0xFF;
    q.p[r.at] = r.value;
    QtSmi(q, 0x26);
    auto v = os_.fw().violations();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_NE(v[0].find(r.expected), std::string::npos) << v[0];
  }
}

TEST_F(FwTest, UnansweredPortLeavesTheRequest) {
  Buf b = Variable(0x100, setup_, u"Setup", 512);
  os_.smiOut(0x80, 0xEF, b.phys, b.phys, 0);
  EXPECT_EQ(Status(b), 0x01);  // still the function number
  // An answer would have put the variable's 64 here.
  EXPECT_EQ(rd32(b.p + 72), 512u);
  EXPECT_EQ(os_.fw().journal.back().status, "unanswered");
}

TEST_F(FwTest, AsfNamesThePort) {
  os_.fw().placeAsf(0x4321, 0x6F0);
  EXPECT_EQ(os_.fw().port(), 0x6F0);
  Buf b = Variable(0x100, setup_, u"Setup", 512);
  // Once the table names another port, 0xB2 no longer answers. The request stays unchanged and can
  // be sent again to 0x6F0.
  os_.smiOut(0xB2, 0xEF, b.phys, b.phys, 0);
  EXPECT_EQ(Status(b), 0x01);
  os_.smiOut(0x6F0, 0xEF, b.phys, b.phys, 0);
  EXPECT_EQ(Status(b), 0);
  os_.fw().placeAsf(65530, 0x6F1);  // the last start; its port lies past the segment
  EXPECT_EQ(os_.fw().port(), 0x6F1);
  // An offset of -1 takes the table away, and the port falls back to 0xB2.
  os_.fw().placeAsf(-1, 0);
  EXPECT_EQ(os_.fw().port(), 0xB2);
}

TEST_F(FwTest, FlashOpenInfoReadAndClose) {
  Buf q = Qt();
  for (int st = 0; st <= 3; ++st) {
    os_.fw().knobs.openStatus = st;
    wr64(q.p, q.phys);
    QtSmi(q, 0x20);
    EXPECT_EQ(q.p[16], st);
  }
  uint32_t total = 0;
  for (auto s : os_.fw().flashBlocks) total += s;
  // These versions lie on either side of the layout change: entries start at 8 for 10 and at 16
  // for 11.
  for (int version : {10, 11}) {
    os_.fw().knobs.infoVersion = version;
    wr32(q.p, 0x4000);
    // Must be set again for each call, because the reply clears it.
    q.p[4] = 1;
    QtSmi(q, 0x25);
    EXPECT_NE(q.p[4], 1);
    EXPECT_EQ(q.p[5], version);
    uint16_t n = rd16(q.p + 6);
    uint32_t sum = 0;
    // Adds up the size at +4 of every 9-byte entry; a wrong start or stride would miss the flash
    // total.
    for (uint16_t i = 0; i < n; ++i) sum += rd32(q.p + (version <= 10 ? 8 : 16) + 9 * i + 4);
    EXPECT_EQ(sum, total);
  }
  os_.fw().knobs.infoKeepByte4 = true;
  wr32(q.p, 0x4000);
  q.p[4] = 1;
  QtSmi(q, 0x25);
  EXPECT_EQ(q.p[4], 1);

  // The "$FID" record sits in the top kilobyte of the flash part.
  uint32_t top = total - 1024;
  wr64(q.p, q.phys + 17);
  wr32(q.p + 8, top);
  wr32(q.p + 12, 1024);
  QtSmi(q, 0x21);
  EXPECT_EQ(q.p[16], 0);
  EXPECT_EQ(std::memcmp(q.p + 17, "$FID", 4), 0);
  EXPECT_EQ(std::memcmp(q.p + 17 + 7, "ZENT0001", 8), 0);
  os_.fw().knobs.readFailOffset = top;
  // The request can be sent again as it is, since a read writes its reply only from byte 16 on.
  QtSmi(q, 0x21);
  EXPECT_EQ(q.p[16], 1);
  QtSmi(q, 0x24);
  EXPECT_EQ(os_.fw().journal.back().status, "0x00");
}

TEST_F(FwTest, PasswordQueryAndCheck) {
  auto& k = os_.fw().knobs;
  Buf q = Qt();
  Ofbd(q, 1);
  EXPECT_EQ(rd16(q.p + 12) & 1, 1);
  EXPECT_EQ(q.p[25] & 1, 0);  // no password set
  k.pwSet = true;
  k.pwSecret = "open sesame";
  k.pwMax = 20;
  // Two retries: the first wrong password leaves one, the right one in between does not restore
  // it, and the second wrong one uses it up. From then on even the right password gets 5.
  k.pwRetries = 2;
  k.pwQueryText = "Enter the system password: ";
  Ofbd(q, 1);
  EXPECT_EQ(q.p[25], 1);
  EXPECT_EQ(rd16(q.p + 22), 20);
  // 0x11 is the handled bit plus 0x10 for text, whose offset is now in word 6.
  ASSERT_EQ(rd16(q.p + 12), 0x11);
  EXPECT_STREQ(reinterpret_cast<char*>(q.p + rd16(q.p + 6)), "Enter the system password: ");
  Ofbd(q, 2, "wrong");
  EXPECT_EQ(q.p[25], 1);
  EXPECT_EQ(os_.fw().journal.back().digest, "check len=5");  // never the typed text
  Ofbd(q, 2, "open sesame");
  EXPECT_EQ(q.p[25], 2);
  Ofbd(q, 2, "wrong");
  EXPECT_EQ(q.p[25], 1 | 4);  // the last retry is gone
  Ofbd(q, 2, "open sesame");
  EXPECT_EQ(q.p[25], 1 | 4);
  Ofbd(q, 1);
  EXPECT_EQ(q.p[25], 1 | 4);
  k.pwUnhandled = true;
  Ofbd(q, 1);
  EXPECT_EQ(rd16(q.p + 12) & 1, 0);
}

TEST_F(FwTest, SetupDumpGetSetAndDefaults) {
  auto& k = os_.fw().knobs;
  k.dumpChunk = 10;
  Buf q = Qt();
  auto dump = [&](std::string* text) {
    std::memset(q.p, 0, 0x4000);
    // Starts a new dump, so a second run does not continue where the previous one stopped.
    q.p[0] = 1;
    wr32(q.p + 1, q.phys + 6);
    for (int i = 0; i < 100; ++i) {
      QtSmi(q, 0xCA);
      *text += reinterpret_cast<char*>(q.p + 6);
      // The status is looked at before byte 0: a failed chunk leaves byte 0 alone, so a failure on
      // the first call would otherwise pass for a finished dump.
      if (q.p[5] != 0) return static_cast<int>(q.p[5]);
      if (q.p[0] != 0) return 0;
    }
    return -1;
  };
  std::string text;
  EXPECT_EQ(dump(&text), 0);
  // 52 characters in chunks of 10 take six calls, the last one carrying 2.
  EXPECT_EQ(text, "Boot Mode=UEFI\r\nQuiet Boot=Enabled\r\nSATA Mode=AHCI\r\n");
  k.dumpFailChunk = 2;
  text.clear();
  EXPECT_EQ(dump(&text), 0x21);
  // Chunks 0 and 1 deliver 20 characters before chunk 2 fails with empty text.
  EXPECT_EQ(text, "Boot Mode=UEFI\r\nQuie");

  auto setup = [&](uint8_t fn, const char* question, const char* setting) {
    // Clears the old status byte, which must be 0 in a request, and ends both strings with a zero.
    std::memset(q.p, 0, 0x4000);
    wr32(q.p, q.phys + 9);
    wr32(q.p + 4, q.phys + 121);
    std::memcpy(q.p + 9, question, std::strlen(question));
    std::memcpy(q.p + 121, setting, std::strlen(setting));
    QtSmi(q, fn);
    return q.p[8];
  };
  EXPECT_EQ(setup(0xCB, "SATA Mode", ""), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(q.p + 121), "AHCI");
  EXPECT_EQ(setup(0xCB, "Nothing", ""), 1);
  EXPECT_EQ(setup(0xCC, "SATA Mode", "RAID"), 0);
  // RAID is the second option of the third setting; the defaults command below must bring it back
  // to 0.
  EXPECT_EQ(os_.fw().settings[2].current, 1);
  EXPECT_EQ(setup(0xCC, "SATA Mode", "Floppy"), 2);
  EXPECT_EQ(setup(0xCC, "Nothing", "RAID"), 1);
  // A recognizable first byte, to show that the journal quotes the buffer as the caller left it.
  q.p[0] = 0xAB;
  QtSmi(q, 0xCD);
  EXPECT_EQ(os_.fw().settings[2].current, 0);
  EXPECT_EQ(os_.fw().journal.back().digest.rfind("buffer=ab", 0), 0u);
}

TEST(FwDescribe, KnobsAndLayoutRoundTripThroughTheStateFiles) {
  Scratch scratch;
  FirmwareModel a;
  std::string err;
  ASSERT_TRUE(
      a.describe("flash_blocks=0x8000,0x8000 fid_offset=0x7F00 asf_offset=100 asf_port=0x6F0 "
                 "pw_set=1 pw_retries=2 refuse=Setup:0x88 dump_chunk=7 info_version=10 "
                 "clock=2026-03-04T05:06:07 hii_probe_fail=1",
                 &err))
      << err;
  EXPECT_EQ(a.flash.size(), 0x10000u);
  EXPECT_EQ(std::memcmp(&a.flash[0x7F00], "$FID", 4), 0);
  EXPECT_EQ(a.port(), 0x6F0);
  ASSERT_TRUE(a.save(scratch.path()));
  FirmwareModel b;
  ASSERT_TRUE(b.load(scratch.path()));
  EXPECT_EQ(b.knobs.serialize(), a.knobs.serialize());
  EXPECT_EQ(b.flashBlocks, a.flashBlocks);
  EXPECT_EQ(b.flash, a.flash);
  EXPECT_EQ(b.port(), 0x6F0);
  EXPECT_EQ(b.vars.size(), a.vars.size());
  EXPECT_EQ(b.settings.size(), a.settings.size());
  EXPECT_FALSE(b.describe("no_such_knob=1", &err));
  // The flash loaded above is 0x10000 bytes long, so this offset is the first one past its end.
  EXPECT_FALSE(b.describe("fid_offset=0x10000", &err));
  EXPECT_FALSE(b.describe("open_status=4", &err));
  EXPECT_FALSE(b.describe("clock=2026-13-01T00:00:00", &err));
  EXPECT_FALSE(b.describe("clock=2026-03-04", &err));
}

TEST(FwClock, LocalTimeFollowsTheClockKnob) {
  Scratch scratch;
  ModelPlatform os(scratch.sub("root"));
  std::string err;
  ASSERT_TRUE(os.fw().describe("clock=2026-03-04T05:06:07", &err)) << err;
  std::tm tm = os.localTime();
  // tm_year counts from 1900 and tm_mon from 0, so 2026 is 126 and March is 2.
  EXPECT_EQ(tm.tm_year, 126);
  EXPECT_EQ(tm.tm_mon, 2);
  EXPECT_EQ(tm.tm_mday, 4);
  EXPECT_EQ(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec, 5 * 3600 + 6 * 60 + 7);
  EXPECT_EQ(tm.tm_wday, 3);  // a Wednesday
}

TEST(FwPersistence, SecondProcessSeesVariableModuleAndJournal) {
  Scratch scratch;
  std::string root = scratch.sub("root"), state = scratch.sub("state");
  {
    FirmwareModel fresh;
    // Puts a state on disk for the child's ModelPlatform to load.
    ASSERT_TRUE(fresh.save(state));
  }
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child reports through its exit code alone: 1 if any setup step fails, otherwise the
    // firmware's status, where 0 is success.
    int rc = 1;
    {
      ModelPlatform os(root, state);
      os.makeStandardTree();
      os.putFile("/work/veduriru_mod", "module");
      os.chdir("/work");
      if (os.run("insmod ./veduriru_mod 2> /dev/null > /dev/null") == 0) {
        os.mknod("/work/orvfl", 020600, static_cast<uint32_t>(os.major), 0);
        int fd = os.openNode("/work/orvfl", O_RDWR);
        VEDURIRU_ALLOC a{};
        if (fd >= 0 && cases::Alloc(os, fd, 4096, &a) == 0) {
          uint8_t* p = os.fw().translate(a.kphysadd, 4096);
          std::memset(p, 0, 4096);
          uint32_t phys = static_cast<uint32_t>(a.kphysadd);
          wr32(p, 0x300);
          wr32(p + 4, phys + 48);
          wr32(p + 24, 1);
          std::memcpy(p + 48, kGlobalGuid.b.data(), 16);
          wr32(p + 64, phys + 80);
          wr32(p + 68, 7);
          wr32(p + 72, 2);
          // The name "XY" and its terminator take 6 bytes from 80, so the data starts at 86.
          wr32(p + 76, phys + 86);
          wr16(p + 80, 'X'), wr16(p + 82, 'Y');
          p[86] = 0x42, p[87] = 0x43;
          os.smiOut(os.fw().port(), 0xEF, phys, phys, 0);
          rc = (rd32(p) >> 8) & 0xFF;
          VEDURIRU_ALLOC f{};
          f.kphysadd = a.kphysadd;
          os.ioctl(fd, CMD_FREE, &f);
          os.close(fd);
        }
      }
    }  // leaves the module loaded; the state is written here
    ::_exit(rc);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  // Loads what the child saved: the module still counts as loaded, the variable is there, and the
  // child's single request appears as past journal.
  ModelPlatform os(root, state);
  EXPECT_TRUE(os.moduleLoaded);
  EXPECT_EQ(os.major, 240);
  Variable* v = os.fw().find(kGlobalGuid, u"XY");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->data, (std::vector<uint8_t>{0x42, 0x43}));
  ASSERT_EQ(os.fw().pastJournal.size(), 1u);
  EXPECT_NE(os.fw().pastJournal[0].find("fn=EF/0x300"), std::string::npos) << os.fw().pastJournal[0];
  EXPECT_NE(os.fw().pastJournal[0].find("violations=-"), std::string::npos);
}

}  // namespace
}  // namespace fw::model
