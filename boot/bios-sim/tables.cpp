// Firmware tables and memory images: files copied into RAM, ACPI root pointers and the
// SMBIOS entry point with its structure table, all built once at start. No RSDT, XSDT or
// other ACPI tables behind the root pointer.
#include <cctype>
#include <fstream>
#include <sstream>

#include "sim_machine.h"

namespace bsim {

namespace {

// Turns configuration lines into firmware data in the simulated RAM, in two stages. The line
// handlers check their values and only record them in the configuration; nothing touches RAM
// there. Later copy_images and build_tables read m.cfg and write through m.ram, the images first
// because the root pointers and SMBIOS data must overwrite whatever an image put at the same
// place. Checksum bytes come from byte_sum, which adds modulo 256: storing the negated sum in a
// byte that was zero makes the whole range add up to zero.
uint8_t byte_sum(const uint8_t *p, size_t n)
{
    uint8_t s = 0;
    while (n--)
        s = static_cast<uint8_t>(s + *p++);
    return s;
}

// Text with the escapes \xHH, \\, \t and \s, so that blanks and NULs can be written.
bool unescape(const std::string &in, std::string *out)
{
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            *out += in[i];
            continue;
        }
        // A lone backslash at the end has no escape letter to read, so the text is refused.
        if (i + 1 >= in.size())
            return false;
        char c = in[++i];
        if (c == '\\') {
            *out += '\\';
        } else if (c == 't') {
            *out += '\t';
        } else if (c == 's') {
            *out += ' ';
        } else if (c == 'x' && i + 2 < in.size() + 0 && isxdigit(static_cast<unsigned char>(in[i + 1])) &&
                   isxdigit(static_cast<unsigned char>(in[i + 2]))) {
            *out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
            // Steps over the two digits; the loop's own increment then leaves the escape. For \x41
            // at index 0, i is 1 at the x, becomes 3 here and 4 on the next round.
            i += 2;
        } else {
            return false;
        }
    }
    return true;
}

bool parse_hex_bytes(const std::string &hex, std::string *out)
{
    out->clear();
    // An empty string passes and gives no bytes, so a caller that needs a minimum length must
    // check it, as add_smbios does.
    if (hex.size() % 2)
        return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        if (!isxdigit(static_cast<unsigned char>(hex[i])) ||
            !isxdigit(static_cast<unsigned char>(hex[i + 1])))
            return false;
        *out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return true;
}

}  // namespace

bool set_phys_image(config_line &l)
{
    uint64_t addr;
    if (l.vals.size() != 2 || !parse_u64(l.vals[0], &addr) || addr >= 0xFFFFFFFFull)
        return l.refuse("phys_image takes an address and a file");
    // The file is read whole while the configuration is parsed. Whether it fits in RAM is checked
    // later, in copy_images.
    std::ifstream f(l.vals[1], std::ios::binary);
    if (!f)
        return l.refuse("cannot read '" + l.vals[1] + "'");
    std::ostringstream ss;
    ss << f.rdbuf();
    l.c.images.emplace_back(static_cast<uint32_t>(addr), ss.str());
    return true;
}

bool set_rsdp(config_line &l)
{
    // Works on a copy, so that taking off the trailing badsum word leaves the line's own values as
    // they were.
    std::vector<std::string> v = l.vals;
    bool bad = !v.empty() && v.back() == "badsum";
    if (bad)
        v.pop_back();
    // xsdt stays 0 when the line gives only four values.
    uint64_t addr, rev, rsdt, xsdt = 0;
    std::string oem;
    // The count is tested first, which makes v[0] to v[3] valid for the tests after it. The OEM
    // text is measured after unescaping, so \x20 counts as one of its six characters.
    if ((v.size() != 4 && v.size() != 5) || !parse_u64(v[0], &addr) || addr + 36 > 0x100000 ||
        !parse_u64(v[1], &rev) || rev > 255 || !unescape(v[2], &oem) || oem.size() > 6 ||
        !parse_u64(v[3], &rsdt) || rsdt > 0xFFFFFFFFu || (v.size() == 5 && !parse_u64(v[4], &xsdt)))
        return l.refuse("rsdp takes ADDR REVISION OEM RSDT [XSDT] [badsum]");
    l.c.rsdps.push_back({static_cast<uint32_t>(addr), static_cast<uint8_t>(rev), oem,
                         static_cast<uint32_t>(rsdt), xsdt, bad});
    return true;
}

