// Records and their formatters: printed names and printed values.
#include "core/fmt.h"
#include "core/records.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

namespace {

// Every record's printed names, in order, for a zeroed record.
std::string printedNames()
{
    std::ostringstream out;
    // The table ends with an entry whose name is null, so a new record has to go before that
    // entry.
    for (const QrmRecordInfo* r = qrmAllRecords; r->name; ++r) {
        // The formatter works from the field table and raw memory, so a zeroed block of the
        // record's size serves for each type without naming it.
        auto zero = std::make_unique<unsigned char[]>(r->size);
        std::memset(zero.get(), 0, r->size);
        NvvPtr v(qrmFmtRecord(r->fields, zero.get()));
        out << "[" << r->name << "]\n";
        for (auto& [name, value] : toPairs(v.get()))
            out << name << "\n";
    }
    return out.str();
}

} // namespace

TEST(Records, PrintedNamesMatchTheReviewedGoldenFile)
{
    // QRMCMD_GOLDEN_DIR must be a string literal, as it is joined to the file name at compile
    // time. A renamed, added or reordered field changes the printed text and needs the golden file
    // updated with it.
    std::string golden = readFile(QRMCMD_GOLDEN_DIR "/record_fields.txt");
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(printedNames(), golden);
}

TEST(Records, ThirtyTwoRequestResultPairs)
{
    int n = 0;
    for (const QrmRecordInfo* r = qrmAllRecords; r->name; ++r)
        ++n;
    // Two records, request and result, for each of 32 operations.
    EXPECT_EQ(n, 64);
}

TEST(Records, GetStatePresetMarksEveryUnreportedQuantity)
{
    auto r = std::make_unique<qrmGetStateResult>();
    // Zeroed first, so a field that the preset leaves alone shows up as 0 below.
    std::memset(r.get(), 0, sizeof *r);
    initGetStateResult(r.get());
    // All ones means "not reported", which keeps a missing value apart from a real 0. The exceeded
    // flags and the SATA thresholds checked here start at 0 instead, while
    // smartLowFreepagesThreshold does start as all ones.
    EXPECT_EQ(r->percentDone, 0xffffffffu);
    EXPECT_EQ(r->smartLowFreepagesThreshold, 0xffffffffu);
    EXPECT_EQ(r->sataSmartEraseCountRateAttr, 0xffffffffu);
    EXPECT_EQ(r->sataSmartEndtoendErrorDetectionValueRaw, ~0ull);
    EXPECT_EQ(r->sataSmartHostBlocksReadValueRaw, ~0ull);
    EXPECT_EQ(r->sataSmartRawReadErrorRateThreshold, 0u);
    EXPECT_EQ(r->sataSmartVolatileMemoryBackupSourceFailureExceeded, 0u);
    EXPECT_EQ(r->operationResult, OperationResult::Unknown);
    EXPECT_EQ(r->deviceState, DeviceState::Unknown);
}

// One table of formatting cases: the record, the pairs expected in order
// (a prefix or the whole list), or a few named pairs.
struct FmtCase {
    const char* what;
    // Formatting is deferred until the loop calls it, so a failure inside is reported under the
    // case's trace.
    std::function<Pairs()> run;
    Pairs expected;
    bool whole; // expected is the whole list, else named pairs checked one by one
};

