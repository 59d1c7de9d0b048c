// The SCSI configuration image over the model drive: the node-name slots,
// WriteConfig, SetSerial, SetModel, SetWwnn, GetDriveSize, Resize and
// ResizeGb, their refusals and their waits.
#include "scsi_fixture.h"

#include "fake_platform.h"
#include "scsi/scsi_ops.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace {

constexpr const char* DRIVE = "gen4sas:Drive0";

// Tells whether a command with this opcode was sent. Commands are text such as "3b 05 d0", and the
// added space makes the opcode match the whole first byte only.
bool sent(const std::vector<std::string>& cdbs, const std::string& opcode)
{
    return std::any_of(cdbs.begin(), cdbs.end(), [&](const std::string& c) { return c.rfind(opcode + " ", 0) == 0; });
}

// Copies n bytes from at. There is no range check, so at + n must not go beyond the end of v; the
// same holds for text below.
std::vector<uint8_t> bytes(const std::vector<uint8_t>& v, size_t at, size_t n)
{
    return std::vector<uint8_t>(v.begin() + static_cast<long>(at), v.begin() + static_cast<long>(at + n));
}

std::string text(const std::vector<uint8_t>& v, size_t at, size_t n)
{
    return std::string(v.begin() + static_cast<long>(at), v.begin() + static_cast<long>(at + n));
}

class ScsiConfigTest : public ScsiOpsTest {
protected:
    void SetUp() override
    {
        // The base set-up runs first, since the lines after it adjust its drive and settings.
        ScsiOpsTest::SetUp();
        // Keys are byte offsets in the configuration image: 116 the user blocks, 120 the firmware
        // type, 124 the host blocks. These values give 2048000 / 1000 = 2048 host blocks for each
        // user block.
        drive->imagePresets = {{116, 1000}, {120, 0x4105}, {124, 2048000}};
        // The same three bytes as the hex digits in the setting below; they appear in bytes 6 to 8
        // of the DOZODIZIR command.
        drive->dozodizirAuth = {0x00, 0x00, 0x11};
        settings("dozodizir_auth = 000011\n");
    }
    // The three 8-byte slots for node name 5001234500ABCDEF, each stored as two 32-bit words, low
    // byte first. The last slot is the name itself: 45 23 01 50 is 0x50012345 and EF CD AB 00 is
    // 0x00ABCDEF. The first two have 10 and 11 added to the upper word, 0x5001234F and 0x50012350.
    const std::vector<uint8_t> nodeSlots = {0x4F, 0x23, 0x01, 0x50, 0xEF, 0xCD, 0xAB, 0x00, 0x50, 0x23, 0x01, 0x50,
                                            0xEF, 0xCD, 0xAB, 0x00, 0x45, 0x23, 0x01, 0x50, 0xEF, 0xCD, 0xAB, 0x00};
};

} // namespace

