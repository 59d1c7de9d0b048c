// ACPI and SMBIOS probes on synthetic tables, the BIOS memory map copy and the clock.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bios/firmware.h"
#include "fixture.h"

namespace {

using ldrtest::LoaderTest;

// Builds ACPI and SMBIOS tables byte by byte in the simulated machine's memory, runs the loader's
// probes over them and checks the variables they set. The builders compute valid checksums, and
// single tests then break one property: a checksum, the alignment or a string's terminator. Later
// tests describe the tables, the memory map and the clock in the machine's configuration text
// instead. A new scenario inside a test starts with fresh_machine, because variables and tables of
// the previous probe would otherwise still be found.
uint8_t *phys(uint32_t p) { return static_cast<uint8_t *>(ldr::ptr_of(p)); }

// Sets the byte at the given index so that all n bytes add up to 0 modulo 256. That byte is
// cleared first, so its old value does not count: if the others sum to 0x1F0, s is 0xF0 and 0x10
// is stored.
void fix_sum(uint8_t *p, size_t n, size_t at)
{
    p[at] = 0;
    uint8_t s = 0;
    for (size_t i = 0; i < n; ++i)
        s = static_cast<uint8_t>(s + p[i]);
    p[at] = static_cast<uint8_t>(-s);
}

// Writes a 36-byte RSDP whatever the revision, but fills in only the checksum over the first 20
// bytes, kept in byte 8. The OEM field is 6 bytes with no terminator, so callers pad it with
// blanks or a NUL.
void put_rsdp(uint32_t at, int revision, const char oem[6], uint32_t rsdt, uint64_t xsdt = 0,
              bool good = true)
{
    uint8_t *p = phys(at);
    std::memset(p, 0, 36);
    std::memcpy(p, "RSD PTR ", 8);
    std::memcpy(p + 9, oem, 6);
    p[15] = static_cast<uint8_t>(revision);
    std::memcpy(p + 16, &rsdt, 4);
    uint32_t len = 36;
    std::memcpy(p + 20, &len, 4);
    std::memcpy(p + 24, &xsdt, 8);
    // This must follow the writes to the first 20 bytes, since a later change there would spoil
    // the sum.
    fix_sum(p, 20, 8);
    // Flipping the lowest bit puts the sum off by one, while the signature stays intact and the
    // probe still gets as far as the checksum.
    if (!good)
        p[8] ^= 1;
}

const char *get(const char *name)
{
    const char *v = ldr::var_get(name);
    // A missing variable becomes text, because uuid_for turns the result into a std::string, which
    // must not be built from a null pointer.
    return v ? v : "(unset)";
}

TEST_F(LoaderTest, AcpiRevisionZero)
{
    // The address is on a 16-byte boundary in the BIOS area. Stored revision 0 is reported as 1,
    // and such a table gets no xsdt variable even though the structure has room for one.
    put_rsdp(0xF6A40, 0, "BOCHS ", 0x0FFE1234);
    ldr::acpi_probe();
    EXPECT_STREQ(get("hint.acpi.0.rsdp"), "0xf6a40");
    EXPECT_STREQ(get("hint.acpi.0.revision"), "1");
    EXPECT_STREQ(get("hint.acpi.0.oem"), "BOCHS ");  // trailing blank kept
    EXPECT_STREQ(get("hint.acpi.0.rsdt"), "0x0ffe1234");
    EXPECT_EQ(ldr::var_get("hint.acpi.0.xsdt"), nullptr);
}

TEST_F(LoaderTest, AcpiRevisionTwo)
{
    put_rsdp(0xE0010, 2, "AB\0CDE", 0x1000, 0x123456789ull);
    ldr::acpi_probe();
    EXPECT_STREQ(get("hint.acpi.0.revision"), "2");
    EXPECT_STREQ(get("hint.acpi.0.oem"), "AB");  // cut at the NUL
    EXPECT_STREQ(get("hint.acpi.0.xsdt"), "0x0000000123456789");
    EXPECT_STREQ(get("hint.acpi.0.xsdt_length"), "36");
}

TEST_F(LoaderTest, AcpiEbdaFirstAndBadChecksumSkipped)
{
    // Both tables are valid, so only the search order decides: the EBDA at 0x9FC00 is scanned
    // before the area from 0xE0000.
    put_rsdp(0x9FC00 + 0x40, 0, "EBDA  ", 1);
    put_rsdp(0xE0000, 0, "ESEG  ", 2);
    ldr::acpi_probe();
    EXPECT_STREQ(get("hint.acpi.0.oem"), "EBDA  ");
    EXPECT_STREQ(get("hint.acpi.0.rsdp"), "0x9fc40");

    ldrtest::fresh_machine();
    put_rsdp(0x9FC00, 0, "BAD   ", 1, 0, false);
    // 0xFFFE0 is the last 16-byte boundary from which 20 bytes still fit below 1 MiB, so this also
    // checks the end of the scan.
    put_rsdp(0xFFFE0, 0, "LAST  ", 3);
    ldr::acpi_probe();
    EXPECT_STREQ(get("hint.acpi.0.oem"), "LAST  ");

    ldrtest::fresh_machine();
    put_rsdp(0xE0008, 0, "ODD   ", 1);  // not on a 16-byte boundary
    ldr::acpi_probe();
    EXPECT_EQ(ldr::var_get("hint.acpi.0.rsdp"), nullptr);
}

// SMBIOS table builder: structures with their string sets, and an entry point.
struct smbios_builder {
    std::vector<uint8_t> table;
    int count = 0;

