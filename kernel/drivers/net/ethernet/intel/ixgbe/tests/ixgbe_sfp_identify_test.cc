// ixgbe SFP+ identification: the module data kept per port under read failures, pulls and
// unprintable bytes, and which modules are accepted on which controller.
#include <cstring>
#include <functional>

#include "drivers/net/ethernet/intel/ixgbe/tests/ixgbe_sfp_fixture.h"

namespace {
using namespace ixgbe;
// Runs SFP+ identification against emulated modules and checks the return value, the data left in
// the port's phy structure and the kernel log. Each table row inserts a module, which lets the
// service task handle the insertion, then sets the log mark and calls identify_sfp directly. The
// first table disturbs reads or page bytes in between, the second varies module and controller
// port, and the last test presets the phy type. Rows share one boot, so whatever a row leaves
// behind is there for the next.
constexpr int kPort = 1;  // eth1: the 82599's function 0
// Reads before the vendor name: identifier, three compliance bytes, the OUI, the serial.
constexpr unsigned long kReadsBeforeVendor = 7 + 16;

// The defaults describe an undisturbed maker's module: both pages copied whole and no serial byte
// lost. A row overrides only what its disturbance changes.
struct IdentifyRow {
  const char *name;
  khost_sfp_module module;
  std::function<void()> disturb;  // after the module is in, before identification
  const char *vendor, *pid, *vid;
  std::vector<std::string> lines;      // exactly these, in order
  // A failed read ends the copy of that page: with offset 100 failing, msa_kept is 100, so bytes 0
  // to 99 match and 100 to 255 are 0. The pages are independent, so that row still keeps all of
  // DOM. dom_kept is 0 in the rows whose vendor name does not come out as the maker's.
  int msa_kept = 256, dom_kept = 256;  // bytes equal to the page before identification; the rest 0
  // Index within the serial, not the page: page offset 70 is serial byte 70 - 68 = 2. With -1 the
  // whole serial must match.
  int serial_zero = -1;                // a serial byte that reads 0
};

// Expected whenever the vendor name read is not the maker's, even if the module is his and only
// the read failed. The version ID is then the empty string.
const char kNotTolva[] = "Not a Tolva SFP. Skip reading the version ID from IDPROM";

class IxgbeSfpIdentify : public IxgbeSfpTest {};

TEST_F(IxgbeSfpIdentify, ModuleDataUnderFailuresAndUnprintableBytes) {
  // The pull row counts reads: 1 identifier, 3 compliance, 3 OUI and 16 serial bytes make 23, so a
  // pull at 23 + 2 lands inside the vendor name. The serial is already complete by then, while the
  // later MSA copy fails at its first byte and keeps nothing.
  const IdentifyRow rows[] = {
      {"the maker's module", KHOST_SFP_TOLVA, [] {}, "TOLVA   ", "TLV-10SR", "0103", {}},
      {"the maker's module, a pid byte unprintable on 0xA0",
       KHOST_SFP_TOLVA_BAD_PID,
       [] {},
       "TOLVA   ",
       "TLV-10LR",
       "0103",
       {}},
      {"a foreign module, a pid byte unprintable",
       KHOST_SFP_FOREIGN_SR,
       [] { khost_sfp_poke(kPort, KHOST_SFP_A0, 195, 0x85); },
       "ACME OPT",
       "",
       "",
       {kNotTolva},
       256,
       0},
      {"a pull during the vendor name",
       KHOST_SFP_TOLVA,
       [] { khost_sfp_pull_at(kPort, kReadsBeforeVendor + 2); },
       "SFP_NOT_PRESENT",
       "SFP_NOT_PRESENT",
       "",
       {kNotTolva, "ixgbe_read_msa: Error while reading msa data error(-20) offset(0)"},
       0,
       0},
      {"an I2C error at the vendor name",
       KHOST_SFP_TOLVA,
       [] { khost_sfp_fail(kPort, KHOST_SFP_A0, 22, -18); },
       "SFP_NOT_PRESENT",
       "TLV-10SR",
       "",
       {kNotTolva, "ixgbe_read_msa: Error while reading msa data error(-18) offset(22)"},
       22,
       0},
      {"another error at the vendor name",
       KHOST_SFP_TOLVA,
       [] { khost_sfp_fail(kPort, KHOST_SFP_A0, 21, -5); },
       "UNKNOWN",
       "TLV-10SR",
       "",
       {"ixgbe_read_vendor_name: Error while reading vendor name -5", kNotTolva,
        "ixgbe_read_msa: Error while reading msa data error(-5) offset(21)"},
       21,
       0},
      {"another error at the pid",
       KHOST_SFP_TOLVA,
       [] { khost_sfp_fail(kPort, KHOST_SFP_A0, 193, -5); },
       "TOLVA   ",
       "Indeterminable",
       "0103",
       {"ixgbe_read_pid: Error while reading pid -5",
        "ixgbe_read_msa: Error while reading msa data error(-5) offset(193)"},
       193},
      {"no module at the vid",
       KHOST_SFP_TOLVA,
       [] { khost_sfp_fail(kPort, KHOST_SFP_A0, 148, -20); },
       "TOLVA   ",
       "TLV-10SR",
       "---",
       {"ERROR rv(-20) offset (148)", "ixgbe_read_msa: Error while reading msa data error(-20) offset(148)"},
       148},
      {"another error at the vid",
       KHOST_SFP_TOLVA,
       [] { khost_sfp_fail(kPort, KHOST_SFP_A0, 150, -7); },
       "TOLVA   ",
       "TLV-10SR",
       "---",
       {"ixgbe_read_vid: Error while reading vid error(-7) offset(150)",
        "ixgbe_read_msa: Error while reading msa data error(-7) offset(150)"},
       150},
      {"an MSA error",
       KHOST_SFP_TOLVA,
       [] { khost_sfp_fail(kPort, KHOST_SFP_A0, 100, -5); },
       "TOLVA   ",
       "TLV-10SR",
       "0103",
       {"ixgbe_read_msa: Error while reading msa data error(-5) offset(100)"},
       100},
      {"a DOM error",
       KHOST_SFP_TOLVA,
       [] { khost_sfp_fail(kPort, KHOST_SFP_A2, 10, -5); },
       "TOLVA   ",
       "TLV-10SR",
       "0103",
       {"ixgbe_read_dom: Error while reading dom data  error(-5) offset(10)"},
       256,
       10},
      {"a Latin-1 letter in the pid",
       KHOST_SFP_TOLVA,
       [] { khost_sfp_poke(kPort, KHOST_SFP_A0, 194, 0xE9); },
       "TOLVA   ",
       "TL\xE9-10SR",
       "0103",
       {}},
      {"a serial read error",
       KHOST_SFP_TOLVA,
       [] { khost_sfp_fail(kPort, KHOST_SFP_A0, 70, -5); },
       "TOLVA   ",
       "TLV-10SR",
       "0103",
       {"ixgbe_read_msa: Error while reading msa data error(-5) offset(70)"},
       70,
       256,
       2},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    // The insertion is handled before the disturbance is set up, so the fault or the pull meets
    // the explicit identification below and not the service task's.
    insert(kPort, row.module);
    row.disturb();
    u8 a0[256], a2[256];
    // Taken after the disturbance so that a poked byte, such as 0xE9 at 194, belongs to the
    // expected copy, and before identification because one row pulls the module during it.
    khost_sfp_pages(kPort, a0, a2);
    // Leaves out whatever the insertion logged, since the lines are compared as an exact list.
    mark();
    EXPECT_EQ(identify(kPort), 0);  // every module here is accepted
    const ixgbe_phy_info &ph = phy(kPort);
    EXPECT_EQ(ph.type, ixgbe_phy_sfp_unknown);
    // The same in every row because no disturbance reaches the identifier or compliance bytes,
    // which are read first. Failures in the descriptive fields change the strings and pages but
    // not the verdict.
    EXPECT_EQ(ph.sfp_type, ixgbe_sfp_type_srlr_core0);
    EXPECT_STREQ(ph.sfp_vendor_name, row.vendor);
    EXPECT_STREQ(ph.sfp_pid, row.pid);
    EXPECT_STREQ(ph.sfp_vid, row.vid);
    EXPECT_EQ(lines(), row.lines);
    u8 serial[16];
    // The serial fills page bytes 68 to 83. A failed byte reads as 0 and the ones after it are
    // still read, unlike the page copies, which stop at the failure.
    memcpy(serial, a0 + 68, 16);
    if (row.serial_zero >= 0) serial[row.serial_zero] = 0;
    EXPECT_EQ(memcmp(ph.sfp_serial, serial, 16), 0);
    // Checking all 256 bytes also covers the tail, where data kept from an earlier identification
    // would show up as nonzero.
    for (int i = 0; i < 256; i++) {
      ASSERT_EQ(ph.sfp_msa[i], i < row.msa_kept ? a0[i] : 0) << "MSA byte " << i;
      ASSERT_EQ(ph.sfp_dom[i], i < row.dom_kept ? a2[i] : 0) << "DOM byte " << i;
    }
    // These are all the offsets that rows make fail. A row with a new offset needs it added here,
    // or its fault can reach the rows that follow.
    for (int off : {21, 22, 70, 100, 148, 150, 193}) khost_sfp_fail(kPort, KHOST_SFP_A0, (u8)off, 0);
    khost_sfp_fail(kPort, KHOST_SFP_A2, 10, 0);
  }
}

// The expected sfp_type depends on the port as well as the module: the same foreign SR module is
// ixgbe_sfp_type_sr on port 0 and ixgbe_sfp_type_srlr_core0 on port 1.
struct AcceptRow {
  int port;  // 0: the 82598; 1 and 2: the 82599's cores 0 and 1
  khost_sfp_module module;
  long result;
  ixgbe_phy_type type;
  ixgbe_sfp_type sfp_type;
};

TEST_F(IxgbeSfpIdentify, AnyVendorIsAcceptedAndOnlyUnknownTypesAreRefused) {
  // Order matters at the end: port 1 goes from a refused module to an empty cage to an accepted
  // module, so the last row also shows that neither earlier result sticks.
  const AcceptRow rows[] = {
      {1, KHOST_SFP_FOREIGN_SR, 0, ixgbe_phy_sfp_unknown, ixgbe_sfp_type_srlr_core0},
      {0, KHOST_SFP_FOREIGN_SR, 0, ixgbe_phy_sfp_unknown, ixgbe_sfp_type_sr},
      {1, KHOST_SFP_DA_PASSIVE, 0, ixgbe_phy_sfp_passive_unknown, ixgbe_sfp_type_da_cu_core0},
      {0, KHOST_SFP_DA_PASSIVE, 0, ixgbe_phy_sfp_passive_unknown, ixgbe_sfp_type_da_cu},
      {2, KHOST_SFP_DA_ACTIVE, 0, ixgbe_phy_sfp_active_unknown, ixgbe_sfp_type_da_act_lmt_core1},
      {1, KHOST_SFP_1G_SX, 0, ixgbe_phy_sfp_unknown, ixgbe_sfp_type_1g_sx_core0},
      {2, KHOST_SFP_1G_SX, 0, ixgbe_phy_sfp_unknown, ixgbe_sfp_type_1g_sx_core1},
      {1, KHOST_SFP_1G_LX, 0, ixgbe_phy_sfp_unknown, ixgbe_sfp_type_1g_lx_core0},
      {2, KHOST_SFP_1G_LX, 0, ixgbe_phy_sfp_unknown, ixgbe_sfp_type_1g_lx_core1},
      {1, KHOST_SFP_1G_COPPER, 0, ixgbe_phy_sfp_unknown, ixgbe_sfp_type_1g_cu_core0},
      {2, KHOST_SFP_1G_COPPER, 0, ixgbe_phy_sfp_unknown, ixgbe_sfp_type_1g_cu_core1},
      {1, KHOST_SFP_UNSUPPORTED, IXGBE_ERR_SFP_NOT_SUPPORTED, ixgbe_phy_sfp_unsupported, ixgbe_sfp_type_unknown},
      {1, KHOST_SFP_EMPTY, IXGBE_ERR_SFP_NOT_PRESENT, ixgbe_phy_unknown, ixgbe_sfp_type_not_present},
      {1, KHOST_SFP_TOLVA, 0, ixgbe_phy_sfp_unknown, ixgbe_sfp_type_srlr_core0},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(std::to_string(row.port) + " module " + std::to_string(row.module));
    insert(row.port, row.module);
    mark();
    EXPECT_EQ(identify(row.port), row.result);
    EXPECT_EQ(phy(row.port).type, row.type);
    EXPECT_EQ(phy(row.port).sfp_type, row.sfp_type);
    // An unsupported module is present and not the maker's, so it logs the version ID line
    // although it is refused. An empty cage logs nothing.
    bool tolva = row.module == KHOST_SFP_TOLVA, present = row.module != KHOST_SFP_EMPTY;
    // Nothing but the foreign module's version-id line: no warning about untested modules.
    EXPECT_EQ(lines(), present && !tolva ? std::vector<std::string>{kNotTolva} : std::vector<std::string>{});
  }
}

TEST_F(IxgbeSfpIdentify, ANetLogicPhyKeepsItsTypeAndReadsNoModuleData) {
  insert(kPort, KHOST_SFP_FOREIGN_SR);
  // The preset type makes identification stop early, and the marker string would be overwritten if
  // the vendor name were read after all.
  p.run([] {
    phy(kPort).type = ixgbe_phy_nl;
    strcpy(phy(kPort).sfp_vendor_name, "before");
    return 0L;
  });
  unsigned long reads = khost_sfp_reads(kPort);
  mark();
  EXPECT_EQ(identify(kPort), 0);
  // One identifier and three compliance bytes make 4, against the 23 reads that otherwise come
  // before the vendor name.
  EXPECT_EQ(khost_sfp_reads(kPort) - reads, 4u);  // identifier and compliance only
  EXPECT_EQ(phy(kPort).type, ixgbe_phy_nl);
  EXPECT_STREQ(phy(kPort).sfp_vendor_name, "before");
  EXPECT_EQ(lines(), std::vector<std::string>{});
}
}  // namespace