bool set_smbios_entry(config_line &l)
{
    const auto &vals = l.vals;
    if ((l.nums.size() != 4 && !(vals.size() == 5 && vals[4] == "badsum")) || vals.size() < 4)
        return l.refuse("smbios_entry takes ADDR MAJOR MINOR BCD [badsum]");
    uint64_t a, ma, mi, b;
    // SMBIOS readers look for the anchor on 16-byte boundaries from 0xF0000 up, so an address that
    // is lower or not aligned could not be found.
    if (!parse_u64(vals[0], &a) || a % 16 || a < 0xF0000 || a + 32 > 0x100000 || !parse_u64(vals[1], &ma) ||
        ma > 255 || !parse_u64(vals[2], &mi) || mi > 255 || !parse_u64(vals[3], &b) || b > 255)
        return l.refuse("smbios_entry takes ADDR MAJOR MINOR BCD [badsum]");
    l.c.smbios_entry = static_cast<uint32_t>(a);
    l.c.smbios_major = static_cast<uint8_t>(ma);
    l.c.smbios_minor = static_cast<uint8_t>(mi);
    l.c.smbios_bcd = static_cast<uint8_t>(b);
    l.c.smbios_bad_sum = vals.size() == 5;
    return true;
}

bool set_smbios_table(config_line &l)
{
    // The flag wins over any address in build_tables, so smbios_table can be left as it is here.
    if (l.is("flush-end")) {
        l.c.smbios_flush_end = true;
        return true;
    }
    uint64_t v;
    if (!l.one(0xFFFFFFFFu, &v))
        return l.refuse("smbios_table takes an address or flush-end");
    l.c.smbios_table = static_cast<uint32_t>(v);
    return true;
}

bool add_smbios(config_line &l)
{
    config::smbios_struct st;
    // Four bytes are the SMBIOS structure header: type, length and a two-byte handle. 255 is the
    // limit because the length is kept in one byte.
    if (l.vals.empty() || !parse_hex_bytes(l.vals[0], &st.formatted) || st.formatted.size() < 4 ||
        st.formatted.size() > 255)
        return l.refuse("smbios takes the formatted bytes in hex (at least 4) and strings");
    for (size_t i = 1; i < l.vals.size(); ++i) {
        std::string str;
        // Inside a string set a NUL ends a string and an empty string ends the set, so either
        // would cut the structure short for a reader.
        if (!unescape(l.vals[i], &str) || str.empty() || str.find('\0') != std::string::npos)
            return l.refuse("bad smbios string '" + l.vals[i] + "'");
        st.strings.push_back(str);
    }
    // Stored only once every string has parsed, so a refused line adds no partial structure.
    l.c.smbios.push_back(st);
    return true;
}

