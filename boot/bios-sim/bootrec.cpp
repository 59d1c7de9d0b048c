// Monitor service 2 seen from the machine: the Linux setup header found at 0x90000, the
// command line it points at and digests of the setup and ramdisk areas go to the report;
// --dump writes regions of memory at the end of the run.
#include <openssl/evp.h>

#include <cstdio>

#include "sim_machine.h"

namespace bsim {

namespace {

// Turns what a booted kernel was handed into report text, and copies chosen memory regions to
// files. boot_record() reads fixed header fields out of RAM, follows the command line pointer and
// hashes two areas through sha256_hex(). Dump requests take another path: parse_dump() makes one
// from text, set_dumps() stores the list, and write_dumps() walks it, so the list has to be set
// first. Both paths read the shared machine m.
constexpr uint32_t SETUP = 0x90000;

std::vector<dump_request> dumps;

std::string sha256_hex(uint32_t phys, uint64_t len)
{
    // The length is compared with what remains after phys, so no sum can wrap around.
    if (phys > m.ram_size || len > m.ram_size - phys)
        return "outside-ram";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(m.ram + phys, len, md, &n, EVP_sha256(), nullptr) != 1)
        return "error";
    std::string out;
    char b[3];
    for (unsigned i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", md[i]);
        out += b;
    }
    return out;
}

uint8_t get8(uint32_t phys) { return m.ram[phys]; }
uint16_t get16(uint32_t phys) { return static_cast<uint16_t>(m.ram[phys] | m.ram[phys + 1] << 8); }

}  // namespace

void set_dumps(const std::vector<dump_request> &d) { dumps = d; }

// Splits PHYS:LEN:FILE at the first two colons, so "0x90000:512:a:b" gives 0x90000, 512 and the
// file "a:b". On failure *out may already be partly filled.
bool parse_dump(const std::string &text, dump_request *out)
{
    size_t a = text.find(':');
    // Without a first colon b is npos too, so the next test covers both missing colons.
    size_t b = a == std::string::npos ? a : text.find(':', a + 1);
    if (b == std::string::npos || b + 1 >= text.size())
        return false;
    char *end;
    std::string phys = text.substr(0, a), len = text.substr(a + 1, b - a - 1);
    out->phys = strtoull(phys.c_str(), &end, 0);
    if (phys.empty() || *end)
        return false;
    out->len = strtoull(len.c_str(), &end, 0);
    if (len.empty() || *end)
        return false;
    out->file = text.substr(b + 1);
    return true;
}

std::string boot_record()
{
    // The size test puts the whole header at 0x90000 inside RAM, which is why the getters below
    // check nothing themselves.
    if (!m.left_real || !m.ram || m.ram_size < 0xA0000)
        return "";
    uint32_t setup_sects = get8(SETUP + 0x1F1);
    uint32_t ramdisk = get32(SETUP + 0x218), ramdisk_size = get32(SETUP + 0x21C);
    uint32_t cmd_line = get32(SETUP + 0x228);
    char buf[512];
    snprintf(buf, sizeof buf,
             "linux.setup_sects=%u\nlinux.boot_flag=0x%04x\nlinux.type_of_loader=0x%02x\n"
             "linux.loadflags=0x%02x\nlinux.ramdisk_image=0x%x\nlinux.ramdisk_size=0x%x\n"
             "linux.heap_end_ptr=0x%04x\nlinux.cmd_line_ptr=0x%x\n",
             setup_sects, get16(SETUP + 0x1FE), get8(SETUP + 0x210), get8(SETUP + 0x211), ramdisk,
             ramdisk_size, get16(SETUP + 0x224), cmd_line);
    std::string rep = buf;
    std::string cmdline;
    // A pointer beyond RAM gives an empty command line, and a string without a NUL stops at the
    // end of RAM.
    for (uint64_t p = cmd_line; p < m.ram_size && m.ram[p]; ++p)
        cmdline += static_cast<char>(m.ram[p]);
    rep += "linux.cmdline=" + cmdline + "\n";
    // The area is the boot sector plus setup_sects more: 4 gives 5 * 512 = 2560 bytes.
    rep += "linux.setup_sha256=" + sha256_hex(SETUP, (setup_sects + 1) * 512ull) + "\n";
    rep += "linux.ramdisk_sha256=" + sha256_hex(ramdisk, ramdisk_size) + "\n";
    return rep;
}

bool write_dumps()
{
    bool ok = true;
    for (const auto &d : dumps) {
        if (!m.ram || d.phys > m.ram_size || d.len > m.ram_size - d.phys) {
            fprintf(stderr, "bios-sim: dump 0x%llx:0x%llx lies outside RAM\n",
                    static_cast<unsigned long long>(d.phys), static_cast<unsigned long long>(d.len));
            ok = false;
            continue;
        }
        std::string data(reinterpret_cast<const char *>(m.ram + d.phys), d.len);
        // write_whole() stands before the && so that it still runs after an earlier request has
        // failed.
        ok = write_whole(d.file, data) && ok;
    }
    return ok;
}

}  // namespace bsim
