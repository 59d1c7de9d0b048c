// The older Kest8 family over a model drive at /dev/sg3: its registers,
// fixed values and refusals beside the Kest16 operations it shares.
#include "sata_fixture.h"

#include "sata/sata_ops.h"

#include <algorithm>
#include <cstring>

namespace {

// Adds a second, older drive beside the Kest16 one that the base fixture sets up, so both families
// can be addressed in the same test.
class Kest8Test : public SataOpsTest {
protected:
    // Borrowed pointer: the node map owns the model. A test that erases or replaces "/dev/sg3"
    // must not use it afterwards.
    SatDriveModel* k8 = nullptr;

    void SetUp() override
    {
        // Has to come first, since the SMART table below is copied from the drive that the base
        // SetUp creates.
        SataOpsTest::SetUp();
        auto d = std::make_unique<SatDriveModel>();
        d->model = "VREL    KEST8 IOPS";
        d->ataSerial = "  K8 SER";
        d->firmware = "0101";
        d->sectors = 50000000;
        d->vendorWords = {{"channels", 4}, {"user_min", 9000},  {"user_max", 30000}, {"nand_total", 32000},
                          {"logical", 4},  {"nand_block", 256}, {"mem_size", 128},   {"firmware_type", 0x08}};
        d->smart = sat->smart;
        // Taken before the move, which leaves `d` empty.
        k8 = d.get();
        sgModel().nodes["/dev/sg3"] = std::move(d);
    }

    // Passes every call on to the fixture's run() with the target fixed to kest8:Drive3. The
    // arguments come last here so that operations without any can leave them out.
    template <class Args, class Result>
    OperationResult run8(OperationResult (*api)(const Args*, Result*), Result* result, Args args = Args{})
    {
        return run(api, result, "kest8:Drive3", args);
    }
};

} // namespace

TEST_F(Kest8Test, GetInfoReportsTheFixedGeometryAndTheDriveNameAsPath)
{
    auto r = std::make_unique<qrmGetInfoResult>();
    EXPECT_EQ(run8(qrmApiGetInfo, r.get()), OperationResult::Success);
    EXPECT_EQ(labels(), std::vector<std::string>{"qrmKest8GetInfo"});
    EXPECT_EQ(ataRegisters(), std::vector<std::string>{"00 01 00 00 00 00 ec"});
    // The limits, channels and NAND block in the result are fixed numbers, not the drive's words:
    // the model holds 9000, 30000, 4 and 256. The total, memory size and firmware type do match
    // the model.
    EXPECT_EQ(r->userMin, 1000000u);
    EXPECT_EQ(r->userMax, 100000000u);
    EXPECT_EQ(r->channels, 1u);
    EXPECT_EQ(r->nandBlock, 1u);
    EXPECT_EQ(r->nandTotal, 32000u);
    EXPECT_EQ(r->memSize, 128u);
    EXPECT_EQ(r->firmwareType, 8u);
    EXPECT_STREQ(r->modelName, "VREL    KEST8 IOPS              ");
    EXPECT_STREQ(r->physicalPath, "Drive3");
    EXPECT_STREQ(r->logicalPath, "");
    EXPECT_STREQ(r->serialNumber, "  K8 SER            ");
    EXPECT_EQ(r->supportedSanitizeTypesCount, 0u);
    EXPECT_EQ(r->driveType, DriveType::Kest8);
    // The drive's own words are still extracted and logged in hex, even those that the result
    // replaces: 0x2328 is the 9000 of SetUp, 0x7530 the 30000.
    for (const char* line : {" extract UserMin = 0x2328", " extract UserMax = 0x7530", " extract NandTotal = 0x7d00",
                             " extract Channels = 0x4", " extract Logical = 0x4", " extract NandBlock = 0x100",
                             " extract MemSize = 0x80", " extract FirmwareType = 0x8"})
        EXPECT_TRUE(logHas(line)) << line;
    EXPECT_EQ(countLog("Getinfo opstype = 1"), 0);

    auto state = std::make_unique<qrmGetStateResult>();
    EXPECT_EQ(run8(qrmApiGetState, state.get()), OperationResult::Success);
    EXPECT_FALSE(state->smartEccCorrectionExceeded);
}

