// SCSI SetFactoryDefaults, SetSmartThresholds, GetStatistics, GetDefects,
// StartTrace, FinishTrace and RunDiagnostic over the model drive.
#include "scsi_fixture.h"

#include "scsi/scsi_ops.h"

#include <algorithm>
#include <memory>

namespace {

constexpr const char* DRIVE = "gen4sas:Drive0";

// The length leaves out the page's own two-byte header, so page(14, 0) takes 16 bytes on the wire,
// as the senLen 16 below shows.
std::vector<uint8_t> page(size_t length, uint8_t fill) { return std::vector<uint8_t>(length, fill); }

// Adds a set of mode pages to the base fixture's drive. Tests change the pages through drive, run
// an operation, then compare what the model received with what it now holds.
class ScsiPagesTest : public ScsiOpsTest {
protected:
    void SetUp() override
    {
        // Must come first: it creates the model that drive points to, and the assignments below
        // write through that pointer.
        ScsiOpsTest::SetUp();
        // Each current page is filled with its own code and each default page with that code plus
        // 0x80, so a page that was set to its default can be told from one that was left alone.
        drive->mode6 = {{0x00, page(14, 0)},   {0x01, page(10, 1)},    {0x07, page(10, 7)},  {0x08, page(18, 8)},
                        {0x0A, page(10, 0xA)}, {0x1C, page(10, 0x1C)}, {0x23, page(6, 0x23)}};
        drive->mode6Defaults = {{0x00, page(14, 0x80)}, {0x01, page(10, 0x81)}, {0x07, page(10, 0x87)},
                                {0x08, page(18, 0x88)}, {0x0A, page(10, 0x8A)}, {0x1C, page(10, 0x9C)},
                                {0x23, page(6, 0xA3)}};
    }
    // Clears the transcript and the log before each run, so that a test can call it repeatedly and
    // still index cdbs() from 0 and count log lines for the last run only.
    OperationResult factoryDefaults(const char* target = DRIVE)
    {
        sgModel().transcript.clear();
        logged.reopen();
        qrmSetFactoryDefaultsResult r{};
        return run(qrmApiSetFactoryDefaults, &r, target, qrmSetFactoryDefaultsArgs{});
    }
    std::vector<std::string> linesStarting(const std::string& prefix) const
    {
        std::vector<std::string> out;
        for (const std::string& l : log())
            if (l.rfind(prefix, 0) == 0)
                out.push_back(l);
        return out;
    }
    // Reads the page codes back from the MODE SELECT list. Pages start after the 4-byte header,
    // and each is a code, a length and that many bytes, so a page of 14 at offset 4 puts the next
    // code at 4 + 2 + 14 = 20. The loop needs p + 1 in range because it reads the length byte; a
    // list holding just the header gives no codes.
    std::vector<uint8_t> selectedCodes() const
    {
        std::vector<uint8_t> codes;
        const std::vector<uint8_t>& l = drive->modeSelected;
        for (size_t p = 4; p + 1 < l.size(); p += 2u + l[p + 1])
            codes.push_back(l[p]);
        return codes;
    }
};

} // namespace

