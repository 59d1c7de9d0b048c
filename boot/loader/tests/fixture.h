// In-process test support: a fresh stand-in machine, heap and environment per test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bios/firmware.h"
#include "bios/platform.h"
#include "common/console.h"
#include "common/loader.h"
#include "exit_codes.h"
#include "sim.h"

namespace ldrtest {

// Transcript without the carriage returns the console adds before each newline.
inline std::string screen()
{
    std::string out;
    for (char c : bsim::transcript())
        if (c != '\r')
            out += c;
    return out;
}

inline std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::string cur;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(cur);
            cur.clear();
        } else if (c != '\r') {
            cur += c;
        }
    }
    if (!cur.empty())
        lines.push_back(cur);
    return lines;
}

// Machine from config text; the heap spans 1 MiB at physical 0x200000.
inline void fresh_machine(const std::string &config = "", bool with_heap = true)
{
    std::string err;
    ASSERT_TRUE(bsim::reset(config, &err)) << err;
    ldr::env_list = nullptr;
    ldr::opt = ldr::opt_state{1, 0, 0, nullptr, 1, ""};
    ldr::pager = ldr::pager_state{-1, 0};
    ldr::memset(&ldr::bios_regs, 0, sizeof ldr::bios_regs);
    ldr::bios_regs.eflags = ldr::EFL_INITIAL;
    // The video console active, as after a probe without the `console` variable.
    ldr::vidconsole.flags = ldr::C_PRESENTIN | ldr::C_PRESENTOUT | ldr::C_ACTIVEIN | ldr::C_ACTIVEOUT;
    ldr::comconsole.flags = 0;
    ldr::vidc_started = 1;
    ldr::comc = ldr::comconsole_state{0, 0};
    ldr::loader_clock = ldr::clock_state{-1, 0};
    if (with_heap) {
        // 1 MiB at 0x200000, or inside the image range on a machine without that much.
        bool big = bsim::ram_size() >= 0x300000;
        ldr::heap_bottom = ldr::ptr_of(big ? 0x200000 : 0x30000);
        ldr::heap_top = ldr::ptr_of(big ? 0x300000 : 0x60000);
        ldr::heap_set(ldr::heap_bottom, ldr::heap_top);
    }
}

class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override { fresh_machine(); }
};

}  // namespace ldrtest