    // Appends one structure. The caller sets the type in byte 0 and puts string numbers in the
    // fields, counted from 1 in the order of the strings given, with 0 for no string. The handle
    // in bytes 2 and 3 stays as the caller left it.
    void add(std::vector<uint8_t> formatted, std::vector<std::string> strings)
    {
        // The length byte covers the formatted part only; a reader adds it to the start of the
        // structure to find the strings.
        formatted[1] = static_cast<uint8_t>(formatted.size());
        table.insert(table.end(), formatted.begin(), formatted.end());
        for (const auto &s : strings) {
            table.insert(table.end(), s.begin(), s.end());
            table.push_back(0);
        }
        // A string set ends with an empty string, so "A" and "B" are stored as 41 00 42 00 00.
        // With no strings at all two NULs are still needed, or the next structure would be taken
        // for string data.
        if (strings.empty())
            table.push_back(0);
        table.push_back(0);
        ++count;
    }

    // Copies the finished table to table_at and writes a 31-byte entry point for it. It runs after
    // the last add, because the length and the structure count are taken at this moment.
    void place(uint32_t entry_at, uint32_t table_at, int major, int minor, uint8_t bcd)
    {
        std::memcpy(phys(table_at), table.data(), table.size());
        uint8_t *e = phys(entry_at);
        std::memset(e, 0, 31);
        std::memcpy(e, "_SM_", 4);
        e[5] = 31;
        e[6] = static_cast<uint8_t>(major);
        e[7] = static_cast<uint8_t>(minor);
        std::memcpy(e + 16, "_DMI_", 5);
        uint16_t len = static_cast<uint16_t>(table.size()), n = static_cast<uint16_t>(count);
        std::memcpy(e + 22, &len, 2);
        std::memcpy(e + 24, &table_at, 4);
        std::memcpy(e + 28, &n, 2);
        e[30] = bcd;
        // The inner checksum goes first. It is stored in byte 21, which the outer sum over all 31
        // bytes includes, so the reverse order would leave the outer sum wrong.
        fix_sum(e + 16, 15, 5);
        fix_sum(e, 31, 4);
    }
};

// Bytes 4 to 7 refer to strings 1 to 4. The UUID takes bytes 8 to 23, so a structure shorter than
// 24 bytes has no room for it and the copy is skipped.
std::vector<uint8_t> type1(uint8_t len, const uint8_t uuid[16])
{
    std::vector<uint8_t> f(len, 0);
    f[0] = 1;
    f[4] = 1;
    f[5] = 2;
    f[6] = 3;
    f[7] = 4;
    if (len >= 24)
        std::memcpy(f.data() + 8, uuid, 16);
    return f;
}

// All bytes differ, so a swap within a field shows in the printed text.
const uint8_t kUuid[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                           0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// Runs a complete probe on a fresh machine for one version and UUID. The machine stays as it is
// afterwards, so a caller can look at further variables of the last run.
std::string uuid_for(int major, int minor, uint8_t bcd, const uint8_t uuid[16], uint8_t len = 27)
{
    ldrtest::fresh_machine();
    smbios_builder b;
    b.add(type1(len, uuid), {"Maker", "Product", "1.0", "SN1"});
    b.place(0xF0100, 0xF1000, major, minor, bcd);
    ldr::smbios_probe();
    return get("smbios.system.uuid");
}

TEST(Smbios, UuidByteOrder)
{
    EXPECT_EQ(uuid_for(2, 4, 0x24, kUuid), "00112233-4455-6677-8899-aabbccddeeff");
    // From version 2.6 on the first three fields are little-endian: stored 00 11 22 33 prints as
    // 33221100, while the last eight bytes keep their order. The 2.4 case above prints in stored
    // order.
    EXPECT_EQ(uuid_for(2, 6, 0x26, kUuid), "33221100-5544-7766-8899-aabbccddeeff");
    EXPECT_EQ(uuid_for(2, 6, 0x00, kUuid), "33221100-5544-7766-8899-aabbccddeeff");  // BCD 0: major/minor
    EXPECT_EQ(uuid_for(2, 6, 0x24, kUuid), "00112233-4455-6677-8899-aabbccddeeff");  // BCD wins
    EXPECT_EQ(uuid_for(2, 6, 0x2A, kUuid), "33221100-5544-7766-8899-aabbccddeeff");  // bad BCD digit
    // A UUID of only FF or only zero bytes means that none is set, so no variable may appear.
    uint8_t ff[16], zero[16] = {};
    std::memset(ff, 0xFF, 16);
    EXPECT_EQ(uuid_for(2, 6, 0x26, ff), "(unset)");
    EXPECT_EQ(uuid_for(2, 6, 0x26, zero), "(unset)");
    // SMBIOS 2.0 type 1 is 8 bytes long: no UUID from the string bytes after it.
    EXPECT_EQ(uuid_for(2, 0, 0x20, kUuid, 8), "(unset)");
    // These two read the variables left by the 2.0 table just probed: the strings are still found
    // although the UUID is absent.
    EXPECT_STREQ(get("smbios.system.maker"), "Maker");
    EXPECT_STREQ(get("smbios.version"), "2.0");
}

TEST(Smbios, StringsTotalsAndSockets)
{
    ldrtest::fresh_machine();
    smbios_builder b;
    std::vector<uint8_t> t0(24, 0);
    t0[0] = 0;
    t0[4] = 1;
    t0[5] = 2;
    t0[8] = 3;
    b.add(t0, {"Vendor", "Ver", "01/02/2023"});
    std::vector<uint8_t> t2(8, 0);
    t2[0] = 2;
    t2[4] = 1;
    t2[5] = 0;  // no product string
    t2[6] = 2;
    t2[7] = 9;  // no such string
    b.add(t2, {"Board Co", "B1"});
    std::vector<uint8_t> t3(9, 0);
    t3[0] = 3;
    t3[4] = 1;
    t3[6] = 2;
    t3[7] = 3;
    t3[8] = 4;
    b.add(t3, {"Case", "cv", "cs", "tag"});
    // Bit 6 of the status says that the socket is populated, and the low three bits equal to 1
    // that the processor is enabled. The four values cover both, enabled only, neither, and
    // populated with another state.
    for (uint8_t status : {0x41, 0x01, 0x00, 0x43}) {
        std::vector<uint8_t> t4(26, 0);
        t4[0] = 4;
        t4[24] = status;
        b.add(t4, {});
    }
    // These module sizes must not show up in the total below, because memory device structures are
    // present as well.
    for (uint8_t n : {1, 21, 0, 0x7F, 0x81}) {
        std::vector<uint8_t> t6(12, 0);
        t6[0] = 6;
        t6[10] = n;
        b.add(t6, {});
    }
    // With the top bit set the size is in KiB, so 0x8200 gives 512; otherwise it is in MiB, so
    // 2048 gives 2097152 KiB. An empty slot (0) and an unknown size (0xFFFF) add nothing.
    for (uint16_t size : {0x8200, 2048, 0, 0xFFFF}) {
        std::vector<uint8_t> t17(21, 0);
        t17[0] = 17;
        std::memcpy(t17.data() + 12, &size, 2);
        b.add(t17, {});
    }
    b.place(0xFFF00, 0x100000, 2, 8, 0x28);  // table above 1 MiB
    ldr::smbios_probe();
    EXPECT_STREQ(get("smbios.bios.vendor"), "Vendor");
    EXPECT_STREQ(get("smbios.bios.version"), "Ver");
    EXPECT_STREQ(get("smbios.bios.reldate"), "01/02/2023");
    EXPECT_STREQ(get("smbios.planar.maker"), "Board Co");
    EXPECT_STREQ(get("smbios.planar.product"), "(unset)");
    EXPECT_STREQ(get("smbios.planar.version"), "B1");
    EXPECT_STREQ(get("smbios.planar.serial"), "(unset)");
    EXPECT_STREQ(get("smbios.chassis.maker"), "Case");
    EXPECT_STREQ(get("smbios.chassis.version"), "cv");
    EXPECT_STREQ(get("smbios.chassis.serial"), "cs");
    EXPECT_STREQ(get("smbios.chassis.tag"), "tag");
    EXPECT_STREQ(get("smbios.socket.enabled"), "2");        // 0x41 and 0x01 (low bits 1)
    EXPECT_STREQ(get("smbios.socket.populated"), "2");      // 0x41 and 0x43
    EXPECT_STREQ(get("smbios.memory.enabled"), "2097664");  // devices: 512 + 2097152 KiB preferred
    EXPECT_STREQ(get("smbios.version"), "2.8");
}

TEST(Smbios, ModuleTotalWithoutDevices)
{
    ldrtest::fresh_machine();
    smbios_builder b;
    // The size is a power of two in MiB: 1 gives 2 MiB or 2^11 KiB, and 21 gives 2^31 KiB. The
    // total does not fit a signed 32-bit number. The values 0 and 0x7F add nothing.
    for (uint8_t n : {1, 21, 0, 0x7F}) {
        std::vector<uint8_t> t6(12, 0);
        t6[0] = 6;
        t6[10] = n;
        b.add(t6, {});
    }
    b.place(0xF0000, 0xF0800, 2, 3, 0);
    ldr::smbios_probe();
    EXPECT_STREQ(get("smbios.memory.enabled"), "2147485696");  // 2^11 + 2^31 KiB
    // With no processor structure the count is left unset instead of being reported as "0".
    EXPECT_EQ(ldr::var_get("smbios.socket.enabled"), nullptr);
}

TEST(Smbios, BadChecksumsAndTruncatedStringsAreSafe)
{
    ldrtest::fresh_machine();
    smbios_builder b;
    b.add(type1(27, kUuid), {"Maker"});
    b.place(0xF0000, 0xF1000, 2, 6, 0x26);
    phys(0xF0000)[20] ^= 0xFF;  // intermediate checksum broken
    ldr::smbios_probe();
    EXPECT_EQ(ldr::var_get("smbios.version"), nullptr);

    // A string set that runs to the very end of RAM (the guard page follows).
    ldrtest::fresh_machine("e820 0 0x9FC00 1\ne820 0x100000 0x300000 1\n");
    std::vector<uint8_t> t1 = type1(27, kUuid);
    t1[1] = 27;
    // RAM ends at 0x100000 + 0x300000 = 0x400000. The 27 formatted bytes and the 5 letters of
    // "Maker" fill the space exactly up to there, so reading one byte further touches the guard
    // page.
    uint32_t table_at = 0x400000 - 27 - 5;
    std::memcpy(phys(table_at), t1.data(), t1.size());
    std::memcpy(phys(table_at + 27), "Maker", 5);  // no terminator before the end of RAM
    uint8_t *e = phys(0xF0000);
    std::memset(e, 0, 31);
    std::memcpy(e, "_SM_", 4);
    e[5] = 31;
    e[6] = 2;
    e[7] = 6;
    std::memcpy(e + 16, "_DMI_", 5);
    uint16_t len = 32, n = 1;
    std::memcpy(e + 22, &len, 2);
    std::memcpy(e + 24, &table_at, 4);
    std::memcpy(e + 28, &n, 2);
    fix_sum(e + 16, 15, 5);
    fix_sum(e, 31, 4);
    ldr::smbios_probe();
    // The entry point is valid, so the version is set; only the string without a terminator is
    // dropped.
    EXPECT_STREQ(get("smbios.version"), "2.6");
    EXPECT_EQ(ldr::var_get("smbios.system.maker"), nullptr);
}

TEST(FirmwareFromConfig, AcpiTables)
{
    ldrtest::fresh_machine("rsdp 0x9FC00 0 BOCHS\\s 0x0FFE1234\nrsdp 0xE0000 2 ESEG 0x2000 0x3000\n");
    ldr::acpi_probe();
    EXPECT_STREQ(get("hint.acpi.0.oem"), "BOCHS ");  // the EBDA one wins
    EXPECT_STREQ(get("hint.acpi.0.rsdt"), "0x0ffe1234");
    ldrtest::fresh_machine("rsdp 0x9FC00 0 BOCHS 1 badsum\nrsdp 0xE0000 2 ESEG 0x2000 0x3000\n");
    ldr::acpi_probe();
    EXPECT_STREQ(get("hint.acpi.0.oem"), "ESEG");
    EXPECT_STREQ(get("hint.acpi.0.xsdt"), "0x0000000000003000");
    EXPECT_STREQ(get("hint.acpi.0.xsdt_length"), "36");
}

TEST(FirmwareFromConfig, SmbiosTableAgainstTheGuardPage)
{
    // Type 0 with strings, then a type 1 whose string set runs into the end of RAM.
    const char *config = "smbios_entry 0xF0000 2 6 0x26\n"
                         "smbios_table flush-end\n"
                         "smbios 0000000001020000030000000000000000000000 Vendor 1.0 2025-01-01\n"
                         "smbios 01000000010203040011223344556677889900aabbccddeeff0000 Maker Product\n"
                         "smbios_unterminated 1\n";
    ldrtest::fresh_machine(config);
    ldr::smbios_probe();
    EXPECT_STREQ(get("smbios.version"), "2.6");
    EXPECT_STREQ(get("smbios.bios.vendor"), "Vendor");
    EXPECT_STREQ(get("smbios.bios.reldate"), "2025-01-01");
    EXPECT_STREQ(get("smbios.system.maker"), "Maker");      // terminated before the end
    EXPECT_STREQ(get("smbios.system.product"), "(unset)");  // runs to the end of the table
    EXPECT_STREQ(get("smbios.system.uuid"), "33221100-5544-7766-8899-00aabbccddee");

    ldrtest::fresh_machine("smbios_entry 0xF0000 2 4 0x24 badsum\nsmbios 00000000 A\n");
    ldr::smbios_probe();
    EXPECT_EQ(ldr::var_get("smbios.version"), nullptr);
}

// Runs the memory map probe and then the command, and returns only what the command printed. The
// loader's copy is reset by hand so that a failing probe cannot show the previous map, and the
// transcript is cleared after the probe to leave out its messages.
std::string smap_lines(const std::string &config, int *result)
{
    ldrtest::fresh_machine(config);
    ldr::smap = ldr::smap_copy{0, nullptr, nullptr};
    ldr::smap_probe();
    bsim::clear_transcripts();
    *result = ldr::command_smap(1, nullptr);
    return ldrtest::screen();
}

TEST(Smap, Command)
{
    int r = -1;
    std::string out = smap_lines("e820_reply 20\n", &r);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out, "SMAP type=01 base=0000000000000000 len=000000000009fc00\n"
                   "SMAP type=02 base=000000000009fc00 len=0000000000000400\n"
                   "SMAP type=02 base=00000000000f0000 len=0000000000010000\n"
                   "SMAP type=01 base=0000000000100000 len=000000000fee0000\n"
                   "SMAP type=02 base=000000000ffe0000 len=0000000000020000\n"
                   "SMAP type=02 base=00000000fffc0000 len=0000000000040000\n"
                   "SMAP type=02 base=000000fd00000000 len=0000000300000000\n");
    out = smap_lines("", &r);  // 24-byte replies carry the attributes
    EXPECT_NE(out.find("SMAP type=01 base=0000000000000000 len=000000000009fc00 attr=01\n"),
              std::string::npos);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 7);
    // One reply without attributes is enough to drop the column for the whole map, while all seven
    // entries are still listed.
    out = smap_lines("e820_reply mixed\n", &r);
    EXPECT_EQ(out.find("attr="), std::string::npos);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 7);
    // A reply must have at least 20 bytes, the size of an entry without attributes, and at most
    // 24. Sizes of 19 and 25 make the command return 1, as does a machine with no map.
    out = smap_lines("e820_reply 19\n", &r);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(out, "");
    out = smap_lines("e820_reply 25\n", &r);
    EXPECT_EQ(r, 1);
    out = smap_lines("e820 none\n", &r);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(out, "");
}

