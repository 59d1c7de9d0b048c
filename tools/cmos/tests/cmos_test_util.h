// Runs cmos_run in-process against the memory model and captures what it prints.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmos.h"
#include "ports/ports_model.h"

namespace cmos::test {

inline const std::string kProg = "access-calderine-CMOS";

struct Result {
    int rc;
    std::string out;
    std::string err;
};

inline Result run(CmosPorts& ports, std::vector<std::string> args) {
    args.insert(args.begin(), kProg);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    char* obuf = nullptr;
    char* ebuf = nullptr;
    std::size_t olen = 0, elen = 0;
    std::FILE* out = open_memstream(&obuf, &olen);
    std::FILE* err = open_memstream(&ebuf, &elen);
    int rc = cmos_run(static_cast<int>(args.size()), argv.data(), ports, out, err);
    std::fclose(out);
    std::fclose(err);
    Result r{rc, std::string(obuf, olen), std::string(ebuf, elen)};
    std::free(obuf);
    std::free(ebuf);
    return r;
}

// The usage text as the tool must print it, with an optional "Error:" line first.
inline std::string usageText(const std::string& reason = "") {
    const std::string& p = kProg;
    std::string s = reason.empty() ? "" : "Error: " + reason + "\n";
    s += "Usage: \n" + p + " hw_type --index=<index>  [--read | --write=<value>]\n" +
         "\tpeek or poke cmos\n" + p + " hw_type --query\n" + p +
         " hw_type --setresult <summary character> [code] [message]\n" + p +
         " hw_type --getresult\n" + p + " hw_type --bootseq 1st 2nd 3rd 4th\n" +
         "\twhere: '1st 2nd 3rd 4th' are each from the set;\n" +
         "\t       [DISK0 | DISK1 | NET | CDROM | UNUSED]\n";
    return s;
}

// A model whose byte i holds i: every byte is told apart in a dump.
inline MemoryCmosPorts identityModel() {
    MemoryCmosPorts m;
    for (unsigned i = 0; i < kCmosSize; ++i)
        m.mem[i] = static_cast<std::uint8_t>(i);
    return m;
}

// The data-port writes of a trace as (index, value) pairs, in order.
inline std::vector<std::pair<unsigned, unsigned>> writesOf(const std::vector<std::string>& trace) {
    std::vector<std::pair<unsigned, unsigned>> w;
    unsigned index = 0;
    for (const std::string& line : trace) {
        unsigned port = 0, value = 0;
        if (std::sscanf(line.c_str(), "out 0x%x 0x%x", &port, &value) != 2)
            continue;
        if (port == kIndexPort)
            index = value;
        else if (port == kDataPort)
            w.emplace_back(index, value);
    }
    return w;
}

// True when every port access lies between an "open" and its "close".
inline bool accessesInsideOpen(const std::vector<std::string>& trace) {
    bool open = false;
    for (const std::string& line : trace) {
        if (line == "open") {
            if (open)
                return false;
            open = true;
        } else if (line == "close") {
            if (!open)
                return false;
            open = false;
        } else if (!open) {
            return false;
        }
    }
    return !open;
}

}  // namespace cmos::test
