// SATA FirmwareUpgrade, Format, Sanitize, Resize and ResizeGb over the model
// Kest16 drive: registers, the data sent, the polling and the refusals.
#include "sata_fixture.h"

#include "cli_run.h"
#include "fake_platform.h"
#include "sata/sata_ops.h"

#include <algorithm>
#include <numeric>

namespace {

// Builds a 1 MiB firmware file. The pattern is laid down first and the header fields are then
// written over it, so the order of the steps matters.
std::vector<uint8_t> firmwareFile(uint32_t length, bool header, uint8_t headerCount = 0)
{
    std::vector<uint8_t> image(1048576, 0);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 7 + 3);
    // The length is stored low byte first: 1032 = 0x408 becomes 08 04 00 00.
    for (int i = 0; i < 4; ++i)
        image[8 + i] = static_cast<uint8_t>(length >> (8 * i));
    // Both cases write the byte, so the header choice does not hang on what the pattern left
    // there. 'x' makes the operation skip a header, whose size depends on the count in byte 63.
    image[17] = header ? 'x' : 'y';
    image[63] = headerCount;
    return image;
}

bool hasPrefix(const std::vector<std::string>& lines, const std::string& prefix)
{
    // rfind with start position 0 can match at the beginning of the line and nowhere else.
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
}

} // namespace

TEST_F(SataOpsTest, FirmwareUpgradeInOneDownloadWhenTheDriveTakesMode7)
{
    std::vector<uint8_t> image = firmwareFile(1024, false);
    qrmFirmwareUpgradeArgs args{};
    args.firmwareImage = image.data();
    qrmFirmwareUpgradeResult r{};
    EXPECT_EQ(run(qrmApiFirmwareUpgrade, &r, "kest16:Drive1", args), OperationResult::Success);
    EXPECT_EQ(labels(), (std::vector<std::string>{"qrmSataGetInfo", "qrmSataFirmwareUpgradeMode7"}));
    // IDENTIFY, the download, then the poll's quiet TestUnit.
    EXPECT_EQ(ataRegisters(),
              (std::vector<std::string>{"00 01 00 00 00 e0 ec", "07 02 00 00 00 00 92", "00 01 00 00 00 00 ec",
                                        "d0 01 00 4f c2 e0 b0", "d1 01 00 4f c2 e0 b0"}));
    // Without a header the firmware starts at byte 0. Its 1024 bytes are the two sectors in the
    // count register of the download.
    EXPECT_EQ(sat->firmwareImage, std::vector<uint8_t>(image.begin(), image.begin() + 1024));
    EXPECT_TRUE(logHas("Upgrade firmware for kest16:Drive1 Serial Number AB12                "));
    EXPECT_TRUE(logHas("qrmSataFirmwareUpgrade fwSectors = 2, 0x2"));
    EXPECT_TRUE(logHas("qrmCheckMediumOperation TestUnit result = 0x1"));
    EXPECT_NE(sgModel().transcript[1].find("dir=in len=64"), std::string::npos) << sgModel().transcript[1];
}

TEST_F(SataOpsTest, FirmwareUpgradeFallsBackToMode3BlocksAfterTheHeader)
{
    // Strip flag (byte 8 bit 3) and two header counts: the firmware starts at 160.
    std::vector<uint8_t> image = firmwareFile(1024 + 8, true, 2);
    // Makes the model turn down the mode 7 download, which sends the operation to mode 3. It stays
    // set for the second run below.
    sat->refused = {"mode7"};
    qrmFirmwareUpgradeArgs args{};
    args.firmwareImage = image.data();
    qrmFirmwareUpgradeResult r{};
    EXPECT_EQ(run(qrmApiFirmwareUpgrade, &r, "kest16:Drive1", args), OperationResult::Success);
    EXPECT_TRUE(logHas("qrmSataFirmwareUpgrade SATA download microcode mode 7 not supported, do mode 3"));
    // The length is logged as stored, flag included. 1032 less the 8 of the flag leaves the 1024
    // bytes that reach the drive.
    EXPECT_TRUE(logHas("qrmSataFirmwareUpgrade done = 160 fwLength = 1032, 0x408"));
    auto regs = ataRegisters();
    // Starts after the IDENTIFY: the refused mode 7 attempt, then the two 512-byte blocks with the
    // block number in LBA mid.
    EXPECT_EQ(std::vector<std::string>(regs.begin() + 1, regs.begin() + 4),
              (std::vector<std::string>{"07 02 00 00 00 00 92", "03 01 00 00 00 00 92", "03 01 00 01 00 00 92"}));
    // One IDENTIFY, one mode 7 attempt and two blocks make four.
    EXPECT_EQ(regs.size(), 7u); // and the poll's three
    EXPECT_EQ(sat->firmwareImage, std::vector<uint8_t>(image.begin() + 160, image.begin() + 160 + 1024));

    sgModel().transcript.clear();
    addFaultAta(FaultKind::Status, 0x92, 3, ataAborted());
    // The fault is tied to features 3, so the mode 7 attempt is not counted and the second block
    // is the one that fails.
    sgModel().faults.back().nth = 2;
    EXPECT_EQ(run(qrmApiFirmwareUpgrade, &r, "kest16:Drive1", args), OperationResult::FailedOnDevice);
    // IDENTIFY, mode 7, the first block and the failed one. No poll follows a failed download.
    EXPECT_EQ(ataRegisters().size(), 4u);
    EXPECT_EQ(countLog("API TestUnit target=kest16:Drive1"), 1); // the first run's poll only
}

