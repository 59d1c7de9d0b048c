// Configuration of the machine: "key value" lines ("#" starts a comment), one table row per
// key with its argument form, handler and help text. The table is also `--help-config`; the
// keys of the firmware tables and the disks are applied in tables.cpp and disk.cpp.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "sim_machine.h"

namespace bsim {

// Reads the configuration text line by line and fills a config, looking each key up in one table
// whose rows carry the handler. parse_config() splits a line into words, converts them to numbers
// as far as possible, and passes both forms to the handler in a config_line. Handlers write into
// the config being built and report trouble through a false return and a reason. Rules that depend
// on the final values are checked after the last line. The number and fault parsers here are also
// used by the disk and CD options.
bool parse_u64(const std::string &s, uint64_t *v)
{
    if (s.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    // Base 0 lets the prefix decide: "0x10" is 16, "010" is 8 and "10" is 10.
    unsigned long long x = strtoull(s.c_str(), &end, 0);
    // errno catches values above 64 bits and *end catches trailing text. The minus sign needs its
    // own test, since strtoull accepts it and wraps the value.
    if (errno || *end || s[0] == '-')
        return false;
    *v = x;
    return true;
}

// Expects opt to begin with "fail=", which the callers test; the 5 below skips that prefix. In
// "fail=100:2" the colon is at index 8, so the sector is the 3 characters from index 5, and the
// count is 2. Repeated options add further entries.
bool parse_fault(config_line &l, const std::string &opt, std::vector<std::pair<uint64_t, uint32_t>> *fails)
{
    auto colon = opt.find(':');
    uint64_t lba, times;
    if (colon == std::string::npos || !parse_u64(opt.substr(5, colon - 5), &lba) ||
        !parse_u64(opt.substr(colon + 1), &times) || times > 0xFFFFFFFFu)
        return l.refuse("bad fault '" + opt + "' (fail=LBA:TIMES)");
    fails->emplace_back(lba, static_cast<uint32_t>(times));
    return true;
}

namespace {

// Entries build up a map in the order of their lines. The first one drops the default map, and
// own_table remembers this for the following lines.
bool set_e820(config_line &l)
{
    config &c = l.c;
    if (l.is("none")) {
        c.e820.clear();
        c.e820_none = true;
        // Marks the default map as gone, so that a later entry appends to the emptied table.
        l.own_table = true;
        return true;
    }
    if (!l.numeric || l.nums.size() != 3 || l.nums[2] > 0xFFFFFFFFu)
        return l.refuse("e820 takes base, length and type");
    if (!l.own_table) {
        c.e820.clear();
        l.own_table = true;
    }
    // An entry after "none" makes the call work again; whichever line comes last decides.
    c.e820_none = false;
    c.e820.push_back({l.nums[0], l.nums[1], static_cast<uint32_t>(l.nums[2])});
    return true;
}

bool set_e820_reply(config_line &l)
{
    // Mixed replies are kept in a flag of their own and leave the fixed reply length alone.
    if (l.is("mixed")) {
        l.c.e820_mixed = true;
        return true;
    }
    // A length of 0 is refused.
    uint64_t v;
    if (!l.one(64, &v) || v < 1)
        return l.refuse("e820_reply takes a reply length or mixed");
    l.c.e820_reply = static_cast<uint32_t>(v);
    return true;
}

bool set_e801(config_line &l)
{
    if (l.is("none")) {
        l.c.e801_none = true;
        return true;
    }
    // The values are meant for the 16-bit registers CX and DX. numeric is tested first because
    // nums may be incomplete when some word is not a number.
    if (!l.numeric || l.nums.size() != 2 || l.nums[0] > 0xFFFF || l.nums[1] > 0xFFFF)
        return l.refuse("e801 takes CX and DX, or none");
    l.c.e801_cx = static_cast<int64_t>(l.nums[0]);
    l.c.e801_dx = static_cast<int64_t>(l.nums[1]);
    return true;
}

bool set_bios_drive(config_line &l)
{
    if (!l.u32(&l.c.bios_drive))
        return false;
    // A BIOS drive number is one byte, so 0x180 is kept as 0x80.
    l.c.bios_drive &= 0xFF;
    return true;
}

bool set_time(config_line &l)
{
    unsigned h, mi, s;
    char extra;
    // The extra %c detects trailing text: "12:30:15" converts 3 items, "12:30:15x" converts 4 and
    // "12:30" only 2, so anything but 3 is refused.
    if (l.vals.size() != 1 || sscanf(l.vals[0].c_str(), "%u:%u:%u%c", &h, &mi, &s, &extra) != 3 || h > 23 ||
        mi > 59 || s > 59)
        return l.refuse("time takes HH:MM:SS");
    // Seconds since midnight: 12:30:15 becomes 43200 + 1800 + 15 = 45015.
    l.c.time_of_day_s = h * 3600 + mi * 60 + s;
    return true;
}

bool set_idle_limit(config_line &l)
{
    uint64_t v;
    if (!l.one(1000000000, &v))
        return l.refuse("idle_limit_s takes seconds");
    // The limit is kept in microseconds, the unit of the clock it is compared with; 30 becomes
    // 30000000.
    l.c.idle_limit_us = v * 1000000;
    return true;
}

bool set_clock(config_line &l)
{
    // After this test vals[0] exists and is one of the two words, so the comparison below needs no
    // check.
    if (!l.is("virtual") && !l.is("real"))
        return l.refuse("clock takes virtual or real");
    l.c.real_time = l.vals[0] == "real";
    return true;
}

// One row ties a key to its handler and its help. Lambdas in the table capture nothing, which lets
// them convert to the plain function pointer that a constexpr table can hold.
struct config_key {
    const char *key;
    const char *form;  // the argument form, as the help and the README show it
    // Returns false to refuse the line; parse_config() then reports l.why with the line number.
    bool (*apply)(config_line &l);
    const char *help;
};

// Every key; a new key is a row. The README's table lists the same keys and forms.
constexpr config_key keys[] = {
    {"e820", "BASE LEN TYPE | none", set_e820,
     "a memory map entry; the first replaces the default 256 MiB map; none makes E820 fail"},
    {"e820_reply", "N | mixed", set_e820_reply,
     "reply length of every E820 call (e.g. 19 or 25 to test refusals), or alternating 24/20"},
    {"e801", "CX DX | none", set_e801, "the E801h reply (derived from the map when absent)"},
    {"mem88", "KIB", [](config_line &l) { return l.kib(&l.c.mem88_kib); },
     "the 88h reply (derived from the map when absent)"},
    {"int12", "KIB", [](config_line &l) { return l.kib(&l.c.int12_kib); },
     "the INT 12h reply (derived from the map when absent)"},
    {"ebda", "SEG", [](config_line &l) { return l.number(0, 0xFFFF, &l.c.ebda_seg, "a segment"); },
     "BDA word 0x40E, the EBDA segment"},
    {"base_kib", "KIB", [](config_line &l) { return l.kib(&l.c.bda_base_kib); }, "BDA word 0x413"},
    {"flags", "N", [](config_line &l) { return l.u32(&l.c.flags); },
     "boot flags in the start-up argument block"},
    {"bootdev", "N", [](config_line &l) { return l.u32(&l.c.bootdev); },
     "boot device word in the start-up argument block"},
    {"bootkind", "N", [](config_line &l) { return l.u32(&l.c.bootkind); },
     "boot kind in the start-up argument block"},
    {"pxe", "ADDR", [](config_line &l) { return l.u32(&l.c.pxe); },
     "PXENV+ address in the start-up argument block"},
    {"bootinfo", "ADDR",
     [](config_line &l) {
         // The address range is checked only after all lines are read, so the line number is kept
         // for that message.
         l.bootinfo_line = l.lineno;
         return l.u32(&l.c.bootinfo);
     },
     "boot-information record, in 0x1000-0x7FFF (0: none)"},
    {"bios_drive", "UNIT", set_bios_drive, "BIOS drive in the boot-information record"},
    {"image_end", "ADDR",
     [](config_line &l) {
         // Kept for the same reason: the limits of image_end are tested at the end of
         // parse_config().
         l.image_end_line = l.lineno;
         return l.u32(&l.c.image_end);
     },
     "end of the loader image (default 0x70000); the low arena is its top 64 KiB"},
    {"time", "HH:MM:SS", set_time, "time of day at start"},
    {"quantum_us", "N", [](config_line &l) { return l.number(1, 1000000, &l.c.quantum_us, "1 to 1000000"); },
     "virtual microseconds an idle poll takes (1 to 1000000)"},
    {"idle_limit_s", "N", set_idle_limit, "seconds without input before the run ends (exit 202)"},
    {"clock", "virtual | real", set_clock, "virtual time, or the host's"},
    {"rtc_torn", "N", [](config_line &l) { return l.number(0, 100000, &l.c.rtc_torn, "a read count"); },
     "the next N RTC reads alternate between two values"},
    {"uart_divisor", "N", [](config_line &l) { return l.number(0, 0xFFFF, &l.c.uart_divisor, "0 to 65535"); },
     "divisor the monitor left in the UART (12 = 9600)"},
    {"uart_stuck", "0 | 1", [](config_line &l) { return l.flag(&l.c.uart_stuck); },
     "a transmitter that never empties"},
    {"phys_image", "ADDR FILE", set_phys_image,
     "copy a file into RAM at start; the BDA, argument block and tables are written over it"},
    {"rsdp", "ADDR REV OEM RSDT [XSDT] [badsum]", set_rsdp,
     "an ACPI root pointer below 1 MiB (OEM takes \\s for a blank, \\xHH)"},
    {"smbios_entry", "ADDR MAJOR MINOR BCD [badsum]", set_smbios_entry,
     "where the SMBIOS entry point goes (F segment, default 0xF0000, version 2.8)"},
    {"smbios", "HEX [STRING...]", add_smbios,
     "one SMBIOS structure: its formatted bytes in hex (the length byte is filled in) and its strings"},
    {"smbios_table", "ADDR | flush-end", set_smbios_table,
     "where the structures go (default 0xF1000), or against the guard page after RAM"},
    {"smbios_unterminated", "0 | 1", [](config_line &l) { return l.flag(&l.c.smbios_unterminated); },
     "the last string set lacks its terminating NULs"},
    {"disk", "UNIT path=IMG [edd=none|2.1|3.0] [geometry=C/H/S] [writable] [fail=LBA:TIMES]", add_disk,
     "a BIOS disk on an image file; writes go to an overlay unless writable; fail= fails the first TIMES "
     "transfers touching LBA"},
    {"cd", "UNIT path=IMG [fail=LBA:TIMES] [nospec]", add_cd,
     "a no-emulation boot CD on an ISO image (0xE0 as SeaBIOS gives it), 2048-byte sectors; fail= as for "
     "disk; "
     "nospec makes 4B01h fail"},
    {"pci", "B:D.F VENDOR DEVICE CLASS SUBCLASS PROGIF [fail_read]", add_pci,
     "a PCI function of the PCI BIOS (INT 1Ah B1xxh); fail_read makes B10Ah fail for it"},
    {"pci_preset", "qemu", set_pci_preset,
     "the PCI functions of qemu's pc machine with e1000, lsi53c895a, piix3-usb-uhci and ich9-ahci added"},
    {"pci_bios", "ok | carry | ah | signature", set_pci_bios,
     "how B101h answers: present, or failing with carry, with AH not 0, or without \"PCI \" in EDX"},
    {"pnp_bios", "[seabios] [fn0=STATUS] [isa=PORT:CARDS|STATUS] [node_fail=N:STATUS] [node_size=N]",
     set_pnp_bios,
     "a PnP BIOS (\"$PnP\" at F000:6060, entry F000:D113); seabios: every function returns 0x82"},
    {"pnp_node", "ID HEXBYTES", add_pnp_node,
     "a device node of the PnP BIOS: its EISA ID (e.g. PNP0c01) and its resource data in hex"},
    {"isapnp_card", "SERIAL72HEX RESOURCEHEX [never_ready]", add_isapnp_card,
     "an ISA Plug and Play card: its 9-byte serial identifier and its resource data in hex; never_ready: "
     "its resource data never becomes ready"},
    {"pxe_rom",
     "[bad_sig] [len45] [bad_sum] [bad_bang_sum] [v1] [gci_fail] [open_fail=STATUS] [client=A] [server=A] "
     "[xid=N] [sname=S] [file=S] [drop_send=N] [drop_recv=N] [write_fail=N:STATUS] [long_read]",
     set_pxe_rom,
     "a PXE ROM (PXENV+ at 9C48:0780, !PXE at 9C48:0720, BDA 0x413 at 625 KiB; sets bootkind 2, pxe and "
     "bootinfo 0, which later lines may change) with UDP over host sockets; the knobs break its structures "
     "or "
     "calls, drop the Nth datagram sent or received, fail the Nth UDP WRITE, or report a longer read"},
    {"pxe_dhcp_server", "ADDR", [](config_line &l) { return set_addr(l, &l.c.pxe_dhcp_server); },
     "where the PXE ROM sends datagrams for 255.255.255.255:67"},
    {"net_time_scale", "N",
     [](config_line &l) { return l.number(1, 100000, &l.c.net_time_scale, "1 to 100000"); },
     "virtual milliseconds an empty UDP READ takes (default 1)"},
    {"bda_fixed_disks", "N", [](config_line &l) { return l.number(0, 255, &l.c.bda_fixed_disks, "0-255"); },
     "BDA byte 0x475 (default: the fixed disks configured)"},
};

// Compares whole keys with case counting, and returns null for an unknown one. The result points
// into the constant table, so it stays valid.
const config_key *find_key(const std::string &key)
{
    for (const auto &k : keys)
        if (key == k.key)
            return &k;
    return nullptr;
}

}  // namespace

// Built from the same rows that drive parsing, so a new key shows up in the help without further
// work.
std::string config_help()
{
    std::string out = "configuration keys (\"key value\" lines, # starts a comment):\n";
    for (const auto &k : keys)
        out += std::string("  ") + k.key + " " + k.form + "\n      " + k.help + "\n";
    return out;
}

// Works on a local config and assigns *out at the very end, so a refused text leaves the caller's
// config as it was. Parsing stops at the first error. err may be null when the message is not
// wanted.
bool parse_config(const std::string &text, config *out, std::string *err)
{
    config c;
    // The default map stands unless an e820 line replaces it.
    c.e820 = default_e820();
    // Lives outside the loop because a new config_line is made for each line, while this state has
    // to last from one e820 line to the next.
    bool own_table = false;
    // Handlers fill these in; 0 remains when the key does not occur.
    int bootinfo_line = 0, image_end_line = 0;
    std::istringstream in(text);
    std::string text_line;
    int lineno = 0;
    auto fail = [&](int at, const std::string &why) {
        if (err)
            *err = "config line " + std::to_string(at) + ": " + why;
        return false;
    };
    while (std::getline(in, text_line)) {
        ++lineno;
        // The cut is made at the first # wherever it stands, so a value such as a file path cannot
        // contain one.
        auto hash = text_line.find('#');
        if (hash != std::string::npos)
            text_line.erase(hash);
        std::istringstream ls(text_line);
        config_line l{lineno, {}, {}, {}, true, c, own_table, bootinfo_line, image_end_line, {}};
        // Blank lines and lines holding only a comment have no key and are skipped, though they
        // still count in lineno.
        if (!(ls >> l.key))
            continue;
        for (std::string v; ls >> v;)
            l.vals.push_back(v);
        // Conversion stops at the first word that is no number, leaving only the numbers before it
        // in nums. A key without values keeps numeric true with nums empty, so handlers have to
        // check the count as well.
        for (const auto &v : l.vals) {
            uint64_t x;
            if (!parse_u64(v, &x)) {
                l.numeric = false;
                break;
            }
            l.nums.push_back(x);
        }
        const config_key *k = find_key(l.key);
        if (!k)
            return fail(lineno, "unknown key '" + l.key + "'");
        if (!k->apply(l))
            return fail(lineno, l.why);
    }
    // The record takes 64 bytes, so one at 0x7FC0 ends exactly at 0x8000 and still fits. An
    // address of 0 means no record and skips the check.
    if (c.bootinfo && (c.bootinfo < 0x1000 || c.bootinfo + 64 > 0x8000))
        return fail(bootinfo_line, "bootinfo must lie in 0x1000-0x7FFF");
    // This runs even when the key is absent, so the default has to satisfy it too. The lower bound
    // is exclusive and the upper one inclusive: 0x90000 itself is accepted.
    if (c.image_end <= LOADER_BASE + LOWMEM_SIZE || c.image_end > 0x90000)
        return fail(image_end_line, "image_end must lie above 0x20000 and at most at 0x90000");
    *out = c;
    return true;
}

}  // namespace bsim
