// Drive classification and the device scan over a model population.
#include "api/api.h"
#include "models/sgmodel.h"
#include "scan/scan.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

// Each row gives the three inputs of getDriveType and the type expected. Vendor strings are mostly
// padded to 8 characters and products to 16. A product name may straddle the two fields: "VREL
// KES" followed by "T-8 SSD" still counts as Kest8. The same firmware type can mean different
// drives for different vendors, as 0x1105 is Gen4Sas for HALD-PV but Gen3Sas for VREL. With ATA as
// the vendor, the real maker and model are looked for in the product text.
TEST(DriveType, RulesInTheirOrder)
{
    struct Row {
        const char* vendor;
        const char* product;
        uint32_t firmware;
        DriveType type;
    } rows[] = {
        {"VREL    ", "KEST8 IOPS      ", 0, DriveType::Kest8},
        {"VREL    ", "KEST8 IOPX      ", 0, DriveType::Kest8}, // nine characters only
        {"VREL KES", "T-8 SSD         ", 0, DriveType::Kest8},
        {"VREL    ", "KT16 QA         ", 0, DriveType::Kest16},
        {"KT16XYZ ", "anything        ", 0, DriveType::Kest16},
        {"HALD-PV ", "X", 0x9205, DriveType::Gen3Fc},
        {"HALD-PV ", "X", 0x9305, DriveType::Gen3Fc},
        {"HALD-PV ", "X", 0x6105, DriveType::Gen3Sas},
        {"HALD-PV ", "X", 0xC005, DriveType::Gen3Sas},
        {"HALD-PV ", "X", 0x1105, DriveType::Gen4Sas},
        {"HLD     ", "X", 0x4105, DriveType::Gen4Sas},
        {"HALD-PV ", "X", 0x2005, DriveType::Gen2Sas},
        {"NURA    ", "X", 0x4205, DriveType::Gen4Fc},
        {"HALD-PV ", "HWPL902X        ", 0, DriveType::Gen4Sas},
        {"HALD-PV ", "X", 0x4305, DriveType::Quenby},
        {"NURA    ", "X", 0, DriveType::Gen3Sas},
        {"VREL KT1", "X", 0, DriveType::Kest16},
        {"VREL    ", "KEST16 QA       ", 0, DriveType::Kest16},
        {"VREL9   ", "AB KT16         ", 0, DriveType::Kest16},
        {"VRELKT8 ", "X", 0, DriveType::Kest8},
        {"VREL    ", "X", 0x9305, DriveType::Gen3Fc},
        {"VREL    ", "X", 0xA105, DriveType::Gen3Sas},
        {"VREL    ", "X", 0x4105, DriveType::Gen4Sas},
        {"VREL    ", "X", 0x1105, DriveType::Gen3Sas},
        {"VREL    ", "X", 0x4205, DriveType::Gen4Fc},
        {"VREL    ", "X", 0x4300, DriveType::Quenby},
        {"VREL    ", "X", 0x2105, DriveType::Gen2Sas},
        {"VREL    ", "QUENBY-SIM      ", 0, DriveType::Quenby},
        {"VREL    ", "Quenby 2        ", 0, DriveType::Quenby},
        {"VREL    ", "HWPL902X        ", 0, DriveType::Gen3Sas},
        {"ATA     ", "VREL    KEST16 Q", 0, DriveType::Kest16SasAtt},
        {"ATA", "KEST16          ", 0, DriveType::Kest16SasAtt},
        {"ATA     ", "VREL KT16       ", 0, DriveType::Kest16SasAtt},
        {"ATA     ", "VREL KEST-8     ", 0, DriveType::Kest8},
        {"ATA     ", "RVN 83          ", 0, DriveType::Kest8},
        {"ATA     ", "Samsung SSD     ", 0, DriveType::Other},
        {"ACME    ", "X", 0x4105, DriveType::Other},
    };
    // The failure message carries the row's own inputs, with the firmware in hex as in the table,
    // since all rows share one EXPECT line.
    for (const Row& r : rows)
        EXPECT_EQ(getDriveType(r.vendor, r.product, r.firmware), r.type)
            << r.vendor << "/" << r.product << "/" << std::hex << r.firmware;
}

// A drive type can be returned and the mismatch logged as well: VREL with 0x1105 and NURA with 0
// both classify as Gen3Sas in the table above, yet each leaves a "did not correlate" line here.
TEST(DriveType, UncorrelatedFirmwareTypesAreLogged)
{
    // This must come before the calls, because its constructor opens the log that they write to.
    LoggedTest t;
    getDriveType("VREL    ", "QF730           ", 0x1105);
    getDriveType("NURA    ", "X", 0);
    getDriveType("HALD-PV ", "X", 0);
    auto m = messages(t.log);
    // Vendor and product are logged with their padding, so the runs of spaces matter: QF730 brings
    // 11 spaces of its own and the format adds one more.
    EXPECT_NE(std::find(m.begin(), m.end(),
                        "Firmware type 0x1105 Vendor VREL     Product QF730            did not correlate"),
              m.end());
    EXPECT_NE(std::find(m.begin(), m.end(), "Pelim Firmware type 0x0 Vendor NURA     Product X did not correlate"),
              m.end());
    EXPECT_NE(std::find(m.begin(), m.end(), "Ardo Firmware type 0x0 Vendor HALD-PV  Product X did not correlate"),
              m.end());
}