TEST_F(SataOpsTest, FirmwareUpgradeRefusesALengthOutsideTheImage)
{
    // No length; and 160 + length one byte past the buffer (the strip flag is bit 3 of the length).
    const struct {
        uint32_t length;
        bool header;
    } rows[] = {{0, false}, {1048576 - 160 + 1 + 8, true}};
    // In the second row 1048576 - 160 + 1 + 8 has bit 3 set. Less those 8 it is 1048417, and 160 +
    // 1048417 = 1048577, one more than the buffer holds.
    for (const auto& row : rows) {
        sgModel().transcript.clear();
        std::vector<uint8_t> image = firmwareFile(row.length, row.header, 2);
        qrmFirmwareUpgradeArgs args{};
        args.firmwareImage = image.data();
        qrmFirmwareUpgradeResult r{};
        EXPECT_EQ(run(qrmApiFirmwareUpgrade, &r, "kest16:Drive1", args), OperationResult::FailedBadFile) << row.length;
        // The length is checked before any command goes out, even the IDENTIFY.
        EXPECT_TRUE(sgModel().transcript.empty());
    }
    EXPECT_TRUE(logHas("File has invalid firmware length 0x0"));
}

TEST_F(SataOpsTest, FormatAndSanitizeRegisters)
{
    // The first four types differ in the features register. Plus shares a0 with Erase and is told
    // apart by the count of 01.
    const struct {
        SanitizeType type;
        const char* registers;
    } rows[] = {
        {SanitizeType::Erase, "a0 00 00 00 00 00 a5"}, {SanitizeType::Dod, "a1 00 00 00 00 00 a5"},
        {SanitizeType::Afssi, "a2 00 00 00 00 00 a5"}, {SanitizeType::Nsa, "a3 00 00 00 00 00 a5"},
        {SanitizeType::Plus, "a0 01 00 00 00 00 a5"},
    };
    for (const auto& row : rows) {
        sgModel().transcript.clear();
        qrmSanitizeArgs args{};
        args.sanitizeType = row.type;
        qrmSanitizeResult r{};
        EXPECT_EQ(run(qrmApiSanitize, &r, "kest16:Drive1", args), OperationResult::Success);
        // Only the first command is compared, because those of the poll come after it.
        EXPECT_EQ(ataRegisters()[0], row.registers);
    }
    // Numbers outside the supported types, cast to the enum as a caller could do. They are refused
    // with nothing sent.
    for (int32_t type : {-1, 5}) {
        sgModel().transcript.clear();
        qrmSanitizeArgs args{};
        args.sanitizeType = static_cast<SanitizeType>(type);
        qrmSanitizeResult r{};
        EXPECT_EQ(run(qrmApiSanitize, &r, "kest16:Drive1", args), OperationResult::FailedUnsupportedOperation);
        EXPECT_TRUE(sgModel().transcript.empty());
    }
    sgModel().transcript.clear();
    qrmFormatArgs format{};
    format.sectorSize = 512;
    qrmFormatResult r{};
    EXPECT_EQ(run(qrmApiFormat, &r, "kest16:Drive1", format), OperationResult::Success);
    // The same features and count as the Plus sanitize, but with e0 in the device register.
    EXPECT_EQ(ataRegisters()[0], "a0 01 00 00 00 e0 a5");
    EXPECT_EQ(labels().back(), "qrmSataFormat");

    const struct {
        uint32_t size;
        DifLevel level;
        const char* line;
    } refused[] = {{4096, DifLevel::None, "qrmSataFormat unsupported sector size 4096"},
                   {512, DifLevel::Type2, "qrmSataFormat unsupported T10 DIF level 3"}};
    // Both fields are set in each row, so the wrong sector size of the first row does not carry
    // over into the second. Type2 appears as level 3 in the log line.
    for (const auto& row : refused) {
        sgModel().transcript.clear();
        format.sectorSize = row.size;
        format.difLevel = row.level;
        EXPECT_EQ(run(qrmApiFormat, &r, "kest16:Drive1", format), OperationResult::FailedBadRequest);
        EXPECT_TRUE(logHas(row.line));
        EXPECT_TRUE(sgModel().transcript.empty());
    }
}

