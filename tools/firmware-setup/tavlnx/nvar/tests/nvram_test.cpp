// The NVAR store on images made by the test kit: opening, walking, reads,
// writes, deletion, GUID placement, polarity and compaction.
#include <cstring>

#include "nvar_fixture.h"

namespace fw::tav::nvar {
namespace {

using testkit::FullRecord;
using testkit::NvarBuilder;
using testkit::TestGuid;

// Checks the store through its calls and also by exact record positions and flags bytes. Each test
// builds an image with NvarBuilder and opens the store on the copy in image_, so writes can be
// inspected there; the fixture resets the shared store around each test because it would otherwise
// keep pointing into a destroyed vector. Expected positions add up a 10-byte header, a 1-byte GUID
// index or 16-byte inline GUID, the name with its terminator, and the data.
const EFI_GUID kG = TestGuid(1);

class NvramTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetNvram(); }
  void TearDown() override { ResetNvram(); }
  void Open(NvarBuilder& b) {
    image_ = b.image();
    NvramLibInit(image_.data(), static_cast<uint32_t>(image_.size()), b.erased() ? 0xFF : 0);
  }
  // The flags are the last byte of the 10-byte header.
  uint8_t FlagsAt(NvPos p) { return image_[static_cast<size_t>(p) + 9]; }
  std::vector<uint8_t> image_;
};

TEST_F(NvramTest, ErasedStartOpensEmpty) {
  for (uint8_t polarity : {0xFF, 0x00}) {
    NvarBuilder b(4096, polarity);
    Open(b);
    EXPECT_EQ(Nvram().NextGuid, 0);
    EXPECT_EQ(Nvram().recordsEnd, 0);
    EXPECT_EQ(Get(u"A", kG).status, EFI_NOT_FOUND);
    ASSERT_EQ(Set(u"A", kG, Bytes("abc")), EFI_SUCCESS);
    EXPECT_EQ(Get(u"A", kG).data, Bytes("abc"));
    // The first variable took table index 0.
    EXPECT_EQ(Nvram().NextGuid, 1);
  }
}

TEST_F(NvramTest, RewritesStayInPlaceOrAppendDataOnlyRecords) {
  NvarBuilder b(4096, 0xFF);
  b.table({kG});
  Open(b);
  ASSERT_EQ(Set(u"Setup", kG, Bytes("abcd")), EFI_SUCCESS);
  NvPos end = Nvram().recordsEnd;
  // Header, table index, "Setup" with its terminator, four bytes of data: 21.
  EXPECT_EQ(end, 10 + 1 + 6 + 4);
  ASSERT_EQ(Set(u"Setup", kG, Bytes("wxyz")), EFI_SUCCESS);
  EXPECT_EQ(Nvram().recordsEnd, end);
  EXPECT_EQ(Get(u"Setup", kG).data, Bytes("wxyz"));
  ASSERT_EQ(Set(u"Setup", kG, Bytes("12345678")), EFI_SUCCESS);
  // Another size appends a data-only record: a 10-byte header and 8 bytes of data, with no GUID or
  // name.
  EXPECT_EQ(Nvram().recordsEnd, end + 18);
  // NVAR_VALID with NVAR_DATA_ONLY.
  EXPECT_EQ(FlagsAt(end), 0x88);
  ASSERT_EQ(Set(u"Setup", kG, Bytes("xy")), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Setup", kG, Bytes("pq")), EFI_SUCCESS);  // same size as the newest: in place
  // Only "xy" added a record, of 10 + 2 bytes; "pq" overwrote it.
  EXPECT_EQ(Nvram().recordsEnd, end + 18 + 12);
  EXPECT_EQ(Get(u"Setup", kG).data, Bytes("pq"));
  // Opened again, the store must find the chain's newest data and the end of records from the
  // image alone.
  NvramLibInit(image_.data(), static_cast<uint32_t>(image_.size()), 0xFF);
  EXPECT_EQ(Get(u"Setup", kG).data, Bytes("pq"));
  EXPECT_EQ(Nvram().recordsEnd, end + 30);
}

TEST_F(NvramTest, GarbageGapsUpTo256BytesAreSteppedOver) {
  struct Row {
    size_t gap;
    bool secondFound;
  } rows[] = {{10, true}, {256, true}, {257, false}};
  // The search tries offsets 1 to 256 past the expected place, so a gap of 256 puts B on the last
  // one tried and 257 just beyond it.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.gap);
    NvarBuilder b(4096, 0xFF);
    b.table({kG});
    b.full({u"A", Bytes("1")});
    size_t aEnd = b.cursor();
    b.gap(r.gap);
    b.full({u"B", Bytes("2")});
    Open(b);
    EXPECT_EQ(Get(u"A", kG).data, Bytes("1"));
    EXPECT_EQ(Get(u"B", kG).status, r.secondFound ? EFI_SUCCESS : EFI_NOT_FOUND);
    // When B is out of reach the records end after A, and B's bytes count as free space.
    EXPECT_EQ(Nvram().recordsEnd, static_cast<NvPos>(r.secondFound ? b.cursor() : aEnd));
  }
}

