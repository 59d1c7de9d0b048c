/*
 * Simulates the index and data ports over a byte array and logs each access as a line of text. The
 * file-backed class wraps that array in persistence: open loads the image before the base class
 * marks the ports open, accesses then work on memory alone, and close writes the array back if a
 * data byte was written. The array, the trace and the dirty flag are shared by both classes. A
 * data access uses whatever index was latched last, so the index write has to come first.
 */
#include "ports_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace cmos {

namespace {

std::string portLine(const char* dir, std::uint16_t port, std::uint8_t value) {
    char line[32];
    // The longest line, "out 0xffff 0xff", is 15 characters, so 32 bytes hold it with room for the
    // terminator.
    std::snprintf(line, sizeof line, "%s 0x%02x 0x%02x", dir, port, value);
    return line;
}

}  // namespace

bool MemoryCmosPorts::open() {
    if (fail_open) {
        trace.emplace_back("open failed");
        return false;
    }
    is_open = true;
    trace.emplace_back("open");
    return true;
}

void MemoryCmosPorts::close() {
    is_open = false;
    trace.emplace_back("close");
}

void MemoryCmosPorts::outb(std::uint16_t port, std::uint8_t value) {
    trace.push_back(portLine("out", port, value));
    if (port == kIndexPort) {
        // Masking keeps the latch within 0-127, the bounds of mem: 0x9E selects byte 0x1E.
        latch_ = value & 0x7F;
    } else if (port == kDataPort) {
        mem[latch_] = value;
        dirty_ = true;
    }
}

std::uint8_t MemoryCmosPorts::inb(std::uint16_t port) {
    std::uint8_t value = port == kDataPort ? mem[latch_] : 0xFF;
    trace.push_back(portLine("in", port, value));
    return value;
}

FileCmosPorts::FileCmosPorts(std::string image_path, std::string trace_path)
    : image_path_(std::move(image_path)), trace_path_(std::move(trace_path)) {}

bool FileCmosPorts::open() {
    if (!load()) {
        trace.emplace_back("open failed");
        flushTrace();
        return false;
    }
    return MemoryCmosPorts::open();
}

void FileCmosPorts::close() {
    // A failed save leaves dirty_ set, so the change still counts as unsaved.
    if (dirty_ && save())
        dirty_ = false;
    // Adds the "close" line, so it must run before the trace is flushed.
    MemoryCmosPorts::close();
    flushTrace();
}

bool FileCmosPorts::load() {
    if (image_path_.empty()) {
        std::fprintf(stderr, "cmos model: CMOS_MODEL_IMAGE is not set\n");
        return false;
    }
    // Non-blocking, so that a FIFO opens at once and is then refused as no regular file.
    int fd = ::open(image_path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "cmos model: %s: %s\n", image_path_.c_str(), std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        std::fprintf(stderr, "cmos model: %s: not a regular file\n", image_path_.c_str());
        return false;
    }
    // The spare byte exposes an oversized file: it gives got = 129, which fails the size check.
    std::array<std::uint8_t, kCmosSize + 1> buf{};
    std::size_t got = 0;
    while (got < buf.size()) {
        ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got != kCmosSize) {
        std::fprintf(stderr, "cmos model: %s: not a %u-byte CMOS image\n", image_path_.c_str(),
                     kCmosSize);
        return false;
    }
    // Reached only with a complete image, so a refused load leaves mem as it was.
    std::memcpy(mem.data(), buf.data(), kCmosSize);
    dirty_ = false;
    return true;
}

bool FileCmosPorts::save() {
    std::string tmp = image_path_ + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    bool ok = f && std::fwrite(mem.data(), 1, mem.size(), f) == mem.size();
    // Buffered bytes may reach the disk only here, so a failed fclose counts as a failed save.
    if (f && std::fclose(f) != 0)
        ok = false;
    if (ok && std::rename(tmp.c_str(), image_path_.c_str()) != 0)
        ok = false;
    if (!ok) {
        std::fprintf(stderr, "cmos model: cannot save %s: %s\n", image_path_.c_str(),
                     std::strerror(errno));
        std::remove(tmp.c_str());
    }
    return ok;
}

void FileCmosPorts::flushTrace() {
    if (!trace_path_.empty()) {
        if (std::FILE* f = std::fopen(trace_path_.c_str(), "a")) {
            for (const std::string& line : trace)
                std::fprintf(f, "%s\n", line.c_str());
            std::fclose(f);
        }
    }
    // Cleared even when the file could not be opened, so a later flush never repeats lines.
    trace.clear();
}

}  // namespace cmos