bool build_tables(std::string *err)
{
    for (const auto &r : m.cfg.rsdps) {
        uint8_t *p = m.ram + r.addr;
        std::memset(p, 0, 36);
        std::memcpy(p, "RSD PTR ", 8);
        // A shorter OEM text is padded with the NULs left by the memset.
        std::memcpy(p + 9, r.oem.data(), std::min<size_t>(6, r.oem.size()));
        p[15] = r.revision;
        std::memcpy(p + 16, &r.rsdt, 4);
        uint32_t len = 36;
        std::memcpy(p + 20, &len, 4);
        std::memcpy(p + 24, &r.xsdt, 8);
        // The order matters: the first checksum covers bytes 0 to 19, the second all 36 including
        // the first one. Both bytes are still zero when summed. If the 20 bytes add up to 0x2F0,
        // the low byte is 0xF0 and 0x10 is stored.
        p[8] = static_cast<uint8_t>(-byte_sum(p, 20));
        p[32] = static_cast<uint8_t>(-byte_sum(p, 36));
        // Done after both sums, so this one changed byte spoils the 20-byte and the 36-byte
        // checksum together.
        if (r.bad_sum)
            p[8] ^= 0x55;
    }
    // Without structures no entry point is written either, even if an address for it was
    // configured.
    if (m.cfg.smbios.empty())
        return true;
    std::string table;
    for (size_t i = 0; i < m.cfg.smbios.size(); ++i) {
        const auto &st = m.cfg.smbios[i];
        std::string f = st.formatted;
        // The length byte is set from the real size, whatever the hex text had there.
        f[1] = static_cast<char>(f.size());
        table += f;
        for (const auto &str : st.strings)
            table += str + '\0';
        // A structure without strings still ends in two NULs, one here and one below. With the
        // single string AB the bytes are 41 42 00 00.
        if (st.strings.empty())
            table += '\0';
        table += '\0';
    }
    if (m.cfg.smbios_unterminated) {
        // Drop the closing NULs of the last string set (and its last string's NUL).
        while (!table.empty() && table.back() == '\0')
            table.pop_back();
    }
    // The entry point holds the table length in 16 bits.
    if (table.size() > 0xFFFF) {
        if (err)
            *err = "SMBIOS table longer than 65535 bytes";
        return false;
    }
    // With flush-end the last table byte is the last byte of RAM: 100 bytes in 0x1000000 bytes of
    // RAM start at 0xFFFF9C.
    uint32_t at =
        m.cfg.smbios_flush_end ? static_cast<uint32_t>(m.ram_size - table.size()) : m.cfg.smbios_table;
    // Added in 64 bits, since a table address near 4 GiB would wrap in 32 bits and seem to fit.
    if (at + uint64_t{table.size()} > m.ram_size) {
        if (err)
            *err = "SMBIOS table does not fit in RAM";
        return false;
    }
    std::memcpy(m.ram + at, table.data(), table.size());
    uint8_t *e = m.ram + m.cfg.smbios_entry;
    std::memset(e, 0, 31);
    std::memcpy(e, "_SM_", 4);
    e[5] = 31;
    e[6] = m.cfg.smbios_major;
    e[7] = m.cfg.smbios_minor;
    std::memcpy(e + 16, "_DMI_", 5);
    uint16_t len = static_cast<uint16_t>(table.size()), n = static_cast<uint16_t>(m.cfg.smbios.size());
    std::memcpy(e + 22, &len, 2);
    std::memcpy(e + 24, &at, 4);
    std::memcpy(e + 28, &n, 2);
    e[30] = m.cfg.smbios_bcd;
    // The inner checksum covers the 15 bytes from _DMI_ on, the outer one all 31 with the inner
    // byte among them, so the inner must be stored first and both must follow the other fields.
    e[21] = static_cast<uint8_t>(-byte_sum(e + 16, 15));
    e[4] = static_cast<uint8_t>(-byte_sum(e, 31));
    // Changes only the outer checksum; the _DMI_ part still adds up to zero.
    if (m.cfg.smbios_bad_sum)
        e[4] ^= 0x55;
    return true;
}

bool copy_images(std::string *err)
{
    // Memory images first; the machine's own structures go on top of them.
    for (const auto &[addr, bytes] : m.cfg.images) {
        // Images are copied in list order, so a later one wins where two overlap. When one does
        // not fit, those before it are already in RAM.
        if (addr + uint64_t{bytes.size()} > m.ram_size) {
            if (err)
                *err = "phys_image at " + std::to_string(addr) + " does not fit in RAM";
            return false;
        }
        std::memcpy(m.ram + addr, bytes.data(), bytes.size());
    }
    return true;
}

}  // namespace bsim
