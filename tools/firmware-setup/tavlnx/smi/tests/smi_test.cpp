// The SMI layer against the firmware model: port discovery, request
// layouts and sizes, variable services and HII retrieval.
#include <cstring>
#include <random>

#include "smi.h"
#include "tav_fixture.h"
#include "variables.h"

namespace fw::tav {
namespace {

const EFI_GUID kSetupGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};

// Copies the raw 16 bytes, so the model's GUID has the same byte layout as the VendorGuid field of
// a request; Data1 to Data3 stay in the machine's byte order.
model::Guid ModelGuid(const EFI_GUID& g) {
  model::Guid m;
  std::memcpy(m.b.data(), &g, 16);
  return m;
}

std::u16string Units(size_t n, char16_t c) { return std::u16string(n, c); }

// The journal describes a request as text, so the length is read as the decimal number after
// "len=", where stoul stops at the first non-digit. An entry without that mark gives 0.
uint32_t DigestLen(const model::JournalEntry& j) {
  auto at = j.digest.find("len=");
  return at == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(j.digest.substr(at + 4)));
}

using SmiTest = TavTest;

// Places the signature at both sides of the mapping's edge: at 65521 the port field can still be
// read, at 65522 it can't. Where the port isn't found but the firmware listens on 0x6F0, the
// request goes to 0xB2, stays unanswered, and SMI_GetVariable must report a failure.
TEST_F(SmiTest, PortComesFromAnAsfWhosePortFieldIsMapped) {
  struct Row {
    const char* name;
    long offset;  // -1: no "$ASF"
    bool mapFails;
    uint16_t port;
    bool answered;
  } rows[] = {
      {"no signature", -1, false, 0xB2, true},
      {"at 0", 0, false, 0x6F0, true},
      {"port field ends on the last mapped byte", 65521, false, 0x6F0, true},
      {"port field one byte past the mapping", 65522, false, 0xB2, false},
      {"last offset the firmware allows", 65530, false, 0xB2, false},
      {"mapping refused", 0, true, 0xB2, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    os_.fw().placeAsf(r.offset, 0x6F0);
    os_.knobs.mapFails = r.mapFails;
    os_.fw().journal.clear();
    // The state isn't reset between rows, so a row that expects 0xB2 after one that found 0x6F0
    // also proves that InitBIOSInfo falls back to the default instead of keeping the last port.
    InitBIOSInfo();
    EXPECT_EQ(Tav().gSmiPort, r.port);
    uint8_t buf[64];
    uint64_t size = sizeof buf;
    uint32_t attrs = 0;
    uint32_t st = SMI_GetVariable(L"Setup", &kSetupGuid, &attrs, &size, buf);
    ASSERT_EQ(os_.fw().journal.size(), 1u);
    EXPECT_EQ(os_.fw().journal[0].port, r.port);
    EXPECT_EQ(os_.fw().journal[0].status == "unanswered", !r.answered);
    EXPECT_EQ(st == 0, r.answered);
  }
}

TEST_F(SmiTest, RequestsAreSizedToTheCallAndAlwaysGivenBack) {
  InitBIOSInfo();
  uint8_t buf[8192];
  uint32_t attrs = 0;
  uint64_t size = 0;
  // Capacity 0 asks with room 512; the 64-byte variable is then too big.
  EXPECT_EQ(SMI_GetVariable(L"Setup", &kSetupGuid, &attrs, &size, buf), kStFwTooSmall);
  // The size must come back even with the failing status, because callers use it to allocate for
  // their second call.
  EXPECT_EQ(size, 64u);
  size = 100;
  EXPECT_EQ(SMI_GetVariable(L"Setup", &kSetupGuid, &attrs, &size, buf), kStOk);
  wchar_t name[256] = {};
  EFI_GUID g{};
  uint32_t nameSize = 0;
  EXPECT_EQ(SMI_GetNextVariableName(&nameSize, name, &g), kStOk);
  EXPECT_EQ(SMI_SetVariable(L"New", &kSetupGuid, 7, 5, "abcde"), kStOk);
  size = 8192;
  EXPECT_EQ(Old_SMI_RetrieveHIIData(buf, &size), kStOk);
  EXPECT_EQ(SMI_CopyFromBios(buf, os_.fw().knobs.hiiPhys, 16), kStOk);
  // Sizes in call order. 80 is the 48-byte register block plus the 32-byte variable block; 12 is
  // "Setup" with its NUL in UTF-16 and 8 is "New" with its own. 584 is 48 + 24 + 512 for the name
  // area. A copy takes 4096 bytes, 60 beside the 4036-byte data area, even when only 16 are
  // wanted.
  EXPECT_EQ(os_.allocSizes, (std::vector<long>{80 + 12 + 512, 80 + 12 + 100, 584, 80 + 8 + 5, 112 + 8192, 4096}));

  // A refusal by the firmware comes back as its own status byte, 0x0F = 15, and the driver buffer
  // must be released on that path too. With the driver out of memory there is no buffer at all,
  // which gives 8 and a printed "retval -1".
  os_.fw().knobs.refuse["New"] = 0x0F;
  EXPECT_EQ(SMI_SetVariable(L"New", &kSetupGuid, 7, 5, "abcde"), 15u);
  EXPECT_EQ(os_.driver().kcount(), 0);
  os_.driver().allocFailsEnomem = true;
  EXPECT_EQ(SMI_SetVariable(L"New", &kSetupGuid, 7, 5, "abcde"), kStNoBuffer);
  EXPECT_EQ(SMI_CopyFromBios(buf, os_.fw().knobs.hiiPhys, 16), kStNoBuffer);
  EXPECT_NE(wide_.find(L"retval -1"), std::wstring::npos);
}

TEST_F(SmiTest, VariableOfThreeHundredBytesTakesAProbeAndARead) {
  std::vector<uint8_t> data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
  os_.fw().vars.push_back({ModelGuid(kSetupGuid), u"Big", 3, data});
  InitBIOSInfo();
  uint32_t attrs = 0;
  uint64_t size = 0;
  TavBuffer v = GetNVRAMVariable(L"Big", &kSetupGuid, &attrs, &size);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(size, 300u);
  EXPECT_EQ(attrs, 3u);
  EXPECT_EQ(std::memcmp(v.get(), data.data(), 300), 0);
  // Exactly two requests: the first has room for 1 byte (80 + 8 for "Big" with its NUL + 1) and
  // fails with 0x85 while reporting 300, and the second has room for all 300.
  ASSERT_EQ(Functions(), (std::vector<std::string>{"EF/0x100", "EF/0x100"}));
  EXPECT_EQ(os_.fw().journal[0].status, "0x85");
  EXPECT_EQ(os_.allocSizes[0], 80 + 8 + 1);

  // The size still holds 300 from the read above, so a 0 here shows that the failure path clears
  // it.
  EXPECT_EQ(GetNVRAMVariable(L"Missing", &kSetupGuid, &attrs, &size), nullptr);
  EXPECT_EQ(size, 0u);
}

// Leaves out one argument at a time. The empty journal and the empty allocation list show that the
// check comes before both the SMI and the driver buffer, and the last line shows that the rejected
// calls deleted nothing.
TEST_F(SmiTest, MissingArgumentsGive87WithoutAnSmi) {
  InitBIOSInfo();
  uint8_t buf[8];
  uint32_t attrs = 0;
  uint64_t size = 8;
  wchar_t name[256] = {};
  EFI_GUID g{};
  uint32_t ns = 0;
  uint32_t results[] = {
      SMI_GetVariable(nullptr, &kSetupGuid, &attrs, &size, buf),
      SMI_GetVariable(L"Setup", nullptr, &attrs, &size, buf),
      SMI_GetVariable(L"Setup", &kSetupGuid, nullptr, &size, buf),
      SMI_GetVariable(L"Setup", &kSetupGuid, &attrs, nullptr, buf),
      SMI_GetVariable(L"Setup", &kSetupGuid, &attrs, &size, nullptr),
      SMI_GetNextVariableName(nullptr, name, &g),
      SMI_GetNextVariableName(&ns, nullptr, &g),
      SMI_GetNextVariableName(&ns, name, nullptr),
      // Attributes 0 or size 0 would make the firmware delete the variable.
      SMI_SetVariable(L"Setup", &kSetupGuid, 0, 4, buf),
      SMI_SetVariable(L"Setup", &kSetupGuid, 7, 0, buf),
      SMI_SetVariable(L"Setup", &kSetupGuid, 7, 4, nullptr),
      SMI_SetVariable(nullptr, &kSetupGuid, 7, 4, buf),
  };
  for (uint32_t st : results) EXPECT_EQ(st, kStInvalid);
  EXPECT_TRUE(os_.fw().journal.empty());
  EXPECT_TRUE(os_.allocSizes.empty());
  EXPECT_NE(os_.fw().find(ModelGuid(kSetupGuid), u"Setup"), nullptr);
}

// Tests both sides of the name area's limit: 255 units and a NUL fill 256 * 2 = 512 bytes exactly,
// while 256 units and a NUL need 514.
TEST_F(SmiTest, EnumerationWalksEveryVariableAndLongNames) {
  os_.fw().vars.push_back({ModelGuid(kSetupGuid), Units(255, u'n'), 7, {1}});
  os_.fw().vars.push_back({ModelGuid(kSetupGuid), Units(256, u'm'), 7, {2}});
  InitBIOSInfo();
  wchar_t name[256] = {};
  EFI_GUID g{};
  uint32_t size = 0;
  std::vector<std::u16string> seen;
  uint32_t st;
  // The empty name starts the list, and each call takes the previous name and GUID as its
  // position, so the loop must not change either between calls.
  while ((st = GetNextVariable(&size, name, &g)) == kStOk) {
    std::u16string n(name, name + std::wcslen(name));
    seen.push_back(n);
    EXPECT_EQ(ModelGuid(g), os_.fw().vars[seen.size() - 1].guid);
    EXPECT_EQ(size, 2 * (n.size() + 1));
  }
  // The 256-unit name does not fit the 512-byte area: only the size changes.
  EXPECT_EQ(st, kStFwTooSmall);
  EXPECT_EQ(size, 514u);
  EXPECT_EQ(std::u16string(name, name + std::wcslen(name)), Units(255, u'n'));
  std::vector<std::u16string> want;
  // Stops one short of the end, because the last variable is the 256-unit name that the loop could
  // not fetch.
  for (size_t i = 0; i + 1 < os_.fw().vars.size(); ++i) want.push_back(os_.fw().vars[i].name);
  EXPECT_EQ(seen, want);

  // The failed call left the 255-unit name in place, so the walk can go on from it. With the too
  // long variable gone, it was the last one and the next call reports the end of the list.
  os_.fw().vars.pop_back();
  EXPECT_EQ(GetNextVariable(&size, name, &g), kStFwNotFound);
}

// Uses a database of exactly kHiiSizeLimit bytes, showing that the limit itself is still accepted
// and that the address route is taken without any 0x400 request.
TEST_F(SmiTest, HiiDatabaseOfTheLimitComesThroughCopies) {
  Describe("hii_size=1600000");
  InitBIOSInfo();
  TavBuffer db;
  uint64_t size = 0;
  uint32_t crc = 0;
  ASSERT_EQ(RetrieveHIIData(&db, &size, &crc), kStOk);
  EXPECT_EQ(size, 1600000u);
  EXPECT_EQ(Tav().gHiiDataSize, 1600000u);
  EXPECT_EQ(std::memcmp(db.get(), os_.fw().hiidb.data(), size), 0);
  int probes = 0, chunks = 0;
  uint64_t copied = 0;
  for (const auto& j : os_.fw().journal) {
    EXPECT_NE(j.function, "EF/0x400");
    if (j.function != "EF/0x500") continue;
    // A 4-byte copy counts as an address probe only before the data starts; once chunks are
    // flowing, a short last piece would be data and must be added to the total.
    if (DigestLen(j) == 4 && chunks == 0) {
      ++probes;
      continue;
    }
    ++chunks;
    EXPECT_LE(DigestLen(j), kCopyChunk);
    copied += DigestLen(j);
  }
  EXPECT_EQ(probes, 2);  // one per call: the size query and the read
  // 396 full chunks of 4036 bytes carry 1,598,256 bytes, and a last one carries the remaining
  // 1,744.
  EXPECT_EQ(chunks, 397);
  EXPECT_EQ(copied, 1600000u);
}

TEST_F(SmiTest, HiiDatabaseWithoutAUsableAddressComesThroughFunction400) {
  for (const char* knobs : {"hii_var=oversize", "hii_var=short", "hii_probe_fail=1", "hii_var=absent"}) {
    SCOPED_TRACE(knobs);
    os_.fw().reset();
    Describe(knobs);
    // Cleared in each row, so that the check below can't pass on a size left by the previous one.
    Tav().gHiiDataSize = 0;
    TavBuffer db;
    uint64_t size = 0;
    uint32_t crc = 0;
    ASSERT_EQ(RetrieveHIIData(&db, &size, &crc), kStOk);
    EXPECT_EQ(size, os_.fw().hiidb.size());
    EXPECT_EQ(Tav().gHiiDataSize, size);
    EXPECT_EQ(std::memcmp(db.get(), os_.fw().hiidb.data(), size), 0);
    auto fns = Functions();
    // Two requests per retrieval: the size query with no buffer, then the read into a buffer of
    // that size.
    EXPECT_EQ(std::count(fns.begin(), fns.end(), "EF/0x400"), 2);
  }
}

// Covers a database that no longer fits between the size query and the read, and a firmware that
// reports success with more data than there was room for. Both end as 14, and the caller's buffer
// pointer stays null because it is set only after a successful read.
TEST_F(SmiTest, HiiDatabaseThatChangesOrOverreportsIsTooSmall) {
  Describe("hii_swap=1");
  TavBuffer db;
  uint64_t size = 0;
  uint32_t crc = 0;
  EXPECT_EQ(RetrieveHIIData(&db, &size, &crc), kStTooSmall);
  EXPECT_EQ(db, nullptr);

  // Status 0 with a size above the room: nothing is copied.
  os_.fw().reset();
  Describe("hii_var=absent hii_400_overreport=1");
  EXPECT_EQ(RetrieveHIIData(&db, &size, &crc), kStTooSmall);
  // The 0xEE fill makes any stray write visible: the reported size rises to 200, but none of the
  // 100 bytes may change, and the failed retrieval must not be recorded in gHiiDataSize.
  std::vector<uint8_t> buf(100, 0xEE);
  size = buf.size();
  EXPECT_EQ(Old_SMI_RetrieveHIIData(buf.data(), &size), kStTooSmall);
  EXPECT_EQ(size, 200u);
  EXPECT_EQ(buf, std::vector<uint8_t>(100, 0xEE));
  EXPECT_EQ(Tav().gHiiDataSize, 0u);
}

TEST_F(SmiTest, ChecksumOfTheDatabaseMatchesAnIndependentVersion) {
  Describe("hii_size=102400");
  // The fixed seed makes the 102,400 bytes the same on each run, so a mismatch can be reproduced.
  // The script reads the bytes from a file and prints its checksum in hexadecimal.
  std::mt19937 rng(49);
  for (auto& b : os_.fw().hiidb) b = static_cast<uint8_t>(rng());
  TavBuffer db;
  uint64_t size = 0;
  uint32_t crc = 0;
  ASSERT_EQ(RetrieveHIIData(&db, &size, &crc), kStOk);
  std::string path = scratch_.path() + "/hii.bin";
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(db.get(), 1, size, f);
  std::fclose(f);
  FILE* p = ::popen(("python3 " TAV_CRC_PY " " + path).c_str(), "r");
  ASSERT_NE(p, nullptr);
  char out[32] = {};
  ASSERT_NE(std::fgets(out, sizeof out, p), nullptr);
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(std::strtoul(out, nullptr, 16), crc);
}

TEST_F(SmiTest, CurrentLanguageFollowsTheLayoutVersion) {
  InitBIOSInfo();
  Tav().gUEFIVersion = 0x20;
  EXPECT_EQ(GetCurrentSystemLanguage(), L"eng");
  Tav().gUEFIVersion = 0x21;
  EXPECT_EQ(GetCurrentSystemLanguage(), L"en-US");
  // The value as OVMF keeps it: three bytes.
  os_.fw().find(model::kGlobalGuid, u"PlatformLang")->data = {'e', 'n', 0};
  EXPECT_EQ(GetCurrentSystemLanguage(), L"en");
  // Two bytes without a NUL: only the variable's size ends the loop here, before the limit of 5
  // characters.
  os_.fw().find(model::kGlobalGuid, u"PlatformLang")->data = {'f', 'r'};
  EXPECT_EQ(GetCurrentSystemLanguage(), L"fr");
  std::erase_if(os_.fw().vars, [](const model::Variable& v) { return v.name == u"PlatformLang"; });
  EXPECT_EQ(GetCurrentSystemLanguage(), std::nullopt);
  os_.fw().journal.clear();
  // With no layout detected, neither variable name applies, so the result is empty and no SMI is
  // sent.
  Tav().gUEFIVersion = 0;
  EXPECT_EQ(GetCurrentSystemLanguage(), std::nullopt);
  EXPECT_TRUE(os_.fw().journal.empty());
}

// Runs each path once to count its allocations, then again with the first, second and each later
// one failing. Every run must throw and still unwind to no driver buffer and no mapping.
TEST_F(SmiTest, FailedAllocationsThrowAndLeaveNoDriverBuffer) {
  InitBIOSInfo();
  auto variable = [] {
    uint32_t attrs;
    uint64_t size;
    GetNVRAMVariable(L"Setup", &kSetupGuid, &attrs, &size);
  };
  auto hii = [] {
    TavBuffer db;
    uint64_t size;
    uint32_t crc;
    RetrieveHIIData(&db, &size, &crc);
  };
  for (auto [name, call] : {std::pair<const char*, void (*)()>{"variable", variable}, {"hii", hii}}) {
    SCOPED_TRACE(name);
    Allocations().arm(0);
    call();
    uint64_t count = Allocations().count;
    // Guards the loop below, which would pass without testing anything if the counter had seen no
    // allocation.
    ASSERT_GE(count, 2u);
    for (uint64_t n = 1; n <= count; ++n) {
      SCOPED_TRACE(n);
      Allocations().arm(n);
      EXPECT_THROW(call(), MemoryAllocationFailure);
      EXPECT_EQ(os_.driver().kcount(), 0);
      EXPECT_EQ(os_.driver().mappings(), 0);
    }
  }
}

}  // namespace
}  // namespace fw::tav
