// The loader on the stand-in: start-up scenario, commands, exits and seam checks.
#include <cstdlib>

#include "bios/biosmem.h"
#include "fixture.h"
#include "sim_run.h"

namespace {

using ldrtest::lines_in_order;
using ldrtest::run_sim;

TEST(Startup, DefaultMachine)
{
    // Keys typed before the video console starts are drained by it: type after a pause.
    auto r = run_sim("", "@wait 1\nheap\nreboot\n");
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    std::string why;
    EXPECT_TRUE(lines_in_order(
        r.transcript,
        {"BIOS 639kB/260992kB available memory", "", "Tolva/x86 bootstrap loader, Revision 1.1",
         "\\([^@ ]+@[^,]+, .+\\)", "OK heap", "Active Allocations: \\d+/\\d+",
         "\\d+ bytes reserved \\d+ bytes allocated", "\\d+ fragments \\(\\d+ bytes fragmented\\)",
         "heap base at 0x[0-9a-f]+, top at 0x[0-9a-f]+, upper limit at 0x[0-9a-f]+", "OK reboot",
         "Rebooting..."},
        &why))
        << why;
    EXPECT_EQ(r.report_value("outcome"), "exit");
    EXPECT_EQ(r.report_value("bootinfo.base_kb"), "639");
    EXPECT_EQ(r.report_value("bootinfo.ext_kb"), "260992");
    EXPECT_EQ(r.report_value("calls.int15.86"), "1");
    // The pause before typing, then one second for the reboot; typing itself takes no time.
    EXPECT_EQ(r.report_value("virtual_us"), "2000000");
}

TEST(Startup, HeapPlacedInTheLastThreeMiB)
{
    // The threadsafe style runs the test binary anew for the child, so the loader starts there
    // without state left by other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The figures follow from the default machine: 260992 kB above 1 MiB end at 262016 kB, which
    // is 0xffe0000, and 3 MiB (0x300000) below that lies 0xfce0000. The load ceiling equals the
    // heap's bottom, so loaded data and the heap do not overlap.
    EXPECT_EXIT(
        {
            ldrtest::fresh_machine("", false);
            bsim::queue_keys("@wait 1\nreboot\n");
            std::atexit([] {
                fprintf(stderr, "bottom=%x top=%x ceiling=%x top_ext=%x\n", ldr::phys_of(ldr::heap_bottom),
                        ldr::phys_of(ldr::heap_top), ldr::bios_mem.load_ceiling, ldr::bios_mem.extmem_top);
            });
            bsim::run_loader();
        },
        testing::ExitedWithCode(0), "bottom=fce0000 top=ffe0000 ceiling=fce0000 top_ext=ffe0000");
}

// Without 3 MiB of extended memory there is no upper heap: the heap takes 0x90000 up to
// the top of base memory, clear of the loader's stack (0x70000-0x8FFFF) and its
// argument block.
TEST(Startup, FallbackHeapAboveTheStack)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The map gives 0x9fc00 bytes of base memory (639 KiB) and just 1 MiB from 0x100000, too
    // little for the upper heap. The expected top is therefore the end of the base range.
    EXPECT_EXIT(
        {
            ldrtest::fresh_machine("e820 0 0x9fc00 1\ne820 0x100000 0x100000 1\n", false);
            bsim::queue_keys("@wait 1\nreboot\n");
            std::atexit([] {
                fprintf(stderr, "bottom=%x top=%x\n", ldr::phys_of(ldr::heap_bottom),
                        ldr::phys_of(ldr::heap_top));
            });
            bsim::run_loader();
        },
        testing::ExitedWithCode(0), "bottom=90000 top=9fc00");
}

// A line feed counts only with a carriage return right before it. Empty text fails, so that a
// console which printed nothing cannot pass.
bool every_line_crlf(const std::string &t)
{
    for (size_t i = 0; i < t.size(); ++i)
        if (t[i] == '\n' && (i == 0 || t[i - 1] != '\r'))
            return false;
    return !t.empty();
}

