// The loader's one seam to its surroundings: the monitor's register block, its two
// interrupts, address conversion, port I/O and the low-memory arena. Everything above
// this header is the same code in the i386 image and in the host build.
#pragma once

#include "stand/types.h"

namespace ldr {

// Register block of monitor interrupt 0x31.
struct regblock {
    u32 ctl, addr, es, ds, fs, gs, eax, ecx, edx, ebx, eflags, ebp, esi, edi;
};
static_assert(sizeof(regblock) == 56, "the monitor reads 14 words");

// ctl bits
constexpr u32 V86_ADDR = 0x10000;                   // addr is a far address, segment in the upper half
constexpr u32 V86_CALLF = 0x20000;                  // far call instead of interrupt
constexpr u32 V86_FLAGS = 0x40000;                  // return the flags
constexpr u32 V86_PNP_CALL = V86_ADDR | V86_CALLF;  // 0x30000, 4 stack words
constexpr u32 V86_PXE_CALL = V86_ADDR | V86_CALLF | V86_FLAGS;  // 0x70000, stub inside the loader

constexpr u32 EFL_CF = 0x0001;
constexpr u32 EFL_ZF = 0x0040;
constexpr u32 EFL_INITIAL = 0x202;

// The one static block that every BIOS caller fills.
extern regblock bios_regs;

// Monitor interrupt 0x31: BIOS interrupt or far call described by the block; the
// registers come back in it. stack_args (may be none) are the 4 words a far call gets.
void bios_call(regblock *r, const u32 stack_args[4] = nullptr);

// Monitor interrupt 0x30.
[[noreturn]] void monitor_exit(int code);               // service 0
[[noreturn]] void monitor_leave_real(u32 seg, u32 sp);  // service 2

// Address conversion: physical P <-> loader pointer.
void *ptr_of(u32 phys);
u32 phys_of(const void *p);
// False when [p, p + len) does not lie wholly in physical memory.
bool phys_range(const void *p, usize len, u32 *phys);
// Integer value of a pointer, for printing and alignment only.
usize ptr_value(const void *p);

struct segoff {
    u16 seg;
    u16 off;
};
// Real-mode address of [phys, phys + len); refuses (panics) when it passes 1 MiB.
segoff real_segoff(u32 phys, usize len);
// Real-mode address of a loader buffer.
inline segoff real_segoff_of(const void *p, usize len) { return real_segoff(phys_of(p), len); }

u8 port_in8(u16 port);
void port_out8(u16 port, u8 value);

// Static arena below 1 MiB; every buffer handed to the BIOS comes from here.
// Never released. Panics when exhausted.
void *lowmem_alloc(usize size, usize align);

// The fallback heap's bottom (without an upper heap area it spans up to the top of base
// memory): physical 0x90000, above the image, the loader's stack and the argument block.
constexpr u32 FALLBACK_HEAP_PHYS = 0x90000;
// Loader address of the fallback heap's bottom.
void *image_end();
// Physical base B of the loader.
u32 loader_base();

// Start-up sequence, entered from the start code with the argument block.
int loader_main(const u32 *args);

}  // namespace ldr
