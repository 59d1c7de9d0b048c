// The monitor and the dispatcher: the machine's (re)build, interrupt 0x31 routed to the
// service files, port I/O routed to the device that claims the port, service 2 recorded,
// and seam violations. Far calls (PnP BIOS, PXE) are not modelled.
#include <cstdarg>
#include <cstdio>

#include "machine.h"

namespace bsim {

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
    m.cfg = c;
    if (!map_ram(top, err) || !copy_images(err) || !build_tables(err) || !open_disks(err))
        return false;
    write_low_memory();
    serial_reset();

    m.clock_us = uint64_t{m.cfg.time_of_day_s} * 1000000;
    m.real_origin_us = host_us();
    m.last_key_us = now_us();
    return true;
}

const config &current() { return m.cfg; }

void dispatch(ldr::regblock *r, const uint32_t stack_args[4])
{
    (void)stack_args;
    if (r->ctl & ldr::V86_CALLF)
        seam_violation("far call %04x:%04x (ctl 0x%x) not modelled", r->addr >> 16, r->addr & 0xFFFF, r->ctl);
    if (r->ctl & ~ldr::V86_FLAGS)
        seam_violation("ctl 0x%x not modelled", r->ctl);
    uint32_t vec = r->addr;
    tracef("int %02xh eax=%08x ebx=%08x ecx=%08x edx=%08x es=%04x edi=%08x", vec, r->eax, r->ebx, r->ecx,
           r->edx, r->es, r->edi);
    switch (vec) {
    case 0x10:
        int10(r);
        break;
    case 0x12:
        int12(r);
        break;
    case 0x15:
        int15(r);
        break;
    case 0x16:
        int16(r);
        break;
    case 0x13:
        int13(r);
        break;
    case 0x1A:
        int1a(r);
        break;
    default:
        seam_violation("INT %02xh not modelled", vec);
    }
}

uint8_t port_read(uint16_t port)
{
    auto it = m.ports.find(port);
    uint8_t v = (it != m.ports.end() && it->second.in) ? it->second.in(port, it->second.ctx) : 0xFF;
    tracef("in %x %02x", port, v);
    return v;
}

void port_write(uint16_t port, uint8_t value)
{
    tracef("out %x %02x", port, value);
    auto it = m.ports.find(port);
    if (it != m.ports.end() && it->second.out)
        it->second.out(port, value, it->second.ctx);
}

void claim_port(uint16_t port, const port_handler &h) { m.ports[port] = h; }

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
