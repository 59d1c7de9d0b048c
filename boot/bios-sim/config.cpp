// Configuration of the machine: "key value" lines, "#" comments.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "machine.h"

namespace bsim {

bool parse_u64(const std::string &s, uint64_t *v)
{
    if (s.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long x = strtoull(s.c_str(), &end, 0);
    if (errno || *end || s[0] == '-')
        return false;
    *v = x;
    return true;
}

bool parse_config(const std::string &text, config *out, std::string *err)
{
    config c;
    c.e820 = default_e820();
    bool own_table = false;
    std::istringstream in(text);
    std::string line;
    int lineno = 0;
    auto fail = [&](const std::string &why) {
        if (err)
            *err = "config line " + std::to_string(lineno) + ": " + why;
        return false;
    };
    while (std::getline(in, line)) {
        ++lineno;
        auto hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        std::istringstream ls(line);
        std::string key;
        if (!(ls >> key))
            continue;
        std::vector<std::string> vals;
        for (std::string v; ls >> v;)
            vals.push_back(v);
        std::vector<uint64_t> nums;
        bool numeric = true;
        for (const auto &v : vals) {
            uint64_t x;
            if (!parse_u64(v, &x)) {
                numeric = false;
                break;
            }
            nums.push_back(x);
        }
        auto one = [&](uint64_t max, uint64_t *dst) {
            if (!numeric || nums.size() != 1 || nums[0] > max)
                return false;
            *dst = nums[0];
            return true;
        };
        uint64_t v = 0;
        if (key == "e820") {
            if (vals.size() == 1 && vals[0] == "none") {
                c.e820.clear();
                c.e820_none = true;
                own_table = true;
                continue;
            }
            if (!numeric || nums.size() != 3 || nums[2] > 0xFFFFFFFFu)
                return fail("e820 takes base, length and type");
            if (!own_table) {
                c.e820.clear();
                own_table = true;
            }
            c.e820_none = false;
            c.e820.push_back({nums[0], nums[1], static_cast<uint32_t>(nums[2])});
        } else if (key == "e801") {
            if (vals.size() == 1 && vals[0] == "none") {
                c.e801_none = true;
                continue;
            }
            if (!numeric || nums.size() != 2 || nums[0] > 0xFFFF || nums[1] > 0xFFFF)
                return fail("e801 takes CX and DX, or none");
            c.e801_cx = static_cast<int64_t>(nums[0]);
            c.e801_dx = static_cast<int64_t>(nums[1]);
        } else if (key == "int12" || key == "mem88" || key == "base_kib") {
            if (!one(0xFFFF, &v))
                return fail(key + " takes a KiB count up to 65535");
            (key == "int12" ? c.int12_kib : key == "mem88" ? c.mem88_kib : c.bda_base_kib) =
                static_cast<int64_t>(v);
        } else if (key == "ebda") {
            if (!one(0xFFFF, &v))
                return fail("ebda takes a segment");
            c.ebda_seg = static_cast<uint32_t>(v);
        } else if (key == "flags" || key == "bootdev" || key == "bootkind" || key == "pxe" ||
                   key == "bootinfo" || key == "image_end" || key == "bios_drive") {
            if (!one(0xFFFFFFFFu, &v))
                return fail(key + " takes a 32-bit number");
            uint32_t x = static_cast<uint32_t>(v);
            if (key == "flags") c.flags = x;
            else if (key == "bootdev") c.bootdev = x;
            else if (key == "bootkind") c.bootkind = x;
            else if (key == "pxe") c.pxe = x;
            else if (key == "bootinfo") c.bootinfo = x;
            else if (key == "image_end") c.image_end = x;
            else c.bios_drive = x & 0xFF;
        } else if (key == "time") {
            unsigned h, mi, s;
            char extra;
            if (vals.size() != 1 || sscanf(vals[0].c_str(), "%u:%u:%u%c", &h, &mi, &s, &extra) != 3 ||
                h > 23 || mi > 59 || s > 59)
                return fail("time takes HH:MM:SS");
            c.time_of_day_s = h * 3600 + mi * 60 + s;
        } else if (key == "quantum_us") {
            if (!one(1000000, &v) || v == 0)
                return fail("quantum_us takes 1 to 1000000");
            c.quantum_us = v;
        } else if (key == "idle_limit_s") {
            if (!one(1000000000, &v))
                return fail("idle_limit_s takes seconds");
            c.idle_limit_us = v * 1000000;
        } else if (key == "e820_reply") {
            if (vals.size() == 1 && vals[0] == "mixed") {
                c.e820_mixed = true;
                continue;
            }
            if (!one(64, &v) || v < 1)
                return fail("e820_reply takes a reply length or mixed");
            c.e820_reply = static_cast<uint32_t>(v);
        } else if (key == "uart_divisor") {
            if (!one(0xFFFF, &v))
                return fail("uart_divisor takes 0 to 65535");
            c.uart_divisor = static_cast<uint32_t>(v);
        } else if (key == "uart_stuck") {
            if (!one(1, &v))
                return fail("uart_stuck takes 0 or 1");
            c.uart_stuck = v == 1;
        } else if (key == "rtc_torn") {
            if (!one(100000, &v))
                return fail("rtc_torn takes a read count");
            c.rtc_torn = static_cast<uint32_t>(v);
        } else if (key == "disk") {
            // disk UNIT path=IMG [edd=none|2.1|3.0] [geometry=C/H/S] [writable] [fail=LBA:TIMES]
            disk_spec d;
            uint64_t unit;
            if (vals.size() < 2 || !parse_u64(vals[0], &unit) || unit > 0xFF)
                return fail("disk takes UNIT path=IMG [edd=none|2.1|3.0] [geometry=C/H/S] [writable] [fail=LBA:N]");
            d.unit = static_cast<uint32_t>(unit);
            d.edd = unit >= 0x80 ? 0x30 : 0;
            for (size_t i = 1; i < vals.size(); ++i) {
                const std::string &o = vals[i];
                if (o.rfind("path=", 0) == 0) {
                    d.path = o.substr(5);
                } else if (o == "edd=none" || o == "edd=2.1" || o == "edd=3.0") {
                    d.edd = o == "edd=none" ? 0 : o == "edd=2.1" ? 0x21 : 0x30;
                } else if (o.rfind("geometry=", 0) == 0) {
                    unsigned cc, hh, ss;
                    char extra;
                    if (sscanf(o.c_str() + 9, "%u/%u/%u%c", &cc, &hh, &ss, &extra) != 3 || !cc || cc > 65535 ||
                        !hh || hh > 256 || !ss || ss > 63)
                        return fail("bad geometry '" + o + "' (C/H/S, H at most 256, S at most 63)");
                    d.cyl = cc, d.heads = hh, d.spt = ss;
                } else if (o == "writable") {
                    d.writable = true;
                } else if (o.rfind("fail=", 0) == 0) {
                    auto colon = o.find(':');
                    uint64_t lba, times;
                    if (colon == std::string::npos || !parse_u64(o.substr(5, colon - 5), &lba) ||
                        !parse_u64(o.substr(colon + 1), &times) || times > 0xFFFFFFFFu)
                        return fail("bad fault '" + o + "' (fail=LBA:TIMES)");
                    d.fails.emplace_back(lba, static_cast<uint32_t>(times));
                } else {
                    return fail("unknown disk option '" + o + "'");
                }
            }
            if (d.path.empty())
                return fail("disk needs path=IMG");
            for (const auto &x : c.disks)
                if (x.unit == d.unit)
                    return fail("disk unit configured twice");
            c.disks.push_back(d);
        } else if (key == "bda_fixed_disks") {
            if (!one(255, &v))
                return fail("bda_fixed_disks takes 0-255");
            c.bda_fixed_disks = static_cast<int64_t>(v);
        } else if (key == "phys_image") {
            uint64_t addr;
            if (vals.size() != 2 || !parse_u64(vals[0], &addr) || addr >= 0xFFFFFFFFull)
                return fail("phys_image takes an address and a file");
            std::ifstream f(vals[1], std::ios::binary);
            if (!f)
                return fail("cannot read '" + vals[1] + "'");
            std::ostringstream ss;
            ss << f.rdbuf();
            c.images.emplace_back(static_cast<uint32_t>(addr), ss.str());
        } else if (key == "rsdp") {
            // rsdp ADDR REVISION OEM RSDT [XSDT] [badsum]
            std::vector<std::string> v = vals;
            bool bad = !v.empty() && v.back() == "badsum";
            if (bad)
                v.pop_back();
            uint64_t addr, rev, rsdt, xsdt = 0;
            std::string oem;
            if ((v.size() != 4 && v.size() != 5) || !parse_u64(v[0], &addr) || addr + 36 > 0x100000 ||
                !parse_u64(v[1], &rev) || rev > 255 || !unescape(v[2], &oem) || oem.size() > 6 ||
                !parse_u64(v[3], &rsdt) || rsdt > 0xFFFFFFFFu || (v.size() == 5 && !parse_u64(v[4], &xsdt)))
                return fail("rsdp takes ADDR REVISION OEM RSDT [XSDT] [badsum]");
            c.rsdps.push_back({static_cast<uint32_t>(addr), static_cast<uint8_t>(rev), oem,
                               static_cast<uint32_t>(rsdt), xsdt, bad});
        } else if (key == "smbios_entry") {
            // smbios_entry ADDR MAJOR MINOR BCD [badsum]
            if ((nums.size() != 4 && !(vals.size() == 5 && vals[4] == "badsum")) || vals.size() < 4)
                return fail("smbios_entry takes ADDR MAJOR MINOR BCD [badsum]");
            uint64_t a, ma, mi, b;
            if (!parse_u64(vals[0], &a) || a % 16 || a < 0xF0000 || a + 32 > 0x100000 || !parse_u64(vals[1], &ma) ||
                ma > 255 || !parse_u64(vals[2], &mi) || mi > 255 || !parse_u64(vals[3], &b) || b > 255)
                return fail("smbios_entry takes ADDR MAJOR MINOR BCD [badsum]");
            c.smbios_entry = static_cast<uint32_t>(a);
            c.smbios_major = static_cast<uint8_t>(ma);
            c.smbios_minor = static_cast<uint8_t>(mi);
            c.smbios_bcd = static_cast<uint8_t>(b);
            c.smbios_bad_sum = vals.size() == 5;
        } else if (key == "smbios_table") {
            if (vals.size() == 1 && vals[0] == "flush-end") {
                c.smbios_flush_end = true;
                continue;
            }
            if (!one(0xFFFFFFFFu, &v))
                return fail("smbios_table takes an address or flush-end");
            c.smbios_table = static_cast<uint32_t>(v);
        } else if (key == "smbios") {
            // smbios HEXBYTES [STRING...]: one structure; strings use the escapes (\\s a blank)
            config::smbios_struct st;
            if (vals.empty() || !parse_hex_bytes(vals[0], &st.formatted) || st.formatted.size() < 4 ||
                st.formatted.size() > 255)
                return fail("smbios takes the formatted bytes in hex (at least 4) and strings");
            for (size_t i = 1; i < vals.size(); ++i) {
                std::string str;
                if (!unescape(vals[i], &str) || str.empty() || str.find('\0') != std::string::npos)
                    return fail("bad smbios string '" + vals[i] + "'");
                st.strings.push_back(str);
            }
            c.smbios.push_back(st);
        } else if (key == "smbios_unterminated") {
            if (!one(1, &v))
                return fail("smbios_unterminated takes 0 or 1");
            c.smbios_unterminated = v == 1;
        } else if (key == "clock") {
            if (vals.size() != 1 || (vals[0] != "virtual" && vals[0] != "real"))
                return fail("clock takes virtual or real");
            c.real_time = vals[0] == "real";
        } else {
            return fail("unknown key '" + key + "'");
        }
    }
    if (c.bootinfo && (c.bootinfo < 0x1000 || c.bootinfo + 64 > 0x8000))
        return fail("bootinfo must lie in 0x1000-0x7FFF");
    if (c.image_end <= LOADER_BASE + LOWMEM_SIZE || c.image_end > 0x90000)
        return fail("image_end must lie above 0x20000 and at most at 0x90000");
    *out = c;
    return true;
}

}  // namespace bsim