TEST_F(SataOpsTest, FormatAndSanitizeWaitUntilTheDriveAnswersAgain)
{
    // The drive stays busy for three polls and answers the fourth.
    sat->busyAfter = 3;
    qrmFormatArgs format{};
    format.sectorSize = 512;
    qrmFormatResult fr{};
    EXPECT_EQ(run(qrmApiFormat, &fr, "kest16:Drive1", format), OperationResult::Success);
    // One wait of 30 after the command, then a wait of 1 after each of the three busy polls.
    EXPECT_EQ(sleeps(), (std::vector<uint32_t>{30, 1, 1, 1}));
    EXPECT_EQ(countLog("API GetSystemName"), 1);
    EXPECT_EQ(countLog("API TestUnit target=kest16:Drive1"), 4);

    // The list of sleeps grows over the whole test, so the format's entries are dropped before the
    // sanitize is measured.
    fakePlatform().sleeps.clear();
    qrmSanitizeArgs sanitize{};
    sanitize.sanitizeType = SanitizeType::Erase;
    qrmSanitizeResult sr{};
    EXPECT_EQ(run(qrmApiSanitize, &sr, "kest16:Drive1", sanitize), OperationResult::Success);
    // A sanitize waits longer: 70 at first, then steps of 120.
    EXPECT_EQ(sleeps(), (std::vector<uint32_t>{70, 120, 120, 120, 120}));

    // The limit has to be lowered before this run: the drive now stays busy for far more polls
    // than fit into 100.
    pollLimit(100);
    sat->busyAfter = 1000;
    EXPECT_EQ(run(qrmApiFormat, &fr, "kest16:Drive1", format), OperationResult::FailedTimeout);
    EXPECT_TRUE(hasPrefix(log(), "qrmCheckMediumOperation gave up after "));
}