TEST(Startup, SerialConsoleFromBootFlags)
{
    // With this flag alone the output must be in r.serial, and the empty transcript at the end
    // proves that nothing went to the video console as well.
    auto r = run_sim("flags 0x1000\n", "@serial\n@wait 1\nsmap\nreboot\n");
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text << r.report;
    std::string why;
    EXPECT_TRUE(
        lines_in_order(r.serial,
                       {"Consoles: serial port  ", "BIOS 639kB/260992kB available memory",
                        "Tolva/x86 bootstrap loader, Revision 1.1", "OK smap",
                        "SMAP type=01 base=0000000000000000 len=000000000009fc00 attr=01", "Rebooting..."},
                       &why))
        << why;
    EXPECT_TRUE(every_line_crlf(r.serial));
    EXPECT_EQ(r.transcript, "");  // the video console stays off
}

TEST(Startup, BothConsolesFromBootFlags)
{
    // This is the serial test's 0x1000 with bit 29 added. The two transcripts are compared whole,
    // so a line missing from either console or printed in another order fails.
    auto r = run_sim("flags 0x20001000\n", "@wait 1\nreboot\n");
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(r.transcript, r.serial);  // every line on both
    std::string why;
    EXPECT_TRUE(lines_in_order(r.transcript,
                               {"Consoles: internal video/keyboard  serial port  ", "Rebooting..."}, &why))
        << why;
    EXPECT_TRUE(every_line_crlf(r.transcript));
}

TEST(Startup, UnknownWordAndEmptyLines)
{
    // The empty line and the line of blanks only have to leave the prompt working: lines_in_order
    // tolerates whatever they print before the unknown word. The message names the first word, not
    // its argument.
    auto r = run_sim("", "@wait 1\n\n   \nfrobnicate now\nreboot\n");
    ASSERT_EQ(r.exit_code, 0);
    std::string why;
    EXPECT_TRUE(lines_in_order(r.transcript,
                               {"OK frobnicate now", "frobnicate: unknown command", "Rebooting..."}, &why))
        << why;
}

TEST(Startup, EmptyKeyScriptEndsWithInputExhausted)
{
    auto r = run_sim("", "");
    EXPECT_EQ(r.exit_code, bsim::EXIT_INPUT_EXHAUSTED);
    EXPECT_EQ(r.report_value("outcome"), "input_exhausted");
    // The prompt waited for the idle limit of virtual time.
    EXPECT_GE(std::stoull(r.report_value("virtual_us")), 600000000ull);
}

TEST(Startup, WaitDelaysTheNextKey)
{
    // Three seconds of waiting and one for the reboot give 4000000 microseconds, all of it
    // virtual, so the test itself does not take that long.
    auto r = run_sim("idle_limit_s 5\n", "@wait 3\nreboot\n");
    ASSERT_EQ(r.exit_code, 0) << r.report;
    EXPECT_EQ(std::stoull(r.report_value("virtual_us")), 4000000ull);
    r = run_sim("idle_limit_s 2\n", "@wait 3\nreboot\n");  // the wait outlasts nothing: a key is queued
    EXPECT_EQ(r.exit_code, 0);
}

TEST(Startup, BadConfigurationIsRefused)
{
    // Three kinds of bad input share one exit code: an e820 line with two numbers where the other
    // tests give three, an unknown keyword, and an unknown escape in the key script.
    auto r = run_sim("e820 1 2\n", "");
    EXPECT_EQ(r.exit_code, bsim::EXIT_CONFIG_ERROR);
    EXPECT_NE(r.stderr_text.find("config line 1"), std::string::npos) << r.stderr_text;
    r = run_sim("bogus 1\n", "");
    EXPECT_EQ(r.exit_code, bsim::EXIT_CONFIG_ERROR);
    r = run_sim("", "\\q\n");
    EXPECT_EQ(r.exit_code, bsim::EXIT_CONFIG_ERROR);
}

TEST(Startup, NoBootInformationRecord)
{
    auto r = run_sim("bootinfo 0\n", "@wait 1\nreboot\n");
    ASSERT_EQ(r.exit_code, 0);
    // report_value returns an empty string for a key that is not there, so this holds when the
    // report has no such line.
    EXPECT_EQ(r.report_value("bootinfo.base_kb"), "");
}

