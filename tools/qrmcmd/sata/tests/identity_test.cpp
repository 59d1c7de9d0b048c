// SATA GetDefects, WriteConfig and the identity writes over the model Kest16
// drive.
#include "sata_fixture.h"

#include "sata/sata_ops.h"

#include <algorithm>
#include <cstring>

namespace {

// Takes the length from the count and not from a terminator, because the text can hold zero bytes
// between lines.
std::string defectText(const qrmGetDefectsResult& r)
{
    return std::string(reinterpret_cast<const char*>(r.defectData), r.defectDataCount);
}

const std::string HEADER = "Defect Descriptors 4 bytes Channel InfoCache NandBlock DefectType 0-Mfg, 1-BIST, 2-Grown\n"
                           "|31          27|    26    |25              X|X-1   8|7         0|\n"
                           "|Channel number|Info Cache|Nand block number|   0   |Defect type|\n";

// A drive that keeps the blocks of the identity writes as they arrive.
class RecordingDrive : public SatDriveModel {
public:
    // One entry per block, in the order of arrival; the tests index it by that order.
    std::vector<std::vector<uint8_t>> written;

protected:
    ModelReply other(const uint8_t* cdb, int cdbLength, int direction, uint8_t* data, uint32_t length) override
    {
        // Matches the 12-byte ATA pass-through (A1) whose command register, byte 9, is A5, and
        // only with a full block of data. The bytes are copied here since the buffer belongs to
        // the caller; the base class then handles the command as usual.
        if (cdb[0] == 0xA1 && cdb[9] == 0xA5 && data && length == 512)
            written.emplace_back(data, data + length);
        return SatDriveModel::other(cdb, cdbLength, direction, data, length);
    }
};

} // namespace

// Without its type byte, the low 18 bits of 0x15340C02 are 0x1340C. Size 128 prints them whole,
// 256 drops one bit (09a06), 512 two (04d03) and 1024 three (02681), with the dropped bits 100
// shown as 04 in the next column. 2048 also drops three. A size between powers of two goes up to
// the next, so 300 decodes like 512.
TEST_F(SataOpsTest, GetDefectsDecodesByTheNandBlockSize)
{
    // Bytes 02 0C 34 15: channel 2, info cache 1, type 2, block bits as the row decodes them.
    const struct {
        uint32_t nandBlock;
        const char* line;
        const char* rounding;
    } rows[] = {
        {128, "2 1 1340c 00 02\n", nullptr},  {256, "2 1 09a06 00 02\n", nullptr},
        {512, "2 1 04d03 00 02\n", nullptr},  {1024, "2 1 02681 04 02\n", nullptr},
        {2048, "2 1 02681 04 02\n", nullptr}, {300, "2 1 04d03 00 02\n", "qrmSataGetDefects nandBlock set to 0x200"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.nandBlock);
        sat->vendorWords["nand_block"] = row.nandBlock;
        // The second descriptor has type 0, a manufacturing defect. The grown list must therefore
        // hold just the first one, which the search below proves by expecting the next heading
        // directly after its line.
        sat->defects = {0x15340C02, 0x00000100};
        size_t before = log().size();
        auto r = std::make_unique<qrmGetDefectsResult>();
        EXPECT_EQ(run(qrmApiGetDefects, r.get()), OperationResult::Success);
        std::string text = defectText(*r);
        EXPECT_EQ(text.substr(0, HEADER.size()), HEADER);
        std::string grown = "     Grown Defect List\n" + std::string(row.line);
        EXPECT_NE(text.find(grown + "     Manufacturing and BIST Defect List\n"), std::string::npos) << text;
        if (row.rounding) {
            EXPECT_TRUE(logHas(row.rounding, before));
        }
    }
    sgModel().transcript.clear();
    // Zero is rounded up to 1, which is not a usable block size. The single command counted below
    // is the identify that supplied the size, so the request ends before any defect data is read.
    sat->vendorWords["nand_block"] = 0;
    auto r = std::make_unique<qrmGetDefectsResult>();
    EXPECT_EQ(run(qrmApiGetDefects, r.get()), OperationResult::FailedBadRequest);
    EXPECT_TRUE(logHas("qrmSataGetDefects nandBlock set to 0x1"));
    EXPECT_TRUE(logHas("qrmSataGetDefects invalid nandBlock size 0x1"));
    EXPECT_EQ(ataRegisters().size(), 1u);
}