namespace {

// Each section becomes one model node. The numbering is chosen to test the scan's gap rule: sg5 to
// sg8 are missing, a gap of four that is bridged so that sg9 is found, while sg10 to sg14 make a
// gap of five, so the node at sg15 must stay unseen. The skd node sits outside the sg numbering.
const char* population = R"(
[sg0]
kind = scsi
vendor = VREL
product = QF730
vpd = 00 83 DB
db.vendor = VREL
db.firmware_type = 0x4105
[sg1]
kind = sat
sat = libata
model = VREL    KEST16 QA
wwn = 0x5000c5001a2b3c4d
[sg2]
kind = sat
sat = hba
model = VREL    KEST16 QB
[sg3]
kind = scsi
vendor = ACME
product = WIDGET
[sg4]
kind = scsi
peripheral = 5
vendor = HL-DT-ST
product = DVD-ROM
vpd = 00 83
[sg9]
kind = scsi
vendor = HALD-PV
product = HWPL902X
[sg15]
kind = scsi
vendor = VREL
product = NEVER
[skd/c0d0]
kind = scsi
vendor = VREL
product = PCIE
vpd = 00 83 DB
db.vendor = VREL
db.firmware_type = 0x4300
)";

} // namespace

// Runs the whole scan through the API call and checks it three ways: the device names returned,
// the log lines, and the model's transcript of opens and commands.
TEST(Scan, APopulationOfEveryFamily)
{
    LoggedTest t;
    // The model is one shared object, so nodes, faults and transcript left by an earlier test
    // would otherwise show up in this scan.
    sgModel().nodes.clear();
    sgModel().faults.clear();
    sgModel().transcript.clear();
    std::string error;
    ASSERT_TRUE(sgModel().loadPopulation(population, &error)) << error;
    qrmScanLocalArgs args{};
    auto result = std::make_unique<qrmScanLocalResult>();
    std::memset(result.get(), 0, sizeof *result);
    EXPECT_EQ(qrmApiScanLocal(&args, result.get()), OperationResult::Success);
    std::vector<std::string> devices;
    for (uint32_t i = 0; i < result->devicesCount; ++i)
        devices.push_back(result->devices[i]);
    // The order is part of the check. The two SATA drives come first, then the remaining sg nodes
    // by number, then the skd node. sg9 has no firmware type, so its type gen4sas rests on product
    // HWPL902X.
    EXPECT_EQ(devices, (std::vector<std::string>{"kest16:Drive1", "kest16sasatt:Drive2", "gen4sas:Drive0",
                                                 "other:Drive3", "other:Drive4", "gen4sas:Drive9", "gen4pcie:Drive0"}));
    auto m = messages(t.log);
    auto has = [&](const std::string& line) { return std::find(m.begin(), m.end(), line) != m.end(); };
    // The sg pass meets the SATA nodes again and must skip them, otherwise sg1 and sg2 would be
    // listed twice.
    EXPECT_TRUE(has("  already found sata[1] = /dev/sg1"));
    EXPECT_TRUE(has("  already found sata[2] = /dev/sg2"));
    EXPECT_TRUE(has("SAS HBA LSI      seen"));
    EXPECT_TRUE(has("doIdentifyDevice skipped, peripheral device type 5"));
    EXPECT_TRUE(has("  deemed pci[6] = gen4pcie:/dev/skd/c0d0"));
    for (const std::string& entry : sgModel().transcript) {
        EXPECT_EQ(entry.find("/dev/sg15"), std::string::npos) << entry;
        // The space after the name ends the match at exactly sg4. Opcode A1 is ATA pass-through on
        // disks but BLANK on optical drives, so a node of peripheral type 5 must never be sent an
        // identify command this way.
        if (entry.find("/dev/sg4 ") != std::string::npos) {
            EXPECT_EQ(entry.find("cdb=a1"), std::string::npos) << entry;
        }
        // rfind with position 0 is a prefix test, so this picks only the open entries of skd
        // nodes, which have to be read-only.
        if (entry.rfind("open /dev/skd", 0) == 0) {
            EXPECT_NE(entry.find("O_RDONLY"), std::string::npos) << entry;
        }
    }
    // Numbering gaps of up to four nodes are bridged; the fifth missing node ends the loop.
    EXPECT_TRUE(has("Open Device /dev/sg14"));
    EXPECT_FALSE(has("Open Device /dev/sg15"));
}

// When no node can be opened, the scan still reports Success, with an empty list. A caller has to
// look at devicesCount to tell that nothing was found.
TEST(Scan, UnprivilegedOpensFindNothing)
{
    LoggedTest t;
    sgModel().nodes.clear();
    sgModel().transcript.clear();
    std::string error;
    ASSERT_TRUE(sgModel().loadPopulation(population, &error));
    sgModel().faults.clear();
    ModelFault denied;
    denied.kind = FaultKind::OpenErrno;
    // 13 is EACCES, the error an ordinary user gets on device nodes. The large count makes the
    // fault outlast all the opens of the scan.
    denied.value = 13;
    denied.count = 1000000;
    sgModel().faults.push_back(denied);
    qrmScanLocalArgs args{};
    auto result = std::make_unique<qrmScanLocalResult>();
    EXPECT_EQ(qrmApiScanLocal(&args, result.get()), OperationResult::Success);
    EXPECT_EQ(result->devicesCount, 0u);
    // An empty result counts as "only other" too.
    EXPECT_TRUE(driveTypeOnlyOther(result.get()));
    // The fault has plenty of its count left and would refuse the opens of later tests that use
    // the shared model.
    sgModel().faults.clear();
}
