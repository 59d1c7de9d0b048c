// `pnpscan`: the device list, the EISA identifier text and the PCI BIOS scan on the
// stand-in's PCI BIOS model.
#include <string>
#include <vector>

#include "common/interp.h"
#include "common/pnp.h"
#include "fixture.h"

namespace {

using ldrtest::fresh_machine;
using ldrtest::screen;

std::string run(const char *line)
{
    bsim::clear_transcripts();
    int argc;
    char **argv;
    EXPECT_EQ(ldr::line_split(&argc, &argv, line), 0);
    if (ldr::command_dispatch(argc, argv))
        ldr::printf("%s: %s\n", argv[0], ldr::cmd_error_text);
    ldr::mem_free(argv);
    return screen();
}

std::vector<std::string> idents(const ldr::pnp_info *pi)
{
    std::vector<std::string> out;
    for (const ldr::pnp_ident *id = pi->idents; id; id = id->next)
        out.emplace_back(id->text);
    return out;
}

TEST(Pnp, EisaIdentifierText)
{
    struct {
        ldr::u8 bytes[4];
        const char *text;
    } rows[] = {
        {{0x41, 0xD0, 0x0C, 0x01}, "PNP0c01"},
        {{0x41, 0xD0, 0x05, 0x01}, "PNP0501"},
        {{0x04, 0x21, 0xAB, 0xCD}, "AAAabcd"},  // 'A' is 1 in each 5-bit field
        {{0x6B, 0x5A, 0x00, 0xFF}, "ZZZ00ff"},
    };
    for (const auto &r : rows)
        EXPECT_STREQ(ldr::pnp_eisaformat(r.bytes), r.text);
}

TEST(Pnp, ListKeepsOrderDropsRepeatsAndFreesEverything)
{
    fresh_machine();
    auto live = ldr::heap_counters.live;
    ldr::pnp_info *a = ldr::pnp_alloc();
    ldr::pnp_addident(a, "PNP0c01");
    ldr::pnp_addident(a, "PNP0a03");
    ldr::pnp_addident(a, "PNP0c01");
    ldr::pnp_setdesc(a, "first", 5);
    ldr::pnp_setdesc(a, "second", 6);
    ldr::pnp_add(a);
    ldr::pnp_info *b = ldr::pnp_alloc();
    ldr::pnp_add(b);
    EXPECT_EQ(idents(a), (std::vector<std::string>{"PNP0c01", "PNP0a03"}));
    EXPECT_STREQ(a->desc, "first");
    EXPECT_EQ(ldr::pnp_devices, a);
    EXPECT_EQ(a->next, b);
    ldr::pnp_discard();
    EXPECT_EQ(ldr::pnp_devices, nullptr);
    EXPECT_EQ(ldr::heap_counters.live, live);
}

TEST(Pnp, PciDevicesAreNamedByClassSubclassAndInterface)
{
    fresh_machine("pci 0:2.0 0x1234 0x1111 3 0 0\n"
                  "pci 0:4.0 0x1000 0x0012 1 0 0\n"
                  "pci 0:1.1 0x8086 0x7010 1 1 0x8a\n"
                  "pci 0:7.0 0x8086 0x1234 7 1 2\n");
    EXPECT_EQ(run("pnpscan -v"),
              "Probing PnP BIOS...\nProbing ISA bus...\nProbing PCI BIOS...\nPNP scan summary:\n"
              "0x00121000 : SCSI controller\n0x70108086 : IDE controller\n"
              "0x11111234 : VGA display\n0x12348086 : ECP parallel controller\n");
}

TEST(Pnp, QemuPresetListsFiveDevicesInTableOrder)
{
    fresh_machine("pci_preset qemu\n");
    EXPECT_EQ(run("pnpscan -v"),
              "Probing PnP BIOS...\nProbing ISA bus...\nProbing PCI BIOS...\nPNP scan summary:\n"
              "0x00121000 : SCSI controller\n0x70108086 : IDE controller\n"
              "0x100e8086 : Ethernet controller\n0x11111234 : VGA display\n"
              "0x70208086 : USB controller\n");
    // Quiet without -v; a second scan replaces the list and leaves no record behind.
    EXPECT_EQ(run("pnpscan"), "");
    auto live = ldr::heap_counters.live;  // the tokenizer keeps one word either way
    EXPECT_EQ(run("pnpscan"), "");
    EXPECT_EQ(ldr::heap_counters.live, live);
    int n = 0;
    for (ldr::pnp_info *pi = ldr::pnp_devices; pi; pi = pi->next)
        ++n;
    EXPECT_EQ(n, 5);
    // An unknown option: the scanner's message, no scan, success.
    auto calls = bsim::counter("int1a.b101");
    EXPECT_EQ(run("pnpscan -q"), "illegal option -- q\n");
    EXPECT_EQ(bsim::counter("int1a.b101"), calls);
}

TEST(Pnp, PciBiosFailuresListNothing)
{
    for (const char *fault : {"carry", "ah", "signature"}) {
        SCOPED_TRACE(fault);
        fresh_machine(std::string("pci_preset qemu\npci_bios ") + fault + "\n");
        run("pnpscan");
        EXPECT_EQ(ldr::pnp_devices, nullptr);
        EXPECT_EQ(bsim::counter("int1a.b103"), 0u);
    }
    // A failed register read ends that interface only.
    fresh_machine("pci 0:3.0 0x8086 0x100e 2 0 0 fail_read\npci 0:4.0 0x8086 0x100f 2 0 0\n"
                  "pci 0:5.0 0x8086 0x7020 0xc 3 0\n");
    EXPECT_EQ(run("pnpscan -v"),
              "Probing PnP BIOS...\nProbing ISA bus...\nProbing PCI BIOS...\nPNP scan summary:\n"
              "0x70208086 : USB controller\n");
}

// Resource data: compatible IDs (tag 0x1C), an ANSI identifier string (0x82 and a 16-bit
// length), an IRQ item (0x22) that is skipped, and the end item (0x79 and its checksum).
const std::string END = "7900";
const std::string PNP_BIOS_NODES = "pnp_node PNP0c01 1c41d00c021c41d00c02" + END + "\n" +
                                   "pnp_node PNP0a03 820800" + "4469736b20637472" + "1c41d00a06" + END +
                                   "\n" + "pnp_node PNP0501 22100000" + "1c41d00500" + END + "\n" +
                                   "pnp_node PNP0303 82ff00616263" + "1c41d00304" + END + "\n";

std::string with_pnp_bios(const std::string &knobs) { return "pnp_bios " + knobs + "\n" + PNP_BIOS_NODES; }

TEST(PnpBios, NodesGiveTheirIdentifiersAndDescriptions)
{
    fresh_machine(with_pnp_bios(""));
    EXPECT_EQ(run("pnpscan -v"),
              "Probing PnP BIOS...\nProbing ISA bus...\nProbing PCI BIOS...\nPNP scan summary:\n"
              "PNP0c01\nPNP0a03 : Disk ctr\nPNP0501\nPNP0303\n");
    std::vector<std::vector<std::string>> want = {
        {"PNP0c01", "PNP0c02"},  // the repeated compatible ID once
        {"PNP0a03", "PNP0a06"},
        {"PNP0501", "PNP0500"},  // after the IRQ item
        {"PNP0303"},             // the string runs past the node: the walk ends there
    };
    std::vector<std::vector<std::string>> got;
    for (ldr::pnp_info *pi = ldr::pnp_devices; pi; pi = pi->next)
        got.push_back(idents(pi));
    EXPECT_EQ(got, want);
    EXPECT_EQ(bsim::counter("pnp.01"), 4u);
    // ISA configuration revision 1 with cards: its read port is kept for the ISA scan.
    fresh_machine(with_pnp_bios("isa=0x20b:2"));
    run("pnpscan");
    EXPECT_EQ(ldr::isapnp_readport, 0x20b);
}

TEST(PnpBios, FailuresAndRefusals)
{
    struct {
        const char *knobs;
        const char *printed;  // by the PnP BIOS scan
        int listed;
        uint64_t node_calls;
    } rows[] = {
        {"fn0=0x82", "", 0, 0},
        {"seabios", "", 0, 0},
        {"node_fail=2:0x8f", "PnP BIOS node 2: error 0x8f\n", 3, 4},
        {"node_size=4097", "", 0, 0},  // nodes larger than the buffer are not read
        {"isa=0x80", "PnP BIOS claims no ISA bus\n", 4, 4},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.knobs);
        fresh_machine(with_pnp_bios(r.knobs));
        std::string out = run("pnpscan -v");
        std::string head = std::string("Probing PnP BIOS...\n") + r.printed + "Probing ISA bus...\n";
        EXPECT_EQ(out.substr(0, head.size()), head);
        int n = 0;
        for (ldr::pnp_info *pi = ldr::pnp_devices; pi; pi = pi->next)
            ++n;
        EXPECT_EQ(n, r.listed);
        EXPECT_EQ(bsim::counter("pnp.01"), r.node_calls);
    }
    EXPECT_EQ(ldr::isapnp_readport, -1);
    run("pnpscan");  // and in every later scan
    EXPECT_EQ(ldr::isapnp_readport, -1);
    // The SeaBIOS preset stops after function 0.
    fresh_machine(with_pnp_bios("seabios"));
    run("pnpscan");
    EXPECT_EQ(bsim::counter("pnp.00"), 1u);
    EXPECT_EQ(bsim::counter("pnp.40"), 0u);
}

