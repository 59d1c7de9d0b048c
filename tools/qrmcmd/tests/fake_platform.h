// Test back end of the platform seam: a fixed clock, a sleeper that records
// and advances fake time, a map-backed environment and access probe, and a
// fixed host name.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

struct FakePlatform {
    int64_t seconds = 1797749842; // 2026-12-20 06:57:22 UTC
    int32_t micros = 45000;
    bool localTimeFails = false;
    std::string hostName = "qrmtesthost";
    std::vector<uint32_t> sleeps;
    std::map<std::string, std::string> env;
    std::set<std::string> accessible;
};

FakePlatform& fakePlatform();
