// Memory sizing from the E820 map and its fallbacks.
#include "bios/biosmem.h"
#include "fixture.h"

namespace {

// Runs the memory probe on machines whose firmware describes memory in different ways, and checks
// the sizes, the upper heap region and the load ceiling that come out. A row pairs a machine
// configuration with the expected results, and the table test sets up a new machine without a heap
// for it before probing. Two further tests count the firmware calls that a probe makes and check
// how a delay is passed on.
struct row {
    const char *name;
    const char *config;
    uint32_t basemem, extmem, heap_base, heap_size, top;
};

TEST(MemProbe, Table)
{
    const row rows[] = {
        {"default map (E820 only)", "", 639 * 1024, 0xFEE0000, 0xFCE0000, 0x300000, 0xFFE0000},
        {"no E820: E801", "e820 none\ne801 15360 3838\nmem88 65535\n", 639 * 1024, 260992 * 1024, 0xFCE0000,
         0x300000, 0xFFE0000},
        {"no E820, no E801: 88h capped at 0xFFFF KiB", "e820 none\ne801 none\nmem88 65535\n", 639 * 1024,
         0xFFFF * 1024, 0x100000 + 0xFFFF * 1024 - 0x300000, 0x300000, 0x100000 + 0xFFFF * 1024},
        {"no base area in the map: INT 12h", "e820 0x100000 0x7F00000 1\nint12 600\n", 600 * 1024, 0x7F00000,
         0x7D00000, 0x300000, 0x8000000},
        {"639 KiB / 2 GiB / 4 GiB",
         "e820 0 0x9FC00 1\ne820 0x100000 0x80000000 1\ne820 0x100000000 0x100000000 1\n", 639 * 1024,
         0x80000000, 0x80100000 - 0x300000, 0x300000, 0x80100000},
        {"region above 1 MiB is the upper heap",
         "e820 0 0x9FC00 1\ne820 0x100000 0xF00000 1\ne820 0x1000000 0x800000 2\ne820 0x1800000 0x2000000 1\n"
         "e820 0x4000000 0x400000 1\n",
         639 * 1024, 0xF00000, 0x1800000, 0x2000000, 0x1000000},
        {"small base area ignored, INT 12h used", "e820 0 0x40000 1\ne820 0x100000 0x400000 1\nint12 256\n",
         256 * 1024, 0x400000, 0x200000, 0x300000, 0x500000},
        {"less than 3 MiB: no upper heap", "e820 0 0x9FC00 1\ne820 0x100000 0x200000 1\n", 639 * 1024,
         0x200000, 0, 0, 0x300000},
        {"E801 sums saturate", "e820 none\ne801 65535 65535\n", 639 * 1024, 0xFFFFFFFF, 0xFFFFFFFF - 0x300000,
         0x300000, 0xFFFFFFFF},
    };
    // The E801 row shows the sums: 15360 KiB plus 3838 blocks of 64 KiB make 260992 KiB above the
    // first MiB, so memory ends at 0xFFE0000. The upper heap takes the last 3 MiB, from 0xFCE0000,
    // unless the map has a suitable region higher up.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        ldrtest::fresh_machine(r.config, false);
        ldr::mem_probe();
        EXPECT_EQ(ldr::bios_mem.basemem, r.basemem);
        EXPECT_EQ(ldr::bios_mem.extmem, r.extmem);
        EXPECT_EQ(ldr::bios_mem.high_heap_base, r.heap_base);
        EXPECT_EQ(ldr::bios_mem.high_heap_size, r.heap_size);
        EXPECT_EQ(ldr::bios_mem.extmem_top, r.top);
        EXPECT_EQ(ldr::bios_mem.load_ceiling, r.top);
    }
}

TEST(MemProbe, CallsMadeOnTheDefaultMap)
{
    ldrtest::fresh_machine("", false);
    ldr::mem_probe();
    // A usable map leaves the fallbacks uncalled. Without one, the second half expects a single
    // E820 attempt and then one call to each fallback.
    EXPECT_EQ(bsim::counter("int15.e820"), 7u);
    EXPECT_EQ(bsim::counter("int12"), 0u);
    EXPECT_EQ(bsim::counter("int15.e801"), 0u);
    ldrtest::fresh_machine("e820 none\ne801 none\n", false);
    ldr::mem_probe();
    EXPECT_EQ(bsim::counter("int15.e820"), 1u);
    EXPECT_EQ(bsim::counter("int12"), 1u);
    EXPECT_EQ(bsim::counter("int15.e801"), 1u);
    EXPECT_EQ(bsim::counter("int15.88"), 1u);
}

TEST(MemProbe, DelaySplitsMicroseconds)
{
    ldrtest::fresh_machine("", false);
    uint64_t t = bsim::now_us();
    ldr::delay(0x12345);
    EXPECT_EQ(bsim::now_us() - t, 0x12345u);
    // The count is split into 16-bit halves, high in CX and low in DX: 0x12345 becomes 1 and
    // 0x2345.
    EXPECT_EQ(ldr::bios_regs.ecx, 0x1u);
    EXPECT_EQ(ldr::bios_regs.edx, 0x2345u);
}

}  // namespace