TEST_F(NvramTest, DeletionBySizeZeroOrWithoutBs) {
  NvarBuilder b(4096, 0xFF);
  Open(b);
  // Attributes 3 delete through an empty value; attributes 1 lack the boot-service bit and delete
  // although data is passed.
  for (uint32_t attrs : {3u, 1u}) {
    SCOPED_TRACE(attrs);
    ASSERT_EQ(Set(u"A", kG, Bytes("abc")), EFI_SUCCESS);
    std::vector<uint8_t> data = attrs == 3 ? std::vector<uint8_t>{} : Bytes("x");
    EXPECT_EQ(SetVariable(u"A", &kG, attrs, static_cast<uint32_t>(data.size()), data.data()), EFI_SUCCESS);
    EXPECT_EQ(Get(u"A", kG).status, EFI_NOT_FOUND);
    // Deleting again finds nothing left to delete.
    EXPECT_EQ(SetVariable(u"A", &kG, attrs, static_cast<uint32_t>(data.size()), data.data()), EFI_NOT_FOUND);
  }
}

TEST_F(NvramTest, NamesAreAsciiWhenEveryCharacterFitsAByte) {
  NvarBuilder b(4096, 0xFF);
  Open(b);
  ASSERT_EQ(Set(u"Caf\u00e9", kG, Bytes("1"), 7), EFI_SUCCESS);
  // U+00E9 fits one byte, so the name takes 4 + 1 bytes.
  EXPECT_EQ(Nvram().recordsEnd, 10 + 1 + 5 + 1);
  // Valid, ASCII name and runtime; the runtime flag comes from attribute bit 4 in the 7 passed.
  EXPECT_EQ(FlagsAt(0), 0x83);
  NvPos second = Nvram().recordsEnd;
  ASSERT_EQ(Set(u"\u0101b", kG, Bytes("2")), EFI_SUCCESS);
  // U+0101 forces two bytes per character for the whole name: three units with the terminator make
  // 6.
  EXPECT_EQ(Nvram().recordsEnd - second, 10 + 1 + 6 + 1);
  EXPECT_EQ(FlagsAt(second), 0x80);
  EXPECT_EQ(Get(u"Caf\u00e9", kG).attributes, 7u);
  EXPECT_EQ(Get(u"\u0101b", kG).data, Bytes("2"));
  // Differs from the stored name only in its last character.
  EXPECT_EQ(Get(u"\u0101c", kG).status, EFI_NOT_FOUND);
  // The runtime flag of a variable cannot change.
  EXPECT_EQ(Set(u"Caf\u00e9", kG, Bytes("22")), EFI_INVALID_PARAMETER);
}

