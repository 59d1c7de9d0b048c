// ACPI root pointer and SMBIOS entry point: found in the BIOS areas and published as
// environment variables.
#include "bios/firmware.h"

#include "bios/platform.h"
#include "common/loader.h"

namespace ldr {

namespace {

// Searches low memory for the ACPI root pointer and the SMBIOS entry point, and publishes what
// they describe as environment variables. A candidate counts only if its signature matches and its
// bytes sum to zero. acpi_probe copies fields straight from the root pointer. smbios_probe walks
// the structure table, where smbios_one sets string variables at once and adds memory and socket
// counts to a smbios_walk, published after the walk.
constexpr u32 LOW_END = 0x100000;

// Sums modulo 256; a valid structure carries a checksum byte that brings the total to 0.
u8 sum(const u8 *p, usize n)
{
    u8 s = 0;
    while (n--)
        s = static_cast<u8>(s + *p++);
    return s;
}

// Goes through memcpy, as do rd32 and rd64, because table fields need not be aligned.
u16 rd16(const u8 *p)
{
    u16 v;
    memcpy(&v, p, 2);
    return v;
}

u32 rd32(const u8 *p)
{
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

u64 rd64(const u8 *p)
{
    u64 v;
    memcpy(&v, p, 8);
    return v;
}

// Root pointer in [phys, phys + len) on 16-byte steps; 0 when none. Candidates must
// lie wholly below 1 MiB.
u32 rsdp_scan(u32 phys, u32 len)
{
    for (u32 at = phys; at < phys + len && at + 20 <= LOW_END; at += 16) {
        const u8 *p = static_cast<const u8 *>(ptr_of(at));
        if (memcmp(p, "RSD PTR ", 8) == 0 && sum(p, 20) == 0)
            return at;
    }
    return 0;
}

void set_var(const char *name, const char *value) { var_set(name, value, 1); }

}  // namespace

void acpi_probe()
{
    // The word at 0x40E is a real-mode segment, so 0x9FC0 means address 0x9FC00. Zero means no
    // such area, and only the BIOS range below is scanned.
    u32 ebda = u32{rd16(static_cast<const u8 *>(ptr_of(0x40E)))} << 4;
    u32 at = ebda ? rsdp_scan(ebda, 1024) : 0;
    if (!at)
        at = rsdp_scan(0xE0000, 0x20000);
    if (!at)
        return;
    const u8 *p = static_cast<const u8 *>(ptr_of(at));
    char buf[32];
    snprintf(buf, sizeof buf, "0x%x", at);  // the physical address as %p prints it
    set_var("hint.acpi.0.rsdp", buf);
    // Revision byte 0 denotes ACPI 1.0 and is published as 1.
    int revision = p[15] ? p[15] : 1;
    snprintf(buf, sizeof buf, "%d", revision);
    set_var("hint.acpi.0.revision", buf);
    // The OEM field is six bytes with no terminator, so it is copied and closed here.
    char oem[7];
    memcpy(oem, p + 9, 6);
    oem[6] = '\0';
    set_var("hint.acpi.0.oem", oem);
    snprintf(buf, sizeof buf, "0x%08x", rd32(p + 16));
    set_var("hint.acpi.0.rsdt", buf);
    // The fields from offset 20 on exist only from revision 2.
    if (revision >= 2) {
        snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(rd64(p + 24)));
        set_var("hint.acpi.0.xsdt", buf);
        snprintf(buf, sizeof buf, "%d", static_cast<int>(rd32(p + 20)));
        set_var("hint.acpi.0.xsdt_length", buf);
    }
}

namespace {

struct smbios_walk {
    const u8 *table;
    const u8 *end;
    int version;
    // Sizes from type 17 records; module_kib holds those from type 6, used only when this stays 0.
    u64 device_kib;
    u64 module_kib;
    u8 enabled_sockets;
    u8 populated_sockets;
};

// One structure: its formatted part [p, p + len) and the string set after it, all
// bounded by the table end.
struct smbios_struct {
    const u8 *p;
    u32 len;
    // End of the whole table, not of this structure, since the string set has no stored length.
    const u8 *end;