// A read of 2 sectors holds 1024 / 4 = 256 words. With 254 descriptors the marker is word 254 and
// is found; with 255 it is the last word, so a read of 4 sectors follows. 600 descriptors need 8
// sectors, since 4 hold only 512 words. 20000 do not fit in the 16384 words of 128 sectors, where
// the doubling stops with an error.
TEST_F(SataOpsTest, GetDefectsDoublesTheReadUntilTheEndMarker)
{
    const struct {
        size_t descriptors;
        std::vector<std::string> counts; // sector count registers of the reads
        OperationResult rc;
    } rows[] = {
        {0, {"02"}, OperationResult::Success},
        {254, {"02"}, OperationResult::Success},
        {255, {"02", "04"}, OperationResult::Success}, // the marker in the last word is not seen
        {600, {"02", "04", "08"}, OperationResult::Success},
        {20000, {"02", "04", "08", "10", "20", "40", "80"}, OperationResult::FailedOnDevice},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.descriptors);
        // Each row must start with an empty transcript, or the counts of earlier rows would be
        // added to its own.
        sgModel().transcript.clear();
        sat->defects.assign(row.descriptors, 0x00000101);
        auto r = std::make_unique<qrmGetDefectsResult>();
        EXPECT_EQ(run(qrmApiGetDefects, r.get()), row.rc);
        std::vector<std::string> counts;
        for (const std::string& regs : ataRegisters())
            if (regs.rfind("b6 ", 0) == 0)
                counts.push_back(regs.substr(3, 2));
        EXPECT_EQ(counts, row.counts);
    }
    EXPECT_TRUE(logHas("qrmSataGetDefects no end of defects in 128 sectors"));
    // From the row with 600 descriptors: 600 * 4 = 2400 = 0x960. The log is kept across the rows,
    // so it can be checked after the loop.
    EXPECT_TRUE(logHas("End of defects at offset 0x960"));
}

TEST_F(SataOpsTest, GetDefectsText)
{
    // An empty grown list gets a line saying so, while an empty manufacturing list shows only its
    // heading.
    sat->defects = {};
    auto r = std::make_unique<qrmGetDefectsResult>();
    EXPECT_EQ(run(qrmApiGetDefects, r.get()), OperationResult::Success);
    EXPECT_EQ(defectText(*r), HEADER + "     Grown Defect List\n     Grown Defect List is empty\n"
                                       "     Manufacturing and BIST Defect List\n");

    // Channel 17 prints two digits: 17 characters and 3 zero bytes.
    sat->defects = {0x88000002, 0x00000001};
    EXPECT_EQ(run(qrmApiGetDefects, r.get()), OperationResult::Success);
    std::string text = defectText(*r);
    std::string line = std::string("11 0 00000 00 02\n") + std::string(3, '\0');
    EXPECT_NE(text.find("     Grown Defect List\n" + line + "     Manufacturing"), std::string::npos);
    EXPECT_NE(text.find("BIST Defect List\n0 0 00000 00 01\n"), std::string::npos);
    // 23 and 40 are the lengths of the two headings, 20 is the padded line of channel 17, and 16
    // is the line of channel 0, which gets no padding. The zero bytes count as data.
    EXPECT_EQ(r->defectDataCount, HEADER.size() + 23 + 20 + 40 + 16);
    EXPECT_TRUE(logHas("End bufInx = 0x" + [&] {
        char b[16];
        std::snprintf(b, sizeof b, "%x", r->defectDataCount);
        return std::string(b);
    }()));

    // A failed identify does not stop GetDefects; it logs the failure and still succeeds.
    // WriteConfig, by contrast, gives up in the same case.
    addFaultAta(FaultKind::Status, 0xEC, -1, ataAborted());
    EXPECT_EQ(run(qrmApiGetDefects, r.get()), OperationResult::Success);
    EXPECT_TRUE(logHas("qrmSataGetDefects Identify Device Failed, continue"));
}

