// The one seam between the CMOS tool and the hardware: the RTC index and data ports.
#pragma once

#include <cstdint>

namespace cmos {

inline constexpr std::uint16_t kIndexPort = 0x70;
inline constexpr std::uint16_t kDataPort = 0x71;
inline constexpr unsigned kCmosSize = 128;

// Port access as the tool needs it. Argument order is port, then value (glibc's outb
// takes them the other way round; the real back end translates).
class CmosPorts {
public:
    virtual ~CmosPorts() = default;
    // Gains access to ports 0x70-0x71; false when it is refused.
    virtual bool open() = 0;
    // True when a refused open() has already said why on standard error, so the tool's
    // port-access message (which is about privileges on real ports) would mislead.
    virtual bool explainsRefusal() const { return false; }
    // Gives the access up again.
    virtual void close() = 0;
    virtual void outb(std::uint16_t port, std::uint8_t value) = 0;
    virtual std::uint8_t inb(std::uint16_t port) = 0;
};

}  // namespace cmos
