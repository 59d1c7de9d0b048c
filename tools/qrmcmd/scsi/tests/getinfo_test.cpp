// GetInfo over a model SCSI drive: the result fields, the log lines and the
// commands with their labels.
#include "scsi_fixture.h"

#include "api/api.h"
#include "core/fmt.h"
#include "scsi/scsi_ops.h"

#include <cstring>
#include <memory>

namespace {

// Runs GetInfo through the API entry against a simulated drive and compares the filled result, the
// log and the CDBs sent. Each test first shapes the drive, by its fields, its faults or a
// RawPageDrive put in its place, and then calls getInfo, which returns the result code together
// with the result. sizes and difs turn the counted arrays into vectors that compare in one step.
// Transcript and log can still hold entries of earlier calls, so tests that call more than once
// note a starting index or check only the result.
struct Info {
    std::unique_ptr<qrmGetInfoResult> r = std::make_unique<qrmGetInfoResult>();
    OperationResult rc;
};

// snprintf cuts a name longer than the field and terminates it. A failing call also returns its
// result object, so tests can check what was filled before the failure.
Info getInfo(const char* target = "gen4sas:Drive0")
{
    Info i;
    qrmGetInfoArgs args{};
    std::snprintf(args.target, sizeof args.target, "%s", target);
    i.rc = qrmApiGetInfo(&args, i.r.get());
    return i;
}

std::vector<uint32_t> sizes(const qrmGetInfoResult& r)
{
    return {r.supportedSectorSizes, r.supportedSectorSizes + r.supportedSectorSizesCount};
}

std::vector<DifLevel> difs(const qrmGetInfoResult& r)
{
    return {r.supportedDifLevels, r.supportedDifLevels + r.supportedDifLevelsCount};
}

// A drive whose VPD pages can be replaced by raw answers.
class RawPageDrive : public ScsiDriveModel {
public:
    // Answers by page code, handed on byte for byte by vpdPage: a wrong page code or a length that
    // disagrees with the bytes stays as stored. Pages without an entry come from ScsiDriveModel.
    std::map<uint8_t, std::vector<uint8_t>> raw;

protected:
    bool vpdPage(uint8_t page, std::vector<uint8_t>* out) const override
    {
        auto it = raw.find(page);
        if (it == raw.end())
            return ScsiDriveModel::vpdPage(page, out);
        *out = it->second;
        return true;
    }
};

// In the bit order of the vendor page's size byte: bit 0 is 512 and bit 2 is 524, so 0x05 gives
// {512, 524} and 0x0F the whole list.
const std::vector<uint32_t> ALL_SIZES = {512, 520, 524, 528};
using D = DifLevel;

} // namespace

TEST_F(ScsiOpsTest, GetInfoOnAFullDriveGivesEveryFieldAndItsCommandSequence)
{
    Info i = getInfo();
    EXPECT_EQ(i.rc, OperationResult::Success);
    NvvPtr pairs(qrmFmtGetInfoResult(i.r.get()));
    std::string text;
    for (auto& [name, value] : toPairs(pairs.get()))
        text += name + "=" + value + "\n";
    EXPECT_EQ(text, readFile(QRMCMD_SCSI_GOLDEN_DIR "/getinfo_gen4sas.txt"));
    // Entry n of the labels belongs to entry n of the CDBs. The page list (12 01 00) comes after
    // page 83 and before page DB; the faults of other tests that count INQUIRYs rely on this
    // order.
    EXPECT_EQ(labels(), (std::vector<std::string>{"qrmScsiGetInfo Inquiry Page 0", "qrmScsiGetInfo ReadCapacity 16",
                                                  "qrmScsiGetInfo Inquiry Page 83", "doInquiryEvpd Evpd Inquiry Page 0",
                                                  "qrmScsiGetInfo Inquiry Page DB"}));
    EXPECT_EQ(cdbs(), (std::vector<std::string>{"12 00 00 00 ff 00", "9e 10 00 00 00 00 00 00 00 00 00 00 00 10 00 00",
                                                "12 01 83 00 ff 00", "12 01 00 00 ff 00", "12 01 db 00 ff 00"}));
    for (const std::string& entry : sgModel().transcript)
        if (entry.rfind("sg_io", 0) == 0 && entry.find("cdb=12 01 00") == std::string::npos) {
            EXPECT_NE(entry.find("dir=in"), std::string::npos) << entry;
            EXPECT_NE(entry.find("timeout=100000"), std::string::npos) << entry;
        }
    EXPECT_TRUE(logHas("Page 0xDB has supported sector size, DIF feature"));
}

