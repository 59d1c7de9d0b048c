// The monitor and the dispatcher: the machine's (re)build, interrupt 0x31 routed to the
// service files, port I/O routed to the device that claims the port, service 2 recorded,
// and seam violations. The far calls modelled are the PnP BIOS's and
// the PXE ROM's (through a stub in the low arena).
#include <cstdarg>
#include <cstdio>

#include "sim_machine.h"

namespace bsim {

namespace {
std::map<uint16_t, port_handler> ports;  // I/O port -> the device that claimed it
}  // namespace

void set_flag(ldr::regblock *r, uint32_t flag, bool on)
{
    if (!(r->ctl & ldr::V86_FLAGS))
        return;
    if (on)
        r->eflags |= flag;
    else
        r->eflags &= ~flag;
}

bool reset(const std::string &config_text, std::string *err)
{
    config c;
    if (!parse_config(config_text, &c, err))
        return false;
    uint64_t top = ram_top(c);

    release_ram();
    ldr::lowmem_reset_for_sim();
    machine fresh;
    m = fresh;
    ports.clear();
    m.cfg = c;
    if (!map_ram(top, err) || !copy_images(err) || !build_tables(err) || !open_disks(err) || !open_cds(err))
        return false;
    write_low_memory();
    write_pnp_structure();
    pxe_reset();
    write_pxe_rom();
    serial_reset();
    isapnp_reset();

    m.clock_us = uint64_t{m.cfg.time_of_day_s} * 1000000;
    m.real_origin_us = host_us();
    m.last_key_us = now_us();
    return true;
}

const config &current() { return m.cfg; }

namespace {

// Which part of EAX selects the function of an interrupt.
// (cd: any function, when DL names the boot CD.)
enum class select { any, ah, ax, cd };

// One BIOS function the stand-in models. A new service is a file and rows here.
struct bios_service {
    uint8_t vector;
    select by;
    uint16_t function;
    const char *counter;  // report counter, or none when the handler counts itself
    void (*handler)(ldr::regblock *r);
};

constexpr bios_service services[] = {
    {0x10, select::ah, 0x0E, "int10.0e", int10_0e},
    {0x12, select::any, 0, "int12", int12},
    {0x13, select::cd, 0, nullptr, int13_cd},
    {0x13, select::any, 0, nullptr, int13},
    {0x15, select::ax, 0xE820, "int15.e820", int15_e820},
    {0x15, select::ax, 0xE801, "int15.e801", int15_e801},
    {0x15, select::ah, 0x88, "int15.88", int15_88},
    {0x15, select::ah, 0x86, "int15.86", int15_86},
    {0x16, select::ah, 0x00, "int16.00", int16_00},
    {0x16, select::ah, 0x01, "int16.01", int16_01},
    {0x1A, select::ah, 0x02, "int1a.02", int1a_02},
    {0x1A, select::ax, 0xB101, "int1a.b101", int1a_b101},
    {0x1A, select::ax, 0xB103, "int1a.b103", int1a_b103},
    {0x1A, select::ax, 0xB10A, "int1a.b10a", int1a_b10a},
};

bool selects(const bios_service &s, uint32_t eax, uint32_t edx)
{
    switch (s.by) {
    case select::cd: return is_cd_unit(edx & 0xFF);
    case select::any: return true;
    case select::ah: return ((eax >> 8) & 0xFF) == s.function;
    case select::ax: return (eax & 0xFFFF) == s.function;
    }
    return false;
}

}  // namespace

void dispatch(ldr::regblock *r, const uint32_t stack_args[4])
{
    if (r->ctl == ldr::V86_PNP_CALL && is_pnp_entry(r)) {
        pnp_far_call(r, stack_args);
        return;
    }
    if (r->ctl == ldr::V86_PXE_CALL && is_pxe_call(r)) {
        pxe_far_call(r);
        return;
    }
    if (r->ctl & ldr::V86_CALLF)
        seam_violation("far call %04x:%04x (ctl 0x%x) not modelled", r->addr >> 16, r->addr & 0xFFFF, r->ctl);
    if (r->ctl & ~ldr::V86_FLAGS)
        seam_violation("ctl 0x%x not modelled", r->ctl);
    uint32_t vec = r->addr;
    tracef("int %02xh eax=%08x ebx=%08x ecx=%08x edx=%08x es=%04x edi=%08x", vec, r->eax, r->ebx, r->ecx,
           r->edx, r->es, r->edi);
    bool known = false, by_ax = false;
    for (const auto &s : services) {
        if (s.vector != vec)
            continue;
        known = true;
        by_ax = by_ax || s.by == select::ax;
        if (!selects(s, r->eax, r->edx))
            continue;
        if (s.counter)
            count(s.counter);
        s.handler(r);
        return;
    }
    if (!known)
        seam_violation("INT %02xh not modelled", vec);
    // INT 1Ah names its functions by AX (the PCI BIOS calls are B1xxh).
    if (by_ax || vec == 0x1A)
        seam_violation("INT %02Xh AX=%04xh not modelled", vec, r->eax & 0xFFFF);
    seam_violation("INT %02Xh AH=%02xh not modelled", vec, (r->eax >> 8) & 0xFF);
}

uint8_t port_read(uint16_t port)
{
    auto it = ports.find(port);
    uint8_t v = (it != ports.end() && it->second.in) ? it->second.in(port, it->second.ctx) : 0xFF;
    tracef("in %x %02x", port, v);
    return v;
}

void port_write(uint16_t port, uint8_t value)
{
    tracef("out %x %02x", port, value);
    auto it = ports.find(port);
    if (it != ports.end() && it->second.out)
        it->second.out(port, value, it->second.ctx);
}

void claim_port(uint16_t port, const port_handler &h) { ports[port] = h; }

void record_leave(uint32_t seg, uint32_t sp)
{
    m.leave_seg = seg;
    m.leave_sp = sp;
    m.left_real = true;
}

void seam_violation(const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    fprintf(stderr, "bios-sim: seam violation: %s\n", buf);
    tracef("seam violation: %s", buf);
    finish(outcome::seam_violation, EXIT_SEAM_VIOLATION);
}

}  // namespace bsim