namespace {

Pairs fmtGetInfo(const std::function<void(qrmGetInfoResult&)>& fill)
{
    qrmGetInfoResult r;
    // Zeroing gives the fields that fill doesn't touch a known value, so a case sets only what it
    // is about.
    std::memset(&r, 0, sizeof r);
    fill(r);
    NvvPtr v(qrmFmtGetInfoResult(&r));
    // The pairs hold their own strings, so they stay valid after v frees the list.
    return toPairs(v.get());
}

Pairs fmtScan(uint32_t count)
{
    auto r = std::make_unique<qrmScanLocalResult>();
    std::memset(r.get(), 0, sizeof *r);
    r->operationResult = OperationResult::Success;
    // Both names are filled in whatever the count is. With count 0 they must not be printed, which
    // shows that the formatter goes by devicesCount and not by the contents.
    std::strcpy(r->devices[0], "gen4sas:Drive0");
    std::strcpy(r->devices[1], "kest16:Drive1");
    r->devicesCount = count;
    NvvPtr v(qrmFmtScanLocalResult(r.get()));
    return toPairs(v.get());
}

Pairs fmtPresetState()
{
    auto r = std::make_unique<qrmGetStateResult>();
    std::memset(r.get(), 0, sizeof *r);
    // Without this call the quantities would print as zeros. After it an all-ones 32-bit value
    // prints as "-1 0xffffffff", while a 64-bit one prints as unsigned decimal
    // 18446744073709551615.
    initGetStateResult(r.get());
    NvvPtr v(qrmFmtGetStateResult(r.get()));
    return toPairs(v.get());
}

std::string value(const Pairs& p, const std::string& name)
{
    for (auto& [n, v] : p)
        if (n == name)
            return v;
    // Differs from an empty value, which is what an empty list prints, so a missing pair can't
    // pass for one.
    return "<absent>";
}

} // namespace

TEST(Formatters, TableOfRecordCases)
{
    // Copied below without a terminator, to show that the last of the 64 characters isn't lost.
    const std::string sixtyFour(64, 'M');
    // In the zeroed record an empty text prints as two quotes, but an empty list prints as nothing
    // at all.
    const FmtCase cases[] = {
        {"zeroed GetInfo with a bad reference",
         [] {
             return fmtGetInfo(
                 [](qrmGetInfoResult& r) { r.operationResult = OperationResult::FailedBadDeviceReference; });
         },
         {{"operationResult", "FailedBadDeviceReference"},
          {"modelName", "''"},
          {"firmwareVersion", "''"},
          {"capacityInSectors", "0"},
          {"capacityInGB", "0 0x0"},
          {"driveType", "Unknown"},
          {"supportedSectorSizes", ""},
          {"supportedSanitizeTypes", ""},
          {"firmwareType", "0 0x0"}},
         false},
        {"preset GetState",
         [] { return fmtPresetState(); },
         {{"operationResult", "Unknown"},
          {"deviceState", "Unknown"},
          {"percentDone", "-1 0xffffffff"},
          {"smartReadErrorsRate", "-1 0xffffffff"},
          {"smartReadErrorsExceeded", "false"},
          {"smartLowFreepagesThreshold", "-1 0xffffffff"},
          {"sataSmartRawReadErrorRateAttr", "-1 0xffffffff"},
          {"sataSmartRawReadErrorRateExceeded", "false"},
          {"sataSmartRawReadErrorRateThreshold", "0 0x0"},
          {"sataSmartPowerOnHoursValueRaw", "18446744073709551615"},
          {"sataSmartEndtoendErrorDetectionValueRaw", "18446744073709551615"},
          {"sataSmartEndotendErrorDetectionThreshold", "0 0x0"},
          {"sataSmartVolatileMemoryBackupSourceFailureExceeded", "false"}},
         false},
        {"a full 64-character text prints whole",
         [&] { return fmtGetInfo([&](qrmGetInfoResult& r) { std::memcpy(r.modelName, sixtyFour.data(), 64); }); },
         {{"modelName", "'" + sixtyFour + "'"}},
         false},
        {"u32 10 and two sector sizes",
         [] {
             // A 32-bit number prints in decimal and hex, whereas list elements are joined by
             // commas in decimal or by name.
             return fmtGetInfo([](qrmGetInfoResult& r) {
                 r.sectorSize = 10;
                 r.supportedSectorSizes[0] = 512;
                 r.supportedSectorSizes[1] = 4096;
                 r.supportedSectorSizesCount = 2;
                 r.supportedDifLevels[0] = DifLevel::None;
                 r.supportedDifLevels[1] = DifLevel::Type2;
                 r.supportedDifLevelsCount = 2;
             });
         },
         {{"sectorSize", "10 0xa"}, {"supportedSectorSizes", "512,4096"}, {"supportedDifLevels", "None,Type2"}},
         false},
        {"count 6 over maxCount 4",
         [] {
             return fmtGetInfo([](qrmGetInfoResult& r) {
                 // Fills all four slots with 512, 1024, 1536 and 2048. The count of 6 is larger
                 // than the array, so the formatter must stop after four and report both numbers
                 // in extra pairs.
                 for (uint32_t i = 0; i < 4; ++i)
                     r.supportedSectorSizes[i] = 512 * (i + 1);
                 r.supportedSectorSizesCount = 6;
             });
         },
         {{"supportedSectorSizes.maxCount", "4"},
          {"supportedSectorSizes.count", "6"},
          {"supportedSectorSizes", "512,1024,1536,2048"}},
         false},
        {"ScanLocal with none",
         [] { return fmtScan(0); },
         {{"operationResult", "Success"}, {"devices.count", "0"}},
         true},
        {"ScanLocal with two",
         [] { return fmtScan(2); },
         {{"operationResult", "Success"},
          {"devices.count", "2"},
          {"devices[0]", "gen4sas:Drive0"},
          {"devices[1]", "kest16:Drive1"}},
         true},
    };
    for (const FmtCase& c : cases) {
        SCOPED_TRACE(c.what);
        Pairs got = c.run();
        // A whole list is compared with its order and length. Otherwise each pair is looked up by
        // name, so other pairs and their order don't matter.
        if (c.whole) {
            EXPECT_EQ(got, c.expected);
            continue;
        }
        for (auto& [name, v] : c.expected)
            EXPECT_EQ(value(got, name), v) << name;
    }
}

