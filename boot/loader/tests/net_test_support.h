// What the network-boot tests share: the namespace flag that main sets, the checks that fail
// a test naming a missing peer, the stand-in's network configurations, and readers of what
// the loader showed.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "fixture.h"
#include "net_fixture.h"
#include "sim_run.h"

namespace nettest {

using ldrnet::read_file;
using ldrnet::write_file;

extern bool in_netns;  // set by main, before any thread starts

// A missing namespace or peer fails the test, naming it.
#define NEED_NETNS()                                                                                         \
    do {                                                                                                     \
        if (!in_netns)                                                                                       \
            FAIL() << "no private network namespace: unshare(CLONE_NEWNET) was refused";                     \
    } while (0)
#define NEED_PEER(program)                                                                                   \
    do {                                                                                                     \
        NEED_NETNS();                                                                                        \
        if (!ldrnet::have_program(program))                                                                  \
            FAIL() << program << " is not installed (scripts/install-deps installs it)";                     \
    } while (0)
#define NEED_DNSMASQ() NEED_PEER("dnsmasq")

inline const std::string net_config =
    "pxe_rom client=127.0.0.60\nnet_time_scale 100\npxe_dhcp_server 127.0.0.1\n";
inline const std::string host_row = "--dhcp-host=52:54:00:12:34:56,myhost,127.0.0.60";
// After the start: no pager, whose prompt would take the keys that follow.
inline const std::string start_keys = "@wait 1\nset LINES=100000\n";

inline std::string show(const ldrtest::sim_result &r, const std::string &var)
{
    std::istringstream in(r.transcript);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind(var + "=", 0) == 0)
            return line.substr(var.size() + 1);
    }
    return "(unset)";
}

// The transcript as the screen shows it: the spinner's "c\b" pairs and the carriage returns
// taken out.
inline std::string unspun(const std::string &transcript)
{
    std::string screen;
    for (char c : transcript)
        if (c == '\b' && !screen.empty())
            screen.pop_back();
        else if (c != '\r')
            screen += c;
    return screen;
}

// What `more` showed of the file; "(not shown)" when its frame is missing.
inline std::string shown_file(const std::string &screen, const std::string &name)
{
    std::string begin = "*** FILE " + name + " BEGIN ***\n", end = "*** FILE " + name + " END ***";
    auto b = screen.find(begin);
    if (b == std::string::npos)
        return "(not shown)";
    b += begin.size();
    auto e = screen.find(end, b);
    return e == std::string::npos ? "(not shown)" : screen.substr(b, e - b);
}

// Printable text of n bytes in lines of 40.
inline std::string text_of(size_t n, char first = 'a')
{
    std::string text;
    for (size_t i = 0; text.size() < n; ++i)
        text += (i % 40 == 39) ? '\n' : static_cast<char>(first + i % 26);
    return text;
}

}  // namespace nettest
