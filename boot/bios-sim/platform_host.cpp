// Host back end of the loader's seam: every call lands in the BIOS stand-in.
#include <cstdint>

#include "bios/platform.h"
#include "common/loader.h"
#include "exit_codes.h"
#include "sim.h"

namespace ldr {

namespace {
u32 lowmem_next;  // physical bump pointer of the low arena
}

void bios_call(regblock *r, const u32 stack_args[4])
{
    // The registers must be the one static block, compared by address; a copy with equal contents
    // is refused.
    if (r != &bios_regs)
        bsim::seam_violation("register block is not the static block");
    bsim::dispatch(r, stack_args);
}

void monitor_exit(int code) { bsim::finish(bsim::outcome::exit, code); }

void monitor_leave_real(u32 seg, u32 sp)
{
    // Recorded before finish, which writes the report and ends the process.
    bsim::record_leave(seg, sp);
    bsim::finish(bsim::outcome::leave_real, bsim::EXIT_LEAVE_REAL);
}

void *ptr_of(u32 phys)
{
    if (phys >= bsim::ram_size())
        bsim::seam_violation("physical 0x%x lies outside RAM", phys);
    return bsim::ram() + phys;
}

u32 phys_of(const void *p)
{
    u32 phys;
    // A length of 0 accepts the address just past the end of RAM too, which ptr_of refuses.
    if (!phys_range(p, 0, &phys))
        bsim::seam_violation("pointer %p does not lie in simulated RAM", p);
    return phys;
}

bool phys_range(const void *p, usize len, u32 *phys)
{
    auto v = reinterpret_cast<uintptr_t>(p);
    auto base = reinterpret_cast<uintptr_t>(bsim::ram());
    uint64_t size = bsim::ram_size();
    // Each subtraction follows the test that keeps it from wrapping, and len is compared with the
    // room left rather than added to the address. On failure *phys is untouched.
    if (!base || v < base || v - base > size || len > size - (v - base))
        return false;
    *phys = static_cast<u32>(v - base);
    return true;
}

usize ptr_value(const void *p) { return reinterpret_cast<uintptr_t>(p); }

u8 port_in8(u16 port) { return bsim::port_read(port); }
void port_out8(u16 port, u8 value) { bsim::port_write(port, value); }

void *lowmem_alloc(usize size, usize align)
{
    u32 end = bsim::current().image_end;
    u32 start = end - bsim::LOWMEM_SIZE;
    // The arena is the LOWMEM_SIZE bytes that end at image_end. A pointer outside it, such as the
    // 0 left by a reset, restarts at the bottom.
    if (lowmem_next < start || lowmem_next > end)
        lowmem_next = start;
    if (align == 0)
        align = 1;
    // Rounds up by division, so the alignment need not be a power of two: 0x1003 aligned to 16
    // gives 0x1010.
    u32 at = static_cast<u32>((lowmem_next + align - 1) / align * align);
    if (at > end || size > end - at)
        loader_panic("low memory exhausted (%u bytes wanted)", static_cast<unsigned>(size));
    lowmem_next = at + static_cast<u32>(size);
    return ptr_of(at);
}

void lowmem_reset_for_sim() { lowmem_next = 0; }

void *image_end() { return ptr_of(FALLBACK_HEAP_PHYS); }
u32 loader_base() { return bsim::LOADER_BASE; }

}  // namespace ldr

namespace bsim {

void run_loader()
{
    // Drops allocations of an earlier run before the loader can ask for memory.
    ldr::lowmem_reset_for_sim();
    // The start code: keep B, pass the argument block, and exit with the result.
    const auto *args = static_cast<const uint32_t *>(ldr::ptr_of(ARGS_PHYS));
    int r = ldr::loader_main(args);
    // Ends in std::exit through finish, so control does not come back here.
    ldr::monitor_exit(r);
}

}  // namespace bsim
