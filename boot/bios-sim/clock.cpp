// The clock: virtual microseconds (or the host's, for people), the idle limit, the wait call
// (INT 15h 86h) and the RTC read (INT 1Ah 02h). No date, no alarm, no timer interrupt.
#include <time.h>
#include <unistd.h>

#include "sim_machine.h"

namespace bsim {

namespace {

uint32_t bcd(uint32_t v) { return ((v / 10) << 4) | (v % 10); }

}  // namespace

uint64_t host_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

void idle_tick() { idle_advance(m.cfg.quantum_us); }

void idle_advance(uint64_t us)
{
    if (m.cfg.real_time)
        usleep(static_cast<useconds_t>(us));
    else
        m.clock_us += us;
    if (term_fd < 0 && pty_fd < 0 && m.keys.empty() && m.serial_keys.empty() &&
        now_us() - m.last_key_us >= m.cfg.idle_limit_us)
        finish(outcome::input_exhausted, EXIT_INPUT_EXHAUSTED);
}

void set_clock_us(uint64_t us)
{
    m.clock_us = us;
    m.last_key_us = us;
}

void advance_us(uint64_t us)
{
    if (m.cfg.real_time)
        usleep(static_cast<useconds_t>(us));
    else
        m.clock_us += us;
}

uint64_t now_us()
{
    if (m.cfg.real_time)
        return uint64_t{m.cfg.time_of_day_s} * 1000000 + (host_us() - m.real_origin_us);
    return m.clock_us;
}

void int15_86(ldr::regblock *r)
{
    advance_us((uint64_t{r->ecx & 0xFFFF} << 16) | (r->edx & 0xFFFF));
    set_flag(r, ldr::EFL_CF, false);
}

// A read takes a quantum, so that a loader polling only the clock sees it move (the idle
// limit is left to the polls of keys and network).
void int1a_02(ldr::regblock *r)
{
    if (!m.cfg.real_time)
        m.clock_us += m.cfg.quantum_us;
    uint64_t s = (now_us() / 1000000) % 86400;
    if (m.rtc_reads < m.cfg.rtc_torn && (m.rtc_reads++ % 2))
        s = (s + 1) % 86400;  // a read torn across a seconds update
    r->ecx = (r->ecx & 0xFFFF0000u) | (bcd(static_cast<uint32_t>(s / 3600)) << 8) |
             bcd(static_cast<uint32_t>(s / 60 % 60));
    r->edx = (r->edx & 0xFFFF00FFu) | (bcd(static_cast<uint32_t>(s % 60)) << 8);
    set_flag(r, ldr::EFL_CF, false);
}

}  // namespace bsim