// Only in the Gen4Sas rows do PROTECT, the SPT bits and the size byte change the lists. Gen4Fc
// keeps Type1 and Type3 with PROTECT clear, Gen3Fc and Gen4Fc keep all four sizes with size byte
// 0x01, and Quenby has 512 and None whatever the page says.
TEST_F(ScsiOpsTest, IntegrityLevelsAndSectorSizesFollowTheDriveType)
{
    struct Row {
        const char* name;
        uint64_t firmwareType;
        const char* product;
        uint8_t protect;
        // SPT sits in bits 3 to 5: 3 << 3 is 0x18 and gives Type1 and Type3. The low three bits do
        // not count, as the SPT 7 row shows by setting them.
        uint64_t spt;
        // A value of 0 leaves all four sizes in place and also drops the DIF types: SPT 3 then
        // gives only None.
        uint64_t sectorSizes;
        bool shortPage; // a vendor page of 87 bytes
        DriveType type;
        std::vector<DifLevel> difs;
        std::vector<uint32_t> sizes;
    } rows[] = {
        {"SPT 0", 0x4105, "QF730", 1, 0 << 3, 0x0F, false, DriveType::Gen4Sas, {D::None, D::Type1}, ALL_SIZES},
        {"SPT 1",
         0x4105,
         "QF730",
         1,
         1 << 3,
         0x0F,
         false,
         DriveType::Gen4Sas,
         {D::None, D::Type1, D::Type2},
         ALL_SIZES},
        {"SPT 2", 0x4105, "QF730", 1, 2 << 3, 0x0F, false, DriveType::Gen4Sas, {D::None, D::Type2}, ALL_SIZES},
        {"SPT 3",
         0x4105,
         "QF730",
         1,
         3 << 3,
         0x0F,
         false,
         DriveType::Gen4Sas,
         {D::None, D::Type1, D::Type3},
         ALL_SIZES},
        {"SPT 4", 0x4105, "QF730", 1, 4 << 3, 0x0F, false, DriveType::Gen4Sas, {D::None, D::Type3}, ALL_SIZES},
        {"SPT 5",
         0x4105,
         "QF730",
         1,
         5 << 3,
         0x0F,
         false,
         DriveType::Gen4Sas,
         {D::None, D::Type2, D::Type3},
         ALL_SIZES},
        {"SPT 6", 0x4105, "QF730", 1, 6 << 3, 0x0F, false, DriveType::Gen4Sas, {D::None}, ALL_SIZES},
        {"SPT 7",
         0x4105,
         "QF730",
         1,
         7 << 3 | 0x07,
         0x0F,
         false,
         DriveType::Gen4Sas,
         {D::None, D::Type1, D::Type2, D::Type3},
         ALL_SIZES},
        {"PROTECT clear", 0x4105, "QF730", 0, 7 << 3, 0x0F, false, DriveType::Gen4Sas, {D::None}, ALL_SIZES},
        {"sizes from the bits",
         0x4105,
         "QF730",
         1,
         0,
         0x05,
         false,
         DriveType::Gen4Sas,
         {D::None, D::Type1},
         {512, 524}},
        {"size byte 0", 0x4105, "QF730", 1, 3 << 3, 0, false, DriveType::Gen4Sas, {D::None}, ALL_SIZES},
        // A short vendor page reads its firmware type as all ones: uncorrelated, Gen3Sas.
        {"short page", 0x4105, "QF730", 1, 3 << 3, 0x01, true, DriveType::Gen3Sas, {D::None}, ALL_SIZES},
        {"Gen3Fc", 0x9305, "QF730", 1, 0, 0x01, false, DriveType::Gen3Fc, {D::None, D::Type1, D::Type3}, ALL_SIZES},
        {"Gen4Fc", 0x4205, "QF730", 0, 0, 0x01, false, DriveType::Gen4Fc, {D::None, D::Type1, D::Type3}, ALL_SIZES},
        {"Quenby", 0x4300, "QF730", 1, 7 << 3, 0x0F, false, DriveType::Quenby, {D::None}, {512}},
        {"Quenby short", 0x4300, "QUENBY-SIM", 1, 7 << 3, 0x0F, true, DriveType::Quenby, {D::None}, {512}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        sgModel().faults.clear();
        drive->protect = row.protect;
        drive->product = row.product;
        drive->db["firmware_type"] = row.firmwareType;
        drive->db["protection_type"] = row.spt;
        drive->db["sector_sizes"] = row.sectorSizes;
        // READ CAPACITY has another opcode and is not counted, so the INQUIRYs are standard data,
        // page 83, page 00 and page DB. The comma keeps the nth setting under the if.
        if (row.shortPage) // the fourth INQUIRY is the vendor page: 255 - 168 = 87 bytes
            addFault(FaultKind::Resid, 0x12, {}, 1, 168), sgModel().faults.back().nth = 4;
        Info i = getInfo();
        EXPECT_EQ(i.rc, OperationResult::Success);
        EXPECT_EQ(i.r->driveType, row.type);
        EXPECT_EQ(difs(*i.r), row.difs);
        EXPECT_EQ(sizes(*i.r), row.sizes);
        EXPECT_EQ(i.r->connectType, ConnectType::Lun);
    }
}

// The sector count is the last LBA plus one. capacityInGB is the IDEMA figure, and a log line
// appears when it differs from the bytes divided by 1000^3: 781422768 sectors of 520 bytes are 406
// GB that way, against 400.
TEST_F(ScsiOpsTest, CapacityFromReadCapacity)
{
    struct Row {
        const char* name;
        uint64_t lastLba;
        uint32_t blockLength;
        // READ CAPACITY(16) byte 12: bit 0 is PROT_EN, bits 1 to 3 are P_TYPE. 0x05 is enabled
        // with P_TYPE 2, so Type3; 0x03 is P_TYPE 1, logged as invalid and reported as None; 0x04
        // has PROT_EN clear, so its P_TYPE is ignored.
        uint8_t protection;
        // With only the first refused, READ CAPACITY(10) supplies the capacity. Its answer has no
        // protection byte, so DIF is None although the drive has PROT_EN set.
        bool refuse16, refuse10;
        OperationResult rc;
        uint64_t sectors;
        // IDEMA counts (sectors - 97696368) / 1953504 + 50: 781422768 gives 350 + 50 = 400 and
        // 1000000000 gives 461 + 50 = 511. At 32768 sectors the quotient is negative, and -49 + 50
        // leaves 1.
        uint32_t sectorSize, gb;
        DifLevel dif;
        const char* line; // a line the log must hold, or nullptr
    } rows[] = {
        {"4096-byte blocks", 999, 4096, 0x01, false, false, OperationResult::Success, 1, 512, 0, D::None,
         "Invalid Read Capacity 16 information received"},
        {"P_TYPE 0", 781422767, 512, 0x01, false, false, OperationResult::Success, 781422768, 512, 400, D::Type1,
         nullptr},
        {"P_TYPE 2", 781422767, 520, 0x05, false, false, OperationResult::Success, 781422768, 520, 400, D::Type3,
         "Idema GB 400 != 1000^3 GB 406"},
        {"P_TYPE 1", 781422767, 512, 0x03, false, false, OperationResult::Success, 781422768, 512, 400, D::None,
         "Invalid T10 DIF Protection Level"},
        {"PROT_EN clear", 781422767, 512, 0x04, false, false, OperationResult::Success, 781422768, 512, 400, D::None,
         nullptr},
        {"RC16 refused", 781422767, 512, 0x01, true, false, OperationResult::Success, 781422768, 512, 400, D::None,
         nullptr},
        {"both refused", 781422767, 512, 0x01, true, true, OperationResult::FailedOnDevice, 0, 0, 0, D::None, nullptr},
        {"1,000,000,000 sectors", 999999999, 512, 0, false, false, OperationResult::Success, 1000000000, 512, 511,
         D::None, "Idema GB 511 != 1000^3 GB 512"},
        {"32,768 sectors", 32767, 512, 0, false, false, OperationResult::Success, 32768, 512, 1, D::None,
         "Idema GB 1 != 1000^3 GB 0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from a fresh fixture, so the refusals and values of the row before do
        // not carry over. The drive is set up after SetUp, and the log index is taken after that.
        TearDown();
        SetUp();
        drive->lastLba = row.lastLba;
        drive->blockLength = row.blockLength;
        drive->protection = row.protection;
        drive->refuseRc16 = row.refuse16;
        drive->refuseRc10 = row.refuse10;
        auto before = log().size();
        Info i = getInfo();
        EXPECT_EQ(i.rc, row.rc);
        EXPECT_EQ(i.r->capacityInSectors, row.sectors);
        EXPECT_EQ(i.r->sectorSize, row.sectorSize);
        EXPECT_EQ(i.r->capacityInGB, row.gb);
        EXPECT_EQ(i.r->difLevel, row.dif);
        EXPECT_STREQ(i.r->modelName, "VREL    QF730           ");
        EXPECT_EQ(sizes(*i.r), ALL_SIZES); // the presets stay, also on failure
        auto lines = log();
        bool idema = false;
        for (size_t n = before; n < lines.size(); ++n)
            idema |= lines[n].rfind("Idema GB", 0) == 0;
        if (row.line) {
            EXPECT_TRUE(logHas(row.line, before));
        } else {
            EXPECT_FALSE(idema);
        }
    }
    // RC16 refused: READ CAPACITY(10) follows it.
    SetUp();
    drive->refuseRc16 = true;
    auto before = labels().size();
    getInfo();
    auto l = labels();
    ASSERT_GE(l.size(), before + 3);
    EXPECT_EQ(l[before + 1], "qrmScsiGetInfo ReadCapacity 16");
    EXPECT_EQ(l[before + 2], "qrmScsiGetInfo ReadCapacity 10");
}

// The name is bytes 8 to 15, after a four-byte page header and a four-byte descriptor header,
// printed as uppercase hex. A page that does not reach byte 15 gives sixteen Fs, while a refused
// page leaves the string empty.
TEST_F(ScsiOpsTest, NodeNameFromVpd83)
{
    const std::vector<uint8_t> naa = {0x00, 0x83, 0x00, 0x0C, 0x01, 0x03, 0x00, 0x08,
                                      0x50, 0x00, 0xA7, 0x2B, 0x30, 0x00, 0x12, 0x3F};
    // Byte 4 normally starts the descriptor, but with page code 0 it counts as the additional
    // length of an INQUIRY answer: 4 + 11 reaches byte 15 and the name is taken, 4 + 10 ends at
    // byte 14 and it is not.
    auto withCode = [&](uint8_t code, uint8_t byte4) {
        std::vector<uint8_t> v = naa;
        v[1] = code;
        v[4] = byte4;
        return v;
    };
    struct Row {
        const char* name;
        std::vector<uint8_t> page; // empty: the page is refused
        const char* wwnn;
        bool wrongCodeLine;
    } rows[] = {
        {"NAA first", naa, "5000A72B3000123F", false},
        {"page code 0, additional length reaches byte 15", withCode(0x00, 11), "5000A72B3000123F", false},
        {"page code 0, additional length stops at byte 14", withCode(0x00, 10), "FFFFFFFFFFFFFFFF", false},
        {"another page code", withCode(0x80, 0x01), "5000A72B3000123F", true},
        {"12 bytes",
         {0x00, 0x83, 0x00, 0x08, 0x01, 0x03, 0x00, 0x08, 0x50, 0x00, 0xA7, 0x2B},
         "FFFFFFFFFFFFFFFF",
         false},
        {"page length cuts the name",
         {0x00, 0x83, 0x00, 0x08, 0x01, 0x03, 0x00, 0x08, 0x50, 0x00, 0xA7, 0x2B, 0x30, 0x00, 0x12, 0x3F},
         "FFFFFFFFFFFFFFFF",
         false},
        {"missing", {}, "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SgModel& m = sgModel();
        auto d = std::make_unique<RawPageDrive>();
        d->vpdPages = {0x00, 0x83};
        if (row.page.empty())
            d->vpdPages = {0x00};
        else
            d->raw[0x83] = row.page;
        m.nodes["/dev/sg0"] = std::move(d);
        auto before = log().size();
        Info i = getInfo();
        EXPECT_EQ(i.rc, OperationResult::Success);
        EXPECT_STREQ(i.r->wwnn, row.wwnn);
        EXPECT_EQ(logHas("Page 0x83 Inquiry did not return page 0x 83 or page 0", before), row.wrongCodeLine);
    }
}

// Sizes and DIF levels come down to 512 and None, and the diagnostics and sanitize lists are
// empty. modelName joins the vendor padded to 8 characters and the product padded to 16.
TEST_F(ScsiOpsTest, ADriveOfAnotherMakerStopsBeforeTheVendorPage)
{
    drive->vendor = "ACME";
    drive->product = "WIDGET";
    drive->vpdPages = {0x00, 0x83};
    Info i = getInfo("other:Drive0");
    EXPECT_EQ(i.rc, OperationResult::Success);
    EXPECT_EQ(i.r->driveType, DriveType::Other);
    EXPECT_EQ(i.r->connectType, ConnectType::Lun);
    EXPECT_EQ(sizes(*i.r), std::vector<uint32_t>{512});
    EXPECT_EQ(difs(*i.r), std::vector<DifLevel>{D::None});
    EXPECT_EQ(i.r->supportedDiagnosticsCount, 0u);
    EXPECT_EQ(i.r->supportedSanitizeTypesCount, 0u);
    EXPECT_STREQ(i.r->modelName, "ACME    WIDGET          ");
    for (const std::string& cdb : cdbs())
        EXPECT_NE(cdb, "12 01 db 00 ff 00");
}

// The fourth INQUIRY is page DB, so the earlier answers still stand and GetInfo succeeds.
// firmwareType is the exception among the numbers: it reads 0 here, but all ones after a short
// page.
TEST_F(ScsiOpsTest, ARefusedVendorPageLeavesTheNumbersAllOnes)
{
    ModelFault f;
    f.kind = FaultKind::Status;
    f.opcode = 0x12;
    f.nth = 4;
    f.sense = fixedSense(0x05, 0x24, 0x00);
    sgModel().faults.push_back(f);
    Info i = getInfo();
    EXPECT_EQ(i.rc, OperationResult::Success);
    for (uint32_t v :
         {i.r->userMin, i.r->userMax, i.r->nandTotal, i.r->channels, i.r->logical, i.r->nandBlock, i.r->memSize})
        EXPECT_EQ(v, 0xFFFFFFFFu);
    EXPECT_EQ(i.r->firmwareType, 0u);
    // Classified from the INQUIRY vendor with firmware type 0.
    EXPECT_EQ(i.r->driveType, DriveType::Gen3Sas);
    EXPECT_STREQ(i.r->xRomVersion, "");
    EXPECT_EQ(sizes(*i.r), ALL_SIZES);
    EXPECT_EQ(i.r->connectType, ConnectType::Lun);

    // A PCIe drive named by its product keeps its own fixed lists.
    drive->product = "QUENBY-SIM";
    // The fault counts matching commands in seen. Without the reset the second run would count on
    // from the first, its fourth INQUIRY would not be number 4, and the vendor page would be
    // answered.
    sgModel().faults.back().seen = 0;
    i = getInfo("gen4pcie:Drive0");
    EXPECT_EQ(i.r->driveType, DriveType::Quenby);
    EXPECT_EQ(sizes(*i.r), std::vector<uint32_t>{512});
    EXPECT_EQ(difs(*i.r), std::vector<DifLevel>{D::None});
}

TEST_F(ScsiOpsTest, AFailedInquiryEndsGetInfo)
{
    addFault(FaultKind::Status, 0x12, fixedSense(0x04, 0x44, 0x00));
    Info i = getInfo();
    EXPECT_EQ(i.rc, OperationResult::FailedOnDevice);
    EXPECT_EQ(labels(), std::vector<std::string>{"qrmScsiGetInfo Inquiry Page 0"});
    EXPECT_STREQ(i.r->modelName, "");
}

// An error below the drive, not only a refusal by it, leads to READ CAPACITY(10). That one fails
// with sense 02/3A, medium not present, so the call fails with capacity 0, but the model name from
// the INQUIRY stays.
TEST_F(ScsiOpsTest, AnAdapterErrorOnReadCapacity16FallsBackToReadCapacity10)
{
    // The answer of an ATAPI CD: status 0 with host status DID_ERROR, then no medium.
    drive->vendor = "QEMU";
    drive->product = "QEMU DVD-ROM";
    drive->vpdPages = {0x00, 0x83};
    ModelFault adapter;
    adapter.kind = FaultKind::HostDriver;
    adapter.opcode = 0x9E;
    adapter.hostStatus = 7;
    sgModel().faults.push_back(adapter);
    addFault(FaultKind::Status, 0x25, fixedSense(0x02, 0x3A, 0x00));
    Info i = getInfo("other:Drive0");
    EXPECT_EQ(i.rc, OperationResult::FailedOnDevice);
    EXPECT_STREQ(i.r->modelName, "QEMU    QEMU DVD-ROM    ");
    EXPECT_EQ(i.r->capacityInSectors, 0u);
    auto l = labels();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[2], "qrmScsiGetInfo ReadCapacity 10");
}