TEST(Seam, StackBufferToE820IsAViolation)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each EXPECT_EXIT below runs its statement in a child of its own, so registers set in one do
    // not carry over to the next. That is why every block fills in all the registers it needs.
    ldrtest::fresh_machine();
    EXPECT_EXIT(
        {
            uint8_t on_stack[20];
            ldr::segoff so = ldr::real_segoff_of(on_stack, sizeof on_stack);
            ldr::bios_regs.ctl = ldr::V86_FLAGS;
            ldr::bios_regs.addr = 0x15;
            ldr::bios_regs.eax = 0xE820;
            ldr::bios_regs.ecx = 20;
            ldr::bios_regs.edx = ldr::SMAP_SIG;
            ldr::bios_regs.es = so.seg;
            ldr::bios_regs.edi = so.off;
            ldr::bios_call(&ldr::bios_regs);
        },
        testing::ExitedWithCode(bsim::EXIT_SEAM_VIOLATION),
        "seam violation: pointer .* does not lie in simulated RAM");
    // ffff:ffff is 0xFFFF0 + 0xFFFF = 0x10FFEF, past 1 MiB. Here the segment and offset are set by
    // hand, so the check must come from the call itself and not from the address conversion.
    EXPECT_EXIT(
        {
            ldr::bios_regs.ctl = ldr::V86_FLAGS;
            ldr::bios_regs.addr = 0x15;
            ldr::bios_regs.eax = 0xE820;
            ldr::bios_regs.ecx = 20;
            ldr::bios_regs.edx = ldr::SMAP_SIG;
            ldr::bios_regs.es = 0xFFFF;  // a real-mode address past RAM's low window
            ldr::bios_regs.edi = 0xFFFF;
            ldr::bios_call(&ldr::bios_regs);
        },
        testing::ExitedWithCode(bsim::EXIT_SEAM_VIOLATION), "E820 buffer ffff:ffff");
    EXPECT_EXIT(
        {
            ldr::bios_regs.ctl = 0;
            ldr::bios_regs.addr = 0x14;
            ldr::bios_call(&ldr::bios_regs);
        },
        testing::ExitedWithCode(bsim::EXIT_SEAM_VIOLATION), "INT 14h not modelled");
    // 0xFFFF0 + 0x20 is 0x100010, 16 bytes past 1 MiB. This is the loader's own panic, not a seam
    // violation, hence the different exit code.
    EXPECT_EXIT(ldr::real_segoff(0xFFFF0, 0x20), testing::ExitedWithCode(bsim::EXIT_INPUT_EXHAUSTED),
                "panic: real-mode buffer 0xffff0\\+32 passes 1 MiB");
}

TEST(Seam, MonitorServices)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ldrtest::fresh_machine();
    EXPECT_EXIT(ldr::monitor_leave_real(0x9000, 0xee00), testing::ExitedWithCode(bsim::EXIT_LEAVE_REAL),
                "leave_real");
    // The argument comes back as the exit status of the process, and the bracketed text shows the
    // same number.
    EXPECT_EXIT(ldr::loader_exit(3), testing::ExitedWithCode(3), "\\[exit 3\\]");
}