// Follows one image through two operations: SetWwnn writes the slots, then WriteConfig must carry
// them over into a new image. The second half depends on the node name left by the first.
TEST_F(ScsiConfigTest, NodeNameSlotsInSetWwnnAndWriteConfig)
{
    qrmSetWwnnArgs wwnn{};
    std::snprintf(wwnn.wwnn, sizeof wwnn.wwnn, "5001234500ABCDEF");
    qrmSetWwnnResult r{};
    ASSERT_EQ(run(qrmApiSetWwnn, &r, DRIVE, wwnn), OperationResult::Success);
    EXPECT_EQ(bytes(drive->image, 0, 24), nodeSlots);
    EXPECT_EQ(drive->naa, 0x5001234500ABCDEFull); // applied to VPD 0x83
    // SetWwnn reads the whole image, changes its slots and writes the whole image back, so exactly
    // these two commands are expected.
    EXPECT_EQ(labels(), (std::vector<std::string>{"Set WWNN qrmScsiReadConfig", "Set WWNN qrmScsiWriteConfig"}));
    // READ BUFFER from offset 0; bytes 6 to 8 are the length, 00 02 00 = 512. The write below has
    // the same length in the same place.
    EXPECT_EQ(cdbs()[0], "3c 02 d0 00 00 00 00 02 00 00");
    EXPECT_EQ(cdbs()[1], "3b 05 d0 0d 00 00 00 02 00 ff");

    // WriteConfig takes the drive's serial and node name (now 5001234500ABCDEF) over the file's.
    drive->busyTursAfter = 2;
    // Drops the traffic of SetWwnn so that the checks below see WriteConfig alone.
    sgModel().transcript.clear();
    // The list checked below then starts with WriteConfig's own waits. With two busy answers set
    // above, the third TestUnit passes, which makes three 1 s delays after the 70 s one.
    fakePlatform().sleeps.clear();
    qrmWriteConfigArgs config{};
    // A filler of 'C' (0x43) shows afterwards which bytes came from the file and which from the
    // drive.
    std::fill(std::begin(config.configImage), std::end(config.configImage), 'C');
    // Type 0x4105, low byte first. It must equal the drive's type or WriteConfig stops before it
    // writes.
    config.configImage[120] = 0x05;
    config.configImage[121] = 0x41;
    config.configImageCount = 512;
    qrmWriteConfigResult w{};
    ASSERT_EQ(run(qrmApiWriteConfig, &w, DRIVE, config), OperationResult::Success);
    EXPECT_EQ(bytes(drive->image, 0, 24), nodeSlots);
    // The drive's serial of 12 characters, padded with blanks to the 16-byte field at 48.
    EXPECT_EQ(text(drive->image, 48, 16), "SN0000000001    ");
    // The name field at 24 is not carried over from the drive: the file's bytes win.
    EXPECT_EQ(text(drive->image, 24, 8), "CCCCCCCC");
    EXPECT_EQ(drive->serial, "SN0000000001    ");
    EXPECT_TRUE(logHas(" config file[0]  43 43 43 43  43 43 43 43  CCCC CCCC"));
    // Long polling: GetSystemName, 70 s, then a 1 s delay before each TestUnit until one passes.
    EXPECT_EQ(sleeps(), (std::vector<uint32_t>{70, 1, 1, 1}));
    EXPECT_TRUE(logHas("API GetSystemName"));
}

