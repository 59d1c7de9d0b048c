// SATA GetState, TestUnit, GetStatistics and GetDriveSize over the model
// Kest16 drive.
#include "sata_fixture.h"

#include "sata/sata_ops.h"

#include <algorithm>
#include <functional>

namespace {

using Smart = std::vector<SatDriveModel::SmartEntry>;

// The fixture's table with the tenth entry (the form marker) replaced.
Smart withMarker(Smart table, uint8_t marker)
{
    // Index 9 holds 178 in the fixture's table, which stands for the old form; the tests pass 180
    // for the new one. The table comes by value, so the caller's stays as it was. It needs at
    // least ten entries.
    table[9].id = marker;
    return table;
}

Smart plus(Smart table, SatDriveModel::SmartEntry entry)
{
    // Added at the end, so the form marker keeps its place.
    table.push_back(entry);
    return table;
}

Smart with(Smart table, uint8_t id, uint8_t value, uint8_t threshold = 0)
{
    // Changes nothing if the identifier is missing. A threshold that is left out becomes 0 and
    // does not keep its old value.
    for (auto& e : table)
        if (e.id == id) {
            e.value = value;
            e.threshold = threshold;
        }
    return table;
}

int count(const std::vector<std::string>& lines, const std::string& line)
{
    // Counts whole lines that are equal, not lines that contain the text.
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

} // namespace

TEST_F(SataOpsTest, GetStateFillsTheGroupsOfTheFormInUse)
{
    // A copy, because each row overwrites the drive's table and the rows are all built from the
    // first one.
    const Smart base = sat->smart;
    const struct {
        const char* name;
        Smart table;
        // The same identifier lands in different fields by form: 195 is the correctable error
        // count in the old form and the read retry rate in the new one; 233 is the write count or
        // the remaining life.
        std::function<void(const qrmGetStateResult&)> check;
        // Expected log line, or nullptr. An unknown marker is reported and the table then read as
        // the old form. Its index 110 is the byte offset of the tenth entry: 2 + 9 * 12.
        const char* line;
    } rows[] = {
        {"old form", plus(base, {195, 90, 12, 0}),
         [](const qrmGetStateResult& r) {
             EXPECT_EQ(r.sataSmartCorrectableErrorCountAttr, 195u);
             // All ones mark a field whose attribute is not in the table or not part of this form.
             EXPECT_EQ(r.sataSmartReadRetryRateAttr, 0xFFFFFFFFu);
             EXPECT_EQ(r.sataSmartWriteCountAttr, 233u);
             EXPECT_EQ(r.sataSmartWriteCountValue, 95u);
             EXPECT_EQ(r.sataSmartWriteCountValueRaw, 7000u);
             EXPECT_EQ(r.sataSmartSsdLifeRemainingAttr, 0xFFFFFFFFu);
             EXPECT_EQ(r.sataSmartRecoveryEventCountAttr, 103u);
             EXPECT_EQ(r.sataSmartRuntimeBadBlockAttr, 183u);
             EXPECT_EQ(r.sataSmartEraseCountRateAttr, 100u);
             // The old form takes the life left from attribute 100, whose value is 97. The new
             // form takes it from 233, which gives the 95 checked in the next row.
             EXPECT_EQ(r.estimatedRemainingLifePercentage, 97u);
             EXPECT_EQ(r.sataSmartRawReadErrorRateThreshold, 6u);
             EXPECT_EQ(r.sataSmartPowerOnHoursValueRaw, 1234u);
             EXPECT_FALSE(r.sataSmartReallocatedBlockCountExceeded);
         },
         nullptr},
        {"new form", withMarker(plus(base, {195, 90, 12, 0}), 180),
         [](const qrmGetStateResult& r) {
             EXPECT_EQ(r.sataSmartReadRetryRateAttr, 195u);
             EXPECT_EQ(r.sataSmartReadRetryRateValueRaw, 12u);
             EXPECT_EQ(r.sataSmartCorrectableErrorCountAttr, 0xFFFFFFFFu);
             EXPECT_EQ(r.sataSmartSsdLifeRemainingAttr, 233u);
             EXPECT_EQ(r.sataSmartWriteCountAttr, 0xFFFFFFFFu);
             EXPECT_EQ(r.estimatedRemainingLifePercentage, 95u);
             EXPECT_EQ(r.sataSmartFirmwareLogicTrapCountAttr, 103u);
             EXPECT_EQ(r.sataSmartUncorrectableErrorCountAttr, 183u);
             EXPECT_EQ(r.sataSmartReservedBlockCountAttr, 180u);
             EXPECT_FALSE(r.sataSmartVolatileMemoryBackupSourceFailureExceeded);
         },
         nullptr},
        {"new form, backup source failed", withMarker(with(base, 201, 0), 180),
         [](const qrmGetStateResult& r) { EXPECT_TRUE(r.sataSmartVolatileMemoryBackupSourceFailureExceeded); },
         nullptr},
        {"old form, reallocated blocks below threshold", with(base, 5, 5, 10),
         [](const qrmGetStateResult& r) { EXPECT_TRUE(r.sataSmartReallocatedBlockCountExceeded); }, nullptr},
        {"unknown marker", withMarker(base, 0x10),
         [](const qrmGetStateResult& r) { EXPECT_EQ(r.sataSmartWriteCountAttr, 233u); },
         "SATA SMART data is not new or old form Attr = 16"},
        {"unmapped identifier", withMarker(base, 0x10), [](const qrmGetStateResult&) {},
         "Unrecognized SATA SMART data attribute 0x10 at index 110"},
        {"empty table", Smart{{0, 0, 0, 0}},
         [](const qrmGetStateResult& r) {
             // Missing attributes leave identifier, value and raw value at all ones, but the
             // threshold at 0 and the flags off. An absent attribute therefore does not count as
             // exceeded.
             EXPECT_EQ(r.sataSmartRawReadErrorRateAttr, 0xFFFFFFFFu);
             EXPECT_EQ(r.sataSmartRawReadErrorRateValue, 0xFFFFFFFFu);
             EXPECT_EQ(r.sataSmartRawReadErrorRateValueRaw, 0xFFFFFFFFFFFFFFFFull);
             EXPECT_EQ(r.sataSmartRawReadErrorRateThreshold, 0u);
             EXPECT_FALSE(r.sataSmartRawReadErrorRateExceeded);
             EXPECT_FALSE(r.sataSmartReallocatedBlockCountExceeded);
         },
         nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sat->smart = row.table;
        size_t before = log().size();
        auto r = std::make_unique<qrmGetStateResult>();
        EXPECT_EQ(run(qrmApiGetState, r.get()), OperationResult::Success);
        EXPECT_EQ(r->deviceState, DeviceState::Ready);
        EXPECT_EQ(r->percentDone, 100u);
        row.check(*r);
        if (row.line) {
            EXPECT_TRUE(logHas(row.line, before));
        }
    }
    // The transcript is not cleared between rows, so these are the commands of the first one:
    // IDENTIFY, SMART data, then SMART thresholds.
    EXPECT_EQ(ataRegisters()[0], "00 01 00 00 00 00 ec");
    EXPECT_EQ(ataRegisters()[1], "d0 01 00 4f c2 e0 b0");
    EXPECT_EQ(ataRegisters()[2], "d1 01 00 4f c2 e0 b0");
}

// Breaks the three commands one after the other. Each later failure leaves more of the result
// filled in, although every call returns the same error.
TEST_F(SataOpsTest, GetStateFailuresKeepWhatWasRead)
{
    auto r = std::make_unique<qrmGetStateResult>();
    addFaultAta(FaultKind::Status, 0xEC, -1, ataAborted());
    EXPECT_EQ(run(qrmApiGetState, r.get()), OperationResult::FailedOnDevice);
    // Without an IDENTIFY the drive counts as offline. Once that has worked, a SMART failure
    // leaves it Ready.
    EXPECT_EQ(r->deviceState, DeviceState::Offline);
    EXPECT_EQ(r->percentDone, 0u);

    // Cleared so that the fault of the step before cannot strike again in this one.
    sgModel().faults.clear();
    addFaultAta(FaultKind::Status, 0xB0, 0xD0, ataAborted());
    EXPECT_EQ(run(qrmApiGetState, r.get()), OperationResult::FailedOnDevice);
    EXPECT_EQ(r->deviceState, DeviceState::Ready);
    EXPECT_EQ(r->sataSmartRawReadErrorRateAttr, 0xFFFFFFFFu);

    sgModel().faults.clear();
    // A value of 5 under a threshold of 10 would raise the flag. With the thresholds unread the
    // threshold stays 0 and the flag off, while the value is kept.
    sat->smart = with(sat->smart, 5, 5, 10);
    addFaultAta(FaultKind::Status, 0xB0, 0xD1, ataAborted());
    EXPECT_EQ(run(qrmApiGetState, r.get()), OperationResult::FailedOnDevice);
    EXPECT_EQ(r->sataSmartReallocatedBlockCountValue, 5u);
    EXPECT_EQ(r->sataSmartReallocatedBlockCountThreshold, 0u);
    EXPECT_FALSE(r->sataSmartReallocatedBlockCountExceeded);
}

TEST_F(SataOpsTest, AnEntryCutByAShortTransferIsLoggedOnceAndEndsTheWalk)
{
    // 40 bytes: entries at 2, 14 and 26 whole, the one at 38 cut after its identifier.
    addFaultAta(FaultKind::Resid, 0xB0, 0xD0, {}, 1, 512 - 40);
    auto r = std::make_unique<qrmGetStateResult>();
    EXPECT_EQ(run(qrmApiGetState, r.get()), OperationResult::Success);
    auto l = log();
    // The fourth entry would need bytes 38 to 49, but the data ends at 40.
    EXPECT_EQ(count(l, "Extract error SATA SMART value 38"), 1);
    // The third entry fills bytes 26 to 37 and is still taken.
    EXPECT_EQ(r->sataSmartReallocatedBlockCountAttr, 5u);
    // Attribute 9 is the one that was cut. Its field stays unset although its identifier did
    // arrive.
    EXPECT_EQ(r->sataSmartPowerOnHoursAttr, 0xFFFFFFFFu);
}

TEST_F(SataOpsTest, TestUnitReadsFixedOffsetsQuietly)
{
    const Smart base = sat->smart;
    // Which attributes raise the alert depends on the form: 201 counts in the new form and not in
    // the old, and a low throughput value does not count in the new form.
    const struct {
        const char* name;
        Smart table;
        bool alert;
    } rows[] = {
        {"old form, healthy", base, false},
        {"old form, raw read errors", with(base, 1, 5, 6), true},
        {"old form, backup failed does not count", with(base, 201, 0), false},
        {"new form, backup failed", withMarker(with(base, 201, 0), 180), true},
        {"new form, throughput does not count", withMarker(with(base, 2, 5, 10), 180), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh copy for each row, so a swap made for one does not reach the next.
        sat->smart = row.table;
        // The fixed offsets expect 201 as the eighteenth entry.
        std::swap(sat->smart[17],
                  *std::find_if(sat->smart.begin(), sat->smart.end(), [](const auto& e) { return e.id == 201; }));
        qrmTestUnitResult r{};
        EXPECT_EQ(run(qrmApiTestUnit, &r), OperationResult::Success);
        EXPECT_EQ(r.deviceState, DeviceState::Ready);
        // hasAlert is a number in the result, so it is turned into a bool before the comparison.
        EXPECT_EQ(r.hasAlert != 0, row.alert);
    }
    // Quiet means that successful calls leave neither a label nor any line that mentions SATA.
    EXPECT_TRUE(labels().empty());
    for (const std::string& line : log())
        EXPECT_EQ(line.find("SATA"), std::string::npos) << line;

    addFaultAta(FaultKind::Status, 0xEC, -1, ataAborted());
    qrmTestUnitResult r{};
    // The same model drive addressed as the older family: a failed IDENTIFY reports it offline
    // there too.
    EXPECT_EQ(run(qrmApiTestUnit, &r, "kest8:Drive1"), OperationResult::FailedOnDevice);
    EXPECT_EQ(r.deviceState, DeviceState::Offline);
    auto l = log();
    EXPECT_TRUE(std::any_of(l.begin(), l.end(), [](const std::string& s) { return s.rfind("  After  ", 0) == 0; }));
}

TEST_F(SataOpsTest, GetStatisticsReadsThePageOfTheLevel)
{
    // The level picks the page, which is the third register: 00 for the running period, 0d for the
    // last hour, 14 for clearing.
    const struct {
        StatisticsLevel level;
        const char* registers;
    } rows[] = {
        {StatisticsLevel::InProgress, "d3 01 00 00 00 e0 a5"}, {StatisticsLevel::Last5Minutes, "d3 01 01 00 00 e0 a5"},
        {StatisticsLevel::Last1Hour, "d3 01 0d 00 00 e0 a5"},  {StatisticsLevel::SinceReset, "d3 01 0e 00 00 e0 a5"},
        {StatisticsLevel::SinceMade, "d3 01 0f 00 00 e0 a5"},  {StatisticsLevel::Clear, "d3 01 14 00 00 e0 a5"},
    };
    // Fifteen counters lie 8 bytes apart from offset 16 to 128, and the sixteenth stands alone at
    // 216. Each gets its own number, so a field read from a wrong offset shows up.
    for (int i = 0; i < 16; ++i)
        sat->statistics[i == 15 ? 216 : 16 + 8 * i] = 1000 + static_cast<uint64_t>(i);
    for (const auto& row : rows) {
        sgModel().transcript.clear();
        qrmGetStatisticsArgs args{};
        args.level = row.level;
        qrmGetStatisticsResult r{};
        EXPECT_EQ(run(qrmApiGetStatistics, &r, "kest16:Drive1", args), OperationResult::Success);
        EXPECT_EQ(ataRegisters(), std::vector<std::string>{row.registers});
        EXPECT_EQ(r.level, row.level);
        EXPECT_EQ(r.readCommands, 1000u);
        // Counter 14, the last of the row, at offset 16 + 8 * 14 = 128.
        EXPECT_EQ(r.nandReadBefWrite, 1014u);
        // Counter 15, the one at offset 216.
        EXPECT_EQ(r.totalEraseCount, 1015u);
    }
    EXPECT_TRUE(logHas("statisticsDataLength = 512"));
    // Numbers that are no level, on either side of the valid ones. They are refused before
    // anything is sent.
    for (int32_t level : {0, 7, 100}) {
        sgModel().transcript.clear();
        qrmGetStatisticsArgs args{};
        args.level = static_cast<StatisticsLevel>(level);
        qrmGetStatisticsResult r{};
        EXPECT_EQ(run(qrmApiGetStatistics, &r, "kest16:Drive1", args), OperationResult::FailedUnsupportedOperation);
        EXPECT_TRUE(sgModel().transcript.empty());
    }
}

TEST_F(SataOpsTest, GetDriveSizeReadsTheConfigurationBlock)
{
    // Replaces the fixture's 0xFFFFFFFF, so the result can be seen to come from the drive.
    sat->userBlocks = 29000;
    qrmGetDriveSizeResult r{};
    EXPECT_EQ(run(qrmApiGetDriveSize, &r), OperationResult::Success);
    EXPECT_EQ(r.userBlocks, 29000u);
    EXPECT_EQ(r.hostBlocks, 7680000u);
    // One read is enough: there is no IDENTIFY before it.
    EXPECT_EQ(ataRegisters(), std::vector<std::string>{"c4 01 00 00 00 e0 a5"});
}