TEST(Formatters, OverCountPairsComeBeforeTheValues)
{
    Pairs p = fmtGetInfo([](qrmGetInfoResult& r) { r.supportedSectorSizesCount = 6; });
    size_t i = 0;
    while (i < p.size() && p[i].first != "supportedSectorSizes.maxCount")
        ++i;
    // If the name wasn't found, i equals p.size() and this fails too, so the two accesses below
    // stay in range.
    ASSERT_LT(i + 2, p.size());
    EXPECT_EQ(p[i + 1].first, "supportedSectorSizes.count");
    EXPECT_EQ(p[i + 2].first, "supportedSectorSizes");
}

TEST(Formatters, RequestsPrintBuffersAsPlaceholders)
{
    qrmFirmwareUpgradeArgs fw{};
    // Only the target is set. The image prints as a fixed word, so the log holds neither its
    // address nor its contents.
    std::strcpy(fw.target, "devstub:unit0");
    NvvPtr a(qrmFmtFirmwareUpgradeArgs(&fw));
    EXPECT_EQ(toPairs(a.get()), (Pairs{{"target", "devstub:unit0"}, {"firmwareImage", "<byteptr>"}}));

    auto wc = std::make_unique<qrmWriteConfigArgs>();
    std::memset(wc.get(), 0, sizeof *wc);
    std::strcpy(wc->target, "x:y");
    // The count is set to a real size, yet the expected list has just two pairs: neither the
    // length nor the bytes are printed.
    wc->configImageCount = 512;
    NvvPtr b(qrmFmtWriteConfigArgs(wc.get()));
    EXPECT_EQ(toPairs(b.get()), (Pairs{{"target", "x:y"}, {"configImage", "<bytearray>"}}));

    qrmScanLocalArgs none{};
    NvvPtr c(qrmFmtScanLocalArgs(&none));
    // A record with nothing to print must give an empty list, not null, because the log takes null
    // for a failed formatter. It also guards the access to c->count.
    ASSERT_TRUE(c);
    EXPECT_EQ(c->count, 0);
}