TEST_F(NvramTest, TheGuidBeyond256GoesInlineAndStaysInlineThroughCompaction) {
  NvarBuilder b(65536, 0xFF);
  Open(b);
  for (uint32_t i = 0; i < 257; ++i) {
    EFI_GUID g = TestGuid(100 + i);
    ASSERT_EQ(Set(u"V", g, Bytes("d")), EFI_SUCCESS) << i;
  }
  // Indices 0 to 255 are taken, so the 257th GUID, TestGuid(356), has no entry left.
  EXPECT_EQ(Nvram().NextGuid, 256);
  uint32_t nameSize = 0;
  EFI_GUID last = TestGuid(356);
  NvPos p = FindVariable(u"V", &last, &nameSize);
  ASSERT_NE(p, kNone);
  // Valid, inline GUID and ASCII name.
  EXPECT_EQ(FlagsAt(p), 0x86);
  // Garbage for the compaction to reclaim: a changed size on the first variable.
  EFI_GUID first = TestGuid(100);
  ASSERT_EQ(Set(u"V", first, Bytes("dd")), EFI_SUCCESS);
  NvPos before = Nvram().recordsEnd;
  ASSERT_EQ(NvramCompact(), EFI_SUCCESS);
  // The rewrite had appended 12 bytes; folded into the full record it costs one more data byte, so
  // 11 bytes come back.
  EXPECT_LT(Nvram().recordsEnd, before);
  p = FindVariable(u"V", &last, &nameSize);
  ASSERT_NE(p, kNone);
  // The other 256 GUIDs are still in use, so compaction frees no table entry for this one.
  EXPECT_EQ(FlagsAt(p), 0x86);
  for (uint32_t i = 0; i < 257; ++i) {
    EFI_GUID g = TestGuid(100 + i);
    EXPECT_EQ(Get(u"V", g).data, i == 0 ? Bytes("dd") : Bytes("d")) << i;
  }
}

TEST_F(NvramTest, ValidityFollowsTheErasedByte) {
  NvarBuilder ff(1024, 0xFF);
  ff.table({kG});
  ff.full({u"A", Bytes("x"), 0, {}, false, false, false, 0x80});
  Open(ff);
  EXPECT_EQ(Get(u"A", kG).data, Bytes("x"));

  // Polarity 0: new records carry bit 7 clear, deletion sets it.
  NvarBuilder zero(2048, 0x00);
  Open(zero);
  ASSERT_EQ(Set(u"Ascii", kG, Bytes("a")), EFI_SUCCESS);
  // Only the ASCII flag: a clear bit 7 means valid here.
  EXPECT_EQ(FlagsAt(0), 0x02);
  NvPos wide = Nvram().recordsEnd;
  ASSERT_EQ(Set(u"\u0101", kG, Bytes("w")), EFI_SUCCESS);
  EXPECT_EQ(FlagsAt(wide), 0x04);  // would read as erased with a table index
  ASSERT_EQ(Set(u"Ascii", kG, Bytes("aaa")), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Gone", kG, Bytes("g")), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Gone", kG, {}), EFI_SUCCESS);
  ASSERT_EQ(NvramCompact(), EFI_SUCCESS);
  NvramLibInit(image_.data(), static_cast<uint32_t>(image_.size()), 0);
  EXPECT_EQ(Get(u"Ascii", kG).data, Bytes("aaa"));
  EXPECT_EQ(Get(u"\u0101", kG).data, Bytes("w"));
  EXPECT_EQ(Get(u"Gone", kG).status, EFI_NOT_FOUND);
  // The decoder must list just "Ascii" and the U+0101 variable; "Gone" was deleted.
  EXPECT_EQ(Decode(image_, 0, ::testing::TempDir()).size(), 2u);

  // Under polarity 1 a clear bit 7 means deleted, so the same records are all passed over.
  NvramLibInit(image_.data(), static_cast<uint32_t>(image_.size()), 1);
  EXPECT_EQ(Get(u"Ascii", kG).status, EFI_NOT_FOUND);
  EXPECT_EQ(Get(u"\u0101", kG).status, EFI_NOT_FOUND);
  EXPECT_EQ(NVGetNext(0), kNone);
}

