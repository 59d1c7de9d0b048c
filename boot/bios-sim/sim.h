// BIOS and monitor stand-in: simulated physical memory, a register-level dispatcher for
// the BIOS calls the loader makes, a virtual clock with a scripted keyboard, and a port map.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bios/platform.h"

namespace ldr {
// Host back end: forget the low arena when the machine is rebuilt.
void lowmem_reset_for_sim();
}  // namespace ldr

namespace bsim {

struct e820_entry {
    uint64_t base, len;
    uint32_t type;
};

// A BIOS disk unit backed by an image file.
struct disk_spec {
    uint32_t unit = 0;
    std::string path;
    uint32_t edd = 0;  // 0 none, 0x21, 0x30
    uint32_t cyl = 0, heads = 0, spt = 0;
    bool writable = false;
    std::vector<std::pair<uint64_t, uint32_t>> fails;  // LBA, transfers that fail
    int line = 0;                                      // configuration line, for messages
};

// A no-emulation boot CD backed by an ISO image.
struct cd_spec {
    uint32_t unit = 0;
    std::string path;
    bool nospec = false;                               // 4B01h fails
    std::vector<std::pair<uint64_t, uint32_t>> fails;  // LBA (2048-byte sectors), transfers that fail
    int line = 0;
};

// A PCI function of the PCI BIOS model.
struct pci_spec {
    uint32_t bus = 0, dev = 0, fn = 0;
    uint32_t vendor = 0, device = 0;
    uint32_t cls = 0, subclass = 0, progif = 0;
    bool fail_read = false;  // B10Ah fails for it
};

// A device node of the PnP BIOS model: its EISA ID (4 packed bytes) and resource data.
struct pnp_node_spec {
    uint8_t id[4] = {};
    std::string resources;
};

// The PnP BIOS model: absent unless configured; knobs for its failures.
struct pnp_bios_spec {
    bool present = false;
    bool seabios = false;     // every function returns 0x82
    uint32_t fn0_status = 0;  // function 0's status
    int32_t isa_status = 0;   // function 0x40: 0 with the port below, or a status
    uint32_t isa_port = 0, isa_cards = 0;
    int32_t fail_node = -1;  // this node number answers fail_status
    uint32_t fail_status = 0;
    uint32_t node_size = 0;  // function 0's node size (0: the largest node's)
};

// The PXE ROM as qemu's network ROM leaves it, with its UDP service over host sockets,
// and the knobs that break it.
struct pxe_rom_spec {
    bool present = false;
    bool bad_sig = false, len45 = false, bad_sum = false, bad_bang_sum = false, v1 = false;
    bool gci_fail = false;
    uint32_t open_status = 0;                   // UDP OPEN's status
    uint32_t client = 0, server = 0;            // the cached reply's addresses, network order
    uint32_t xid = 0x1234abcd;                  // its transaction id
    std::string sname, file = "pxeboot";        // its server name and boot file
    uint32_t drop_send = 0, drop_recv = 0;      // drop the Nth datagram (1 = first; 0 none)
    uint32_t write_fail = 0, write_status = 0;  // the Nth UDP WRITE answers this status
    bool long_read = false;                     // UDP READ reports more than was asked
};

// An ISA Plug and Play card: its 72-bit serial identifier and resource data.
struct isapnp_card_spec {
    uint8_t serial[9] = {};
    std::string resources;
    bool never_ready = false;  // its status never shows resource data ready
};

struct config {
    std::vector<e820_entry> e820;  // empty with e820_none: E820 fails
    bool e820_none = false;
    int64_t int12_kib = -1;  // -1: derived from the map
    bool e801_none = false;
    int64_t e801_cx = -1, e801_dx = -1;
    int64_t mem88_kib = -1;
    uint32_t ebda_seg = 0x9FC0;
    int64_t bda_base_kib = -1;
    uint32_t flags = 0, bootdev = 0, bootkind = 0, pxe = 0;
    uint32_t bootinfo = 0x7000;  // 0: no boot-information record
    uint32_t bios_drive = 0x80;
    uint32_t image_end = 0x70000;
    uint32_t time_of_day_s = 0;
    uint64_t quantum_us = 1000;
    uint64_t idle_limit_us = 600ull * 1000000;
    bool real_time = false;
    // E820 reply length: 20, 24, or 0 for "as asked" (24 when ECX >= 24); "mixed" alternates.
    uint32_t e820_reply = 0;
    bool e820_mixed = false;
    // 16550 on COM1: divisor left by the monitor, and a transmitter that never empties.
    uint32_t uart_divisor = 12;
    bool uart_stuck = false;
    // RTC: the next N reads alternate between the true time and one second later.
    uint32_t rtc_torn = 0;
    // Memory images copied into RAM at start: (physical address, bytes).
    std::vector<std::pair<uint32_t, std::string>> images;
    // Firmware tables built at start.
    struct rsdp_spec {
        uint32_t addr;
        uint8_t revision;
        std::string oem;
        uint32_t rsdt;
        uint64_t xsdt;
        bool bad_sum;
    };
    std::vector<rsdp_spec> rsdps;
    struct smbios_struct {
        std::string formatted;  // the length byte is filled in
        std::vector<std::string> strings;
    };
    std::vector<smbios_struct> smbios;
    uint32_t smbios_entry = 0xF0000;
    uint8_t smbios_major = 2, smbios_minor = 8, smbios_bcd = 0x28;
    bool smbios_bad_sum = false;
    uint32_t smbios_table = 0xF1000;
    bool smbios_flush_end = false;     // table against the guard page after RAM
    bool smbios_unterminated = false;  // the last string set lacks its closing NULs
    std::vector<disk_spec> disks;
    std::vector<cd_spec> cds;
    int64_t bda_fixed_disks = -1;  // -1: the number of fixed disks configured
    // PCI BIOS: the functions, and how B101h fails ("" when it answers).
    std::vector<pci_spec> pci;
    std::string pci_bios_fault;
    pnp_bios_spec pnp;
    pxe_rom_spec pxe_rom;
    uint32_t pxe_dhcp_server = 0;  // where datagrams to 255.255.255.255:67 go (network order)
    uint32_t net_time_scale = 1;   // virtual ms an empty UDP READ takes
    std::vector<pnp_node_spec> pnp_nodes;
    std::vector<isapnp_card_spec> isapnp_cards;
};

// Default table: what the PC firmware of a 256 MiB virtual machine reports.
std::vector<e820_entry> default_e820();

// Parses "key value" lines; false with a message that names the bad line.
bool parse_config(const std::string &text, config *out, std::string *err);
// The configuration keys with their argument forms and help (loader-sim --help-config).
std::string config_help();
// Parses a key script (lines typed with Enter, escapes, "@wait SECONDS").
bool parse_keys(const std::string &text, std::string *err);

constexpr uint32_t LOADER_BASE = 0x10000;
constexpr uint32_t ARGS_PHYS = 0x8F000;
constexpr uint32_t LOWMEM_SIZE = 0x10000;

// (Re)builds the machine from configuration text. False with a message when it is bad.
bool reset(const std::string &config_text, std::string *err = nullptr);
const config &current();

// Keys, clock, transcript, counters.
bool queue_keys(const std::string &script);
void set_clock_us(uint64_t us);
void advance_us(uint64_t us);
uint64_t now_us();
const std::string &transcript();
const std::string &serial_transcript();
void clear_transcripts();
const std::string &trace();
uint64_t counter(const std::string &name);
const std::map<std::string, uint64_t> &counters();

// Disk units: sector contents as the loader would see them (overlay first).
bool disk_sector(uint32_t unit, uint64_t lba, uint8_t out[512]);

// Simulated RAM.
uint8_t *ram();
uint64_t ram_size();

// Ports.
struct port_handler {
    uint8_t (*in)(uint16_t port, void *ctx);
    void (*out)(uint16_t port, uint8_t value, void *ctx);
    void *ctx;
};
void claim_port(uint16_t port, const port_handler &h);
// The ISA Plug and Play cards' states, in configuration order: "wait_for_key", "sleep",
// "isolation" or "config".
std::vector<std::string> isapnp_states();

// Where a run's results go (loader-sim); in-process runs leave them empty.
struct outputs {
    std::string transcript, report, trace, serial;
    bool in_process = true;
    bool video_stdout = false;  // the screen also goes to standard output as it is written
};
void set_outputs(const outputs &o);

// --dump PHYS:LEN:FILE: memory written at the end of the run.
struct dump_request {
    uint64_t phys, len;
    std::string file;
};
bool parse_dump(const std::string &text, dump_request *out);
void set_dumps(const std::vector<dump_request> &d);

// Modes for people: the screen on the host terminal and keys from raw stdin (with the
// real-time clock), and COM1 on a pseudo-terminal. Each returns false with a message.
bool attach_terminal(std::string *err);
bool attach_serial_pty(std::string *name, std::string *err);

enum class outcome { exit, leave_real, input_exhausted, seam_violation };
[[noreturn]] void finish(outcome how, int code);
[[noreturn]] void seam_violation(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Machine-side dispatch of the loader's seam.
void dispatch(ldr::regblock *r, const uint32_t stack_args[4]);
uint8_t port_read(uint16_t port);
void port_write(uint16_t port, uint8_t value);
void record_leave(uint32_t seg, uint32_t sp);

// Runs the loader's start code on the current machine; does not return.
[[noreturn]] void run_loader();

}  // namespace bsim
