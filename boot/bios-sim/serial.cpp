// 16550 on COM1: divisor latch, line status and the data register, fed by the serial key
// queue and written to the serial transcript (and a pty, for people). No interrupts, FIFO
// or modem lines; the transmitter is always empty unless configured stuck.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "sim_machine.h"

namespace bsim {

int pty_fd = -1;

namespace {

int pty_far = -1;  // the pty's other side, held open by the stand-in

struct uart {
    uint8_t dll = 12, dlm = 0, lcr = 0, mcr = 0, ier = 0, scr = 0;
};

uart com1;

uint8_t uart_in(uint16_t port, void *)
{
    uart &u = com1;
    bool dlab = u.lcr & 0x80;
    switch (port - 0x3F8) {
    case 0:
        if (dlab)
            return u.dll;
        if (ready_in(m.serial_keys)) {
            uint8_t c = m.serial_keys.front().ch;
            m.serial_keys.pop_front();
            m.last_key_us = now_us();
            return c;
        }
        return 0;
    case 1: return dlab ? u.dlm : u.ier;
    case 2: return 0x01;  // no interrupt pending
    case 3: return u.lcr;
    case 4: return u.mcr;
    case 5: {
        count("com1.lsr");
        bool rx = ready_in(m.serial_keys);
        uint8_t lsr = static_cast<uint8_t>((rx ? 0x01 : 0) | (m.cfg.uart_stuck ? 0 : 0x60));
        if (!rx)
            idle_tick();  // a "nothing ready" poll
        return lsr;
    }
    default: return 0xFF;
    }
}

void uart_out(uint16_t port, uint8_t v, void *)
{
    uart &u = com1;
    bool dlab = u.lcr & 0x80;
    switch (port - 0x3F8) {
    case 0:
        if (dlab) {
            u.dll = v;
        } else {
            count("com1.thr");
            m.serial_out += static_cast<char>(v);
            if (pty_fd >= 0) {
                ssize_t ignored = write(pty_fd, &v, 1);
                (void)ignored;
            }
        }
        break;
    case 1:
        if (dlab)
            u.dlm = v;
        else
            u.ier = v;
        break;
    case 3: u.lcr = v; break;
    case 4: u.mcr = v; break;
    default: break;
    }
}

}  // namespace

void serial_reset()
{
    com1 = uart{};
    com1.dll = static_cast<uint8_t>(m.cfg.uart_divisor & 0xFF);
    com1.dlm = static_cast<uint8_t>(m.cfg.uart_divisor >> 8);
    com1.lcr = 0x03;
    for (uint16_t port = 0x3F8; port <= 0x3FE; ++port)
        claim_port(port, port_handler{uart_in, uart_out, nullptr});
}

bool attach_serial_pty(std::string *name, std::string *err)
{
    int fd = posix_openpt(O_RDWR | O_NOCTTY);
    if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) {
        *err = std::string("cannot open a pty: ") + strerror(errno);
        if (fd >= 0)
            close(fd);
        return false;
    }
    *name = ptsname(fd);
    // The far side is a wire, not a terminal: raw, so what the loader sends is not echoed
    // back as typed input. The stand-in holds that side open for the run, which keeps the
    // setting (and the line up) while no one is attached.
    int far = open(name->c_str(), O_RDWR | O_NOCTTY);
    termios t;
    if (far < 0 || tcgetattr(far, &t) != 0) {
        *err = std::string("cannot set up the pty: ") + strerror(errno);
        if (far >= 0)
            close(far);
        close(fd);
        return false;
    }
    cfmakeraw(&t);
    tcsetattr(far, TCSANOW, &t);
    // Like a wire with no one listening, output nobody reads is lost rather than blocking.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    pty_fd = fd;
    pty_far = far;
    return true;
}

void serial_drain()
{
    // Closing the pty discards what the far side has not read yet, and bytes reach its
    // queue a moment after they are written: wait (a second at most) until the queue has
    // stayed empty for 30 ms.
    for (int waited_ms = 0, quiet_ms = 0; pty_far >= 0 && waited_ms < 1000 && quiet_ms < 30;
         waited_ms += 10) {
        usleep(10 * 1000);
        int pending = 0;
        if (ioctl(pty_far, FIONREAD, &pending) != 0)
            break;
        quiet_ms = pending == 0 ? quiet_ms + 10 : 0;
    }
}

}  // namespace bsim