TEST_F(NvramTest, SizesAndRoom) {
  NvarBuilder b(512, 0xFF);
  Open(b);
  ASSERT_EQ(Set(u"A", kG, std::vector<uint8_t>(40, 1)), EFI_SUCCESS);
  uint32_t size = 10;
  std::vector<uint8_t> buf(10);
  EXPECT_EQ(GetVariable(u"A", &kG, nullptr, &size, buf.data()), EFI_BUFFER_TOO_SMALL);
  // The refused read still reports the size needed.
  EXPECT_EQ(size, 40u);
  // 10 + 1 + 4 + 0xFFF1 is 65536, one more than the 16-bit size field can hold.
  EXPECT_EQ(Set(u"Big", kG, std::vector<uint8_t>(0xFFF1)), EFI_OUT_OF_RESOURCES);
  // As a data-only record this also comes to 65536: 10 + 0xFFF6.
  EXPECT_EQ(Set(u"A", kG, std::vector<uint8_t>(0xFFF6)), EFI_OUT_OF_RESOURCES);

  // Rewrites of another size fill the store; each time it is full the
  // variable moves into a compacted store as one full record.
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(Set(u"A", kG, std::vector<uint8_t>(30 + i % 2 * 10, uint8_t(i))), EFI_SUCCESS) << i;
  // The sizes alternate between 30 and 40, so no rewrite matches the size before it and each needs
  // a new record. The last, i = 39, leaves 40 bytes of value 39.
  EXPECT_EQ(Get(u"A", kG).data, std::vector<uint8_t>(40, 39));
  ASSERT_EQ(NvramCompact(), EFI_SUCCESS);
  // One full record: 10 + 1 + 2 + 40.
  EXPECT_EQ(Nvram().recordsEnd, 53);
  ASSERT_EQ(Set(u"B", kG, std::vector<uint8_t>(300, 2)), EFI_SUCCESS);
  // B adds 10 + 1 + 2 + 300 = 313 bytes to the 53.
  EXPECT_EQ(Nvram().recordsEnd, 366);

  // Full of live data: refused, and what was there stays.
  EXPECT_EQ(Set(u"C", kG, std::vector<uint8_t>(100, 3)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Set(u"A", kG, std::vector<uint8_t>(120, 4)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Get(u"A", kG).data, std::vector<uint8_t>(40, 39));
  EXPECT_EQ(Get(u"B", kG).data, std::vector<uint8_t>(300, 2));
  // Neither refused set moved the end of records.
  EXPECT_EQ(Nvram().recordsEnd, 366);

  // Two data-only records fit (to 469); the third rewrite compacts.
  ASSERT_EQ(Set(u"A", kG, std::vector<uint8_t>(41, 5)), EFI_SUCCESS);
  ASSERT_EQ(Set(u"A", kG, std::vector<uint8_t>(42, 6)), EFI_SUCCESS);
  // 366 + (10 + 41) + (10 + 42).
  EXPECT_EQ(Nvram().recordsEnd, 469);
  ASSERT_EQ(Set(u"A", kG, std::vector<uint8_t>(43, 7)), EFI_SUCCESS);
  // Compaction leaves B's 313 bytes and A as a single full record of 10 + 1 + 2 + 43 = 56.
  EXPECT_EQ(Nvram().recordsEnd, 313 + 56);
  EXPECT_EQ(Get(u"A", kG).data, std::vector<uint8_t>(43, 7));
  EXPECT_EQ(Get(u"B", kG).data, std::vector<uint8_t>(300, 2));

  // A new variable after a deletion: the store compacts, then it fits.
  ASSERT_EQ(Set(u"B", kG, {}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"C", kG, std::vector<uint8_t>(100, 3)), EFI_SUCCESS);
  // A's 56 bytes and C's 10 + 1 + 2 + 100; nothing of B remains.
  EXPECT_EQ(Nvram().recordsEnd, 56 + 113);
  EXPECT_EQ(Get(u"A", kG).data, std::vector<uint8_t>(43, 7));
  EXPECT_EQ(Get(u"C", kG).data, std::vector<uint8_t>(100, 3));
}

TEST_F(NvramTest, InvalidArguments) {
  NvarBuilder b(1024, 0xFF);
  Open(b);
  uint8_t d = 1;
  uint32_t size = 1;
  // Each call has one bad argument. The last one offers a capacity of 1 with no buffer, unlike the
  // size query with capacity 0 and null data, which is allowed.
  uint32_t results[] = {
      SetVariable(nullptr, &kG, 3, 1, &d),
      SetVariable(u"", &kG, 3, 1, &d),
      SetVariable(u"A", nullptr, 3, 1, &d),
      SetVariable(u"A", &kG, 8, 1, &d),
      SetVariable(u"A", &kG, 5, 1, &d),  // RT without BS
      SetVariable(u"A", &kG, 3, 1, nullptr),
      GetVariable(nullptr, &kG, nullptr, &size, &d),
      GetVariable(u"A", nullptr, nullptr, &size, &d),
      GetVariable(u"A", &kG, nullptr, nullptr, &d),
      GetVariable(u"A", &kG, nullptr, &size, nullptr),
  };
  for (uint32_t st : results) EXPECT_EQ(st, EFI_INVALID_PARAMETER);
  // No refused call wrote a record.
  EXPECT_EQ(Nvram().recordsEnd, 0);
}

// Images that break the record rules: nothing is read outside the image and
// every walk ends.
TEST_F(NvramTest, MalformedImagesStayInsideTheImage) {
  struct Row {
    const char* name;
    void (*build)(NvarBuilder&);
  } rows[] = {
      {"record running past the end",
       [](NvarBuilder& b) {
         // Starts 30 bytes before the end but claims 200.
         b.gap(b.image().size() - 30, 0xFF);
         b.raw({'N', 'V', 'A', 'R', 200, 0, 0xFF, 0xFF, 0xFF, 0x82, 0, 'A', 0});
       }},
      {"truncated header at the end",
       [](NvarBuilder& b) {
         b.full({u"A", Bytes("1")});
         // Leaves 6 bytes for a header that needs 10.
         b.gap(b.image().size() - b.cursor() - 6, 0xFF);
         b.raw({'N', 'V', 'A', 'R', 20, 0});
       }},
      {"next past the end of records",
       [](NvarBuilder& b) {
         size_t a = b.full({u"A", Bytes("1")});
         b.full({u"B", Bytes("2")});
         b.link(a, b.cursor() - 1);
       }},
      {"next onto no record",
       [](NvarBuilder& b) {
         size_t a = b.full({u"A", Bytes("1")});
         b.gap(5);
         b.full({u"B", Bytes("2")});
         // The link lands inside A's own header, where no signature starts.
         b.link(a, a + 3);
       }},
      {"next of zero",
       [](NvarBuilder& b) {
         size_t a = b.full({u"A", Bytes("1")});
         // A link to itself is stored as offset 0.
         b.link(a, a);
       }},
      {"name without terminator",
       [](NvarBuilder& b) {
         // The five letters fill the record to its last byte, so no terminator is found before its
         // end and it is not taken as a record.
         b.raw({'N', 'V', 'A', 'R', 16, 0, 0xFF, 0xFF, 0xFF, 0x82, 0, 'A', 'B', 'C', 'D', 'E'});
       }},
      {"sizes 0, 11 and erased",
       [](NvarBuilder& b) {
         // 0 is below the minimum of 11, 11 leaves no room for a name after the index byte, and
         // 0xFFFF equals the erased value, so none of the three is a record.
         b.raw({'N', 'V', 'A', 'R', 0, 0, 0xFF, 0xFF, 0xFF, 0x82, 0, 0});
         b.raw({'N', 'V', 'A', 'R', 11, 0, 0xFF, 0xFF, 0xFF, 0x82, 0});
         b.raw({'N', 'V', 'A', 'R', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x82, 0, 0});
         b.full({u"A", Bytes("1")});
       }},
      {"table index outside a small store",
       [](NvarBuilder& b) {
         // In 128 bytes entry 200 would start at 112 - 3200, before the image, so its GUID cannot
         // be read and the name matches nothing.
         b.full({u"A", Bytes("1"), 200});
       }},
      {"data-only records chained in a loop of links",
       [](NvarBuilder& b) {
         size_t a = b.full({u"A", Bytes("1")});
         size_t d = b.dataOnly(Bytes("22"));
         b.link(a, d);
         b.image()[d + 6] = 0;  // next of 0: no step
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    NvarBuilder b(128, 0xFF);
    r.build(b);
    // Exactly the image's bytes, so that any read past it is caught.
    image_ = b.image();
    NvramLibInit(image_.data(), static_cast<uint32_t>(image_.size()), 0xFF);
    ASSERT_LE(Nvram().recordsEnd, static_cast<NvPos>(image_.size()));
    // The cap turns an endless walk into a failed check instead of a hang.
    int steps = 0;
    for (NvPos p = NVisVariable(0) ? 0 : NVGetNext(0); p != kNone && steps < 1000; p = NVGetNext(p), ++steps) {
      uint32_t nameSize = 0;
      NVGetName(p, &nameSize);
      uint32_t dataSize = 0;
      NvPos data = NVGetData(p, nameSize, &dataSize);
      EXPECT_LE(data + dataSize, Nvram().recordsEnd);
    }
    EXPECT_LT(steps, 1000);
    // The statuses do not matter here; the calls only have to return and stay within the image.
    Get(u"A", kG);
    Get(u"B", kG);
    Set(u"C", kG, Bytes("3"));
    NvramCompact();
  }
}

}  // namespace
}  // namespace fw::tav::nvar
