// The monitor's messages in protected mode: the exception dump, an unknown service and
// the round-trip benchmark's figures, written to COM1 by polling.
#include <stdint.h>

#include "layout.h"

namespace {

constexpr uint16_t COM1 = 0x3F8;

inline uint8_t inb(uint16_t port)
{
    uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

inline void outb(uint16_t port, uint8_t v) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }

void putc(char c)
{
    while (!(inb(COM1 + 5) & 0x20)) {
    }
    outb(COM1, static_cast<uint8_t>(c));
}

void puts(const char *s)
{
    for (; *s; ++s) {
        if (*s == '\n')
            putc('\r');
        putc(*s);
    }
}

void hex(uint32_t v, int digits)
{
    for (int i = digits - 1; i >= 0; --i)
        putc("0123456789abcdef"[(v >> (i * 4)) & 0xF]);
}

// Quotient and remainder by shift and subtract: no run-time library here.
uint64_t div64(uint64_t n, uint32_t d, uint32_t *rem = nullptr)
{
    uint64_t q = 0, r = 0;
    for (int i = 63; i >= 0; --i) {
        r = (r << 1) | ((n >> i) & 1);
        if (r >= d) {
            r -= d;
            q |= uint64_t{1} << i;
        }
    }
    if (rem)
        *rem = static_cast<uint32_t>(r);
    return q;
}

void dec(uint64_t v)
{
    char buf[24];
    int n = 0;
    do {
        uint32_t digit;
        v = div64(v, 10, &digit);
        buf[n++] = static_cast<char>('0' + digit);
    } while (v);
    while (n)
        putc(buf[--n]);
}

void field(const char *name, uint32_t v, int digits = 8)
{
    puts(name);
    hex(v, digits);
}

// The frame exc_common builds: pushal's registers, then vector, error code, EIP, CS,
// EFLAGS.
struct fault_frame {
    uint32_t edi, esi, ebp, esp, ebx, edx, ecx, eax;
    uint32_t vector, error, eip, cs, eflags;
};

}  // namespace

extern "C" void mon_dump(const fault_frame *f, uint32_t cr2)
{
    field("\nmonitor: exception ", f->vector, 2);
    field(" error ", f->error);
    field("\n eip ", f->eip);
    field(" cs ", f->cs, 4);
    field(" eflags ", f->eflags);
    field(" cr2 ", cr2);
    field("\n eax ", f->eax);
    field(" ebx ", f->ebx);
    field(" ecx ", f->ecx);
    field(" edx ", f->edx);
    field("\n esi ", f->esi);
    field(" edi ", f->edi);
    field(" ebp ", f->ebp);
    field(" esp ", f->esp);
    puts("\n");
}

extern "C" void mon_bad_service(uint32_t service)
{
    field("monitor: unknown service ", service);
    puts("\n");
}

extern "C" void mon_bench_report(uint32_t calls, uint64_t real_cycles, uint64_t pm_cycles)
{
    puts("monitor bench: INT 1Ah AH=02h x");
    dec(calls);
    puts("\n real mode: ");
    dec(div64(real_cycles, calls));
    puts(" cycles/call\n through INT 0x31: ");
    dec(div64(pm_cycles, calls));
    puts(" cycles/call\n ratio: ");
    // pm / real with two decimals; both scaled down until real fits 32 bits
    while (real_cycles >> 32) {
        real_cycles >>= 1;
        pm_cycles >>= 1;
    }
    uint32_t hundredths = 0;
    uint64_t r = real_cycles ? div64(pm_cycles * 100, static_cast<uint32_t>(real_cycles)) : 0;
    dec(div64(r, 100, &hundredths));
    putc('.');
    putc(static_cast<char>('0' + hundredths / 10));
    putc(static_cast<char>('0' + hundredths % 10));
    puts("\n");
}
