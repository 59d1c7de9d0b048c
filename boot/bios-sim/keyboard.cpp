// Screen and keyboard: the teletype call (INT 10h 0Eh) into the transcript, the keyboard
// calls (INT 16h 00h, 01h) on scripted key queues, and the host terminal for people. No
// cursor, colours, scan codes or shift states.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "sim_machine.h"

namespace bsim {

// Connects the loader's screen and keyboard calls to a transcript, scripted keys or the host
// terminal. parse_keys and poll_host_input fill the queues in m, and the INT 16h handlers take
// keys from them through ready_in, which holds a key back until its wait has passed. On simulated
// time a blocking read moves the clock forward instead of sleeping. term_fd is negative until
// attach_terminal sets it, and that value selects between the scripted and the interactive paths.
int term_fd = -1;

namespace {

bool term_saved = false;
termios term_orig;

void restore_terminal()
{
    if (term_saved)
        tcsetattr(0, TCSANOW, &term_orig);
}

bool key_ready() { return ready_in(m.keys); }

}  // namespace

// Moves bytes that have arrived from the host into the key queues.
void poll_host_input()
{
    struct pollfd fds[2];
    int n = 0;
    if (term_fd >= 0)
        fds[n++] = {term_fd, POLLIN, 0};
    if (pty_fd >= 0)
        fds[n++] = {pty_fd, POLLIN, 0};
    // A zero timeout keeps this from blocking, since each readiness test calls it.
    if (n == 0 || poll(fds, static_cast<nfds_t>(n), 0) <= 0)
        return;
    for (int i = 0; i < n; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP)))
            continue;
        uint8_t buf[64];
        ssize_t got = read(fds[i].fd, buf, sizeof buf);
        if (got <= 0) {
            if (fds[i].fd == term_fd)
                finish(outcome::input_exhausted, EXIT_INPUT_EXHAUSTED);  // end of stdin
            continue;
        }
        auto &q = fds[i].fd == term_fd ? m.keys : m.serial_keys;
        // Host lines end in a line feed, while the loader expects the carriage return of the Enter
        // key. Live keys carry no wait.
        for (ssize_t k = 0; k < got; ++k)
            q.push_back({buf[k] == '\n' ? static_cast<uint8_t>('\r') : buf[k], 0});
    }
}

// Key queue: the head is ready once its wait has passed since the last key was taken.
bool ready_in(const std::deque<key_event> &q)
{
    poll_host_input();
    return !q.empty() && now_us() >= m.last_key_us + q.front().wait_us;
}

void int10_0e(ldr::regblock *r)
{
    m.transcript += static_cast<char>(r->eax & 0xFF);
    if (term_fd >= 0) {
        char c = static_cast<char>(r->eax & 0xFF);
        ssize_t ignored = write(1, &c, 1);
        (void)ignored;
    } else if (m.out.video_stdout) {
        putchar(r->eax & 0xFF);
    }
}

void int16_00(ldr::regblock *r)
{
    while (term_fd >= 0 && m.keys.empty()) {
        usleep(1000);
        poll_host_input();
    }
    // Without a terminal nothing can refill this queue during the call, so an empty one ends the
    // run. The code below reads the front of the queue and relies on finish and seam_violation not
    // returning.
    if (m.keys.empty()) {
        if (!m.serial_keys.empty())
            seam_violation("INT 16h AH=00h waits for a key while only serial input is queued");
        // Shows the idle limit as fully spent, and never moves the clock back: last key at 5 s,
        // limit 10 s and clock 7 s give 15 s, but a clock at 20 s stays.
        if (!m.cfg.real_time && m.clock_us < m.last_key_us + m.cfg.idle_limit_us)
            m.clock_us = m.last_key_us + m.cfg.idle_limit_us;
        finish(outcome::input_exhausted, EXIT_INPUT_EXHAUSTED);
    }
    while (!key_ready()) {
        if (m.cfg.real_time)
            usleep(1000);
        else
            m.clock_us = m.last_key_us + m.keys.front().wait_us;
    }
    key_event k = m.keys.front();
    m.keys.pop_front();
    m.last_key_us = now_us();
    set_ax(r, k.ch);
}

// Peeks without taking the key, so last_key_us stays put and INT 16h 00h will return the same
// character. The zero flag reaches the caller only if it asked for flags through V86_FLAGS,
// because set_flag does nothing otherwise.
void int16_01(ldr::regblock *r)
{
    if (key_ready()) {
        set_ax(r, m.keys.front().ch);
        set_flag(r, ldr::EFL_ZF, false);
    } else {
        set_flag(r, ldr::EFL_ZF, true);
        idle_tick();
    }
}

