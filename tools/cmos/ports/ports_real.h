// Real back end: ioperm and port I/O on the running machine. Needs root.
#pragma once

#include "cmos_ports.h"

namespace cmos {

class RealCmosPorts final : public CmosPorts {
public:
    bool open() override;
    void close() override;
    void outb(std::uint16_t port, std::uint8_t value) override;
    std::uint8_t inb(std::uint16_t port) override;
};

}  // namespace cmos
