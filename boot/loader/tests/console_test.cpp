// Consoles and boot flags, checked on the video transcript, the serial transcript and
// the port trace.
#include <string>

#include "common/boot_flags.h"
#include "common/console.h"
#include "fixture.h"

namespace {

using ldrtest::LoaderTest;

// A machine before the console probe: nothing active yet.
void before_probe(const std::string &config = "")
{
    // Must come first, because fresh_machine leaves the video console active. The lines below then
    // take the consoles back to their state before the probe.
    ldrtest::fresh_machine(config);
    ldr::vidconsole.flags = 0;
    ldr::comconsole.flags = 0;
    ldr::vidc_started = 0;
    ldr::comc = ldr::comconsole_state{0, 0};
}

// Drops carriage returns, so that expected text can be written with plain newlines.
std::string no_cr(const std::string &s)
{
    std::string out;
    for (char c : s)
        if (c != '\r')
            out += c;
    return out;
}

// A console counts as active when it serves either direction, input or output.
bool active(const ldr::console &c) { return (c.flags & (ldr::C_ACTIVEIN | ldr::C_ACTIVEOUT)) != 0; }

TEST(Consoles, NoVariableActivatesTheVideoConsole)
{
    before_probe();
    ldr::cons_probe();
    EXPECT_TRUE(active(ldr::vidconsole));
    EXPECT_FALSE(active(ldr::comconsole));
    EXPECT_STREQ(ldr::var_get("console"), "vidconsole");
    // The banner appears on the video console it announces, so the console must be active before
    // the line is printed.
    EXPECT_EQ(bsim::transcript(), "Consoles: internal video/keyboard  \r\n");
    EXPECT_EQ(bsim::serial_transcript(), "");
    EXPECT_EQ(ldr::var_unset("console"), 1);  // refused from now on
}

TEST(Consoles, BothNamedAtProbe)
{
    before_probe();
    // Set before the probe, which reads the variable to choose the consoles.
    ldr::var_set("console", "comconsole vidconsole", 1);
    ldr::cons_probe();
    EXPECT_TRUE(active(ldr::vidconsole));
    EXPECT_TRUE(active(ldr::comconsole));
    // The banner lists video first although the variable names comconsole first. The variable
    // itself keeps the order it was given.
    const std::string line = "Consoles: internal video/keyboard  serial port  \r\n";
    EXPECT_EQ(bsim::transcript(), line);
    EXPECT_EQ(bsim::serial_transcript(), line);
    EXPECT_STREQ(ldr::var_get("console"), "comconsole vidconsole");
    bsim::clear_transcripts();
    ldr::printf("x\n");  // CR LF on each
    EXPECT_EQ(bsim::transcript(), "x\r\n");
    EXPECT_EQ(bsim::serial_transcript(), "x\r\n");
}

TEST(Consoles, UnknownNamesAreRefused)
{
    before_probe();
    ldr::cons_probe();
    const std::string list = "Available consoles:\n    vidconsole\n    comconsole\n";
    // Three ways to fail: one unknown name next to a valid one, separators without a name, and an
    // empty value. In each case the whole list is refused and both the variable and the active
    // consoles stay as they were.
    for (const char *bad : {"vidconsole,bogus", " , ,", ""}) {
        bsim::clear_transcripts();
        EXPECT_EQ(ldr::var_set("console", bad, 1), 1) << bad;
        EXPECT_EQ(no_cr(bsim::transcript()), "no such console!\n" + list) << bad;
        EXPECT_STREQ(ldr::var_get("console"), "vidconsole");
        EXPECT_TRUE(active(ldr::vidconsole));
        EXPECT_FALSE(active(ldr::comconsole));
    }
    bsim::clear_transcripts();
    // A valid list replaces the active set, so the video console is switched off and not kept
    // beside the serial one.
    EXPECT_EQ(ldr::var_set("console", "comconsole", 1), 0);
    EXPECT_FALSE(active(ldr::vidconsole));
    EXPECT_TRUE(active(ldr::comconsole));
    ldr::printf("s");
    EXPECT_EQ(bsim::serial_transcript(), "s");
    EXPECT_EQ(bsim::transcript(), "");
    // An empty element between two commas is skipped, while a list with no name at all gives -1.
    EXPECT_EQ(ldr::cons_check("vidconsole,,comconsole"), 1);
    EXPECT_EQ(ldr::cons_check(" "), -1);
}

TEST(Consoles, TabIsEightBlanksOnVideo)
{
    ldrtest::fresh_machine();
    ldr::printf("a\tb");
    // Eight blanks follow the 'a'. A tab stop at column 8 would have given seven.
    EXPECT_EQ(bsim::transcript(), "a        b");
}

TEST(Consoles, VideoInitDrainsTenKeys)
{
    before_probe();
    // Twelve keys and no Enter: the probe discards the first ten, 'a' to 'j', and leaves "kl" to
    // be read.
    bsim::queue_keys("abcdefghijkl\\c");
    ldr::cons_probe();
    std::string rest;
    while (ldr::ischar())
        rest += static_cast<char>(ldr::getchar());
    EXPECT_EQ(rest, "kl");
}

std::string com_trace(const std::string &t)
{
    // Only the COM1 writes, one per line.
    std::string out;
    size_t at = 0;
    while (at < t.size()) {
        // On a last line without a newline nl is npos, and substr then takes all that remains. The
        // step at the end of the loop handles the same case.
        size_t nl = t.find('\n', at);
        std::string line = t.substr(at, nl - at);
        // Keeps writes to ports whose number begins with 3f and drops reads, whose number depends
        // on how often the status is polled.
        if (line.rfind("out 3f", 0) == 0)
            out += line + "\n";
        at = nl == std::string::npos ? t.size() : nl + 1;
    }
    return out;
}

TEST(Consoles, SerialSpeedChanges)
{
    before_probe();
    ldr::var_set("console", "comconsole", 1);
    ldr::cons_probe();
    EXPECT_STREQ(ldr::var_get("comconsole_speed"), "9600");  // divisor 12 left by the monitor
    bsim::clear_transcripts();
    EXPECT_EQ(ldr::var_set("comconsole_speed", "115200", 1), 0);
    // The divisor is 115200 / 115200 = 1. Writing 83 to 3fb opens the divisor latch, 3f8 and 3f9
    // take its low and high byte, and 03 closes the latch again so that 3f8 carries data once
    // more.
    EXPECT_EQ(com_trace(bsim::trace()), "out 3fb 83\nout 3f8 01\nout 3f9 00\nout 3fb 03\nout 3fc 03\n");
    EXPECT_NE(bsim::trace().find("out 3fc 03\nin 3fd "), std::string::npos);  // then the drain
    EXPECT_STREQ(ldr::var_get("comconsole_speed"), "115200");
    bsim::clear_transcripts();
    // 0x2580 is 9600, so the divisor is 115200 / 9600 = 12, or 0c. The variable keeps the text as
    // it was typed.
    EXPECT_EQ(ldr::var_set("comconsole_speed", "0x2580", 1), 0);
    EXPECT_EQ(com_trace(bsim::trace()), "out 3fb 83\nout 3f8 0c\nout 3f9 00\nout 3fb 03\nout 3fc 03\n");
    // Trailing letters, zero and an empty value are refused, as are speeds without a usable
    // divisor: 1 would need 115200, more than 16 bits hold, and 230400 would need less than one.
    for (const char *bad : {"9600baud", "0", "1", "230400", ""}) {
        bsim::clear_transcripts();
        EXPECT_EQ(ldr::var_set("comconsole_speed", bad, 1), 1) << bad;
        EXPECT_EQ(bsim::serial_transcript(), "Invalid speed\r\n") << bad;
        // A refused speed leaves the last accepted text in place.
        EXPECT_STREQ(ldr::var_get("comconsole_speed"), "0x2580");
    }
    EXPECT_EQ(ldr::var_unset("comconsole_speed"), 1);
}

TEST(Consoles, SpeedReadBackFromTheMonitorsDivisor)
{
    // The UART holds divisor 1, which is 115200. It is read back when comconsole is the only
    // console named or boot_multicons is set. The other rows get the default 9600, even the one
    // that lists comconsole beside vidconsole.
    struct row {
        const char *console;
        bool multicons;
        const char *speed;
    } rows[] = {
        {"comconsole", false, "115200"},
        {"vidconsole", true, "115200"},
        {"vidconsole", false, "9600"},
        {"comconsole vidconsole", false, "9600"},
    };
    for (const auto &r : rows) {
        // The machine is rebuilt for each row, or boot_multicons from the second row would still
        // be set in the third.
        before_probe("uart_divisor 1\n");
        ldr::var_set("console", r.console, 1);
        if (r.multicons)
            ldr::var_set("boot_multicons", "YES", 1);
        ldr::cons_probe();
        EXPECT_STREQ(ldr::var_get("comconsole_speed"), r.speed) << r.console << r.multicons;
    }
    // A valid comconsole_speed wins over the read-back.
    before_probe("uart_divisor 1\n");
    ldr::var_set("console", "comconsole", 1);
    // 115200 / 38400 = 3, the divisor looked for in the trace below.
    ldr::var_set("comconsole_speed", "38400", 1);
    ldr::cons_probe();
    EXPECT_STREQ(ldr::var_get("comconsole_speed"), "38400");
    EXPECT_NE(bsim::trace().find("out 3f8 03"), std::string::npos);  // divisor 3 programmed
}

TEST(Consoles, StuckTransmitterDropsAfter262144Polls)
{
    before_probe("uart_stuck 1\nidle_limit_s 100000\n");
    ldr::var_set("console", "comconsole", 1);
    ldr::cons_probe();
    // The probe may poll the status register as well, so only the polls of this one output call
    // are counted.
    uint64_t before = bsim::counter("com1.lsr");
    ldr::comconsole.output('x');
    EXPECT_EQ(bsim::counter("com1.lsr") - before, 262144u);
    EXPECT_EQ(bsim::serial_transcript(), "");
    // The data register was never written: the character is dropped once the polls run out, and
    // the loader does not hang.
    EXPECT_EQ(bsim::counter("com1.thr"), 0u);
}

TEST(Consoles, NullConsolePrintsNothing)
{
    before_probe();
    ldr::var_set("console", "nullconsole", 1);
    ldr::cons_probe();
    ldr::printf("hidden\n");
    EXPECT_EQ(bsim::transcript(), "");
    EXPECT_EQ(bsim::serial_transcript(), "");
    EXPECT_EQ(ldr::ischar(), 0);
    // With no console to read from, getchar returns -1 at once and does not wait for a key.
    EXPECT_EQ(ldr::getchar(), -1);
    EXPECT_STREQ(ldr::var_get("console"), "nullconsole");
}

TEST(Consoles, PanicUnderNullConsoleGoesStraightToReboot)
{
    // This style runs the test again in a new process, so the child does not depend on state left
    // by earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    before_probe();
    ldr::var_set("console", "nullconsole", 1);
    ldr::cons_probe();
    EXPECT_EXIT(ldr::loader_panic("muted"), testing::ExitedWithCode(1), "");
}

TEST(Consoles, SerialInput)
{
    before_probe();
    ldr::var_set("console", "comconsole", 1);
    ldr::cons_probe();
    // The first script line sends the keys after it to the serial port, where the active console
    // reads them.
    bsim::queue_keys("@serial\nok");
    char buf[16];
    ldr::console_getline(buf, sizeof buf);
    EXPECT_STREQ(buf, "ok");
    // Only the last four characters are compared, because the probe's banner comes before the
    // echo.
    EXPECT_EQ(bsim::serial_transcript().substr(bsim::serial_transcript().size() - 4), "ok\r\n");
}

TEST_F(LoaderTest, FlagsFromArgs)
{
    // -s gives 0x2 and -v gives 0x800. Letters may share a dash or have one each.
    EXPECT_EQ(ldr::flags_from_args("-sv"), 0x802u);
    EXPECT_EQ(ldr::flags_from_args("-s -v"), 0x802u);
    // The unknown 'x' adds nothing, and the 'v' has no dash of its own, so only 0x2 is left.
    EXPECT_EQ(ldr::flags_from_args("-sx v"), 0x2u);
    EXPECT_EQ(ldr::flags_from_args("-s-v"), 0x2u);  // '-' inside a group closes it
    EXPECT_EQ(ldr::flags_from_args("-aCdrgDmphsv"), 0x2011B863u);
    EXPECT_EQ(ldr::flags_from_args(nullptr), 0u);
    // A word that does not start with a dash is passed over, so kernel arguments may stand between
    // the flags.
    EXPECT_EQ(ldr::flags_from_args("root=/dev/sda1 -h"), 0x1000u);
    // Naming both consoles sets 0x20000000, and 0x1000 is added when the serial one comes first.
    // An empty first element is skipped, so ",comconsole" equals "comconsole".
    struct row {
        const char *console;
        uint32_t flags;
    } rows[] = {
        {"comconsole vidconsole", 0x20001000},
        {"vidconsole comconsole", 0x20000000},
        {"nullconsole", 0x10000},
        {",comconsole", 0x1000},
        {"vidconsole", 0},
    };
    for (const auto &r : rows) {
        ldr::var_set("console", r.console, 1);
        EXPECT_EQ(ldr::flags_from_args(""), r.flags) << r.console;
    }
    // Removed so that the console choice adds no bits and only boot_ddb is seen.
    ldr::var_unset("console");
    ldr::var_set("boot_ddb", "NO", 1);  // presence counts, not the value
    EXPECT_EQ(ldr::flags_from_args(""), 0x40u);
}

TEST_F(LoaderTest, FlagsToVars)
{
    ldr::flags_to_vars(0x1002);
    int n = 0;
    // The whole list is counted, which shows that the two set bits created two variables and
    // nothing else.
    for (ldr::env_var *v = ldr::env_list; v; v = v->next)
        ++n;
    EXPECT_EQ(n, 2);
    EXPECT_STREQ(ldr::var_get("boot_serial"), "YES");
    EXPECT_STREQ(ldr::var_get("boot_single"), "YES");
    ldr::flags_to_vars(0xFFFFFFFF);
    n = 0;
    for (ldr::env_var *v = ldr::env_list; v; v = v->next)
        ++n;
    // Bits without a variable are ignored. The two variables from the first call are set again and
    // not duplicated, so the total is one for each known flag.
    EXPECT_EQ(n, 11);
}

}  // namespace
