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
#include "machine.h"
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

inline void fresh_machine(const std::string &config = "", bool with_heap = true)
{
    std::string err;
    ASSERT_TRUE(reset_machine(config, with_heap, &err)) << err;
}

class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override { fresh_machine(); }
};

}  // namespace ldrtest
