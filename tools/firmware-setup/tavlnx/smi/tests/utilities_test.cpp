// The layer's utilities: checksum, GUID text, lines, time text, start-up
// and the wide-string helpers.
#include <cstring>
#include <random>

#include "tav_fixture.h"
#include "utilities.h"
#include "widestr.h"

namespace fw::tav {
namespace {

using UtilTest = TavTest;

uint32_t Crc(const char* s) { return CalculateCRC_32(s, static_cast<uint32_t>(std::strlen(s)), nullptr); }

// Pins the checksum to fixed results, since replacing it with a standard CRC-32 would change the
// values the tool computes. An empty input gives 0, because the start value 0xFFFFFFFF is only
// inverted.
TEST_F(UtilTest, ChecksumIsTheToolsOwnNotTheStandardOne) {
  EXPECT_EQ(Crc("123456789"), 0x48F1736Eu);
  EXPECT_EQ(Crc("abc"), 0x492ED8DCu);
  EXPECT_EQ(Crc(""), 0u);
  uint32_t out = 0;
  EXPECT_EQ(CalculateCRC_32("abc", 3, &out), out);
  ASSERT_TRUE(Tav().crcTableBuilt);
  // Entry 1 starts as 0x80000000, so its first step sets the high flag and all 8 steps XOR; the
  // standard table holds 0x77073096 here.
  EXPECT_EQ(Tav().crcTable[1], 0xB6662D3Du);
  int differ = 0;
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    differ += Tav().crcTable[i] != c;
  }
  // Nine entries agree with the standard table: entry 0, and for each of the 8 possible first XOR
  // steps the one index for which the standard method would also XOR in every later step.
  EXPECT_EQ(differ, 247);
}

TEST_F(UtilTest, GuidTextRoundTripsInLowerCase) {
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    EFI_GUID g;
    for (size_t k = 0; k < sizeof g; ++k) reinterpret_cast<uint8_t*>(&g)[k] = static_cast<uint8_t>(rng());
    std::wstring w = GetGuidAsUnicodeString(g);
    std::string n = GetGuidAsString(g);
    ASSERT_EQ(w.size(), 36u);
    EXPECT_EQ(std::wstring(n.begin(), n.end()), w);
    for (char c : n) EXPECT_FALSE(c >= 'A' && c <= 'F');
    EFI_GUID back{};
    ASSERT_EQ(GetGuidFromString(&back, w.c_str()), kStOk);
    EXPECT_EQ(back, g);
  }
  EFI_GUID g{};
  // Upper-case digits are accepted on input, although the text made from a GUID is in lower case.
  ASSERT_EQ(GetGuidFromString(&g, L"8BE4DF61-93CA-11D2-AA0D-00E098032B8C"), kStOk);
  EXPECT_EQ(g, GlobalGuid);
  const wchar_t* bad[] = {
      L"8be4df61-93ca-11d2-aa0d-00e098032b8",    // 35
      L"8be4df61-93ca-11d2-aa0d-00e098032b8cc",  // 37
      L"8be4df61-93ca-11d2-aa0d-00e098032bxc",   // not hexadecimal
      L"8be4df6193ca-11d2-aa0d-00e098032b8cc",   // a field without its '-'
  };
  // The first two texts fail on length alone. The last two have 36 characters and must be caught
  // while parsing; in the fourth, a ninth digit stands where the first '-' belongs. The GUID must
  // stay unchanged even when its leading fields were read.
  for (const wchar_t* t : bad) {
    EFI_GUID unchanged{};
    EXPECT_EQ(GetGuidFromString(&unchanged, t), kStInvalid) << t;
    EXPECT_EQ(unchanged, EFI_GUID{});
  }
}