// Each line is typed as text followed by Enter, so an empty line is a lone Enter. The keys gather
// in local queues and are appended to the machine's at the end, so a bad line leaves those
// untouched.
bool parse_keys(const std::string &text, std::string *err)
{
    std::deque<key_event> keys, serial;
    std::deque<key_event> *target = &keys;
    std::istringstream in(text);
    std::string line;
    uint64_t wait = 0;
    int lineno = 0;
    while (std::getline(in, line)) {
        ++lineno;
        if (line == "@serial" || line == "@keyboard") {
            target = line == "@serial" ? &serial : &keys;
            continue;
        }
        if (line.rfind("@wait", 0) == 0) {
            double s = 0;
            char extra;
            // The %c catches trailing text: "@wait 2 s" converts two items and is refused.
            if (sscanf(line.c_str() + 5, " %lf %c", &s, &extra) != 1 || s < 0 || s > 1e6) {
                if (err)
                    *err = "keys line " + std::to_string(lineno) + ": @wait takes seconds";
                return false;
            }
            // Waits add up until the next key takes them, even across a change of queue: 1 and
            // then 0.5 delay that key by 1500000 us. A wait with no key after it is dropped.
            wait += static_cast<uint64_t>(s * 1e6);
            continue;
        }
        bool enter = true;
        auto add = [&](uint8_t ch) {
            target->push_back({ch, wait});
            wait = 0;
        };
        for (size_t i = 0; i < line.size(); ++i) {
            char c = line[i];
            if (c != '\\') {
                add(static_cast<uint8_t>(c));
                continue;
            }
            if (++i >= line.size()) {
                add('\\');
                break;
            }
            switch (line[i]) {
            case 'r': add('\r'); break;
            case 'n': add('\n'); break;
            case 'b': add('\b'); break;
            case 't': add('\t'); break;
            case '\\': add('\\'); break;
            case 'c':
                // At the end of a line \c suppresses Enter; elsewhere it is typed as a backslash
                // and a c.
                if (i + 1 == line.size()) {
                    enter = false;
                    break;
                }
                add('\\');
                add('c');
                break;
            case 'x': {
                unsigned v;
                if (i + 2 < line.size() + 0 && isxdigit(static_cast<unsigned char>(line[i + 1])) &&
                    isxdigit(static_cast<unsigned char>(line[i + 2])) &&
                    sscanf(line.substr(i + 1, 2).c_str(), "%x", &v) == 1) {
                    add(static_cast<uint8_t>(v));
                    // Leaves i on the second digit, and the loop steps past it.
                    i += 2;
                    break;
                }
                if (err)
                    *err = "keys line " + std::to_string(lineno) + ": \\x takes two hex digits";
                return false;
            }
            default:
                if (err)
                    *err = "keys line " + std::to_string(lineno) + ": unknown escape";
                return false;
            }
        }
        if (enter)
            add('\r');
    }
    for (auto &k : keys)
        m.keys.push_back(k);
    for (auto &k : serial)
        m.serial_keys.push_back(k);
    return true;
}

bool queue_keys(const std::string &script)
{
    // Waits and the idle limit count from now when the queue was empty.
    if (m.keys.empty() && m.serial_keys.empty())
        m.last_key_us = now_us();
    return parse_keys(script, nullptr);
}

bool attach_terminal(std::string *err)
{
    if (isatty(0)) {
        if (tcgetattr(0, &term_orig) != 0) {
            *err = std::string("cannot read the terminal settings: ") + strerror(errno);
            return false;
        }
        termios raw = term_orig;
        cfmakeraw(&raw);
        // cfmakeraw turned output processing off; this brings it back so that a bare line feed
        // still returns the cursor to column 0.
        raw.c_oflag |= OPOST | ONLCR;
        raw.c_lflag |= ISIG;  // ^C still ends the run
        tcsetattr(0, TCSANOW, &raw);
        term_saved = true;
        atexit(restore_terminal);
    }
    term_fd = 0;
    m.cfg.real_time = true;
    m.real_origin_us = host_us();
    // Taken after the switch to real time, so that waits are counted on the clock ready_in will
    // read.
    m.last_key_us = now_us();
    return true;
}

}  // namespace bsim