    bool has(u32 off, u32 n = 1) const { return off + n <= len; }
    // A field past the formatted part reads as 0, which string() takes as "no string"; short
    // records from older versions thus need no special case.
    u8 byte(u32 off) const { return has(off) ? p[off] : 0; }
    // Strings are numbered from 1 and an empty one ends the set. With "Acme", "Box" and field
    // value 2, the first pass skips "Acme" and the second returns "Box"; value 3 yields null.
    const char *string(u32 field) const
    {
        u8 k = byte(field);
        if (!k)
            return nullptr;
        const u8 *s = p + len;
        for (int i = 1; s < end && *s; ++i) {
            const u8 *e = s;
            while (e < end && *e)
                ++e;
            if (e == end)
                return nullptr;  // runs past the table
            if (i == k)
                return reinterpret_cast<const char *>(s);
            s = e + 1;
        }
        return nullptr;
    }
};

void set_string(const smbios_struct &s, u32 field, const char *name)
{
    if (const char *v = s.string(field))
        set_var(name, v);
}

void set_uuid(const smbios_struct &s, int version)
{
    if (!s.has(8, 16))
        return;
    const u8 *u = s.p + 8;
    // All ones or all zeros means no UUID was assigned, so no variable is set.
    bool ff = true, zero = true;
    for (int i = 0; i < 16; ++i) {
        ff = ff && u[i] == 0xFF;
        zero = zero && u[i] == 0x00;
    }
    if (ff || zero)
        return;
    u32 a;
    u16 b, c;
    // From 2.6 on the first three fields are little-endian; earlier versions are read in byte
    // order. Bytes 33 22 11 00 print as 00112233 or as 33221100.
    if (version >= 0x0206) {
        a = rd32(u);
        b = rd16(u + 4);
        c = rd16(u + 6);
    } else {
        a = u32{u[0]} << 24 | u32{u[1]} << 16 | u32{u[2]} << 8 | u[3];
        b = static_cast<u16>(u[4] << 8 | u[5]);
        c = static_cast<u16>(u[6] << 8 | u[7]);
    }
    char buf[40];
    snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", a, b, c, u[8], u[9], u[10],
             u[11], u[12], u[13], u[14], u[15]);
    set_var("smbios.system.uuid", buf);
}

void smbios_one(smbios_walk &w, const smbios_struct &s)
{
    switch (s.byte(0)) {
    case 0:
        set_string(s, 4, "smbios.bios.vendor");
        set_string(s, 5, "smbios.bios.version");
        set_string(s, 8, "smbios.bios.reldate");
        break;
    case 1:
        set_string(s, 4, "smbios.system.maker");
        set_string(s, 5, "smbios.system.product");
        set_string(s, 6, "smbios.system.version");
        set_string(s, 7, "smbios.system.serial");
        set_uuid(s, w.version);
        break;
    case 2:
        set_string(s, 4, "smbios.planar.maker");
        set_string(s, 5, "smbios.planar.product");
        set_string(s, 6, "smbios.planar.version");
        set_string(s, 7, "smbios.planar.serial");
        break;
    case 3:
        set_string(s, 4, "smbios.chassis.maker");
        set_string(s, 6, "smbios.chassis.version");
        set_string(s, 7, "smbios.chassis.serial");
        set_string(s, 8, "smbios.chassis.tag");
        break;
    case 4:
        if (s.has(24)) {
            u8 status = s.byte(24);
            // The low three bits equal to 1 mean enabled and bit 6 means populated, so 0x41 counts
            // in both.
            if ((status & 7) == 1)
                ++w.enabled_sockets;
            if (status & 0x40)
                ++w.populated_sockets;
        }
        break;
    case 6:
        if (s.has(10)) {
            // Bit 7 is not part of the size. The rest is a power of two in MiB: n = 5 adds 2^15
            // KiB, or 32 MiB.
            int n = s.byte(10) & 0x7F;
            if (n >= 1 && n <= 21)
                w.module_kib += u64{1} << (n + 10);
        }
        break;
    case 17:
        if (s.has(12, 2)) {
            u16 size = rd16(s.p + 12);
            // 0 is an empty slot and 0xFFFF an unknown size. Bit 15 selects KiB over MiB: 0x8200
            // adds 512 KiB, 0x0400 adds 1048576 KiB.
            if (size != 0 && size != 0xFFFF)
                w.device_kib += (size & 0x8000) ? u64{size & 0x7FFFu} : u64{size} * 1024;
        }
        break;
    default: break;
    }
}

}  // namespace

