// Model back end: a 128-byte CMOS behind an index latch, with an access trace.
// Used by the tests and by the access-calderine-CMOS-model build; the production
// binary never links it.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "cmos_ports.h"

namespace cmos {

// CMOS held in memory. Trace lines: "open", "open failed", "out 0x70 0x1e",
// "in 0x71 0x87", "close". The index latch keeps 7 bits, as the chip decodes them;
// the index port reads back as 0xFF (it is write-only on the chip), as do unknown ports.
class MemoryCmosPorts : public CmosPorts {
public:
    std::array<std::uint8_t, kCmosSize> mem{};
    std::vector<std::string> trace;
    bool fail_open = false;  // inject a refused open
    bool is_open = false;

    bool open() override;
    void close() override;
    void outb(std::uint16_t port, std::uint8_t value) override;
    std::uint8_t inb(std::uint16_t port) override;

protected:
    bool dirty_ = false;  // a data byte was written since the last load
    std::uint8_t latch_ = 0;
};

// CMOS image file: loaded on open, saved (whole, through a rename) on close when
// something was written; the trace is appended to a second file when one is named.
// A missing or wrong-sized image, or a path that is no regular file (a FIFO would block),
// makes open fail with a line saying why.
class FileCmosPorts final : public MemoryCmosPorts {
public:
    FileCmosPorts(std::string image_path, std::string trace_path);

    bool open() override;
    void close() override;
    bool explainsRefusal() const override { return true; }

private:
    bool load();
    bool save();
    void flushTrace();

    std::string image_path_;
    std::string trace_path_;
};

}  // namespace cmos
