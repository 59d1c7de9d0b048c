/*
 * One ioperm call covers both adjacent ports, and each access is forwarded to glibc with outb's
 * arguments swapped.
 */
#include "ports_real.h"

#include <sys/io.h>

namespace cmos {

bool RealCmosPorts::open() {
    return ioperm(kIndexPort, 2, 1) == 0;
}

void RealCmosPorts::close() {
    ioperm(kIndexPort, 2, 0);
}

void RealCmosPorts::outb(std::uint16_t port, std::uint8_t value) {
    ::outb(value, port);
}

std::uint8_t RealCmosPorts::inb(std::uint16_t port) {
    return ::inb(port);
}

}  // namespace cmos