// Sizes become NAND blocks through host blocks / user blocks. In the first rows 7680000 / 30000 =
// 256 sectors per block, so 5000000 / 256 = 19531 and a rest. One block is added: 19532 = 0x4c4c,
// sent low byte first as 4c 4c.
TEST_F(SataOpsTest, ResizeSizesInNandBlocksWithinTheAllowedRange)
{
    // The top of the range is the exception to the added block: 29000 * 256 goes out as 0x7148 =
    // 29000 itself. The same 256 turns the range 9000 - 29000 into the 2304000 - 7424000 sectors
    // of the refusal.
    const struct {
        const char* name;
        bool byGb;
        // Sectors or gigabytes, depending on byGb. 40 GB is 97696368 - 10 * 1953504 = 78161328
        // sectors. At 4096 per block that is 19082 = 0x4a8a, and the added block is taken away
        // again.
        uint32_t request;
        // What the drive reports before the call. 0xFFFFFFFF works out like the drive's user_max
        // of 30000. With 0 user blocks the ratio is set to 1, so 20000 becomes 20001 = 0x4e21.
        // 20000 / 30000 is 0 in whole numbers and is refused.
        uint32_t userBlocks, hostBlocks;
        OperationResult rc;
        const char* registers; // the 0x61 command, or nullptr
        // Expected log line, or nullptr for no check. 2199 GB is 97696368 + 2149 * 1953504 =
        // 4295776464 sectors, just over 2^32. Such sizes fail on the 32 bits before the range in
        // gigabytes is looked at.
        const char* line;
    } rows[] = {
        {"the example", false, 5000000, 0xFFFFFFFF, 7680000, OperationResult::Success, "61 00 4c 4c 00 e0 a5",
         "Allowed Resize range 0x2328 - 0x7148"},
        {"an even request gets one block more", false, 19531 * 256, 0xFFFFFFFF, 7680000, OperationResult::Success,
         "61 00 4c 4c 00 e0 a5", nullptr},
        {"the highest size gets none", false, 29000 * 256, 0xFFFFFFFF, 7680000, OperationResult::Success,
         "61 00 48 71 00 e0 a5", nullptr},
        {"below the range", false, 100, 0xFFFFFFFF, 7680000, OperationResult::FailedBadRequest, nullptr,
         "newSizeSectors 100 not in range 2304000 - 7424000"},
        {"no user blocks", false, 20000, 0, 7680000, OperationResult::Success, "61 00 21 4e 00 e0 a5",
         "hostBlocksPerNandBlock set to 1"},
        {"host blocks below user blocks", false, 20000, 30000, 20000, OperationResult::FailedBadRequest, nullptr,
         "hostBlocksPerNandBlock 0: hostBlocks 0x4e20 < userBlocks 0x7530"},
        {"below 50 GB", true, 40, 0xFFFFFFFF, 30000u * 4096, OperationResult::Success, "61 00 8a 4a 00 e0 a5",
         "Need to decrement to make resizeGb exact"},
        {"gigabytes out of range", true, 100, 0xFFFFFFFF, 7680000, OperationResult::FailedBadRequest, nullptr,
         "newSizeGb 100 GB not in range 1 - 3"},
        {"2199 GB does not fit", true, 2199, 0xFFFFFFFF, 7680000, OperationResult::FailedBadRequest, nullptr,
         "newSizeSectors 0x1000c58d0 does not fit in 32 bits"},
        {"4000 GB does not fit", true, 4000, 0xFFFFFFFF, 7680000, OperationResult::FailedBadRequest, nullptr,
         "newSizeSectors 0x1d1c0beb0 does not fit in 32 bits"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sgModel().transcript.clear();
        sat->userBlocks = row.userBlocks;
        sat->hostBlocks = row.hostBlocks;
        // The log runs on through all rows. Searching from here keeps a line of an earlier row
        // from passing for this one's.
        size_t before = log().size();
        OperationResult rc;
        if (row.byGb) {
            qrmResizeGbArgs args{};
            args.gigaBytes = row.request;
            qrmResizeGbResult r{};
            rc = run(qrmApiResizeGb, &r, "kest16:Drive1", args);
        } else {
            qrmResizeArgs args{};
            args.logicalBlocks = row.request;
            qrmResizeResult r{};
            rc = run(qrmApiResize, &r, "kest16:Drive1", args);
        }
        EXPECT_EQ(rc, row.rc);
        std::vector<std::string> resizes;
        // Other commands surround the resize, so just those with features 61 are picked out.
        for (const std::string& regs : ataRegisters())
            if (regs.rfind("61 ", 0) == 0)
                resizes.push_back(regs);
        // Also catches a resize sent twice, or one sent in spite of a refusal.
        EXPECT_EQ(resizes, row.registers ? std::vector<std::string>{row.registers} : std::vector<std::string>{});
        if (row.line) {
            EXPECT_TRUE(logHas(row.line, before));
        }
        // At the highest size the block count is logged a single time, since no block is added and
        // no second value arises.
        if (row.request == 29000 * 256) {
            auto l = log();
            EXPECT_EQ(std::count_if(l.begin() + static_cast<long>(before), l.end(),
                                    [](const std::string& x) { return x.rfind("newSizeNb 0x", 0) == 0; }),
                      1);
        }
    }
}

TEST_F(SataOpsTest, ResizeLogsItsQuantitiesInOrder)
{
    qrmResizeArgs args{};
    args.logicalBlocks = 5000000;
    qrmResizeResult r{};
    EXPECT_EQ(run(qrmApiResize, &r, "kest16:Drive1", args), OperationResult::Success);
    // The operation's own lines: labels, extractions, quantities and polling;
    // no block dumps.
    std::string text;
    // Indented lines are dropped apart from the extractions, and so are the "SATA done" lines.
    for (const std::string& line : log())
        if (line.rfind(" extract ", 0) == 0 || (!line.empty() && line[0] != ' ' && line.rfind("SATA done", 0) != 0))
            text += line + "\n";
    // The log directory can differ from run to run, so it is replaced before the comparison with
    // the stored text.
    for (size_t at; (at = text.find(logged.dir.path())) != std::string::npos;)
        text.replace(at, logged.dir.path().size(), "$HOME");
    expectGolden("resize_log.txt", text);
    // The fixture leaves the drive ready at once, so the first wait is the only one.
    EXPECT_EQ(sleeps(), std::vector<uint32_t>{30});
}