TEST_F(SataOpsTest, WriteConfigPatchesSerialAndNodeNames)
{
    qrmWriteConfigArgs args{};
    for (int i = 0; i < 512; ++i)
        args.configImage[i] = static_cast<uint8_t>(i);
    args.configImageCount = 512;
    qrmWriteConfigResult r{};
    EXPECT_EQ(run(qrmApiWriteConfig, &r, "kest16:Drive1", args), OperationResult::Success);
    const std::vector<uint8_t>& image = sat->storedConfig;
    ASSERT_EQ(image.size(), 512u);
    const std::vector<uint8_t> wwn = {0x50, 0x00, 0xC5, 0x00, 0x1A, 0x2B, 0x3C, 0x4D};
    std::vector<uint8_t> first = wwn, second = wwn;
    // The first two copies of the node name differ from the drive's own only in the low half of
    // byte 0: 50 becomes 5A and 5B. The third copy at offset 16 is unchanged.
    first[0] = 0x5A;
    second[0] = 0x5B;
    EXPECT_EQ(std::vector<uint8_t>(image.begin(), image.begin() + 8), first);
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + 8, image.begin() + 16), second);
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + 16, image.begin() + 24), wwn);
    // The serial fills 16 bytes, padded with blanks and without a terminator.
    EXPECT_EQ(std::string(image.begin() + 64, image.begin() + 80), "AB12            ");
    // Bytes 24 and 80 come directly after the patched ranges and must keep their pattern, which
    // shows that the patches do not run over.
    EXPECT_EQ(image[24], 24);
    EXPECT_EQ(image[80], 80);
    EXPECT_EQ(sleeps(), (std::vector<uint32_t>{150, 30}));
    EXPECT_EQ(labels().back(), "qrmSataWriteConfig");

    for (uint32_t count : {0u, 511u}) {
        sgModel().transcript.clear();
        args.configImageCount = count;
        // A wrong length is refused before the identify, so the transcript stays empty.
        EXPECT_EQ(run(qrmApiWriteConfig, &r, "kest16:Drive1", args), OperationResult::FailedBadFile);
        EXPECT_TRUE(sgModel().transcript.empty());
    }
    EXPECT_TRUE(logHas("config file length 511 != 512"));

    sgModel().transcript.clear();
    // The count must be valid again, or the length check would fail first and the fault would
    // never be reached.
    args.configImageCount = 512;
    addFaultAta(FaultKind::Status, 0xEC, -1, ataAborted());
    EXPECT_EQ(run(qrmApiWriteConfig, &r, "kest16:Drive1", args), OperationResult::FailedOnDevice);
    EXPECT_TRUE(logHas("writeConfig qrmApiGetInfo failed"));
    // The last command sent is the identify, so no image is written when serial and node name
    // cannot be read.
    EXPECT_EQ(labels().back(), "qrmSataGetInfo");
}

TEST_F(SataOpsTest, IdentityWritesSendTheValueBlock)
{
    qrmSetSerialArgs serial{};
    std::strcpy(serial.serialNumber, "SN77");
    qrmSetSerialResult sr{};
    EXPECT_EQ(run(qrmApiSetSerial, &sr, "kest16:Drive1", serial), OperationResult::Success);
    qrmSetModelArgs model{};
    std::strcpy(model.modelNumber, "VREL    KEST16 NEW");
    qrmSetModelResult mr{};
    EXPECT_EQ(run(qrmApiSetModel, &mr, "kest16:Drive1", model), OperationResult::Success);
    qrmSetWwnnArgs wwnn{};
    std::strcpy(wwnn.wwnn, "5000c5001a2b3c4e");
    qrmSetWwnnResult wr{};
    EXPECT_EQ(run(qrmApiSetWwnn, &wr, "kest16:Drive1", wwnn), OperationResult::Success);
    // The three writes share command a5 and differ in the first register. The second register is
    // 0x14 = 20 for the serial and 0x28 = 40 for the model, the blank-padded lengths of these
    // values.
    EXPECT_EQ(ataRegisters(),
              (std::vector<std::string>{"69 00 14 00 00 e0 a5", "72 00 28 00 00 e0 a5", "73 00 18 00 00 e0 a5"}));
    EXPECT_EQ(labels(), (std::vector<std::string>{"qrmSataSetSerial", "qrmSataSetModel", "qrmSataWwnn"}));
    EXPECT_EQ(sat->ataSerial, "SN77");
    EXPECT_EQ(sat->model, "VREL    KEST16 NEW");
    EXPECT_EQ(sat->wwn, 0x5000C5001A2B3C4Eull);
    // Unlike WriteConfig, the identity writes do not wait.
    EXPECT_TRUE(sleeps().empty());

    // Read back only after the checks of registers and labels, because GetInfo adds a command of
    // its own. The node name was given in lower case and comes back in upper case.
    auto info = std::make_unique<qrmGetInfoResult>();
    EXPECT_EQ(run(qrmApiGetInfo, info.get()), OperationResult::Success);
    EXPECT_STREQ(info->serialNumber, "SN77");
    EXPECT_STREQ(info->wwnn, "5000C5001A2B3C4E");

    // The first has 16 characters but ends in a G, the second has only 12 digits. Both are refused
    // before a command is sent.
    for (const char* bad : {"5000C5001A2B3C4G", "5000C5001A2B"}) {
        sgModel().transcript.clear();
        std::strcpy(wwnn.wwnn, bad);
        EXPECT_EQ(run(qrmApiSetWwnn, &wr, "kest16:Drive1", wwnn), OperationResult::FailedBadRequest);
        EXPECT_TRUE(logHas(std::string("invalid node name '") + bad + "'"));
        EXPECT_TRUE(sgModel().transcript.empty());
    }
}