TEST(PnpBios, ArgumentsLiveBelowOneMegabyte)
{
    fresh_machine(with_pnp_bios(""));
    run("pnpscan");
    EXPECT_EQ(bsim::counter("pnp.01"), 4u);  // no seam violation on the way
    // A node buffer on the heap (above 1 MiB) is refused by the seam before the BIOS sees it.
    ldr::pnpbios_low = static_cast<ldr::pnpbios_area *>(ldr::mem_alloc(sizeof(ldr::pnpbios_area)));
    bsim::queue_keys("x");  // the panic waits for a key
    EXPECT_EXIT(run("pnpscan"), testing::ExitedWithCode(1),
                "real-mode buffer 0x[0-9a-f]+\\+[0-9]+ passes 1 MiB");
}

// ISA cards: serial identifiers with their checksums (vendor PNP0600, two that agree in
// their first 60 bits, CTL9036) and resource data (an ANSI string, then compatible IDs).
const std::string CARD_A = "isapnp_card 41d00600123456787c 8204004469736b1c41d00c017900";
const std::string CARD_A2 = "isapnp_card 41d00600123456686c 1c41d00c027900";
const std::string CARD_B = "isapnp_card 0e8c9036deadbeeff8 1c0e8c90377900";

void isa_machine(const std::string &config)
{
    fresh_machine(config);
    ldr::archsw.port_in8 = ldr::port_in8;
    ldr::archsw.port_out8 = ldr::port_out8;
}

