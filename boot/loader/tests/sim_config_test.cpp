// The stand-in's configuration keys: one table behind `loader-sim --help-config` and the
// README, and bad values refused with the line that holds them.
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "fixture.h"
#include "sim_run.h"

namespace {

// key -> argument form, from the help's "  key FORM" lines.
std::map<std::string, std::string> help_keys()
{
    std::map<std::string, std::string> keys;
    FILE *p = popen(LOADER_SIM_PATH " --help-config", "r");
    // An empty map is enough to report the failure: the test insists on more than 20 keys.
    if (!p)
        return keys;
    std::string text;
    char buf[512];
    // A line longer than the buffer arrives in pieces, so the text is joined first and split into
    // lines afterwards.
    while (fgets(buf, sizeof buf, p))
        text += buf;
    EXPECT_EQ(pclose(p), 0);
    std::regex row("^  ([a-z0-9_]+) (.*)$");
    for (const auto &line : ldrtest::split_lines(text)) {
        std::smatch mt;
        if (std::regex_match(line, mt, row))
            keys[mt[1]] = mt[2];
    }
    return keys;
}

// key -> argument form, from the README's "| `key FORM` | meaning |" rows.
std::map<std::string, std::string> readme_keys()
{
    std::ifstream f(BIOS_SIM_README);
    std::ostringstream ss;
    ss << f.rdbuf();
    std::map<std::string, std::string> keys;
    std::regex row("^\\| `([a-z0-9_]+) ([^`]*)` \\|.*");
    bool in_section = false;
    for (const auto &line : ldrtest::split_lines(ss.str())) {
        // Each second-level heading opens or closes the section. Deeper headings start with "###"
        // and leave it as it was.
        if (line.rfind("## ", 0) == 0)
            in_section = line.rfind("## Configuration", 0) == 0;
        std::smatch mt;
        // A table cell has to write a pipe as "\|"; it is turned back so that "a\|b" equals the
        // help's "a|b".
        if (in_section && std::regex_match(line, mt, row))
            keys[mt[1]] = std::regex_replace(mt[2].str(), std::regex("\\\\\\|"), "|");
    }
    return keys;
}

TEST(SimConfig, ReadmeTableAndHelpListTheSameKeys)
{
    auto help = help_keys(), readme = readme_keys();
    // Without this, two empty maps would agree and the test would pass.
    ASSERT_GT(help.size(), 20u);
    for (const auto &[key, form] : help) {
        // Fatal, because readme[key] on the next line would insert a missing key with an empty
        // form.
        ASSERT_TRUE(readme.count(key)) << key << " is missing from the README";
        EXPECT_EQ(readme[key], form) << key;
    }
    for (const auto &[key, form] : readme)
        EXPECT_TRUE(help.count(key)) << key << " is in the README but not a key";
}

TEST(SimConfig, BadValueEndsTheRunNamingItsLine)
{
    struct {
        const char *kind, *config;
        int line;
    } cases[] = {
        {"number", "flags 1\n# a comment\nquantum_us lots\n", 3},
        {"number out of range", "uart_divisor 0x10000\n", 1},
        {"address", "time 01:02:03\nsmbios_table 0x100000000\n", 2},
        {"address checked at the end", "bootinfo 0x9000\nflags 1\n", 1},
        {"enum", "\nclock sideways\n", 2},
        {"path of an image", "phys_image 0x1000 /nonexistent/dump\n", 1},
        {"path of a disk", "time 00:00:01\ndisk 0x80 path=/nonexistent/disk.img\n", 2},
        {"unknown key", "flags 1\nbogus 1\n", 2},
    };
    for (const auto &c : cases) {
        auto r = ldrtest::run_sim(c.config, "");
        EXPECT_EQ(r.exit_code, bsim::EXIT_CONFIG_ERROR) << c.kind;
        std::string want = "config line " + std::to_string(c.line) + ":";
        EXPECT_NE(r.stderr_text.find(want), std::string::npos) << c.kind << ": " << r.stderr_text;
    }
}

}  // namespace