TEST_F(Kest8Test, FirmwareUpgradeSendsTheFixedLengthInMode3Blocks)
{
    // Four times as long as what is sent, to show that the operation goes by its fixed length of
    // 262144 bytes and not by the buffer.
    std::vector<uint8_t> image(1048576);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 13 + 1);
    qrmFirmwareUpgradeArgs args{};
    args.firmwareImage = image.data();
    qrmFirmwareUpgradeResult r{};
    EXPECT_EQ(run8(qrmApiFirmwareUpgrade, &r, args), OperationResult::Success);
    auto regs = ataRegisters();
    // 262144 / 512 gives 512 blocks. More commands may follow them from the poll, hence "at
    // least".
    ASSERT_GE(regs.size(), 512u);
    EXPECT_EQ(regs[0], "03 01 00 00 00 00 92");
    EXPECT_EQ(regs[1], "03 01 00 01 00 00 92");
    EXPECT_EQ(regs[256], "03 01 00 00 01 00 92"); // offset 131072: LBA high from bit 17
    // Block 511 is 0x1ff: the low byte ff goes to LBA mid and the high byte 01 to LBA high.
    EXPECT_EQ(regs[511], "03 01 00 ff 01 00 92");
    // Offset 0 turns up once, so the block number does not wrap round and start the image again.
    EXPECT_EQ(std::count(regs.begin(), regs.end(), regs[0]), 1);
    EXPECT_EQ(k8->firmwareImage, std::vector<uint8_t>(image.begin(), image.begin() + 262144));
    EXPECT_TRUE(logHas("Firmware upgrade successful done = 262144"));
    EXPECT_TRUE(logHas("qrmCheckMediumOperation TestUnit result = 0x1"));

    sgModel().transcript.clear();
    addFaultAta(FaultKind::Status, 0x92, 3, ataAborted());
    // addFaultAta returns nothing, so the new fault is reached as the last in the list. It strikes
    // at the tenth mode 3 block.
    sgModel().faults.back().nth = 10;
    EXPECT_EQ(run8(qrmApiFirmwareUpgrade, &r, args), OperationResult::FailedOnDevice);
    // Nine blocks got through before the failure: 9 * 512 = 4608.
    EXPECT_TRUE(logHas("Error reported firmware end done = 4608"));
    // The failed tenth block is the last command: no further blocks and no poll after it.
    EXPECT_EQ(ataRegisters().size(), 10u);
}

TEST_F(Kest8Test, ResizeSendsTheSectorCountStraightToTheDrive)
{
    qrmResizeGbArgs gb{};
    gb.gigaBytes = 100;
    qrmResizeGbResult rg{};
    EXPECT_EQ(run8(qrmApiResizeGb, &rg, gb), OperationResult::Success);
    auto regs = ataRegisters();
    ASSERT_GE(regs.size(), 2u);
    EXPECT_EQ(regs[0], "00 01 00 00 00 00 ec");
    // 100 * 10^9 / 512 = 195312500 = 0x0ba43b74. The top byte 0b travels in the count register,
    // the rest in LBA low, mid and high as 74 3b a4.
    EXPECT_EQ(regs[1], "61 0b 74 3b a4 e0 a5"); // 195,312,500 sectors
    // The logged size is the sector count set in SetUp. The model keeps the new size in
    // userBlocks, which the next line checks.
    EXPECT_TRUE(logHas("Drive Size now 50000000"));
    EXPECT_EQ(k8->userBlocks, 195312500u);

    sgModel().transcript.clear();
    qrmResizeArgs blocks{};
    // Four different bytes, so that each register shows which part of the count it carries: 01 in
    // count, then 04 03 02.
    blocks.logicalBlocks = 0x01020304;
    qrmResizeResult r{};
    EXPECT_EQ(run8(qrmApiResize, &r, blocks), OperationResult::Success);
    EXPECT_EQ(ataRegisters()[1], "61 01 04 03 02 e0 a5");

    sgModel().transcript.clear();
    blocks.logicalBlocks = 0;
    EXPECT_EQ(run8(qrmApiResize, &r, blocks), OperationResult::FailedBadRequest);
    gb.gigaBytes = 0;
    EXPECT_EQ(run8(qrmApiResizeGb, &rg, gb), OperationResult::FailedBadRequest);
    // One line from each of the two calls. Zero is refused before the drive is opened for any
    // command, as the empty transcript shows.
    EXPECT_EQ(countLog("Kest8 resize to 0 sectors refused"), 2);
    EXPECT_TRUE(sgModel().transcript.empty());
}