TEST_F(ScsiPagesTest, SetFactoryDefaultsLeavesOutPagesByTable)
{
    // gen4: 07, 08 and 23 out whatever page 0 says; then the current pages equal the defaults.
    ASSERT_EQ(factoryDefaults(), OperationResult::Success);
    EXPECT_TRUE(logHas("Gen 4 Drive"));
    EXPECT_TRUE(logHas("non Ardo Type drive"));
    EXPECT_EQ(selectedCodes(), (std::vector<uint8_t>{0x00, 0x01, 0x0A, 0x1C}));
    // Bit 0 of the MODE SELECT flags asks the drive to save the pages, not just to use them until
    // the next reset.
    EXPECT_EQ(drive->modeSelectFlags, 0x01);
    // Command 0 read page 0 to find the drive type. This one asks for the default values (top two
    // bits 10) of all pages (0x3F), which together make 0xBF.
    EXPECT_EQ(cdbs()[1], "1a 00 bf 00 ff 00");
    char select[32];
    // The fifth CDB byte is the list length: the 4-byte header plus pages of 16, 12, 12 and 12
    // bytes gives 56, or 0x38.
    std::snprintf(select, sizeof select, "15 01 00 00 %02x 00", static_cast<unsigned>(drive->modeSelected.size()));
    EXPECT_EQ(cdbs()[2], select);
    for (uint8_t code : {0x00, 0x01, 0x0A, 0x1C})
        EXPECT_EQ(drive->mode6[code], drive->mode6Defaults[code]) << int(code);
    EXPECT_TRUE(logHas("Ignoring page 0x23 because it gets a check condition"));
    // 210 bytes at eight a line make 27 lines, the last with two bytes.
    EXPECT_EQ(linesStarting(" modeSelectData").size(), (210u + 7) / 8); // eight bytes a line
    // The walk reads from 12, past the 4-byte header and the 8-byte block descriptor of the
    // answer, and writes from 4, since the list it sends carries no block descriptor.
    EXPECT_EQ(linesStarting("senInx ")[0], "senInx 12 selInx 4 page 0x0 senLen 16");

    // gen2sas: Ardo (page 0 of length 0x10) leaves out 00 only; not Ardo, 07 and 23.
    drive->mode6[0x00] = page(16, 0);
    drive->mode6Defaults[0x00] = page(16, 0x80);
    ASSERT_EQ(factoryDefaults("gen2sas:Drive0"), OperationResult::Success);
    EXPECT_TRUE(logHas("Ardo Type drive"));
    EXPECT_EQ(selectedCodes(), (std::vector<uint8_t>{0x01, 0x07, 0x08, 0x0A, 0x1C, 0x23}));
    // Back to 14 bytes with the same target, so the different list below comes from the drive type
    // alone.
    drive->mode6[0x00] = page(14, 0);
    drive->mode6Defaults[0x00] = page(14, 0x80);
    ASSERT_EQ(factoryDefaults("gen2sas:Drive0"), OperationResult::Success);
    EXPECT_EQ(selectedCodes(), (std::vector<uint8_t>{0x00, 0x01, 0x08, 0x0A, 0x1C}));
}

// The cases run on one drive and their changes add up: page 0 is erased halfway, which is why no
// later list contains 0x00.
TEST_F(ScsiPagesTest, SetFactoryDefaultsWalkEdges)
{
    // A second control page: it and every later page count as already seen.
    drive->secondControlPage = true;
    ASSERT_EQ(factoryDefaults(), OperationResult::Success);
    EXPECT_EQ(selectedCodes(), (std::vector<uint8_t>{0x00, 0x01, 0x0A}));
    EXPECT_EQ(linesStarting("Ignoring page 0x").size(), 5u); // 07 and 08 left out, then 0A, 1C and 23 seen
    EXPECT_TRUE(logHas("Ignoring page 0xa because it has already been seen"));
    EXPECT_TRUE(logHas("Ignoring page 0x1c because it has already been seen"));
    drive->secondControlPage = false;

    // A page-0 answer under 14 bytes: FailedBadRequest, no line of its own.
    addFault(FaultKind::Resid, 0x1A, {}, 1, 255 - 13);
    EXPECT_EQ(factoryDefaults(), OperationResult::FailedBadRequest);
    EXPECT_TRUE(linesStarting("non Ardo").empty());
    // The operation stops after the page-0 read; neither the defaults are fetched nor a MODE
    // SELECT sent.
    EXPECT_EQ(cdbs().size(), 1u);

    // Page 0 refused: not Ardo, and the walk goes on.
    drive->mode6.erase(0x00);
    drive->mode6Defaults.erase(0x00);
    ASSERT_EQ(factoryDefaults("gen2sas:Drive0"), OperationResult::Success);
    // 07 and 23 are left out, the same choice as for a gen2sas drive with a 14-byte page 0.
    EXPECT_EQ(selectedCodes(), (std::vector<uint8_t>{0x01, 0x08, 0x0A, 0x1C}));

    // A page that runs past 256 bytes ends the walk; the list so far is sent.
    drive->mode6Defaults[0x1C] = page(200, 0x9C);
    drive->mode6Defaults[0x19] = page(100, 0x99);
    ASSERT_EQ(factoryDefaults("gen2sas:Drive0"), OperationResult::Success);
    EXPECT_EQ(selectedCodes(), (std::vector<uint8_t>{0x01, 0x08, 0x0A, 0x19}));
    // The walk ends before page 1C is judged, so it is not logged as ignored.
    EXPECT_TRUE(linesStarting("Ignoring page 0x1c").empty());

    // A refused MODE SELECT gives its result.
    drive->selectRefused = {0x01};
    EXPECT_EQ(factoryDefaults("gen2sas:Drive0"), OperationResult::FailedOnDevice);
}