void smbios_probe()
{
    const u8 *ep = nullptr;
    for (u32 at = 0xF0000; at + 32 <= LOW_END; at += 16) {
        const u8 *p = static_cast<const u8 *>(ptr_of(at));
        if (memcmp(p, "_SM_", 4) != 0)
            continue;
        u8 len = p[5];
        // At least 31 bytes are required because fields up to offset 30 are read below.
        if (len < 31 || at + len > LOW_END || sum(p, len) != 0)
            continue;
        // The inner "_DMI_" part has its own checksum over bytes 16 to 30.
        if (memcmp(p + 16, "_DMI_", 5) != 0 || sum(p + 16, 15) != 0)
            continue;
        ep = p;
        break;
    }
    if (!ep)
        return;

    int major = ep[6], minor = ep[7];
    u8 bcd = ep[30];
    // The BCD revision wins over bytes 6 and 7 when both digits are decimal: 0x26 gives 2.6, held
    // as 0x0206 in w.version.
    if (bcd && (bcd >> 4) <= 9 && (bcd & 0xF) <= 9) {
        major = bcd >> 4;
        minor = bcd & 0xF;
    }
    smbios_walk w{};
    w.version = major * 256 + minor;
    u32 addr = rd32(ep + 24);
    u16 length = rd16(ep + 22);
    u16 count = rd16(ep + 28);
    u32 phys;
    // The table must lie in memory as a whole before any of it is read.
    if (addr && length && addr <= 0xFFFFFFFFu - length && addr < 0xFFFFF000u &&
        phys_range(ptr_of(addr), length, &phys)) {
        w.table = static_cast<const u8 *>(ptr_of(addr));
        w.end = w.table + length;
        const u8 *p = w.table;
        // Stops at the stated count or when fewer than the four header bytes remain, whichever
        // comes first.
        for (u32 i = 0; i < count && w.end - p >= 4; ++i) {
            u32 flen = p[1];
            if (flen < 4 || flen > static_cast<u32>(w.end - p))
                break;
            smbios_struct s{p, flen, w.end};
            smbios_one(w, s);
            const u8 *q = p + flen;
            // The string set ends in two zero bytes, present even when there are no strings, so
            // the search starts right after the formatted part.
            while (q + 1 < w.end && !(q[0] == 0 && q[1] == 0))
                ++q;
            // Without that end mark the next structure cannot be found; the current one has
            // already been counted.
            if (q + 1 >= w.end)
                break;
            p = q + 2;
        }
    }

    char buf[32];
    snprintf(buf, sizeof buf, "%d.%d", major, minor);
    set_var("smbios.version", buf);
    // Both totals describe the same memory, so they are never added together.
    if (w.device_kib || w.module_kib) {
        snprintf(buf, sizeof buf, "%llu",
                 static_cast<unsigned long long>(w.device_kib ? w.device_kib : w.module_kib));
        set_var("smbios.memory.enabled", buf);
    }
    if (w.enabled_sockets) {
        snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(w.enabled_sockets));
        set_var("smbios.socket.enabled", buf);
    }
    if (w.populated_sockets) {
        snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(w.populated_sockets));
        set_var("smbios.socket.populated", buf);
    }
}

}  // namespace ldr
