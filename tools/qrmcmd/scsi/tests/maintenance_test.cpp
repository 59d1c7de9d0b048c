// SCSI FirmwareUpgrade, Format and Sanitize over the model drive: the pieces
// and CDBs sent, the refusals, the waits; and other makers' drives, which
// none of the drive-changing operations reach.
#include "scsi_fixture.h"

#include "fake_platform.h"
#include "scsi/scsi_ops.h"

#include <algorithm>
#include <memory>

namespace {

// Runs the device-changing API calls against the simulated drive and checks the CDBs, the state
// the model ends in and the log. firmwareFile builds an image whose header and checksum agree, and
// the refusal cases spoil one item of it. upgrade clears the transcript, the received microcode
// and the log before its call, so later checks see that call alone; the format and sanitize tests
// clear the transcript themselves where they read CDBs by position. withOpcode picks out one kind
// of command, since INQUIRYs and TEST UNIT READYs are sent around those under test.
constexpr const char* DRIVE = "gen4sas:Drive0";

void putBe32(std::vector<uint8_t>& v, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        v[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// A firmware file of the given length with a valid checksum.
std::vector<uint8_t> firmwareFile(uint32_t length, uint32_t unique = 0x4321C0DE, uint32_t type = 0x4105)
{
    // The buffer is 1 MiB whatever the length, which is passed on only in the header. The length
    // must not exceed 1048576, because the loops below run up to it unchecked.
    std::vector<uint8_t> image(1048576, 0);
    for (size_t i = 20; i < length; ++i)
        image[i] = static_cast<uint8_t>(i * 13 + 5);
    // Header fields are big-endian: length at 0, identifier at 4, checksum at 8, type at 16. Bytes
    // 12 to 15 stay 0 and the payload starts at 20.
    putBe32(image, 0, length);
    putBe32(image, 4, unique);
    putBe32(image, 16, type);
    // Adds little-endian words from byte 20, wrapping at 32 bits. The strict < leaves out the last
    // word: length 100 sums the 19 words in bytes 20 to 95, and length 24 sums none.
    uint32_t sum = 0;
    for (uint32_t at = 20; at + 4 < length; at += 4)
        sum += static_cast<uint32_t>(image[at] | image[at + 1] << 8 | image[at + 2] << 16) |
               static_cast<uint32_t>(image[at + 3]) << 24;
    putBe32(image, 8, sum);
    return image;
}

std::vector<std::string> withOpcode(const std::vector<std::string>& cdbs, const std::string& opcode)
{
    std::vector<std::string> out;
    std::copy_if(cdbs.begin(), cdbs.end(), std::back_inserter(out),
                 [&](const std::string& c) { return c.rfind(opcode + " ", 0) == 0; });
    return out;
}

class ScsiMaintenanceTest : public ScsiOpsTest {
protected:
    // The model's value and the configured dozodizir_auth must agree, or the drive refuses to
    // sanitize; SanitizeTypesAndTheLongWait sets them apart at its end.
    void SetUp() override
    {
        ScsiOpsTest::SetUp();
        drive->dozodizirAuth = {0x00, 0x00, 0x11};
        settings("dozodizir_auth = 000011\n");
    }
    OperationResult upgrade(const std::vector<uint8_t>& image)
    {
        sgModel().transcript.clear();
        drive->microcode.clear();
        drive->microcodeContiguous = true;
        logged.reopen();
        qrmFirmwareUpgradeArgs a{};
        a.firmwareImage = image.data();
        qrmFirmwareUpgradeResult r{};
        return run(qrmApiFirmwareUpgrade, &r, DRIVE, a);
    }
    bool anyLogStarts(const std::string& prefix) const
    {
        auto l = log();
        return std::any_of(l.begin(), l.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
    }
};

} // namespace

// 5000 bytes go as 2048 + 2048 + 904 (0x388). CDB bytes 3 to 5 hold the offset (0x000800,
// 0x001000), bytes 6 to 8 the length, and the last byte is the control byte. The joined pieces
// must equal the first 5000 bytes, without the rest of the 1 MiB buffer.
TEST_F(ScsiMaintenanceTest, FirmwareUpgradeSendsPiecesOf2048Bytes)
{
    drive->busyTursAfter = 2;
    std::vector<uint8_t> image = firmwareFile(5000);
    ASSERT_EQ(upgrade(image), OperationResult::Success);
    EXPECT_EQ(withOpcode(cdbs(), "3b"),
              (std::vector<std::string>{"3b 07 00 00 00 00 00 08 00 00", "3b 07 00 00 08 00 00 08 00 00",
                                        "3b 07 00 00 10 00 00 03 88 00"}));
    EXPECT_EQ(drive->microcode, std::vector<uint8_t>(image.begin(), image.begin() + 5000));
    EXPECT_TRUE(drive->microcodeContiguous);
    EXPECT_EQ(labels()[0], "qrmScsiFirmwareUpgrade Inquiry Page DB");
    EXPECT_EQ(labels()[1], "qrmScsiGetInfo Inquiry Page 0");
    EXPECT_EQ(cdbs()[1], "12 00 00 00 40 00");
    EXPECT_TRUE(logHas("Upgrade firmware for gen4sas:Drive0 Serial Number SN0000000001    "));
    EXPECT_FALSE(anyLogStarts("current Firmware Type"));
    // Medium polling: TestUnit at once, then rounds while the model is busy.
    EXPECT_TRUE(logHas("qrmCheckMediumOperation Start wait for success loop"));

    ASSERT_EQ(upgrade(firmwareFile(2049)), OperationResult::Success);
    EXPECT_EQ(withOpcode(cdbs(), "3b"),
              (std::vector<std::string>{"3b 07 00 00 00 00 00 08 00 00", "3b 07 00 00 08 00 00 00 01 00"}));
    // Length 24: the checksum range is empty, so the checksum is 0.
    std::vector<uint8_t> tiny = firmwareFile(24);
    EXPECT_EQ(tiny[8] | tiny[9] | tiny[10] | tiny[11], 0);
    ASSERT_EQ(upgrade(tiny), OperationResult::Success);
    EXPECT_EQ(withOpcode(cdbs(), "3b"), std::vector<std::string>{"3b 07 00 00 00 00 00 00 18 00"});
}

// The comparison affects only the log: 0x4105 against 0x1234 adds an ERROR line, yet the piece is
// sent and the result is Success. Identifier 0x5678C0DE is the exempt kind here; with the usual
// 0x4321C0DE the same mismatch is logged.
TEST_F(ScsiMaintenanceTest, FirmwareTypeComparison)
{
    // Current type 255: control byte FF and no comparison.
    drive->db["firmware_type"] = 255;
    ASSERT_EQ(upgrade(firmwareFile(100, 0x4321C0DE, 0x1234)), OperationResult::Success);
    EXPECT_EQ(withOpcode(cdbs(), "3b"), std::vector<std::string>{"3b 07 00 00 00 00 00 00 64 ff"});
    EXPECT_FALSE(anyLogStarts("current Firmware Type"));
    drive->db["firmware_type"] = 0x4105;
    // An exempt kind is not compared; any other mismatch is logged and the upgrade goes on.
    ASSERT_EQ(upgrade(firmwareFile(100, 0x5678C0DE, 0x1234)), OperationResult::Success);
    EXPECT_FALSE(anyLogStarts("current Firmware Type"));
    ASSERT_EQ(upgrade(firmwareFile(100, 0x4321C0DE, 0x1234)), OperationResult::Success);
    EXPECT_TRUE(logHas("current Firmware Type:00004105 != new Firmware Type:00001234 (ERROR)"));
    EXPECT_EQ(withOpcode(cdbs(), "3b").size(), 1u);
}

TEST_F(ScsiMaintenanceTest, FirmwareUpgradeRefusals)
{
    std::vector<uint8_t> badId = firmwareFile(100, 0x12345678);
    std::vector<uint8_t> badSum = firmwareFile(100);
    // Byte 50 lies in the summed range 20 to 95, so one flipped bit makes the stored checksum
    // wrong.
    badSum[50] ^= 1;
    // The length is patched in afterwards, since firmwareFile called with 1048577 would write one
    // byte past its buffer.
    std::vector<uint8_t> tooLong = firmwareFile(100);
    putBe32(tooLong, 0, 1048577);
    std::vector<uint8_t> tooShort = firmwareFile(100);
    putBe32(tooShort, 0, 23);
    struct Case {
        const char* name;
        const std::vector<uint8_t>& image;
        const char* line;
    } cases[] = {
        {"unknown identifier", badId, "File has invalid identifier 0x12345678"},
        {"bad checksum", badSum, "File has invalid calculated Checksum"},
        {"length above the buffer", tooLong, "File has invalid length 0x100001"},
        {"length below the header", tooShort, "File has invalid length 0x17"},
    };
    // A file that fails a check is refused before the first WRITE BUFFER. Lengths are logged in
    // hex: 1048577 is 0x100001 and 23 is 0x17.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(upgrade(c.image), OperationResult::FailedBadFile);
        EXPECT_TRUE(anyLogStarts(c.line));
        EXPECT_TRUE(withOpcode(cdbs(), "3b").empty());
    }
    // A refused piece ends the upgrade with its result and without polling.
    addFault(FaultKind::Status, 0x3B, fixedSense(0x05, 0x24, 0x00)).nth = 3;
    // 8000 bytes need four pieces. With the third refused, the fourth is not sent and no TEST UNIT
    // READY follows.
    EXPECT_EQ(upgrade(firmwareFile(8000)), OperationResult::FailedOnDevice);
    EXPECT_EQ(withOpcode(cdbs(), "3b").size(), 3u);
    EXPECT_TRUE(withOpcode(cdbs(), "00").empty());
}

// The flag byte holds FMTPINFO in its top two bits and FMTDATA in bit 4: 90 with usage 0 gives
// Type1, d0 with usage 1 gives Type3. The drive then reports 0x01 (P_TYPE 0) or 0x05 (P_TYPE 2).
// Unknown formats like None.
TEST_F(ScsiMaintenanceTest, FormatBySizeAndIntegrityLevel)
{
    struct Level {
        DifLevel level;
        const char* flags;
        uint8_t usage, protection;
    } levels[] = {
        {DifLevel::Unknown, "00", 0, 0x00},
        {DifLevel::None, "00", 0, 0x00},
        {DifLevel::Type1, "90", 0, 0x01},
        {DifLevel::Type3, "d0", 1, 0x05},
    };
    for (uint32_t size : {512u, 520u, 524u, 528u})
        for (const Level& l : levels) {
            SCOPED_TRACE(std::to_string(size) + " level " + std::to_string(static_cast<int>(l.level)));
            sgModel().transcript.clear();
            qrmFormatArgs a{};
            a.sectorSize = size;
            a.difLevel = l.level;
            qrmFormatResult r{};
            ASSERT_EQ(run(qrmApiFormat, &r, DRIVE, a), OperationResult::Success);
            // MODE SELECT has to come first, because FORMAT UNIT takes up the block length it
            // sets. Its 12 bytes are a 4-byte header, with descriptor length 8, and the
            // descriptor, which ends in the size: 520 is 02 08.
            EXPECT_EQ(cdbs()[0], "15 00 00 00 0c 00");
            EXPECT_EQ(cdbs()[1], std::string("04 ") + l.flags + " 00 00 00 00");
            EXPECT_EQ(drive->modeSelected,
                      (std::vector<uint8_t>{0, 0, 0, 8, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(size >> 8),
                                            static_cast<uint8_t>(size)}));
            EXPECT_EQ(drive->blockLength, size);
            EXPECT_EQ(drive->protection, l.protection); // READ CAPACITY(16) byte 12
            EXPECT_EQ(drive->formatList, (std::vector<uint8_t>{l.usage, 0, 0, 0}));
        }
}

TEST_F(ScsiMaintenanceTest, FormatRefusals)
{
    struct Case {
        const char* name;
        uint32_t size;
        DifLevel level;
        OperationResult result;
        const char* line;
    } cases[] = {
        {"4096 bytes", 4096, DifLevel::None, OperationResult::FailedBadRequest,
         "qrmScsiFormat unsupported sector size 4096"},
        {"Type2", 512, DifLevel::Type2, OperationResult::FailedBadRequest, "qrmScsiFormat unsupported T10 DIF level 3"},
    };
    // Both cases are refused from the arguments alone, with no command sent; the log shows Type2
    // as level 3.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sgModel().transcript.clear();
        qrmFormatArgs a{};
        a.sectorSize = c.size;
        a.difLevel = c.level;
        qrmFormatResult r{};
        EXPECT_EQ(run(qrmApiFormat, &r, DRIVE, a), c.result);
        EXPECT_TRUE(logHas(c.line));
        EXPECT_TRUE(cdbs().empty());
    }
    // After a refused MODE SELECT there must be no FORMAT UNIT, which would format with the old
    // block length.
    drive->refusedCommands = {"modeselect"};
    sgModel().transcript.clear();
    qrmFormatArgs a{};
    a.sectorSize = 512;
    a.difLevel = DifLevel::None;
    qrmFormatResult r{};
    EXPECT_EQ(run(qrmApiFormat, &r, DRIVE, a), OperationResult::FailedOnDevice);
    EXPECT_TRUE(withOpcode(cdbs(), "04").empty());
}

// CDB byte 2 carries the type, 0 to 3, and the 11 in byte 8 is the last byte of the configured
// dozodizir_auth. The waits are one sleep of 70 and three of 120, the same for all four types
// although busyTursAfter is set only once.
TEST_F(ScsiMaintenanceTest, SanitizeTypesAndTheLongWait)
{
    drive->busyTursAfter = 2;
    const std::pair<SanitizeType, int> types[] = {
        {SanitizeType::Erase, 0}, {SanitizeType::Dod, 1}, {SanitizeType::Afssi, 2}, {SanitizeType::Nsa, 3}};
    for (auto [type, byte] : types) {
        sgModel().transcript.clear();
        fakePlatform().sleeps.clear();
        qrmSanitizeArgs a{};
        a.sanitizeType = type;
        qrmSanitizeResult r{};
        ASSERT_EQ(run(qrmApiSanitize, &r, DRIVE, a), OperationResult::Success);
        EXPECT_EQ(cdbs()[0], "21 00 0" + std::to_string(byte) + " 00 00 00 00 00 11 00");
        EXPECT_EQ(drive->sanitized, byte);
        EXPECT_EQ(sleeps(), (std::vector<uint32_t>{70, 120, 120, 120}));
    }
    for (SanitizeType type : {SanitizeType::Plus, SanitizeType::Unknown}) {
        sgModel().transcript.clear();
        qrmSanitizeArgs a{};
        a.sanitizeType = type;
        qrmSanitizeResult r{};
        EXPECT_EQ(run(qrmApiSanitize, &r, DRIVE, a), OperationResult::FailedUnsupportedOperation);
        EXPECT_TRUE(cdbs().empty());
    }
    // A drive that refuses the authorisation.
    drive->dozodizirAuth = {0xAB, 0x00, 0x00};
    qrmSanitizeArgs a{};
    a.sanitizeType = SanitizeType::Erase;
    qrmSanitizeResult r{};
    // The settings still hold 000011 while the drive now expects AB0000, so it turns the command
    // down.
    EXPECT_EQ(run(qrmApiSanitize, &r, DRIVE, a), OperationResult::FailedOnDevice);
}

// The target type other is enough for the refusal: the transcript stays empty, so not even an
// INQUIRY is sent. The firmware file has a right checksum and the format a supported size, so a
// bad-file or bad-request result cannot take the place of FailedUnsupportedOperation.
TEST_F(ScsiMaintenanceTest, OtherMakersDrivesAreNotChanged)
{
    drive->imagePresets = {{116, 1000}, {124, 1000}};
    const char* other = "other:/dev/sg0";
    std::vector<uint8_t> image = firmwareFile(100);
    std::vector<std::pair<const char*, OperationResult>> results;
    {
        qrmFirmwareUpgradeArgs a{};
        a.firmwareImage = image.data();
        qrmFirmwareUpgradeResult r{};
        results.emplace_back("FirmwareUpgrade", run(qrmApiFirmwareUpgrade, &r, other, a));
    }
    {
        qrmFormatArgs a{};
        a.sectorSize = 512;
        qrmFormatResult r{};
        results.emplace_back("Format", run(qrmApiFormat, &r, other, a));
    }
    {
        qrmSanitizeArgs a{};
        qrmSanitizeResult r{};
        results.emplace_back("Sanitize", run(qrmApiSanitize, &r, other, a));
    }
    {
        qrmResizeArgs a{};
        a.logicalBlocks = 20000;
        qrmResizeResult r{};
        results.emplace_back("Resize", run(qrmApiResize, &r, other, a));
    }
    {
        qrmResizeGbArgs a{};
        a.gigaBytes = 10;
        qrmResizeGbResult r{};
        results.emplace_back("ResizeGb", run(qrmApiResizeGb, &r, other, a));
    }
    {
        auto a = std::make_unique<qrmWriteConfigArgs>();
        a->configImageCount = 512;
        qrmWriteConfigResult r{};
        results.emplace_back("WriteConfig", run(qrmApiWriteConfig, &r, other, *a));
    }
    {
        qrmSetSerialArgs a{};
        std::snprintf(a.serialNumber, sizeof a.serialNumber, "SN1");
        qrmSetSerialResult r{};
        results.emplace_back("SetSerial", run(qrmApiSetSerial, &r, other, a));
    }
    {
        qrmSetFactoryDefaultsArgs a{};
        qrmSetFactoryDefaultsResult r{};
        results.emplace_back("SetFactoryDefaults", run(qrmApiSetFactoryDefaults, &r, other, a));
    }
    for (auto [name, result] : results)
        EXPECT_EQ(result, OperationResult::FailedUnsupportedOperation) << name;
    EXPECT_TRUE(sgModel().transcript.empty());
}
