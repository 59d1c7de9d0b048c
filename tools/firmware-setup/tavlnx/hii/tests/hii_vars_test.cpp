// The variable list: registration from NVRAM, question values, and
// writing changed copies back.
#include "hii_fixture.h"

namespace fw::tav::hii {
namespace {

const EFI_GUID kStore = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
class HiiVarsTest : public HiiTest {
 protected:
  // Gives a copy of the model's stored bytes under kStore. A variable that is not there and one
  // with no data both come back as an empty vector.
  std::vector<uint8_t> Nvram(const std::u16string& name) {
    model::Guid g;
    std::memcpy(g.b.data(), &kStore, 16);
    model::Variable* v = os_.fw().find(g, name);
    return v == nullptr ? std::vector<uint8_t>{} : v->data;
  }
};

TEST_F(HiiVarsTest, AStoreDeclaredTwiceKeepsOneEntryWithTheLaterId) {
  PutVar(kStore, u"Setup", {1, 2, 3, 4});
  EXPECT_EQ(AddStore(kStore, L"Setup", 1, 4), 0);
  // The second declaration has the same GUID and name, so it replaces the ID in the existing
  // entry. ID 1 then no longer resolves.
  EXPECT_EQ(AddStore(kStore, L"Setup", 2, 4), 0);
  ASSERT_EQ(Hii().gVariable.size(), 1u);
  EXPECT_EQ(Hii().gVariable[0].VariableID, 2u);
  EXPECT_EQ(Hii().gVariable[0].VariableAttributes, 7u);
  EXPECT_EQ(GetVarNumFromVarID(2), 0u);
  EXPECT_EQ(GetVarNumFromVarID(1), 1u);  // none: the list length
  EXPECT_EQ(FindVariableIndexByName(L"Other"), std::nullopt);
  // This lookup answers 0 for an unknown name, which is also the index of the first entry. Only
  // FindVariableIndexByName tells the two apart.
  EXPECT_EQ(GetVariableIndexByName(L"Other"), 0u);
  // Arguments are the variable index, offset and width: two bytes from offset 1 of {1, 2, 3, 4}
  // are {2, 3}, which read little-endian as 0x0302. A width of 3 reads as 0.
  auto v = GetQuestionValue(0, 1, 2);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (std::vector<uint8_t>{2, 3}));
  EXPECT_EQ(GetValueFromBuffer(v->data(), 2), 0x0302u);
  EXPECT_EQ(GetValueFromBuffer(v->data(), 3), 0u);
  // Offset 3 plus width 2 ends at 5, past the four bytes held, so there is no value.
  EXPECT_FALSE(GetQuestionValue(0, 3, 2));
}

TEST_F(HiiVarsTest, AStoreMissingFromNvramHoldsNothing) {
  AddStore(kStore, L"Gone", 1, 8);
  ASSERT_EQ(Hii().gVariable.size(), 1u);
  // The declared size of 8 is not used: with nothing in NVRAM the entry stays at size 0, so reads
  // give nothing and writes are dropped.
  EXPECT_EQ(Hii().gVariable[0].VariableSize, 0);
  EXPECT_FALSE(GetQuestionValue(0, 0, 1));
  uint8_t x = 5;
  SetQuestionValue(0, 0, 1, &x);
  EXPECT_TRUE(Hii().gVariable[0].VariableBuffer.empty());
  // Emptied here so that the count below covers only the calls made by the import.
  os_.fw().journal.clear();
  ImportVariableToNVRAM();
  auto f = Functions();
  EXPECT_EQ(std::count(f.begin(), f.end(), "EF/0x300"), 0);
}

TEST_F(HiiVarsTest, NvramSizeWinsAndIsReportedOnlyWhenVerbose) {
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose);
    // Both the list and the model's variables are cleared, or the second pass would start with the
    // entry and the variable of the first.
    FreeVariableList();
    os_.fw().vars.clear();
    PutVar(kStore, u"Setup", {1, 2, 3, 4, 5, 6});
    Tav().gVerbose = verbose;
    testing::internal::CaptureStderr();
    // The store declares 4 bytes and NVRAM holds 6. The return is -1 whether or not the warning is
    // printed.
    EXPECT_EQ(AddStore(kStore, L"Setup", 1, 4), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), verbose ? "Warning: Size mismatch for Variable Setup\n" : "");
    EXPECT_EQ(Hii().gVariable[0].VariableSize, 6);
  }
}

TEST_F(HiiVarsTest, ImportWritesOnlyChangedCopiesAndGoesOnAfterARefusal) {
  PutVar(kStore, u"A", {1, 2});
  PutVar(kStore, u"B", {3, 4});
  PutVar(kStore, u"C", {5, 6});
  AddStore(kStore, L"A", 1, 2);
  AddStore(kStore, L"B", 2, 2);
  AddStore(kStore, L"C", 3, 2);
  uint8_t v = 9;
  // Index 1 is B, since entries keep the order of the AddStore calls. Its first byte goes from 3
  // to 9, and A and C stay equal to NVRAM.
  SetQuestionValue(1, 0, 1, &v);
  os_.fw().journal.clear();
  ImportVariableToNVRAM();
  auto f = Functions();
  EXPECT_EQ(std::count(f.begin(), f.end(), "EF/0x300"), 1);
  EXPECT_EQ(Nvram(u"B"), (std::vector<uint8_t>{9, 4}));

  // A is refused and comes before C in the list, so finding C's new byte in NVRAM shows that the
  // import went on past the error.
  os_.fw().knobs.refuse["A"] = 0x8E;
  SetQuestionValue(0, 0, 1, &v);
  SetQuestionValue(2, 1, 1, &v);
  testing::internal::CaptureStderr();
  ImportVariableToNVRAM();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING : Error in writing variable Ato NVRAM\n");
  EXPECT_EQ(Nvram(u"C"), (std::vector<uint8_t>{5, 9}));
}

TEST_F(HiiVarsTest, SpecialAndBbsTables) {
  EXPECT_EQ(GetBBSDeviceCount(), 8u);
  EXPECT_EQ(GetBBSDeviceTypeByIndex(6), 0x80);
  EXPECT_STREQ(GetDevicePathTypeString(1), L"BBS_TYPE_FLOPPY");
  EXPECT_STREQ(GetDevicePathTypeString(8), L"BBS_TYPE_UNKNOWN");
  EXPECT_EQ(GetDevicePathTypeString(0), nullptr);
  // A BBS boot device path node: type 5, subtype 1, little-endian length 10, device type 3, status
  // flags 0, then the description "a" with its terminator.
  const uint8_t node[] = {0x05, 0x01, 10, 0, 0x03, 0x00, 0, 0, 'a', 0};
  EXPECT_EQ(GetDevicePathType(HiiSpan(node)), 5);
  EXPECT_EQ(GetBBSDevicePathDeviceType(HiiSpan(node)), 3);
  PutVar(gSpecialGuid[0].Guid, u"LangCodes", {'e', 'n', 'g'});
  AddStore(gSpecialGuid[0].Guid, L"LangCodes", 4, 3);
  EXPECT_EQ(GetSpecialKey(0), 1u);
  EXPECT_EQ(GetSpecialKey(1), 0u);
  // The stored codes have no terminator; the returned copy has one added.
  EXPECT_EQ(GetLangCodes(0), (std::vector<uint8_t>{'e', 'n', 'g', 0}));
}

}  // namespace
}  // namespace fw::tav::hii