// Each refusal must come before the image is written, so a bad file or a failed query leaves the
// drive's configuration as it was.
TEST_F(ScsiConfigTest, WriteConfigRefusals)
{
    struct Case {
        const char* name;
        uint32_t count;
        // Byte 121 of the image, the upper half of the type: 0x41 matches the drive's 0x4105, 0x42
        // makes it 0x4205.
        uint8_t typeHigh;
        bool failGetInfo;
        OperationResult result;
        const char* line;
    } cases[] = {
        {"type differs in bits 8-15", 512, 0x42, false, OperationResult::FailedBadFile,
         "current Firmware Type:00004105 != new Config File Firmware Type:00004205 (ERROR)"},
        {"GetInfo fails", 512, 0x41, true, OperationResult::FailedOnDevice, "writeConfig qrmApiGetInfo failed"},
        {"short file", 511, 0x41, false, OperationResult::FailedBadFile, "config file length 511 != 512"},
        {"empty file", 0, 0x41, false, OperationResult::FailedBadFile, "config file length 0 != 512"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sgModel().transcript.clear();
        // Faults outlast a case unless removed, and the one for GetInfo would then refuse the
        // short files for the wrong reason.
        sgModel().faults.clear();
        // A fresh log, so that a line from an earlier case cannot satisfy logHas.
        logged.reopen();
        // Makes INQUIRY (0x12) fail with sense key 4, hardware error, which GetInfo cannot get
        // past.
        if (c.failGetInfo)
            addFault(FaultKind::Status, 0x12, fixedSense(0x04, 0x44, 0x00), 10);
        qrmWriteConfigArgs config{};
        config.configImage[120] = 0x05;
        config.configImage[121] = c.typeHigh;
        // The count stands apart from the array, so a short file is simulated by the count alone.
        config.configImageCount = c.count;
        qrmWriteConfigResult w{};
        EXPECT_EQ(run(qrmApiWriteConfig, &w, DRIVE, config), c.result);
        EXPECT_TRUE(logHas(c.line));
        // 3b is WRITE BUFFER, the command that would store the image.
        EXPECT_FALSE(sent(cdbs(), "3b"));
    }
}

// Both operations share one table, because they differ only in the field they fill: 24 bytes at 24
// for the model, 16 bytes at 48 for the serial. Shorter values are padded with blanks and longer
// ones refused, not cut.
TEST_F(ScsiConfigTest, SetSerialAndSetModelFillTheirFields)
{
    struct Case {
        const char* name;
        bool model;
        const char* value;
        OperationResult result;
        const char* field; // the image field afterwards, or the log line
    } cases[] = {
        {"16-character serial", false, "ABCDEFGHIJKLMNOP", OperationResult::Success, "ABCDEFGHIJKLMNOP"},
        {"short serial", false, "SN77", OperationResult::Success, "SN77            "},
        {"17-character serial", false, "ABCDEFGHIJKLMNOPQ", OperationResult::FailedBadRequest,
         "Set Serial new serial number longer than 16 bytes"},
        {"10-character model", true, "VREL QF730", OperationResult::Success, "VREL QF730              "},
        {"25-character model", true, "VREL    QF730-LONG-NAME-X", OperationResult::FailedBadRequest,
         "Set Model new vendor and model name longer than 24 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, labels()[1] below would be a command of the first case.
        sgModel().transcript.clear();
        logged.reopen();
        OperationResult rc;
        if (c.model) {
            qrmSetModelArgs a{};
            // The argument has to hold more than the 24 characters allowed; otherwise snprintf
            // would shorten the long name to a valid one and no refusal would follow. The same
            // goes for the serial below.
            std::snprintf(a.modelNumber, sizeof a.modelNumber, "%s", c.value);
            qrmSetModelResult r{};
            rc = run(qrmApiSetModel, &r, DRIVE, a);
        } else {
            qrmSetSerialArgs a{};
            std::snprintf(a.serialNumber, sizeof a.serialNumber, "%s", c.value);
            qrmSetSerialResult r{};
            rc = run(qrmApiSetSerial, &r, DRIVE, a);
        }
        EXPECT_EQ(rc, c.result);
        if (c.result == OperationResult::Success) {
            EXPECT_EQ(c.model ? text(drive->image, 24, 24) : text(drive->image, 48, 16), c.field);
            // Entry 0 is the read of the image, entry 1 the write.
            EXPECT_EQ(labels()[1], c.model ? "Set Model qrmScsiWriteConfig" : "Set Serial qrmScsiWriteConfig");
        } else {
            EXPECT_TRUE(logHas(c.field));
            EXPECT_FALSE(sent(cdbs(), "3b"));
        }
    }
    // The last accepted model is still in place after the refused one. Vendor and product are
    // joined because the name runs across both fields without regard to its blank.
    EXPECT_EQ(drive->vendor + drive->product, "VREL QF730              "); // applied to INQUIRY
}

// Serial, model and node name are changes to an image that already exists, so without one each
// operation must refuse after reading and write nothing.
TEST_F(ScsiConfigTest, IdentityOperationsNeedAStoredConfiguration)
{
    // Both values in the user blocks word mean that no configuration is stored.
    for (uint32_t userBlocks : {0u, 0xFFFFFFFFu}) {
        // The stored image is emptied so that the changed preset decides what the drive returns.
        drive->image.clear();
        drive->imagePresets[116] = userBlocks;
        sgModel().transcript.clear();
        logged.reopen();
        qrmSetSerialArgs s{};
        std::snprintf(s.serialNumber, sizeof s.serialNumber, "SN1");
        qrmSetSerialResult sr{};
        EXPECT_EQ(run(qrmApiSetSerial, &sr, DRIVE, s), OperationResult::FailedBadRequest);
        // The model name stays empty, yet the logged reason is the absent configuration.
        qrmSetModelArgs m{};
        qrmSetModelResult mr{};
        EXPECT_EQ(run(qrmApiSetModel, &mr, DRIVE, m), OperationResult::FailedBadRequest);
        qrmSetWwnnArgs w{};
        // A well-formed name is needed here, since a malformed one is refused before the image is
        // read and would hide the check under test.
        std::snprintf(w.wwnn, sizeof w.wwnn, "5001234500ABCDEF");
        qrmSetWwnnResult wr{};
        EXPECT_EQ(run(qrmApiSetWwnn, &wr, DRIVE, w), OperationResult::FailedBadRequest);
        for (const char* line :
             {"Set Serial config file does not exist on the drive", "Set Model config file does not exist on the drive",
              "Set WWNN config file does not exist on the drive"})
            EXPECT_TRUE(logHas(line)) << line;
        EXPECT_FALSE(sent(cdbs(), "3b"));
    }
    // A node name that is not 16 hex digits is refused before anything is read.
    for (const char* name : {"5001234500ABCDEG", "5001234500AB"}) {
        sgModel().transcript.clear();
        logged.reopen();
        qrmSetWwnnArgs w{};
        // The first name has 16 characters but ends in G, the second has only 12 digits, so both
        // the digit check and the length check are reached.
        std::snprintf(w.wwnn, sizeof w.wwnn, "%s", name);
        qrmSetWwnnResult wr{};
        EXPECT_EQ(run(qrmApiSetWwnn, &wr, DRIVE, w), OperationResult::FailedBadRequest);
        EXPECT_TRUE(logHas(std::string("invalid node name '") + name + "'"));
        // Not even the READ BUFFER was sent.
        EXPECT_TRUE(cdbs().empty());
    }
}

// GetDriveSize passes the words on without judging them: 0xFFFFFFFF user blocks, which the
// identity operations take as no configuration, is still a success here.
TEST_F(ScsiConfigTest, GetDriveSizeReportsTheRawImageValues)
{
    drive->imagePresets = {{116, 0xFFFFFFFFu}, {124, 7680000}, {236, 5}, {240, 6}, {244, 7}, {248, 8}};
    qrmGetDriveSizeResult r{};
    ASSERT_EQ(run(qrmApiGetDriveSize, &r, DRIVE, qrmGetDriveSizeArgs{}), OperationResult::Success);
    EXPECT_EQ(r.userBlocks, 0xFFFFFFFFu);
    EXPECT_EQ(r.hostBlocks, 7680000u);
    // One read of the image supplies all the values.
    EXPECT_EQ(labels(), std::vector<std::string>{"Read Buffer qrmScsiGetDriveSize"});
    for (const char* line : {" extract Host512Blocks = 0x5", " extract Host520Blocks = 0x6",
                             " extract Host524Blocks = 0x7", " extract Host528Blocks = 0x8"})
        EXPECT_TRUE(logHas(line)) << line;
}

// Runs each request through the size arithmetic and compares the size in the DOZODIZIR command, or
// checks that none was sent. The boundary rows pin both ends of the range after rounding.
TEST_F(ScsiConfigTest, ResizeAndResizeGb)
{
    // The request is divided by hostBlocks / userBlocks. With a ratio of 1 and a range of 9000 to
    // 29000, 28999 is raised to 29000 and 8999 to 9000, while 29000 is already the highest and
    // stays. 8998 would become 8999 and is refused. Without a configuration the ratio is taken as
    // 1, so 20000 is sent as 20001. 999 host blocks over 1000 user blocks give a quotient of 0 and
    // a refusal.
    struct Case {
        const char* name;
        // Gigabytes become sectors as 97696368 + 1953504 * (GB - 50). 400 gives 781422768; divided
        // by 2048 that is 381554, raised to 381555. 40 gives 78161328, which is 38164 after
        // division, and the logged decrement keeps it there. 2199 gives 4295776464, the first
        // result above 32 bits, and is refused instead of being cut to a small size.
        bool byGb;
        uint32_t request, userMax, userBlocks, hostBlocks, blockLength;
        int sentSize; // the DOZODIZIR size, or -1 for none
        std::vector<std::string> lines;
    } cases[] = {
        {"the highest size stays",
         false,
         29000,
         30000,
         1000,
         1000,
         512,
         29000,
         {"Allowed Resize range 0x2328 - 0x7148"}},
        {"one block more", false, 28999, 30000, 1000, 1000, 512, 29000, {"newSizeNb 0x7147", "newSizeNb 0x7148"}},
        {"the lowest after rounding", false, 8999, 30000, 1000, 1000, 512, 9000, {}},
        {"below the range",
         false,
         8998,
         30000,
         1000,
         1000,
         512,
         -1,
         {"newSizeSectors 8998 not in range 9000 - 29000", "newSizeNb 0x2327 not in range 0x2328 - 0x7148"}},
        {"ResizeGb 400 kept",
         true,
         400,
         400000,
         1000,
         2048000,
         512,
         381555,
         {"newSizeSectors 0x2e9390b0 781422768", "newSizeNb 0x5d272", "newSizeNb 0x5d273"}},
        {"ResizeGb below 50",
         true,
         40,
         100000,
         1000,
         2048000,
         512,
         38164,
         {"Need to decrement to make resizeGb exact"}},
        {"no configuration", false, 20000, 30000, 0, 0, 512, 20001, {"No Config File hostBlocksPerNandBlock set to 1"}},
        {"hostBlocks below userBlocks",
         false,
         20000,
         30000,
         1000,
         999,
         512,
         -1,
         {"hostBlocksPerNandBlock 0: hostBlocks 0x3e7 < userBlocks 0x3e8"}},
        {"ResizeGb 2199 wraps",
         true,
         2199,
         400000,
         1000,
         2048000,
         512,
         -1,
         {"newSizeSectors 0x1000c58d0 does not fit in 32 bits"}},
        {"ResizeGb 4000 wraps",
         true,
         4000,
         400000,
         1000,
         2048000,
         512,
         -1,
         {"newSizeSectors 0x1d1c0beb0 does not fit in 32 bits"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        drive->image.clear();
        // Replaces the whole map, so the firmware type and block counts from SetUp are gone for
        // these cases.
        drive->imagePresets = {{116, c.userBlocks}, {124, c.hostBlocks}};
        drive->db["user_max"] = c.userMax;
        drive->blockLength = c.blockLength;
        sgModel().transcript.clear();
        logged.reopen();
        OperationResult rc;
        if (c.byGb) {
            qrmResizeGbArgs a{};
            a.gigaBytes = c.request;
            qrmResizeGbResult r{};
            rc = run(qrmApiResizeGb, &r, DRIVE, a);
        } else {
            qrmResizeArgs a{};
            a.logicalBlocks = c.request;
            qrmResizeResult r{};
            rc = run(qrmApiResize, &r, DRIVE, a);
        }
        // A negative sentSize stands for a refusal, and every refusal in the table has the same
        // result code.
        EXPECT_EQ(rc, c.sentSize < 0 ? OperationResult::FailedBadRequest : OperationResult::Success);
        for (const std::string& line : c.lines)
            EXPECT_TRUE(logHas(line)) << line;
        // Kept in a local vector so that the iterator found and the end it is compared with belong
        // to the same object.
        std::vector<std::string> sentCdbs = cdbs();
        auto dozodizir =
            std::find_if(sentCdbs.begin(), sentCdbs.end(), [](const std::string& s) { return s.rfind("21 ", 0) == 0; });
        if (c.sentSize < 0) {
            EXPECT_EQ(dozodizir, sentCdbs.end());
            continue;
        }
        // Has to be an ASSERT: the iterator is dereferenced below, which is not allowed at the
        // end.
        ASSERT_NE(dozodizir, sentCdbs.end());
        char expected[40];
        // The size takes three bytes, high byte first, followed by the authorisation bytes: 381555
        // = 0x05D273 gives 21 00 00 05 d2 73 00 00 11 00.
        std::snprintf(expected, sizeof expected, "21 00 00 %02x %02x %02x 00 00 11 00", (c.sentSize >> 16) & 0xFF,
                      (c.sentSize >> 8) & 0xFF, c.sentSize & 0xFF);
        EXPECT_EQ(*dozodizir, expected);
    }
}

// A block length of 0 must not stop the resize; only the lines that compare gigabytes are
// affected.
TEST_F(ScsiConfigTest, ResizeGbWithoutABlockLengthLeavesOutTheDecimalComparison)
{
    drive->db["user_max"] = 400000;
    drive->blockLength = 0;
    qrmResizeGbArgs a{};
    a.gigaBytes = 400;
    qrmResizeGbResult r{};
    EXPECT_EQ(run(qrmApiResizeGb, &r, DRIVE, a), OperationResult::Success);
    auto l = log();
    EXPECT_FALSE(std::any_of(l.begin(), l.end(), [](const std::string& s) { return s.rfind("Idema GB", 0) == 0; }));
    // 400 lies outside 0 - 0 and the call still succeeds, so this range is information in the log
    // and not a limit.
    EXPECT_TRUE(logHas("Allowed Gigabyte range 0 - 0"));
}

// Compares a stretch of the log word for word, where the table test above looks for single lines
// only.
TEST_F(ScsiConfigTest, ResizeLogLinesOfOneRun)
{
    drive->imagePresets = {{116, 1000}, {124, 1000}};
    drive->db["user_max"] = 30000;
    qrmResizeArgs a{};
    // One below the highest size, so the rounding step is part of the logged run.
    a.logicalBlocks = 28999;
    qrmResizeResult r{};
    ASSERT_EQ(run(qrmApiResize, &r, DRIVE, a), OperationResult::Success);
    std::string lines;
    bool on = false;
    for (const std::string& line : log()) {
        // Once the first GetSize line is seen, on stays set, and that line is itself included.
        on = on || line.rfind("GetSize hostBlocks", 0) == 0;
        // Ends the stretch before the transaction of the resize. Testing on first keeps an earlier
        // transaction line from ending it too soon.
        if (on && line.rfind("SCSI transaction for qrmResize", 0) == 0)
            break;
        if (on)
            lines += line + "\n";
    }
    std::ifstream golden(std::string(QRMCMD_SCSI_GOLDEN_DIR) + "/resize_log.txt");
    std::stringstream want;
    // If the golden file cannot be opened, want stays empty and the comparison fails against the
    // logged lines.
    want << golden.rdbuf();
    EXPECT_EQ(lines, want.str());
}

TEST_F(ScsiConfigTest, ResizeAndSanitizeNeedTheAuthorisationSetting)
{
    // Replaces the settings from SetUp with ones that have no dozodizir_auth.
    settings("poll_limit_seconds = 100\n");
    qrmResizeArgs a{};
    a.logicalBlocks = 20000;
    qrmResizeResult r{};
    EXPECT_EQ(run(qrmApiResize, &r, DRIVE, a), OperationResult::FailedUnsupportedOperation);
    qrmSanitizeArgs s{};
    s.sanitizeType = SanitizeType::Erase;
    qrmSanitizeResult sr{};
    EXPECT_EQ(run(qrmApiSanitize, &sr, DRIVE, s), OperationResult::FailedUnsupportedOperation);
    // The setting is checked before the drive is touched, so no read is sent either.
    EXPECT_TRUE(cdbs().empty());
}
