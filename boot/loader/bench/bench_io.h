// What the loader benchmarks share: wall-clock seconds and the host's pread speed over an
// image, the yardstick of their pread_ratio.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace ldrbench {

inline double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// MB/s of reading the first `bytes` of the file in 1 MiB preads.
inline double pread_mb_s(const std::string &path, size_t bytes)
{
    int fd = ::open(path.c_str(), O_RDONLY);
    std::vector<char> buf(1 << 20);
    auto t0 = std::chrono::steady_clock::now();
    for (size_t at = 0; at < bytes; at += buf.size())
        if (pread(fd, buf.data(), buf.size(), static_cast<off_t>(at)) < 0)
            break;
    double s = seconds_since(t0);
    ::close(fd);
    return static_cast<double>(bytes) / (1 << 20) / s;
}

}  // namespace ldrbench