TEST_F(ScsiPagesTest, SetSmartThresholds)
{
    // Gives every threshold a different value, so that two swapped bytes would show in the list
    // sent. The transcript and the log restart on each call.
    auto thresholds = [&](uint32_t temperature) {
        sgModel().transcript.clear();
        logged.reopen();
        qrmSetSmartThresholdsArgs a{};
        a.lowFreePages = 1;
        a.writeErrorRate = 2;
        a.readErrorRate = 3;
        a.eraseErrorRate = 4;
        a.temperatures = temperature;
        a.eccCorrection = 6;
        qrmSetSmartThresholdsResult r{};
        return run(qrmApiSetSmartThresholds, &r, DRIVE, a);
    };
    // 300 is 0x12C and the page has one byte for the temperature, so 0x2C is what arrives.
    ASSERT_EQ(thresholds(300), OperationResult::Success);
    EXPECT_EQ(drive->modeSelected,
              (std::vector<uint8_t>{0, 0, 0, 0, 0x00, 14, 1, 2, 3, 4, 0x2C, 6, 0, 0, 0, 0, 0, 0, 0, 0}));
    // The length 0x14 is 20 bytes: the 4-byte header, the two bytes of page code and length, and
    // the 14 bytes of page 0. The eight bytes after the thresholds are sent as zero.
    EXPECT_EQ(cdbs()[1], "15 01 00 00 14 00");
    // Byte 13 is the page length: 4 bytes of header, 8 of block descriptor, then the page code at
    // 12.
    EXPECT_TRUE(logHas("non Ardo drive type modeSenseData[13] = 0xe"));

    // With a 16-byte page 0 the same six values go to page 0x30 instead, whose length is 6, so the
    // whole list is 12 bytes.
    drive->mode6[0x00] = page(16, 0);
    ASSERT_EQ(thresholds(5), OperationResult::Success);
    EXPECT_EQ(drive->modeSelected, (std::vector<uint8_t>{0, 0, 0, 0, 0x30, 6, 1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(logHas("Ardo drive type modeSenseData[13] = 0x10"));

    // With the 4-byte header and the page's own two bytes this would make a list of 256, which the
    // one-byte length of MODE SELECT(6) cannot express.
    drive->mode6[0x00] = page(250, 0);
    EXPECT_EQ(thresholds(5), OperationResult::FailedBadRequest);
    EXPECT_TRUE(logHas("SetSmartThresholds page length 250 too long"));
    // A normal page 0 again, so that the short answer is the only reason left for the failure.
    drive->mode6[0x00] = page(14, 0);
    addFault(FaultKind::Resid, 0x1A, {}, 1, 255 - 13);
    EXPECT_EQ(thresholds(5), OperationResult::FailedBadRequest);
    EXPECT_EQ(cdbs().size(), 1u);
}

TEST_F(ScsiPagesTest, GetStatistics)
{
    // Each counter holds 1000 plus its own offset, so a result names the place it was read from:
    // 1020 can only come from offset 20. The key 13 is the subpage 0x0D that Last1Hour asks for.
    for (int offset = 4; offset <= 116; offset += 8)
        drive->log37[13][offset] = 1000u + static_cast<uint64_t>(offset);
    drive->totalEraseCount = 777;
    // The caller's result is reused between calls, so values left from an earlier call would show
    // if the operation did not reset them.
    auto statistics = [&](StatisticsLevel level, qrmGetStatisticsResult* r) {
        sgModel().transcript.clear();
        qrmGetStatisticsArgs a{};
        a.level = level;
        return run(qrmApiGetStatistics, r, DRIVE, a);
    };
    auto r = std::make_unique<qrmGetStatisticsResult>();
    ASSERT_EQ(statistics(StatisticsLevel::Last1Hour, r.get()), OperationResult::Success);
    // Two LOG SENSE commands: page 0x37 with the level as subpage for the counters, then page 0x31
    // for the total erase count. The 0x40 added to each page code asks for cumulative values.
    EXPECT_EQ(cdbs(), (std::vector<std::string>{"4d 00 77 0d 00 00 00 00 80 00", "4d 00 71 00 00 00 00 02 50 00"}));
    EXPECT_EQ(r->level, StatisticsLevel::Last1Hour);
    EXPECT_EQ(r->readCommands, 1004u);
    EXPECT_EQ(r->readCommandHits, 1020u);
    EXPECT_EQ(r->nandReadBefWrite, 1116u);
    EXPECT_EQ(r->totalEraseCount, 777u);

    // Clear sends its one command and reads nothing back, so the 1004 of the previous call must be
    // gone from the result.
    ASSERT_EQ(statistics(StatisticsLevel::Clear, r.get()), OperationResult::Success);
    EXPECT_EQ(cdbs(), std::vector<std::string>{"20 03 00 00 00 14 00 00 01 00"});
    EXPECT_EQ(r->level, StatisticsLevel::Unknown);
    EXPECT_EQ(r->readCommands, 0u);
    EXPECT_TRUE(drive->log37.empty());

    drive->totalEraseCount = 9;
    // A refused counter page is tolerated: the erase count is still read and the call succeeds,
    // but level stays Unknown to show that the counters were not filled.
    drive->refusedCommands = {"log37"};
    ASSERT_EQ(statistics(StatisticsLevel::SinceMade, r.get()), OperationResult::Success);
    EXPECT_EQ(r->totalEraseCount, 9u);
    EXPECT_EQ(r->level, StatisticsLevel::Unknown);
    // The erase count page, unlike the counter page, decides the result of the call.
    drive->refusedCommands = {"log31"};
    EXPECT_EQ(statistics(StatisticsLevel::SinceMade, r.get()), OperationResult::FailedOnDevice);
    // The count of 2 makes the fault hit both LOG SENSE commands, and no refusal is left that
    // could cause the failure instead.
    addFault(FaultKind::Status, 0x4D, fixedSense(0x02, 0x04, 0x01), 2); // not ready, still FailedOnDevice
    drive->refusedCommands.clear();
    EXPECT_EQ(statistics(StatisticsLevel::SinceMade, r.get()), OperationResult::FailedOnDevice);
    // The level is checked before any command goes out, which the empty transcript shows.
    EXPECT_EQ(statistics(StatisticsLevel::Unknown, r.get()), OperationResult::FailedUnsupportedOperation);
    EXPECT_TRUE(cdbs().empty());
}

TEST_F(ScsiPagesTest, GetDefectsText)
{
    auto defects = [&]() {
        sgModel().transcript.clear();
        logged.reopen();
        auto r = std::make_unique<qrmGetDefectsResult>();
        // An EXPECT, since a gtest ASSERT returns without a value and cannot be used in a lambda
        // that returns a string.
        EXPECT_EQ(run(qrmApiGetDefects, r.get(), DRIVE, qrmGetDefectsArgs{}), OperationResult::Success);
        return std::string(reinterpret_cast<const char*>(r->defectData), r->defectDataCount);
    };
    const std::string legend = "Defect Descriptors 4 bytes 0 4 bytes 0xCC NNNN TT\n"
                               "C - Channel Number  N - Nand Block  T - Defect Type 0-Mfg, 1-BIST, 2-Grown\n";
    // Each value is one 8-byte descriptor. 0x0000000205003402 splits into 00000002, channel 05,
    // block 0034 and type 02, and type 02 puts it in the grown list; types 00 and 01 go to the
    // other one.
    drive->defectList = {0x0000000103001200ull, 0x0000000205003402ull, 0x0000000307005601ull};
    // The drive's length is then 4 + 3 * 8 = 28, or 0x1c.
    drive->defectLengthCountsHeader = true;
    EXPECT_EQ(defects(), "Header\n0018 001c\n" + legend +
                             "     Grown Defect List\n00000002 05 0034 02\n"
                             "     Manufacturing and BIST Defect List\n00000001 03 0012 00\n00000003 07 0056 01\n");
    EXPECT_TRUE(logHas("Length of defect data 28"));
    EXPECT_TRUE(logHas("defectPos 1048547"));
    // The second command asks for exactly the length the drive reported. The 0x18 requests both
    // the primary and the grown list.
    EXPECT_EQ(cdbs()[1], "37 00 18 00 00 00 00 00 1c 00");

    // L without the header: the last descriptor is not shown.
    drive->defectLengthCountsHeader = false;
    EXPECT_EQ(defects(), "Header\n0018 0018\n" + legend +
                             "     Grown Defect List\n00000002 05 0034 02\n"
                             "     Manufacturing and BIST Defect List\n00000001 03 0012 00\n");
    // No grown defects; and L = 8 shows no descriptor.
    drive->defectList = {0x0000000103001200ull};
    // The single descriptor fills bytes 4 to 11, past the length of 8. An empty grown list gets a
    // line saying so; the manufacturing list just ends after its heading.
    EXPECT_EQ(defects(), "Header\n0018 0008\n" + legend +
                             "     Grown Defect List\n     Grown Defect List is empty\n"
                             "     Manufacturing and BIST Defect List\n");
}

TEST_F(ScsiPagesTest, TracesAndDiagnostic)
{
    // On the heap because the result holds the whole trace of 262144 bytes.
    auto finish = std::make_unique<qrmFinishTraceResult>();
    ASSERT_EQ(run(qrmApiFinishTrace, finish.get(), DRIVE, qrmFinishTraceArgs{}), OperationResult::Success);
    EXPECT_EQ(finish->traceLogDataCount, 262144u);
    EXPECT_TRUE(std::equal(drive->trace.begin(), drive->trace.end(), finish->traceLogData));
    std::vector<std::string> sent = cdbs();
    // The trace is fetched in 128 pieces of 2048 bytes. Bytes 2 to 5 of the CDB carry the offset,
    // so the last piece starts at 127 * 2048 = 0x3F800.
    ASSERT_EQ(sent.size(), 128u);
    EXPECT_EQ(sent.front(), "20 05 00 00 00 00 00 00 08 00");
    EXPECT_EQ(sent.back(), "20 05 00 03 f8 00 00 00 08 00");

    sgModel().transcript.clear();
    qrmStartTraceResult start{};
    ASSERT_EQ(run(qrmApiStartTrace, &start, DRIVE, qrmStartTraceArgs{}), OperationResult::Success);
    EXPECT_EQ(cdbs().size(), 128u);
    EXPECT_EQ(cdbs()[1], "20 04 00 00 08 00 00 00 08 00");

    // A failure on the third piece: its result, two pieces kept, count 0.
    addFault(FaultKind::Status, 0x20, fixedSense(0x05, 0x24, 0x00)).nth = 3;
    sgModel().transcript.clear();
    // A new, zeroed result is needed here: the buffer of the first run already holds the full
    // trace and would hide which pieces were copied.
    finish = std::make_unique<qrmFinishTraceResult>();
    EXPECT_EQ(run(qrmApiFinishTrace, finish.get(), DRIVE, qrmFinishTraceArgs{}), OperationResult::FailedOnDevice);
    EXPECT_EQ(cdbs().size(), 3u);
    EXPECT_EQ(finish->traceLogDataCount, 0u);
    EXPECT_TRUE(std::equal(drive->trace.begin(), drive->trace.begin() + 4096, finish->traceLogData));
    EXPECT_EQ(finish->traceLogData[4096], 0);

    sgModel().transcript.clear();
    qrmRunDiagnosticArgs d{};
    // An Unknown type is not rejected; the self-test command is sent all the same.
    d.diagnosticType = DiagnosticType::Unknown;
    qrmRunDiagnosticResult dr{};
    EXPECT_EQ(run(qrmApiRunDiagnostic, &dr, DRIVE, d), OperationResult::Success);
    EXPECT_EQ(cdbs(), std::vector<std::string>{"1d 06 00 00 00 00"});
    drive->refusedCommands = {"diagnostic"};
    EXPECT_EQ(run(qrmApiRunDiagnostic, &dr, DRIVE, d), OperationResult::FailedOnDevice);
}
