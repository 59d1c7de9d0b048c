// SATA GetInfo over the model Kest16 drive: fields, log lines, registers.
#include "sata_fixture.h"

#include "cli_run.h"
#include "core/fmt.h"
#include "sata/sata_ops.h"

#include <algorithm>
#include <cstring>

namespace {

// Gives one name=value line per field in the formatter's order, so a reordered field changes the
// golden text too. NvvPtr frees the pair list on return.
std::string pairsText(const qrmGetInfoResult* r)
{
    NvvPtr pairs(qrmFmtGetInfoResult(r));
    std::string text;
    for (auto& [name, value] : toPairs(pairs.get()))
        text += name + "=" + value + "\n";
    return text;
}

} // namespace

TEST_F(SataOpsTest, GetInfoOnAFullDriveGivesEveryFieldInTheExtractionOrder)
{
    auto r = std::make_unique<qrmGetInfoResult>();
    EXPECT_EQ(run(qrmApiGetInfo, r.get()), OperationResult::Success);
    std::string text = pairsText(r.get());
    // Keeps only the log lines about extraction, operations type and capacity, so that other
    // logging can change without touching the golden file.
    for (const std::string& line : log())
        if (line.rfind(" extract ", 0) == 0 || line.rfind("Getinfo", 0) == 0 || line.rfind("Idema", 0) == 0)
            text += "log: " + line + "\n";
    expectGolden("getinfo_kest16.txt", text);
    EXPECT_EQ(labels(), std::vector<std::string>{"qrmSataGetInfo"});
    // The bytes are features, count, three address bytes, device and command: one sector of
    // IDENTIFY DEVICE (ec). A second command to the drive would make the list longer and fail
    // here.
    EXPECT_EQ(ataRegisters(), std::vector<std::string>{"00 01 00 00 00 e0 ec"});
    EXPECT_STREQ(r->wwnn, "5000C5001A2B3C4D");
    EXPECT_EQ(r->driveType, DriveType::Kest16);
}

TEST_F(SataOpsTest, GetInfoTrimsTheSerialAtTheFirstInnerBlank)
{
    // Leading blanks are skipped and the text ends at the next blank, so "AB 12" loses its "12"
    // and a field of 20 blanks gives an empty serial.
    const struct {
        std::string field, serial;
    } rows[] = {
        {std::string(16, ' ') + "AB12", "AB12"},
        {"AB12" + std::string(16, ' '), "AB12"},
        {"AB 12", "AB"},
        {std::string(20, ' '), ""},
    };
    for (const auto& row : rows) {
        sat->ataSerial = row.field;
        auto r = std::make_unique<qrmGetInfoResult>();
        EXPECT_EQ(run(qrmApiGetInfo, r.get()), OperationResult::Success);
        EXPECT_STREQ(r->serialNumber, row.serial.c_str()) << "'" << row.field << "'";
    }
}

TEST_F(SataOpsTest, GetInfoCapacityFollowsTheIdemaRule)
{
    // The rule gives 50 GB to 97696368 sectors and one more for every 1953504 above that, rounded
    // down. For 1000000000 sectors that is 50 + 461 = 511, while 512 * 10^9 bytes are 512 decimal
    // GB, so the difference is logged. For 2^31 both ways give 1099.
    const struct {
        uint64_t sectors;
        uint32_t gb;
        const char* line;
    } rows[] = {
        {97696368, 50, nullptr},
        {1000000000, 511, "Idema GB 511 != 1000^3 GB 512"},
        {1ull << 31, 1099, nullptr},
    };
    for (const auto& row : rows) {
        sat->sectors = row.sectors;
        // The log grows across the rows, so the checks look only at lines added after this point.
        size_t before = log().size();
        auto r = std::make_unique<qrmGetInfoResult>();
        EXPECT_EQ(run(qrmApiGetInfo, r.get()), OperationResult::Success);
        EXPECT_EQ(r->capacityInSectors, row.sectors);
        EXPECT_EQ(r->capacityInGB, row.gb) << row.sectors;
        auto l = log();
        bool idema = std::any_of(l.begin() + static_cast<long>(before), l.end(),
                                 [](const std::string& s) { return s.rfind("Idema GB", 0) == 0; });
        if (row.line) {
            EXPECT_TRUE(logHas(row.line, before)) << row.sectors;
        } else if (row.sectors == 97696368) {
            EXPECT_FALSE(idema);
        }
    }
}

TEST_F(SataOpsTest, AShortTransferReadsTheVendorWordsAsAllOnesAndStillSucceeds)
{
    // With a residual of 448 only the first 64 of 512 bytes count as received. The sector count at
    // byte 120 and the vendor words from byte 258 lie beyond them.
    addFaultAta(FaultKind::Resid, 0xEC, -1, {}, 1, 512 - 64);
    auto r = std::make_unique<qrmGetInfoResult>();
    EXPECT_EQ(run(qrmApiGetInfo, r.get()), OperationResult::Success);
    EXPECT_EQ(r->userMax, 0xFFFFFFFFu);
    EXPECT_EQ(r->firmwareType, 0xFFFFFFFFu);
    // The capacity field has 64 bits, but the missing value is 32 bits of ones, so the upper half
    // stays zero.
    EXPECT_EQ(r->capacityInSectors, 0xFFFFFFFFull);
    EXPECT_TRUE(logHas(" extract UserMax = 0xffffffff (ERROR)") || logHas(" extract UserMax = 4294967295 (ERROR)"));
    auto l = log();
    // A lower bound, so further fields that report an error do not break the test.
    EXPECT_GE(std::count_if(l.begin(), l.end(), [](const std::string& s) { return s.find("(ERROR)") != s.npos; }), 9);
}

TEST_F(SataOpsTest, GetInfoOpsTypeByTable)
{
    auto r = std::make_unique<qrmGetInfoResult>();
    run(qrmApiGetInfo, r.get(), "kest16:Drive1");
    EXPECT_TRUE(logHas("Getinfo opstype = 1"));
    run(qrmApiGetInfo, r.get(), "kest16sasatt:Drive1");
    EXPECT_TRUE(logHas("Getinfo opstype = 2"));

    // Cleared so that the last check sees only what the gen4sas call sends.
    sgModel().transcript.clear();
    DriveTarget t;
    qrmDevRefResolve("gen4sas:Drive1", &t);
    qrmGetInfoArgs args{};
    // Calls the SATA function directly with a target that has no SATA operations type. It must
    // refuse before any command reaches a drive.
    EXPECT_EQ(qrmSataGetInfo(&t, &args, r.get()), OperationResult::FailedBadRequest);
    EXPECT_TRUE(logHas("qrmSataExecute called with opsType UNKNOWN_OPS"));
    EXPECT_TRUE(sgModel().transcript.empty());
}