TEST(Clock, MidnightsAndTornReads)
{
    ldrtest::fresh_machine("time 23:59:59\n");
    // 23:59:59 is 86399 seconds. Two seconds later the result is 86401 and not 1, because a passed
    // midnight adds a day and the time never runs backwards.
    EXPECT_EQ(ldr::loader_time(nullptr), 86399);
    bsim::advance_us(2000000);
    int t = 0;
    EXPECT_EQ(ldr::loader_time(&t), 86401);
    EXPECT_EQ(t, 86401);
    // The day is crossed in two steps of 12 hours with a read between them, so no whole day goes
    // by unread. 86401 + 43200 = 129601, and the next step lands one second after the second
    // midnight.
    bsim::advance_us(43200ull * 1000000);
    EXPECT_EQ(ldr::loader_time(nullptr), 129601);
    bsim::advance_us(43200ull * 1000000);  // a second midnight
    EXPECT_EQ(ldr::loader_time(nullptr), 172801);
    bsim::advance_us(3600ull * 1000000);
    EXPECT_EQ(ldr::loader_time(nullptr), 176401);

    ldrtest::fresh_machine("time 12:00:00\nrtc_torn 5\n");
    uint64_t before = bsim::counter("int1a.02");
    EXPECT_EQ(ldr::loader_time(nullptr), 43200);  // read 5 (untorn) and 6 agree
    EXPECT_EQ(bsim::counter("int1a.02") - before, 6u);

    ldrtest::fresh_machine("time 12:00:00\nrtc_torn 5000\n");
    before = bsim::counter("int1a.02");
    // The value is ignored here; the test only wants the retry loop to end when the clock never
    // settles.
    ldr::loader_time(nullptr);
    EXPECT_EQ(bsim::counter("int1a.02") - before, 1001u);  // gives up after 1000 more reads
}

}  // namespace