TEST(Seam, AddressConversion)
{
    ldrtest::fresh_machine();
    EXPECT_EQ(ldr::phys_of(ldr::ptr_of(0x12345)), 0x12345u);
    uint32_t phys = 0;
    EXPECT_TRUE(ldr::phys_range(ldr::ptr_of(0x1000), 16, &phys));
    EXPECT_EQ(phys, 0x1000u);
    int local = 0;
    // A host variable has no physical address, and a range that starts 8 bytes before the end of
    // RAM but asks for 16 does not fit: both ends of the range matter, not just its start.
    EXPECT_FALSE(ldr::phys_range(&local, 4, &phys));
    EXPECT_FALSE(ldr::phys_range(ldr::ptr_of(static_cast<uint32_t>(bsim::ram_size() - 8)), 16, &phys));
    // The segment is the address divided by 16 and the offset is the remainder, below 16: 0x12345
    // becomes 1234:5. The first buffer ends at exactly 0xA0000, well within 1 MiB.
    ldr::segoff so = ldr::real_segoff(0x9FC00, 0x400);
    EXPECT_EQ(so.seg, 0x9FC0);
    EXPECT_EQ(so.off, 0);
    so = ldr::real_segoff(0x12345, 1);
    EXPECT_EQ(so.seg, 0x1234);
    EXPECT_EQ(so.off, 5);
    // Low arena: inside the image range, below 1 MiB, aligned.
    void *a = ldr::lowmem_alloc(20, 16);
    void *b = ldr::lowmem_alloc(3, 64);
    EXPECT_EQ(ldr::phys_of(a) % 16, 0u);
    EXPECT_EQ(ldr::phys_of(b) % 64, 0u);
    EXPECT_GE(ldr::phys_of(a), 0x10000u);
    EXPECT_LT(ldr::phys_of(b), 0x70000u);
    // BDA words.
    uint16_t w;
    ldr::memcpy(&w, ldr::ptr_of(0x413), 2);
    EXPECT_EQ(w, 639);
    // The word at 0x40E is the segment of the extended BIOS data area. It must agree with the base
    // memory size above: 639 KiB is 0x9FC00, so the segment is 0x9FC0.
    ldr::memcpy(&w, ldr::ptr_of(0x40E), 2);
    EXPECT_EQ(w, 0x9FC0);
    // Unclaimed ports read 0xFF; accesses go to the trace.
    EXPECT_EQ(ldr::port_in8(0x2FD), 0xFF);
    ldr::port_out8(0x80, 0x12);
    EXPECT_NE(bsim::trace().find("in 2fd ff"), std::string::npos);
    EXPECT_NE(bsim::trace().find("out 80 12"), std::string::npos);
}

TEST(Sim, ClockAndKeys)
{
    ldrtest::fresh_machine("time 23:59:59\nquantum_us 500\n");
    auto rtc = [] {
        ldr::bios_regs.ctl = ldr::V86_FLAGS;
        ldr::bios_regs.addr = 0x1A;
        ldr::bios_regs.eax = 0x0200;
        ldr::bios_call(&ldr::bios_regs);
        // INT 1Ah AH=02h returns BCD: hours in CH, minutes in CL, seconds in DH. CX moves up by 8
        // bits and DH fills the low byte, so 23:59:59 reads as 0x235959.
        return (ldr::bios_regs.ecx & 0xFFFF) << 8 | ((ldr::bios_regs.edx >> 8) & 0xFF);
    };
    EXPECT_EQ(rtc(), 0x235959u);
    ldr::delay(2000000);
    EXPECT_EQ(rtc(), 0x000001u);  // midnight rolls over
    uint64_t t = bsim::now_us();
    EXPECT_EQ(ldr::ischar(), 0);
    EXPECT_EQ(bsim::now_us() - t, 500u);  // a fruitless poll costs one quantum
    bsim::queue_keys("@wait 1\nab\\c");
    // The clock is read again after queueing, so the difference covers only the virtual second
    // that getchar has to sit through before 'a' arrives.
    t = bsim::now_us();
    EXPECT_EQ(ldr::getchar(), 'a');
    EXPECT_GE(bsim::now_us() - t, 1000000u);
    EXPECT_EQ(ldr::ischar(), 1);
    EXPECT_EQ(ldr::getchar(), 'b');
    // Two getchar calls make two reads. The ischar polls in between must not count here, since
    // they only look for a key.
    EXPECT_EQ(bsim::counter("int16.00"), 2u);
}

TEST(Sim, KeyScriptEscapes)
{
    ldrtest::fresh_machine();
    // C++ halves the backslashes first, so the script holds \t, \\, \x41, \r, \n and \c. The first
    // five each give one key; \c adds none, as the expected string shows.
    ASSERT_TRUE(bsim::queue_keys("a\\tb\\\\\\x41\\r\\n\\c"));
    std::string got;
    while (ldr::ischar())
        got += static_cast<char>(ldr::getchar());
    EXPECT_EQ(got, "a\tb\\A\r\n");
    // ZZ is not hexadecimal, so the script is refused with false.
    EXPECT_FALSE(bsim::queue_keys("\\xZZ"));
}

}  // namespace
