// GetLog: the SCSI LOGGER ring with its pruning rules and the scrambled
// pieces, and the SATA log sectors under AES.
#include "logs_fixture.h"

#include "core/alloc.h"
#include "log/log.h"

#include <algorithm>
#include <string>

namespace {

constexpr uint32_t AREA = 1048576, HEADER = 64, RING = AREA - HEADER;

using std::string_literals::operator""s;

class ScsiLogTest : public LogsTest {};

TEST_F(ScsiLogTest, ScrambledRingUnrolledWithBothPruningRules)
{
    // The older part (from the ring position to the end of the area) ends at
    // its first piece that starts with NUL; the newer part (from the header
    // up to the position) loses the NUL bytes at its pieces' starts only.
    std::string kept = "first\r\nsecond\nthird\r";
    std::string older = kept + "\0\0lost\n"s;
    uint32_t position = RING / 2;
    older.resize(RING - position, 'z'); // never read: behind the NUL piece
    std::string newer = "fourth\r\n\0\0\0fifth\r\0\0sixth\nseventh\r"s;
    drive->logText = older + newer;
    drive->logPosition = position;
    drive->logScrambled = true;

    auto r = getLog("gen4sas:Drive0");
    ASSERT_EQ(r->operationResult, OperationResult::Success);
    EXPECT_EQ(r->logDataCount, AREA);
    // "\n\0\0\0fifth\r" is one piece (a piece starting with LF runs to the next
    // CR or LF), so those NULs stay; the two after "fifth\r" go.
    std::string text = kept + "fourth\r\n\0\0\0fifth\rsixth\nseventh\r"s;
    EXPECT_EQ(logText(*r).substr(0, text.size()), text);
    EXPECT_TRUE(std::all_of(r->logData + text.size(), r->logData + AREA, [](uint8_t b) { return b == 0; }));

    char line[128];
    std::snprintf(line, sizeof line, "First Log pruned from bufInx = 0x%x to 0x100000",
                  HEADER + position + static_cast<uint32_t>(kept.size()));
    EXPECT_TRUE(logHas(line));
    uint32_t fifthEnd = HEADER + static_cast<uint32_t>("fourth\r\n\0\0\0fifth\r"s.size());
    std::snprintf(line, sizeof line, "Second Log pruned by 0x2 bufInx = 0x%x", fifthEnd);
    EXPECT_TRUE(logHas(line));
    uint32_t newerEnd = HEADER + static_cast<uint32_t>(newer.size());
    std::snprintf(line, sizeof line, "Second Log pruned by 0x%x bufInx = 0x%x", HEADER + position - newerEnd, newerEnd);
    EXPECT_TRUE(logHas(line));
    EXPECT_TRUE(logHas("Log Encrypted = 0x1"));
    std::snprintf(line, sizeof line, "Get Log current 0x%x magicNumber 0x4c4f4753", position);
    EXPECT_TRUE(logHas(line));
    EXPECT_TRUE(logHas("Log Encrypted logHeader = 0x40, logLength = 0x100000 total Length 1048512"));
    // The header and sixteen pieces of 64 KiB.
    EXPECT_EQ(countCdbs("20 01"), 17);
    EXPECT_EQ(cdbs()[2], "20 01 00 00 00 00 00 00 02 00");
    EXPECT_EQ(cdbs()[4], "20 01 00 01 00 00 00 01 00 00");
}

TEST_F(ScsiLogTest, RingPositionZeroAndGenerationTwo)
{
    // A piece that starts with LF runs on to the part's end: end with CR.
    std::string text = "boot\r\nready\r";
    drive->logText = text;
    auto r = getLog("gen4sas:Drive0");
    ASSERT_EQ(r->operationResult, OperationResult::Success);
    EXPECT_EQ(logText(*r).substr(0, text.size() + 1), text + '\0');
    EXPECT_TRUE(logHas("First Log pruned from bufInx = 0x4c to 0x100000"));
    EXPECT_TRUE(logHas("Second Copy Loop Done bufInx = 0x40 cpInx = 0xc"));
    EXPECT_EQ(countLog("Log Encrypted = 0x0"), 1);

    // Generation 2: one piece of 64 KiB, never descrambled, even without the pair.
    logged.reopen();
    sgModel().transcript.clear();
    logSettings(true, false, false);
    drive->db["firmware_type"] = 0x2105;
    drive->logPosition = 4;
    r = getLog("gen4sas:Drive0");
    ASSERT_EQ(r->operationResult, OperationResult::Success);
    EXPECT_EQ(r->logDataCount, 65536u);
    EXPECT_EQ(logText(*r).substr(0, text.size()), text);
    EXPECT_TRUE(logHas("Get Log This is a Gen 2 drive"));
    EXPECT_EQ(countCdbs("20 01"), 2);
    EXPECT_EQ(cdbs().back(), "20 01 00 00 00 00 00 01 00 00");
    EXPECT_EQ(countLog("Log Encrypted logHeader = 0x8, logLength = 0x10000 total Length 65528"), 0);
}

TEST_F(ScsiLogTest, RefusedLogs)
{
    struct Case {
        const char* name;
        void (*prepare)(ScsiDriveModel*);
        OperationResult result;
        const char* line;
        int loggers; // LOGGER commands sent
    } cases[] = {
        {"magic LOGX", [](ScsiDriveModel* d) { d->logMagic = 0x4C4F4758; }, OperationResult::FailedBadRequest,
         "Log readLength != 0x4c4f4752(+1)", 1},
        {"another maker", [](ScsiDriveModel* d) { d->vendor = "ACME"; }, OperationResult::FailedUnsupportedOperation,
         nullptr, 0},
        {"position beyond the area", [](ScsiDriveModel* d) { d->logPosition = RING + 1; },
         OperationResult::FailedBadRequest, "Log ring position 0xfffc1 beyond log area 0x100000", 1},
        {"no VPD page 0xDB",
         [](ScsiDriveModel* d) {
             d->vpdPages = {0x00, 0x83};
         },
         OperationResult::FailedOnDevice, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        logged.reopen();
        c.prepare(drive);
        auto r = getLog("gen4sas:Drive0");
        EXPECT_EQ(r->operationResult, c.result);
        EXPECT_EQ(countCdbs("20 "), c.loggers);
        if (c.line) {
            EXPECT_TRUE(logHas(c.line));
        }
        EXPECT_EQ(r->logDataCount, 0u);
        TearDown();
    }
}

TEST_F(ScsiLogTest, ShortAndEmptyPieces)
{
    drive->logText = "short pieces\n";
    drive->logScrambled = true;
    // Every piece after the header comes 536 bytes short: 65,000 bytes.
    ModelFault& f = addFault(FaultKind::Resid, 0x20, {}, 1000, 536);
    f.nth = 2;
    auto r = getLog("gen4sas:Drive0");
    EXPECT_EQ(r->operationResult, OperationResult::Success);
    EXPECT_TRUE(logHas("Loop actualLength = 0xfde8 != readLength = 0x10000"));
    // The pieces never pass the area: the last ones ask only what is left.
    auto c = cdbs();
    EXPECT_EQ(c.back(), "20 01 00 0f fd e8 00 00 02 18");

    SetUp();
    drive->logText = "empty piece\n";
    addFault(FaultKind::Resid, 0x20, {}, 1, 65536).nth = 2;
    r = getLog("gen4sas:Drive0");
    EXPECT_EQ(r->operationResult, OperationResult::Success);
    EXPECT_TRUE(logHas("Loop actualLength = 0x0 != readLength = 0x10000"));
    EXPECT_TRUE(logHas("actualLength = 0 Loop readLength 0x10000 bufInx 0x0"));
    EXPECT_EQ(countCdbs("20 01"), 2);
}

TEST_F(ScsiLogTest, MissingPairAndHoldingBuffer)
{
    drive->logText = "needs the pair\n";
    drive->logScrambled = true;
    logSettings(true, false, true);
    auto r = getLog("gen4sas:Drive0");
    EXPECT_EQ(r->operationResult, OperationResult::FailedUnsupportedOperation);
    EXPECT_EQ(countCdbs("20 01"), 1);
    EXPECT_TRUE(logHas("setting scrambler_seed missing"));

    // The holding buffer is the helper's only allocation: with the log closed
    // (no dumps built) fail each allocation in turn until it is hit.
    logSettings();
    qrmLogClose();
    DriveTarget target;
    qrmDevRefResolve("gen4sas:Drive0", &target);
    bool hit = false;
    for (int n = 1; n < 400 && !hit; ++n) {
        uint32_t length = 7;
        qrmAllocFailNth(n);
        OperationResult result = getLogHelper(&target, r->logData, AREA, &length);
        qrmAllocFailNth(0);
        hit = result == OperationResult::FailedInsufficientResources;
        if (hit) {
            EXPECT_EQ(length, 0u);
        }
    }
    EXPECT_TRUE(hit);
}

class SataLogTest : public LogsTest {};

TEST_F(SataLogTest, SectorsDecryptToThePlaintext)
{
    std::string text(100, ' ');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('a' + i % 26);
    sat->logText = text;
    auto r = getLog("kest16:Drive1");
    ASSERT_EQ(r->operationResult, OperationResult::Success);
    EXPECT_EQ(logText(*r), text);
    EXPECT_TRUE(logHas("Current Log pruned by 1048476"));
    EXPECT_TRUE(logHas("Force operationalLogSectCount = 2048, 0x800"));
    EXPECT_TRUE(logHas("End Get Log readLength 0x200 bufInx 0x100000"));
    auto regs = ataRegisters();
    ASSERT_EQ(regs.size(), 2048u);
    EXPECT_EQ(regs[0], "65 01 00 00 00 42 a5");
    EXPECT_EQ(regs[0x123], "65 01 00 01 23 42 a5");
    EXPECT_EQ(regs[2047], "65 01 00 07 ff 42 a5");

    // A whole log without 0xFF at its end keeps every byte.
    sat->logText.assign(AREA, 'q');
    r = getLog("kest16:Drive1");
    EXPECT_EQ(r->logDataCount, AREA);
    EXPECT_EQ(r->logData[AREA - 1], 'q');
}

TEST_F(SataLogTest, FailedSectors)
{
    sat->logText.assign(AREA, 'q');
    addFaultAta(FaultKind::Status, 0xA5, 0x65, ataAborted());
    sgModel().faults.back().nth = 8;
    auto r = getLog("kest16:Drive1");
    ASSERT_EQ(r->operationResult, OperationResult::Success);
    EXPECT_TRUE(logHas("qrmSataGetLog sector 7 read failed"));
    EXPECT_EQ(r->logDataCount, AREA);
    EXPECT_TRUE(std::all_of(r->logData + 7 * 512, r->logData + 8 * 512, [](uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(r->logData[6 * 512], 'q');
    EXPECT_EQ(r->logData[8 * 512], 'q');

    SetUp();
    addFaultAta(FaultKind::Status, 0xA5, 0x65, ataAborted(), 2048);
    r = getLog("kest16:Drive1");
    EXPECT_EQ(r->operationResult, OperationResult::FailedOnDevice);
    EXPECT_EQ(r->logDataCount, 0u);
}

TEST_F(SataLogTest, KeyAndContextRequiredBeforeTheFirstSector)
{
    logSettings(false, true, true);
    auto r = getLog("kest16:Drive1");
    EXPECT_EQ(r->operationResult, OperationResult::FailedUnsupportedOperation);
    EXPECT_TRUE(ataRegisters().empty());
    EXPECT_TRUE(logHas("setting sata_log_key missing"));

    logSettings();
    bool hit = false;
    for (int n = 1; n < 400 && !hit; ++n) {
        sgModel().transcript.clear();
        qrmAllocFailNth(n);
        r = getLog("kest16:Drive1");
        qrmAllocFailNth(0);
        hit = r->operationResult == OperationResult::FailedInsufficientResources;
        if (hit) {
            EXPECT_TRUE(ataRegisters().empty());
        }
    }
    EXPECT_TRUE(hit);
}

} // namespace