TEST_F(SataOpsTest, IdentityBlocksHoldTheValueBlankPaddedAsWritten)
{
    auto d = std::make_unique<RecordingDrive>();
    // The pointer is taken before the move, which hands ownership to the node table. It stays
    // valid as long as the table keeps this drive.
    RecordingDrive* drive = d.get();
    sgModel().nodes["/dev/sg1"] = std::move(d);
    qrmSetSerialArgs serial{};
    std::strcpy(serial.serialNumber, "SN77");
    qrmSetSerialResult sr{};
    run(qrmApiSetSerial, &sr, "kest16:Drive1", serial);
    qrmSetModelArgs model{};
    std::strcpy(model.modelNumber, "VREL KT16");
    qrmSetModelResult mr{};
    run(qrmApiSetModel, &mr, "kest16:Drive1", model);
    qrmSetWwnnArgs wwnn{};
    std::strcpy(wwnn.wwnn, "5000C5001A2B3C4D");
    qrmSetWwnnResult wr{};
    run(qrmApiSetWwnn, &wr, "kest16:Drive1", wwnn);
    // The results of the three calls are not checked; a write that failed to arrive shows here,
    // before the blocks are indexed.
    ASSERT_EQ(drive->written.size(), 3u);
    auto text = [](const std::vector<uint8_t>& b, size_t n) {
        return std::string(b.begin(), b.begin() + static_cast<long>(n));
    };
    // 4 characters and 16 blanks make the 20 of the serial, followed by a zero byte.
    EXPECT_EQ(text(drive->written[0], 21), std::string("SN77") + std::string(16, ' ') + '\0');
    EXPECT_EQ(text(drive->written[1], 41), std::string("VREL KT16") + std::string(31, ' ') + '\0');
    // The node name travels as 8 binary bytes, not as text.
    EXPECT_EQ(std::vector<uint8_t>(drive->written[2].begin(), drive->written[2].begin() + 9),
              (std::vector<uint8_t>{0x50, 0x00, 0xC5, 0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x00}));
    // Offset 41 is just past the longest value, the model with 40 characters and its zero byte.
    // From there on each block must be zero, so no leftover memory is sent.
    for (const auto& block : drive->written)
        EXPECT_EQ(std::count(block.begin() + 41, block.end(), 0), 512 - 41);
}

TEST(SataWwnnText, CharactersByTheirCodes)
{
    uint8_t out[8];
    // Two digits make one byte, in either case: "C5" gives C5 and "1a" gives 1A. Exactly 8 bytes
    // are compared.
    qrmWwnnTextToBytes("5000C5001a2b3c4d", out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8),
              (std::vector<uint8_t>{0x50, 0x00, 0xC5, 0x00, 0x1A, 0x2B, 0x3C, 0x4D}));
    // Only the first 16 characters count, so text after them is accepted, while 15 digits are too
    // few.
    EXPECT_TRUE(qrmWwnnTextValid("5000C5001a2b3c4dXYZ"));
    EXPECT_FALSE(qrmWwnnTextValid("5000C5001a2b3c4"));
}
