// Inside the stand-in: the machine's state and what one service file needs of another.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "bios/platform.h"
#include "exit_codes.h"
#include "sim.h"

namespace bsim {

struct key_event {
    uint8_t ch;
    uint64_t wait_us;  // delay after the previous key was taken
};

// What several service files share; each service keeps the rest of its state in its own
// file (disks, the UART, the port map). Rebuilt whole by reset().
struct machine {
    config cfg;
    uint8_t *ram = nullptr;
    uint64_t ram_size = 0;
    uint64_t clock_us = 0;  // virtual time since midnight of day 0
    uint64_t real_origin_us = 0;
    uint64_t last_key_us = 0;
    std::deque<key_event> keys;
    std::deque<key_event> serial_keys;
    uint32_t rtc_reads = 0;
    std::string transcript, serial_out, trace;
    bool trace_cut = false;  // the trace reached its limit
    std::map<std::string, uint64_t> counters;
    uint32_t leave_seg = 0, leave_sp = 0;
    bool left_real = false;
    outputs out;
};

extern machine m;

// Memory (memory.cpp).
uint64_t ram_top(const config &c);  // RAM size the configuration asks for
bool map_ram(uint64_t top, std::string *err);
void release_ram();
void write_low_memory();  // BDA words, argument block and boot-information record
inline void put16(uint32_t phys, uint16_t v) { std::memcpy(m.ram + phys, &v, 2); }
inline void put32(uint32_t phys, uint32_t v) { std::memcpy(m.ram + phys, &v, 4); }
inline uint32_t get32(uint32_t phys)
{
    uint32_t v;
    std::memcpy(&v, m.ram + phys, 4);
    return v;
}
// Physical address of a real-mode buffer, checked against RAM.
uint32_t real_buffer(uint32_t seg, uint32_t off, uint32_t len, const char *what);
void int12(ldr::regblock *r);
void int15_e820(ldr::regblock *r);
void int15_e801(ldr::regblock *r);
void int15_88(ldr::regblock *r);

// Registers (monitor.cpp).
void set_flag(ldr::regblock *r, uint32_t flag, bool on);
inline void set_ax(ldr::regblock *r, uint32_t ax) { r->eax = (r->eax & 0xFFFF0000u) | (ax & 0xFFFF); }
inline void set_ah(ldr::regblock *r, uint32_t ah) { r->eax = (r->eax & 0xFFFF00FFu) | ((ah & 0xFF) << 8); }

// Report, counters and trace (report.cpp).
inline void count(const char *name) { ++m.counters[name]; }
void tracef(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Boot record and dumps (bootrec.cpp); a file written whole or not at all (report.cpp).
std::string boot_record();
bool write_dumps();
bool write_whole(const std::string &path, const std::string &data);

// Clock (clock.cpp).
uint64_t host_us();
void idle_tick();
void idle_advance(uint64_t us);  // as an idle poll that takes us, with the idle limit
void int15_86(ldr::regblock *r);
void int1a_02(ldr::regblock *r);

// Keyboard and screen (keyboard.cpp).
extern int term_fd;  // stdin in raw mode, or -1
void poll_host_input();
bool ready_in(const std::deque<key_event> &q);
void int10_0e(ldr::regblock *r);
void int16_00(ldr::regblock *r);
void int16_01(ldr::regblock *r);

// 16550 on COM1 (serial.cpp).
extern int pty_fd;  // COM1's pty master, or -1
void serial_reset();
void serial_drain();  // at the end of a run: lets a pty's far side read what is left

// Firmware tables (tables.cpp).
bool copy_images(std::string *err);
bool build_tables(std::string *err);

// INT 13h disks (disk.cpp).
bool open_disks(std::string *err);
void close_disks();
void int13(ldr::regblock *r);
// Every INT 13h call: its per-function and per-unit counters, and its status (AH, carry).
void int13_count(const ldr::regblock *r);
void int13_status(ldr::regblock *r, uint32_t status);

// INT 13h on the boot CD (cdrom.cpp).
bool open_cds(std::string *err);
void close_cds();
bool is_cd_unit(uint32_t unit);
void int13_cd(ldr::regblock *r);

// PCI BIOS, INT 1Ah B1xxh (pcibios.cpp).
void int1a_b101(ldr::regblock *r);
void int1a_b103(ldr::regblock *r);
void int1a_b10a(ldr::regblock *r);

// PnP BIOS: the installation structure, and the far calls to its entry (pnpbios.cpp).
void write_pnp_structure();
bool is_pnp_entry(const ldr::regblock *r);
void pnp_far_call(ldr::regblock *r, const uint32_t stack_args[4]);

// PXE ROM: its structures, cached reply and UDP service over host sockets (pxe.cpp).
void write_pxe_rom();
void pxe_reset();
bool is_pxe_call(const ldr::regblock *r);
void pxe_far_call(ldr::regblock *r);

// ISA Plug and Play cards on ports 0x279, 0xA79 and the read port (isapnp.cpp).
void isapnp_reset();

// Configuration (config.cpp); each service file applies its own keys.
bool parse_u64(const std::string &s, uint64_t *v);

// One configuration line being applied: its values and the configuration it changes.
struct config_line {
    int lineno;
    std::string key;
    std::vector<std::string> vals;
    std::vector<uint64_t> nums;  // the values as numbers, when all of them are
    bool numeric = true;
    config &c;
    bool &own_table;  // an e820 line has replaced the default map
    int &bootinfo_line, &image_end_line;
    std::string why;

    bool refuse(std::string text)
    {
        why = std::move(text);
        return false;
    }
    bool is(const char *word) const { return vals.size() == 1 && vals[0] == word; }
    // One number up to max.
    bool one(uint64_t max, uint64_t *dst) const
    {
        if (!numeric || nums.size() != 1 || nums[0] > max)
            return false;
        *dst = nums[0];
        return true;
    }
    // One number in [min, max] into *dst, or the refusal "KEY takes WHAT".
    template <typename T>
    bool number(uint64_t min, uint64_t max, T *dst, const char *what)
    {
        uint64_t v;
        if (!one(max, &v) || v < min)
            return refuse(key + " takes " + what);
        *dst = static_cast<T>(v);
        return true;
    }
    template <typename T>
    bool u32(T *dst)
    {
        return number(0, 0xFFFFFFFFu, dst, "a 32-bit number");
    }
    bool kib(int64_t *dst) { return number(0, 0xFFFF, dst, "a KiB count up to 65535"); }
    bool flag(bool *dst) { return number(0, 1, dst, "0 or 1"); }
};

bool set_phys_image(config_line &l);
bool set_rsdp(config_line &l);
bool set_smbios_entry(config_line &l);
bool set_smbios_table(config_line &l);
bool add_smbios(config_line &l);
// A disk or CD option fail=LBA:TIMES, added to *fails; false (refused) when malformed.
bool parse_fault(config_line &l, const std::string &opt, std::vector<std::pair<uint64_t, uint32_t>> *fails);
bool add_disk(config_line &l);
bool add_cd(config_line &l);
bool add_pci(config_line &l);
bool set_pci_preset(config_line &l);
bool set_pci_bios(config_line &l);
bool set_pnp_bios(config_line &l);
bool add_pnp_node(config_line &l);
bool add_isapnp_card(config_line &l);
bool set_pxe_rom(config_line &l);
bool set_addr(config_line &l, uint32_t *dst);

}  // namespace bsim