TEST_F(Kest8Test, IdentityWritesUseTheOlderRegisters)
{
    qrmWriteConfigArgs config{};
    for (size_t i = 0; i < sizeof config.configImage; ++i)
        config.configImage[i] = static_cast<uint8_t>(i);
    config.configImageCount = 512;
    qrmWriteConfigResult wc{};
    EXPECT_EQ(run8(qrmApiWriteConfig, &wc, config), OperationResult::Success);
    EXPECT_EQ(ataRegisters()[0], "6d 08 00 00 00 00 a5");
    EXPECT_EQ(k8->storedConfig, std::vector<uint8_t>(config.configImage, config.configImage + 512));
    // A length other than the 512 accepted above: the file is refused and nothing is sent.
    config.configImageCount = 300;
    sgModel().transcript.clear();
    EXPECT_EQ(run8(qrmApiWriteConfig, &wc, config), OperationResult::FailedBadFile);
    EXPECT_TRUE(sgModel().transcript.empty());

    sgModel().transcript.clear();
    qrmSetSerialArgs serial{};
    std::strcpy(serial.serialNumber, "ABCDE");
    qrmSetSerialResult ss{};
    EXPECT_EQ(run8(qrmApiSetSerial, &ss, serial), OperationResult::Success);
    // Comparing the whole list also shows that the serial goes out without an IDENTIFY before it.
    EXPECT_EQ(ataRegisters(), std::vector<std::string>{"69 00 14 00 00 00 a5"});
    EXPECT_EQ(labels().back(), "qrmSataSetSerial");
    EXPECT_TRUE(sleeps().empty());

    sgModel().transcript.clear();
    qrmSetWwnnArgs wwnn{};
    std::strcpy(wwnn.wwnn, "5000c500AABBCCDD");
    qrmSetWwnnResult sw{};
    EXPECT_EQ(run8(qrmApiSetWwnn, &sw, wwnn), OperationResult::Success);
    EXPECT_EQ(ataRegisters(), std::vector<std::string>{"73 01 10 00 00 00 a5"});
    EXPECT_EQ(k8->wwn, 0x5000C500AABBCCDDull);
    // The last character is no hex digit. The name above, in mixed case, was accepted.
    std::strcpy(wwnn.wwnn, "5000c500AABBCCDX");
    EXPECT_EQ(run8(qrmApiSetWwnn, &sw, wwnn), OperationResult::FailedBadRequest);
    EXPECT_TRUE(logHas("invalid node name '5000c500AABBCCDX'"));
}

TEST_F(Kest8Test, SetSerialBlockIsInAtaStringOrder)
{
    // The block as it leaves: bytes 0 to 19 only carry the serial.
    class Recording : public SatDriveModel {
    public:
        std::vector<uint8_t> block;

    protected:
        // Keeps a copy of the outgoing block and then lets the base model answer, so the operation
        // runs to its normal end.
        ModelReply other(const uint8_t* cdb, int cdbLength, int direction, uint8_t* data, uint32_t length) override
        {
            if (cdb[0] == 0xA1 && data && length == 512)
                block.assign(data, data + length);
            return SatDriveModel::other(cdb, cdbLength, direction, data, length);
        }
    };
    auto d = std::make_unique<Recording>();
    Recording* rec = d.get();
    // Replaces the drive from SetUp and destroys it, so k8 dangles from here on; `rec` takes its
    // place.
    sgModel().nodes["/dev/sg3"] = std::move(d);
    qrmSetSerialArgs serial{};
    std::strcpy(serial.serialNumber, "ABCDE");
    qrmSetSerialResult ss{};
    EXPECT_EQ(run8(qrmApiSetSerial, &ss, serial), OperationResult::Success);
    ASSERT_EQ(rec->block.size(), 512u);
    // The serial is padded with spaces to 20 characters and the two bytes of each pair change
    // places: "AB" "CD" "E " become "BA" "DC" " E".
    EXPECT_EQ(std::string(rec->block.begin(), rec->block.begin() + 20), "BADC E              ");
    // The other 512 - 20 = 492 bytes are zero.
    EXPECT_EQ(std::count(rec->block.begin() + 20, rec->block.end(), 0), 492);
}

TEST_F(Kest8Test, GetDriveSizeIsFixedAndSendsNothing)
{
    // With no drive behind the name, success shows that the answer does not depend on one.
    sgModel().nodes.erase("/dev/sg3");
    qrmGetDriveSizeResult r{};
    EXPECT_EQ(run8(qrmApiGetDriveSize, &r), OperationResult::Success);
    EXPECT_EQ(r.hostBlocks, 1u);
    EXPECT_EQ(r.userBlocks, 1u);
    EXPECT_TRUE(sgModel().transcript.empty());
}