std::vector<std::vector<std::string>> isa_scan()
{
    bsim::clear_transcripts();
    ldr::isapnp_scan();
    std::vector<std::vector<std::string>> got;
    for (ldr::pnp_info *pi = ldr::pnp_devices; pi; pi = pi->next) {
        got.push_back(idents(pi));
        if (pi->desc)
            got.back().push_back(std::string("desc ") + pi->desc);
    }
    ldr::pnp_discard();
    return got;
}

TEST(IsaPnp, CardsAreIsolatedInTurnAndSentBackToWaitForKey)
{
    using cards = std::vector<std::vector<std::string>>;
    struct {
        std::string config;
        cards want;
    } rows[] = {
        {CARD_B, {{"CTL9036", "CTL9037"}}},
        {CARD_A + "\n" + CARD_B, {{"PNP0600", "PNP0c01", "desc Disk"}, {"CTL9036", "CTL9037"}}},
        // At the first bit where the serials differ (bit 0 of the first byte first), a 1 wins.
        {CARD_A2 + "\n" + CARD_B + "\n" + CARD_A,
         {{"PNP0600", "PNP0c01", "desc Disk"}, {"PNP0600", "PNP0c02"}, {"CTL9036", "CTL9037"}}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.config);
        isa_machine(r.config + "\n");
        uint64_t start = bsim::now_us();
        EXPECT_EQ(isa_scan(), r.want);
        EXPECT_GT(bsim::now_us(), start);  // the isolation waits on the clock
        EXPECT_EQ(ldr::isapnp_readport, 0x203);
        for (const auto &st : bsim::isapnp_states())
            EXPECT_EQ(st, "wait_for_key");
        // The next scan starts at the port found.
        EXPECT_EQ(isa_scan(), r.want);
        EXPECT_EQ(bsim::counter("isapnp.read_port.213"), 0u);
    }
}

TEST(IsaPnp, RefusedCardsAndReadPorts)
{
    // A wrong checksum: not taken.
    isa_machine("isapnp_card 0e8c9036deadbeeff9 1c0e8c90377900\n");
    EXPECT_EQ(isa_scan(), (std::vector<std::vector<std::string>>{}));
    // No resource data: the message, and the record is freed.
    isa_machine(CARD_B + " never_ready\n");
    auto live = ldr::heap_counters.live;
    EXPECT_EQ(isa_scan(), (std::vector<std::vector<std::string>>{}));
    EXPECT_EQ(screen(), "PnP device failed to report resource data\n");
    EXPECT_EQ(ldr::heap_counters.live, live);
    // No card answers (one whose serial is all zero bits never drives the bus): every read
    // port is tried once.
    isa_machine("isapnp_card 000000000000000000 00\n");
    isa_scan();
    for (int p = 0x80; p <= 0xF0; p += 0x10) {
        char name[32];
        snprintf(name, sizeof name, "isapnp.read_port.%x", p << 2 | 3);
        EXPECT_EQ(bsim::counter(name), 1u) << name;
    }
    // A read port with its low bits not both set is forgotten and the search runs.
    isa_machine(CARD_B + "\n");
    ldr::isapnp_readport = 0x204;
    EXPECT_EQ(isa_scan().size(), 1u);
    EXPECT_EQ(ldr::isapnp_readport, 0x203);
    // Without port hooks, or when the PnP BIOS says there is no ISA bus: nothing.
    isa_machine(with_pnp_bios("isa=0x80") + CARD_B + "\n");
    run("pnpscan");
    run("pnpscan");
    int n = 0;
    for (ldr::pnp_info *pi = ldr::pnp_devices; pi; pi = pi->next)
        ++n;
    EXPECT_EQ(n, 4);  // the PnP BIOS nodes, no card
    EXPECT_EQ(bsim::counter("isapnp.key"), 0u);
    isa_machine(CARD_B + "\n");
    ldr::archsw.port_in8 = nullptr;
    EXPECT_EQ(isa_scan().size(), 0u);
    EXPECT_EQ(bsim::counter("isapnp.key"), 0u);
}

}  // namespace