TEST_F(UtilTest, ReadLineTrimsAndSplitsLongLines) {
  std::string path = scratch_.path() + "/lines.txt";
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("  abc  \r\n7\r\n\r\n\n\t x y \v\f\n", f);
  std::fputs((std::string(1500, 'z') + "\n").c_str(), f);
  std::fputs("last", f);
  std::fclose(f);
  f = std::fopen(path.c_str(), "rb");
  wchar_t buf[kLineChars];
  std::vector<std::wstring> got;
  while (ReadLine(buf, f) != nullptr) got.push_back(buf);
  std::fclose(f);
  // The 1,500 characters split as 1023 + 477, since fgets keeps one byte of the 1024 for the NUL.
  // Blank lines come back as empty strings, so they don't end the loop, and a last line without a
  // newline still counts.
  EXPECT_EQ(got, (std::vector<std::wstring>{L"abc", L"7", L"", L"", L"x y", std::wstring(1023, L'z'),
                                            std::wstring(477, L'z'), L"last"}));
  char t1[] = "a \t\r\n";
  EXPECT_STREQ(RTrim(t1), "a");
  char t2[] = " \t\n";
  EXPECT_STREQ(LTrim(t2), "");
}

TEST_F(UtilTest, DateAndTimeComeFromTheSeamsClock) {
  Describe("clock=2026-03-04T05:06:07");
  wchar_t d[16], t[16];
  EXPECT_STREQ(_wstrdate(d), L"03/04/26");
  EXPECT_STREQ(_wstrtime(t), L"05:06:07");
}

TEST_F(UtilTest, OsInitPinsThenRaisesTheIoPrivilege) {
  // A failed pin must not change the result, while a refused iopl gives 1. In each row the
  // privilege is requested exactly once, at level 3.
  struct Row {
    bool affinityFails, ioplFails;
    int result;
  } rows[] = {{false, false, 0}, {true, false, 0}, {false, true, 1}};
  for (const auto& r : rows) {
    os_.knobs.affinityFails = r.affinityFails;
    os_.knobs.ioplFails = r.ioplFails;
    os_.pinCalls = 0;
    os_.ioplCalls.clear();
    EXPECT_EQ(OsInit(), r.result);
    EXPECT_EQ(os_.pinCalls, 1);
    EXPECT_EQ(os_.ioplCalls, std::vector<int>{3});
  }
}

TEST_F(UtilTest, WideStringsConvertUnitByUnitAtAnyOffset) {
  uint8_t raw[64] = {};
  uint8_t* odd = raw + 1;  // names stand at any offset
  _Wnstrcpy(odd, L"Setup\x1234");
  EXPECT_EQ(_Wstrlen(odd), 6u);
  EXPECT_EQ(wnstrcmp(L"Setup\x1234", odd), 0);
  EXPECT_LT(wnstrcmp(L"Setup", odd), 0);
  EXPECT_GT(wnstrcmp(L"Setuq", odd), 0);
  wchar_t back[16] = {};
  _Nwstrcpy(back, odd);
  EXPECT_STREQ(back, L"Setup\x1234");
  // Characters beyond 16 bits keep their low unit.
  _Nmemcpy(odd, L"A\x1F600", 4);
  // The counts are bytes of the 16-bit form, so 4 means two units and two wide characters; the
  // third element stays as the terminator.
  wchar_t two[3] = {};
  _Wmemcpy(two, odd, 4);
  EXPECT_EQ(two[0], L'A');
  EXPECT_EQ(two[1], static_cast<wchar_t>(0xF600));

  std::wstring a = ConvertToWide("first");
  std::wstring b = ConvertToWide("second");
  EXPECT_EQ(a, L"first");  // a caller's copy outlives the next conversion
  EXPECT_STREQ(SharedWideString(), L"second");
  // After the release the shared string is still readable and empty.
  freewidestr();
  EXPECT_STREQ(SharedWideString(), L"");

  // An array and not a literal, because the tokenizer writes into the text. The qualified name
  // selects the tool's two-argument version instead of the library's three-argument one.
  wchar_t line[] = L"  VARIABLE_NAME = Setup";
  EXPECT_STREQ(tav::wcstok(line, L" "), L"VARIABLE_NAME");
  std::string path = scratch_.path() + "/f.txt";
  FILE* f = _tfopen(std::wstring(path.begin(), path.end()).c_str(), L"w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
}

}  // namespace
}  // namespace fw::tav
