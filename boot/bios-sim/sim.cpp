// BIOS and monitor stand-in.
#include "sim.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>

#include "bios/biosmem.h"
#include "exit_codes.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __asan_unpoison_memory_region(void const volatile *addr, size_t size);
#endif

namespace bsim {

namespace {

// Keys wait in a queue with their delay attached, so a wait is counted from the moment the
// previous key is taken, not from when the script was queued.
struct key_event {
    uint8_t ch;
    uint64_t wait_us;  // delay after the previous key was taken
};

// Holds only the registers that read back. The divisor pair shares its ports with the data and
// interrupt-enable registers, and bit 7 of lcr selects which pair is seen.
struct uart {
    uint8_t dll = 12, dlm = 0, lcr = 0, mcr = 0, ier = 0, scr = 0;
};

// The descriptor belongs to the entry in m.disks and is closed by close_disks. There is no
// destructor, so a copy shares the same fd and dropping an entry does not close it. overlay holds
// 512-byte sectors written to an image that is not writable, keyed by LBA.
struct sim_disk {
    disk_spec spec;
    int fd = -1;
    uint64_t sectors = 0;  // C x H x S, or the image's sectors when more
    uint64_t file_bytes = 0;
    std::map<uint64_t, std::string> overlay;
};

// Everything that reset rebuilds. Replacing the whole struct also drops the outputs and any
// claimed ports, so set_outputs, claim_port and attach_terminal take effect for a run only when
// called after reset. term_fd, pty_fd and the RAM reservation live outside it and survive.
struct machine {
    config cfg;
    std::vector<sim_disk> disks;
    uint8_t *ram = nullptr;
    uint64_t ram_size = 0;
    uint64_t clock_us = 0;   // virtual time since midnight of day 0
    uint64_t real_origin_us = 0;
    // Shared by the keyboard and serial queues: a key taken from either one restarts the wait of
    // the other's head, and also the idle limit.
    uint64_t last_key_us = 0;
    std::deque<key_event> keys;
    std::deque<key_event> serial_keys;
    uart com1;
    uint32_t rtc_reads = 0;
    std::string transcript, serial_out, trace;
    std::map<std::string, uint64_t> counters;
    std::map<uint16_t, port_handler> ports;
    uint32_t leave_seg = 0, leave_sp = 0;
    bool left_real = false;
    outputs out;
};

machine m;

uint64_t host_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// RAM lives in one reservation made once per process, so a rebuilt machine keeps the
// same host addresses (the loader keeps static pointers into its low memory).
constexpr uint64_t RESERVATION = 0x100000000ull + 0x10000;
uint8_t *reservation;

void close_disks();
bool open_disks(std::string *err);

// The disks go first because their descriptors would be lost once m is overwritten. The address
// range itself is kept; only its contents and access rights are given up, so a stale access
// between two machines faults instead of reading old data.
void release_ram()
{
    close_disks();
    if (!m.ram)
        return;
#if defined(__SANITIZE_ADDRESS__)
    // The loader's heap poisons parts of RAM; clear that before the pages are reused.
    __asan_unpoison_memory_region(m.ram, m.ram_size);
#endif
    madvise(m.ram, m.ram_size, MADV_DONTNEED);  // zero-filled on the next touch
    mprotect(m.ram, m.ram_size, PROT_NONE);
    m.ram = nullptr;
}

// Base 0 lets the prefix choose the radix: 0x10 is 16, 010 is 8 and 10 is 10. strtoull would
// accept a minus sign and wrap the value, hence the test of the first character. Trailing text and
// overflow (through errno) are refused too, and *v is then left alone.
bool parse_u64(const std::string &s, uint64_t *v)
{
    if (s.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long x = strtoull(s.c_str(), &end, 0);
    if (errno || *end || s[0] == '-')
        return false;
    *v = x;
    return true;
}

// memcpy permits unaligned addresses. The value is stored in host byte order, so the guest's
// layout comes out right on a little-endian host. There is no bounds check: phys must already be
// known to lie in RAM.
void put16(uint32_t phys, uint16_t v) { std::memcpy(m.ram + phys, &v, 2); }
void put32(uint32_t phys, uint32_t v) { std::memcpy(m.ram + phys, &v, 4); }

uint32_t get32(uint32_t phys)
{
    uint32_t v;
    std::memcpy(&v, m.ram + phys, 4);
    return v;
}

void count(const char *name) { ++m.counters[name]; }

void tracef(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void tracef(const char *fmt, ...)
{
    // A run of loader-sim keeps the trace only when it is asked for.
    if (!m.out.in_process && m.out.trace.empty())
        return;
    // Longer lines are cut to 255 characters by vsnprintf.
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    m.trace += buf;
    m.trace += '\n';
}

// Writes a sibling file and renames it over the target, so a reader sees the old contents or the
// complete new ones. fclose is part of the check because buffered data may fail to reach the disk
// only then; on failure the temporary is removed.
bool write_whole(const std::string &path, const std::string &data)
{
    std::string tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    ok = (fclose(f) == 0) && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

const char *outcome_name(outcome how)
{
    switch (how) {
    case outcome::exit: return "exit";
    case outcome::leave_real: return "leave_real";
    case outcome::input_exhausted: return "input_exhausted";
    case outcome::seam_violation: return "seam_violation";
    }
    return "?";
}

// Key queue: the head is ready once its wait has passed since the last key was taken.
// Host terminal and pty, for people.
int term_fd = -1;  // stdin in raw mode
bool term_saved = false;
termios term_orig;
int pty_fd = -1;  // COM1's pty master

void restore_terminal()
{
    if (term_saved)
        tcsetattr(0, TCSANOW, &term_orig);
}

// Moves bytes that have arrived from the host into the key queues.
void poll_host_input()
{
    struct pollfd fds[2];
    int n = 0;
    if (term_fd >= 0)
        fds[n++] = {term_fd, POLLIN, 0};
    if (pty_fd >= 0)
        fds[n++] = {pty_fd, POLLIN, 0};
    // A zero timeout makes this a pure check that never blocks. With neither a terminal nor a pty
    // attached it returns at once, so scripted runs depend on the queues alone.
    if (n == 0 || poll(fds, static_cast<nfds_t>(n), 0) <= 0)
        return;
    for (int i = 0; i < n; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP)))
            continue;
        uint8_t buf[64];
        ssize_t got = read(fds[i].fd, buf, sizeof buf);
        // End of input on the terminal ends the whole run, since no further key can come. On the
        // pty it is merely skipped, so the run goes on when nobody holds the other end.
        if (got <= 0) {
            if (fds[i].fd == term_fd)
                finish(outcome::input_exhausted, EXIT_INPUT_EXHAUSTED);  // end of stdin
            continue;
        }
        // Live bytes carry a wait of 0 and are ready as soon as they arrive. A newline becomes a
        // carriage return, which is what the Enter key delivers, so piped text works like typing.
        auto &q = fds[i].fd == term_fd ? m.keys : m.serial_keys;
        for (ssize_t k = 0; k < got; ++k)
            q.push_back({buf[k] == '\n' ? static_cast<uint8_t>('\r') : buf[k], 0});
    }
}

// With the last key taken at 5 s and a head wait of 2000000, the head becomes ready at 7 s. Later
// keys stay hidden behind the head even if their own wait is 0.
bool ready_in(const std::deque<key_event> &q)
{
    poll_host_input();
    return !q.empty() && now_us() >= m.last_key_us + q.front().wait_us;
}

bool key_ready() { return ready_in(m.keys); }

// Called for each poll that found nothing. On the virtual clock every such poll costs one quantum,
// so a guest's timeout loop finishes without host time passing; the configuration keeps the
// quantum above 0, so time moves forward.
void idle_tick()
{
    if (m.cfg.real_time)
        usleep(static_cast<useconds_t>(m.cfg.quantum_us));
    else
        m.clock_us += m.cfg.quantum_us;
    // A run ends as exhausted only when nothing can produce input any more: no live source, both
    // queues empty, and the idle limit passed since the last key. A queued key that is still
    // waiting keeps the run alive.
    if (term_fd < 0 && pty_fd < 0 && m.keys.empty() && m.serial_keys.empty() &&
        now_us() - m.last_key_us >= m.cfg.idle_limit_us)
        finish(outcome::input_exhausted, EXIT_INPUT_EXHAUSTED);
}

// Physical address of a real-mode buffer, checked against RAM.
uint32_t real_buffer(uint32_t seg, uint32_t off, uint32_t len, const char *what)
{
    // For example 2000:0010 gives 0x20010. The highest possible address, FFFF:FFFF, is 0x10FFEF,
    // and a buffer may not run past 0x110000. The sums are made in 64 bits so that a large length
    // cannot wrap and pass the check.
    uint32_t phys = ((seg & 0xFFFF) << 4) + (off & 0xFFFF);
    if (phys + uint64_t{len} > m.ram_size || phys + uint64_t{len} > 0x110000)
        seam_violation("%s buffer %04x:%04x (+%u) outside RAM", what, seg & 0xFFFF, off & 0xFFFF, len);
    return phys;
}

// The flags are returned only to a caller that asked for them through V86_FLAGS; otherwise eflags
// keeps its value and the result shows in the registers alone.
void set_flag(ldr::regblock *r, uint32_t flag, bool on)
{
    if (!(r->ctl & ldr::V86_FLAGS))
        return;
    if (on)
        r->eflags |= flag;
    else
        r->eflags &= ~flag;
}

// Both setters keep the rest of EAX, as a real-mode service would: set_ax preserves the upper 16
// bits, set_ah also AL.
void set_ax(ldr::regblock *r, uint32_t ax) { r->eax = (r->eax & 0xFFFF0000u) | (ax & 0xFFFF); }
void set_ah(ldr::regblock *r, uint32_t ah) { r->eax = (r->eax & 0xFFFF00FFu) | ((ah & 0xFF) << 8); }

// Packs two decimal digits, so 59 becomes 0x59. The argument must be below 100.
uint32_t bcd(uint32_t v) { return ((v / 10) << 4) | (v % 10); }

// Only a usable entry that begins exactly at 1 MiB counts, so memory after a hole is not included.
// The default map's 0xFEE0000 bytes give 260992 KiB.
uint64_t extended_kib()
{
    for (const auto &e : m.cfg.e820)
        if (e.type == 1 && e.base == 0x100000)
            return e.len / 1024;
    return 0;
}

// Memory-size queries and the timed wait. The sizes come from the configured overrides where given
// and otherwise from the E820 table, so the different calls agree unless a configuration makes
// them differ.
void int15(ldr::regblock *r)
{
    uint32_t ax = r->eax & 0xFFFF, ah = ax >> 8;
    if (ax == 0xE820) {
        count("int15.e820");
        uint32_t want = r->ecx;
        // EBX is simply the index of the next entry, 0 on the first call. An index past the table,
        // a missing signature or a buffer under 20 bytes gets the same answer as a BIOS without
        // the call: AH=86h with carry set.
        if (m.cfg.e820_none || m.cfg.e820.empty() || r->edx != ldr::SMAP_SIG || want < 20 ||
            r->ebx >= m.cfg.e820.size()) {
            set_ah(r, 0x86);
            set_flag(r, ldr::EFL_CF, true);
            return;
        }
        uint32_t len = want >= 24 ? 24 : 20;
        // A fixed reply length takes precedence over the mixed one, which alternates: even entries
        // report 24 bytes, odd ones 20. The bytes written are limited to what the caller offered
        // in ECX, while the length reported back is len itself.
        if (m.cfg.e820_reply)
            len = m.cfg.e820_reply;
        else if (m.cfg.e820_mixed)
            len = (r->ebx % 2) ? 20 : 24;
        uint32_t phys = real_buffer(r->es, r->edi, std::min<uint32_t>(len, want), "E820");
        const e820_entry &e = m.cfg.e820[r->ebx];
        uint8_t reply[32] = {};
        std::memcpy(reply, &e.base, 8);
        std::memcpy(reply + 8, &e.len, 8);
        std::memcpy(reply + 16, &e.type, 4);
        reply[20] = 1;  // attributes: enabled
        std::memcpy(m.ram + phys, reply, std::min<uint32_t>(len, want));
        r->eax = ldr::SMAP_SIG;
        r->ecx = len;
        // Zero marks the last entry. With seven entries the calls return 1, 2, 3, 4, 5, 6 and then
        // 0.
        r->ebx = (r->ebx + 1 < m.cfg.e820.size()) ? r->ebx + 1 : 0;
        set_flag(r, ldr::EFL_CF, false);
    } else if (ax == 0xE801) {
        count("int15.e801");
        if (m.cfg.e801_none) {
            set_ah(r, 0x86);
            set_flag(r, ldr::EFL_CF, true);
            return;
        }
        uint64_t ext = extended_kib();
        // CX counts KiB from 1 MiB up to 16 MiB, at most 15360; DX counts 64 KiB blocks above
        // that. For the default 260992 KiB, CX is 15360 and DX is (260992 - 15360) / 64 = 3838.
        uint32_t cx = m.cfg.e801_cx >= 0 ? static_cast<uint32_t>(m.cfg.e801_cx)
                                         : static_cast<uint32_t>(ext < 15360 ? ext : 15360);
        uint32_t dx = m.cfg.e801_dx >= 0 ? static_cast<uint32_t>(m.cfg.e801_dx)
                                         : static_cast<uint32_t>(ext > 15360 ? (ext - 15360) / 64 : 0);
        r->eax = r->ecx = cx & 0xFFFF;
        r->ebx = r->edx = dx & 0xFFFF;
        set_flag(r, ldr::EFL_CF, false);
    } else if (ah == 0x88) {
        count("int15.88");
        uint64_t kib = m.cfg.mem88_kib >= 0 ? static_cast<uint64_t>(m.cfg.mem88_kib) : extended_kib();
        // AX has 16 bits, so larger machines saturate at 65535 instead of wrapping to a small
        // size.
        set_ax(r, static_cast<uint32_t>(kib > 0xFFFF ? 0xFFFF : kib));
        set_flag(r, ldr::EFL_CF, false);
    } else if (ah == 0x86) {
        count("int15.86");
        // CX:DX is a microsecond count: 000F:4240 is 1000000, one second. On the virtual clock the
        // wait returns at once with the time added.
        advance_us((uint64_t{r->ecx & 0xFFFF} << 16) | (r->edx & 0xFFFF));
        set_flag(r, ldr::EFL_CF, false);
    } else {
        seam_violation("INT 15h AX=%04xh not modelled", ax);
    }
}

// AH=00h takes a key and may block or end the run; AH=01h only peeks, so a later AH=00h delivers
// the same key. AH comes back as 0 in both cases, since set_ax receives just the character and no
// scan code is modelled.
void int16(ldr::regblock *r)
{
    uint32_t ah = (r->eax >> 8) & 0xFF;
    if (ah == 0x00) {
        count("int16.00");
        // With a live terminal this blocks until a byte arrives. End of input leaves the loop
        // through finish, which does not return.
        while (term_fd >= 0 && m.keys.empty()) {
            usleep(1000);
            poll_host_input();
        }
        if (m.keys.empty()) {
            // Nothing could ever satisfy this wait: queued serial bytes are not moved to the
            // keyboard, and the guest would not come back to read them. Stopping here names the
            // cause instead of hanging.
            if (!m.serial_keys.empty())
                seam_violation("INT 16h AH=00h waits for a key while only serial input is queued");
            // Moves the virtual clock to where polling would have run into the idle limit, so the
            // reported time reflects the idle period for a blocking read too.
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
    } else if (ah == 0x01) {
        count("int16.01");
        if (key_ready()) {
            set_ax(r, m.keys.front().ch);
            set_flag(r, ldr::EFL_ZF, false);
        } else {
            set_flag(r, ldr::EFL_ZF, true);
            // Time must move on an empty poll, or a guest that loops on AH=01h would never see its
            // timeout or the idle limit.
            idle_tick();
        }
    } else {
        seam_violation("INT 16h AH=%02xh not modelled", ah);
    }
}

void int1a(ldr::regblock *r)
{
    uint32_t ah = (r->eax >> 8) & 0xFF;
    if (ah != 0x02)
        seam_violation("INT 1Ah AX=%04xh not modelled", r->eax & 0xFFFF);
    count("int1a.02");
    uint64_t s = (now_us() / 1000000) % 86400;
    // While the count lasts, every second read is one second ahead. With rtc_torn 4, reads 1 and 3
    // are true and reads 2 and 4 are a second late, so a caller that compares two successive reads
    // finds them different. Later reads are all true.
    if (m.rtc_reads < m.cfg.rtc_torn && (m.rtc_reads++ % 2))
        s = (s + 1) % 86400;  // a read torn across a seconds update
    // Hours go to CH, minutes to CL and seconds to DH, all in BCD; DL and the upper register
    // halves are kept. 13:05:09 gives CX=1305h and DH=09h.
    r->ecx = (r->ecx & 0xFFFF0000u) | (bcd(static_cast<uint32_t>(s / 3600)) << 8) |
             bcd(static_cast<uint32_t>(s / 60 % 60));
    r->edx = (r->edx & 0xFFFF00FFu) | (bcd(static_cast<uint32_t>(s % 60)) << 8);
    set_flag(r, ldr::EFL_CF, false);
}


// 16550 on COM1.
uint8_t uart_in(uint16_t port, void *)
{
    uart &u = m.com1;
    bool dlab = u.lcr & 0x80;
    switch (port - 0x3F8) {
    case 0:
        if (dlab)
            return u.dll;
        // Reading the data port consumes the byte and restarts the wait of the next one. A read
        // with nothing ready returns 0 and leaves the queue and the time of the last key
        // untouched.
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
        // Bit 0 says a byte can be read; 0x60 says the transmitter is empty. A stuck port never
        // sets the transmitter bits, which exercises the guest's send timeout while input still
        // works.
        uint8_t lsr = static_cast<uint8_t>((rx ? 0x01 : 0) | (m.cfg.uart_stuck ? 0 : 0x60));
        // A guest that reads the status only to send also passes here, so each such read costs a
        // quantum when no input is ready.
        if (!rx)
            idle_tick();  // a "nothing ready" poll
        return lsr;
    }
    default: return 0xFF;
    }
}

// Sent bytes always go to the serial transcript and, when a pty is attached, to that as well.
// Writes to the other offsets, the FIFO control at 2 among them, are ignored.
void uart_out(uint16_t port, uint8_t v, void *)
{
    uart &u = m.com1;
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


// Text with the key-script escapes (\xHH, \\, \t), so that blanks and NULs can be written.
bool unescape(const std::string &in, std::string *out)
{
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        // Decodes one escape per round, so \x41 yields A. An unknown escape, a backslash at the
        // end or too few hex digits makes it fail, and *out then holds only what was decoded so
        // far.
        if (in[i] != '\\') {
            *out += in[i];
            continue;
        }
        if (i + 1 >= in.size())
            return false;
        char c = in[++i];
        if (c == '\\') {
            *out += '\\';
        } else if (c == 't') {
            *out += '\t';
        } else if (c == 's') {
            *out += ' ';
        } else if (c == 'x' && i + 2 < in.size() + 0 && isxdigit(static_cast<unsigned char>(in[i + 1])) &&
                   isxdigit(static_cast<unsigned char>(in[i + 2]))) {
            *out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            return false;
        }
    }
    return true;
}

// Two digits make one byte, so 01ff yields 01h and FFh. An odd number of digits is refused; an
// empty string succeeds with no bytes, and callers check the length they need.
bool parse_hex_bytes(const std::string &hex, std::string *out)
{
    out->clear();
    if (hex.size() % 2)
        return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        if (!isxdigit(static_cast<unsigned char>(hex[i])) || !isxdigit(static_cast<unsigned char>(hex[i + 1])))
            return false;
        *out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return true;
}

// The sum is taken modulo 256. Storing its negative in a zeroed checksum byte makes the whole
// range add up to 0: a sum of F0h is balanced by 10h.
uint8_t byte_sum(const uint8_t *p, size_t n)
{
    uint8_t s = 0;
    while (n--)
        s = static_cast<uint8_t>(s + *p++);
    return s;
}

// Writes the configured firmware tables straight into guest RAM, so m.ram and m.ram_size must be
// set. reset calls it after the memory images are loaded, so a table wins over image bytes at the
// same address.
bool build_tables(std::string *err)
{
    for (const auto &r : m.cfg.rsdps) {
        uint8_t *p = m.ram + r.addr;
        std::memset(p, 0, 36);
        std::memcpy(p, "RSD PTR ", 8);
        std::memcpy(p + 9, r.oem.data(), std::min<size_t>(6, r.oem.size()));
        p[15] = r.revision;
        std::memcpy(p + 16, &r.rsdt, 4);
        uint32_t len = 36;
        std::memcpy(p + 20, &len, 4);
        std::memcpy(p + 24, &r.xsdt, 8);
        // The order matters: byte 8 balances the first 20 bytes and is itself part of the 36 that
        // byte 32 balances. Both fields are still zero from the memset when their sums are taken.
        p[8] = static_cast<uint8_t>(-byte_sum(p, 20));
        p[32] = static_cast<uint8_t>(-byte_sum(p, 36));
        // Done after both sums, so a bad one breaks the short and the extended check alike,
        // because byte 8 lies in both ranges.
        if (r.bad_sum)
            p[8] ^= 0x55;
    }
    if (m.cfg.smbios.empty())
        return true;
    std::string table;
    for (size_t i = 0; i < m.cfg.smbios.size(); ++i) {
        const auto &st = m.cfg.smbios[i];
        std::string f = st.formatted;
        // The length byte is always derived from the bytes given, so whatever the configuration
        // puts in second place is overwritten.
        f[1] = static_cast<char>(f.size());
        // Each string ends in a NUL and one more closes the set: strings A and B become A, 0, B,
        // 0, 0. A structure without strings still needs two NULs, which is why the empty case adds
        // one of its own.
        table += f;
        for (const auto &str : st.strings)
            table += str + '\0';
        if (st.strings.empty())
            table += '\0';
        table += '\0';
    }
    if (m.cfg.smbios_unterminated) {
        // Drop the closing NULs of the last string set (and its last string's NUL).
        while (!table.empty() && table.back() == '\0')
            table.pop_back();
    }
    // The entry point stores the length in 16 bits, so a longer table would be announced with a
    // wrong size.
    if (table.size() > 0xFFFF) {
        if (err)
            *err = "SMBIOS table longer than 65535 bytes";
        return false;
    }
    // With flush-end the last table byte is the last byte of RAM. A parser that reads past the
    // table then hits the inaccessible page behind it and faults at once.
    uint32_t at = m.cfg.smbios_flush_end ? static_cast<uint32_t>(m.ram_size - table.size()) : m.cfg.smbios_table;
    if (at + uint64_t{table.size()} > m.ram_size) {
        if (err)
            *err = "SMBIOS table does not fit in RAM";
        return false;
    }
    std::memcpy(m.ram + at, table.data(), table.size());
    uint8_t *e = m.ram + m.cfg.smbios_entry;
    std::memset(e, 0, 31);
    std::memcpy(e, "_SM_", 4);
    e[5] = 31;
    e[6] = m.cfg.smbios_major;
    e[7] = m.cfg.smbios_minor;
    std::memcpy(e + 16, "_DMI_", 5);
    uint16_t len = static_cast<uint16_t>(table.size()), n = static_cast<uint16_t>(m.cfg.smbios.size());
    std::memcpy(e + 22, &len, 2);
    std::memcpy(e + 24, &at, 4);
    std::memcpy(e + 28, &n, 2);
    e[30] = m.cfg.smbios_bcd;
    // Byte 21 balances the inner part, bytes 16 to 30, and has to be final before byte 4 balances
    // all 31. A requested bad sum spoils only byte 4, so the inner check still holds.
    e[21] = static_cast<uint8_t>(-byte_sum(e + 16, 15));
    e[4] = static_cast<uint8_t>(-byte_sum(e, 31));
    if (m.cfg.smbios_bad_sum)
        e[4] ^= 0x55;
    return true;
}

}  // namespace

// Describes 639 KiB of base memory (0x9FC00 bytes) and usable memory from 1 MiB to 0xFFE0000. The
// entry above 4 GiB is reserved and so does not affect the RAM that reset maps.
std::vector<e820_entry> default_e820()
{
    return {
        {0x0, 0x9FC00, 1},
        {0x9FC00, 0x400, 2},
        {0xF0000, 0x10000, 2},
        {0x100000, 0xFEE0000, 1},
        {0xFFE0000, 0x20000, 2},
        {0xFFFC0000, 0x40000, 2},
        {0xFD00000000ull, 0x300000000ull, 2},
    };
}

// Works on a local config that is copied to *out only at the very end, so a bad line leaves the
// caller's value as it was. Each line is a key and blank-separated values; # starts a comment
// anywhere, so a path can contain neither blanks nor #.
bool parse_config(const std::string &text, config *out, std::string *err)
{
    config c;
    c.e820 = default_e820();
    bool own_table = false;
    std::istringstream in(text);
    std::string line;
    int lineno = 0;
    auto fail = [&](const std::string &why) {
        if (err)
            *err = "config line " + std::to_string(lineno) + ": " + why;
        return false;
    };
    while (std::getline(in, line)) {
        ++lineno;
        auto hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        std::istringstream ls(line);
        std::string key;
        if (!(ls >> key))
            continue;
        std::vector<std::string> vals;
        for (std::string v; ls >> v;)
            vals.push_back(v);
        std::vector<uint64_t> nums;
        bool numeric = true;
        // Conversion stops at the first value that is not a number. nums then holds just the
        // leading numbers, so numeric has to be tested before nums is relied on.
        for (const auto &v : vals) {
            uint64_t x;
            if (!parse_u64(v, &x)) {
                numeric = false;
                break;
            }
            nums.push_back(x);
        }
        // Accepts exactly one number no greater than max. v changes only on success, and the
        // callers report the error in words that fit their key.
        auto one = [&](uint64_t max, uint64_t *dst) {
            if (!numeric || nums.size() != 1 || nums[0] > max)
                return false;
            *dst = nums[0];
            return true;
        };
        uint64_t v = 0;
        if (key == "e820") {
            if (vals.size() == 1 && vals[0] == "none") {
                c.e820.clear();
                c.e820_none = true;
                own_table = true;
                continue;
            }
            if (!numeric || nums.size() != 3 || nums[2] > 0xFFFFFFFFu)
                return fail("e820 takes base, length and type");
            // The first e820 line discards the default map and later ones append, so a
            // configuration either keeps the whole default or spells out its own.
            if (!own_table) {
                c.e820.clear();
                own_table = true;
            }
            c.e820_none = false;
            c.e820.push_back({nums[0], nums[1], static_cast<uint32_t>(nums[2])});
        } else if (key == "e801") {
            if (vals.size() == 1 && vals[0] == "none") {
                c.e801_none = true;
                continue;
            }
            if (!numeric || nums.size() != 2 || nums[0] > 0xFFFF || nums[1] > 0xFFFF)
                return fail("e801 takes CX and DX, or none");
            c.e801_cx = static_cast<int64_t>(nums[0]);
            c.e801_dx = static_cast<int64_t>(nums[1]);
        } else if (key == "int12" || key == "mem88" || key == "base_kib") {
            if (!one(0xFFFF, &v))
                return fail(key + " takes a KiB count up to 65535");
            (key == "int12" ? c.int12_kib : key == "mem88" ? c.mem88_kib : c.bda_base_kib) =
                static_cast<int64_t>(v);
        } else if (key == "ebda") {
            if (!one(0xFFFF, &v))
                return fail("ebda takes a segment");
            c.ebda_seg = static_cast<uint32_t>(v);
        } else if (key == "flags" || key == "bootdev" || key == "bootkind" || key == "pxe" ||
                   key == "bootinfo" || key == "image_end" || key == "bios_drive") {
            if (!one(0xFFFFFFFFu, &v))
                return fail(key + " takes a 32-bit number");
            uint32_t x = static_cast<uint32_t>(v);
            if (key == "flags") c.flags = x;
            else if (key == "bootdev") c.bootdev = x;
            else if (key == "bootkind") c.bootkind = x;
            else if (key == "pxe") c.pxe = x;
            else if (key == "bootinfo") c.bootinfo = x;
            else if (key == "image_end") c.image_end = x;
            else c.bios_drive = x & 0xFF;
        } else if (key == "time") {
            unsigned h, mi, s;
            char extra;
            // The trailing %c detects extra text: 12:30:00 converts three items, 12:30:00x
            // converts four and is refused.
            if (vals.size() != 1 || sscanf(vals[0].c_str(), "%u:%u:%u%c", &h, &mi, &s, &extra) != 3 ||
                h > 23 || mi > 59 || s > 59)
                return fail("time takes HH:MM:SS");
            c.time_of_day_s = h * 3600 + mi * 60 + s;
        } else if (key == "quantum_us") {
            if (!one(1000000, &v) || v == 0)
                return fail("quantum_us takes 1 to 1000000");
            c.quantum_us = v;
        } else if (key == "idle_limit_s") {
            if (!one(1000000000, &v))
                return fail("idle_limit_s takes seconds");
            c.idle_limit_us = v * 1000000;
        } else if (key == "e820_reply") {
            if (vals.size() == 1 && vals[0] == "mixed") {
                c.e820_mixed = true;
                continue;
            }
            if (!one(64, &v) || v < 1)
                return fail("e820_reply takes a reply length or mixed");
            c.e820_reply = static_cast<uint32_t>(v);
        } else if (key == "uart_divisor") {
            if (!one(0xFFFF, &v))
                return fail("uart_divisor takes 0 to 65535");
            c.uart_divisor = static_cast<uint32_t>(v);
        } else if (key == "uart_stuck") {
            if (!one(1, &v))
                return fail("uart_stuck takes 0 or 1");
            c.uart_stuck = v == 1;
        } else if (key == "rtc_torn") {
            if (!one(100000, &v))
                return fail("rtc_torn takes a read count");
            c.rtc_torn = static_cast<uint32_t>(v);
        } else if (key == "disk") {
            // disk UNIT path=IMG [edd=none|2.1|3.0] [geometry=C/H/S] [writable] [fail=LBA:TIMES]
            disk_spec d;
            uint64_t unit;
            if (vals.size() < 2 || !parse_u64(vals[0], &unit) || unit > 0xFF)
                return fail("disk takes UNIT path=IMG [edd=none|2.1|3.0] [geometry=C/H/S] [writable] [fail=LBA:N]");
            d.unit = static_cast<uint32_t>(unit);
            // Hard disk units, 80h and up, offer EDD 3.0 unless told otherwise; floppies offer
            // none. The value is what INT 13h AH=41h later returns in AH, so 21h stands for 2.1.
            d.edd = unit >= 0x80 ? 0x30 : 0;
            for (size_t i = 1; i < vals.size(); ++i) {
                const std::string &o = vals[i];
                if (o.rfind("path=", 0) == 0) {
                    d.path = o.substr(5);
                } else if (o == "edd=none" || o == "edd=2.1" || o == "edd=3.0") {
                    d.edd = o == "edd=none" ? 0 : o == "edd=2.1" ? 0x21 : 0x30;
                } else if (o.rfind("geometry=", 0) == 0) {
                    unsigned cc, hh, ss;
                    char extra;
                    // The limits follow from the CHS registers: a head number fits in DH, so there
                    // are at most 256, and a sector number has six bits and starts at 1, so there
                    // are at most 63. Zero is refused because the values are later used as
                    // divisors and multipliers.
                    if (sscanf(o.c_str() + 9, "%u/%u/%u%c", &cc, &hh, &ss, &extra) != 3 || !cc || cc > 65535 ||
                        !hh || hh > 256 || !ss || ss > 63)
                        return fail("bad geometry '" + o + "' (C/H/S, H at most 256, S at most 63)");
                    d.cyl = cc, d.heads = hh, d.spt = ss;
                } else if (o == "writable") {
                    d.writable = true;
                } else if (o.rfind("fail=", 0) == 0) {
                    auto colon = o.find(':');
                    uint64_t lba, times;
                    if (colon == std::string::npos || !parse_u64(o.substr(5, colon - 5), &lba) ||
                        !parse_u64(o.substr(colon + 1), &times) || times > 0xFFFFFFFFu)
                        return fail("bad fault '" + o + "' (fail=LBA:TIMES)");
                    d.fails.emplace_back(lba, static_cast<uint32_t>(times));
                } else {
                    return fail("unknown disk option '" + o + "'");
                }
            }
            if (d.path.empty())
                return fail("disk needs path=IMG");
            // find_disk returns the first match, so a second disk with the same unit could never
            // be reached.
            for (const auto &x : c.disks)
                if (x.unit == d.unit)
                    return fail("disk unit configured twice");
            c.disks.push_back(d);
        } else if (key == "bda_fixed_disks") {
            if (!one(255, &v))
                return fail("bda_fixed_disks takes 0-255");
            c.bda_fixed_disks = static_cast<int64_t>(v);
        } else if (key == "phys_image") {
            uint64_t addr;
            if (vals.size() != 2 || !parse_u64(vals[0], &addr) || addr >= 0xFFFFFFFFull)
                return fail("phys_image takes an address and a file");
            std::ifstream f(vals[1], std::ios::binary);
            if (!f)
                return fail("cannot read '" + vals[1] + "'");
            // The whole file is read while parsing. Whether it fits is decided in reset, because
            // the RAM size depends on lines that may still follow.
            std::ostringstream ss;
            ss << f.rdbuf();
            c.images.emplace_back(static_cast<uint32_t>(addr), ss.str());
        } else if (key == "rsdp") {
            // rsdp ADDR REVISION OEM RSDT [XSDT] [badsum]
            std::vector<std::string> v = vals;
            // The optional last word is taken off first, so the count test afterwards sees only
            // the four or five real fields.
            bool bad = !v.empty() && v.back() == "badsum";
            if (bad)
                v.pop_back();
            uint64_t addr, rev, rsdt, xsdt = 0;
            std::string oem;
            if ((v.size() != 4 && v.size() != 5) || !parse_u64(v[0], &addr) || addr + 36 > 0x100000 ||
                !parse_u64(v[1], &rev) || rev > 255 || !unescape(v[2], &oem) || oem.size() > 6 ||
                !parse_u64(v[3], &rsdt) || rsdt > 0xFFFFFFFFu || (v.size() == 5 && !parse_u64(v[4], &xsdt)))
                return fail("rsdp takes ADDR REVISION OEM RSDT [XSDT] [badsum]");
            c.rsdps.push_back({static_cast<uint32_t>(addr), static_cast<uint8_t>(rev), oem,
                               static_cast<uint32_t>(rsdt), xsdt, bad});
        } else if (key == "smbios_entry") {
            // smbios_entry ADDR MAJOR MINOR BCD [badsum]
            if ((nums.size() != 4 && !(vals.size() == 5 && vals[4] == "badsum")) || vals.size() < 4)
                return fail("smbios_entry takes ADDR MAJOR MINOR BCD [badsum]");
            uint64_t a, ma, mi, b;
            if (!parse_u64(vals[0], &a) || a % 16 || a < 0xF0000 || a + 32 > 0x100000 || !parse_u64(vals[1], &ma) ||
                ma > 255 || !parse_u64(vals[2], &mi) || mi > 255 || !parse_u64(vals[3], &b) || b > 255)
                return fail("smbios_entry takes ADDR MAJOR MINOR BCD [badsum]");
            c.smbios_entry = static_cast<uint32_t>(a);
            c.smbios_major = static_cast<uint8_t>(ma);
            c.smbios_minor = static_cast<uint8_t>(mi);
            c.smbios_bcd = static_cast<uint8_t>(b);
            c.smbios_bad_sum = vals.size() == 5;
        } else if (key == "smbios_table") {
            if (vals.size() == 1 && vals[0] == "flush-end") {
                c.smbios_flush_end = true;
                continue;
            }
            if (!one(0xFFFFFFFFu, &v))
                return fail("smbios_table takes an address or flush-end");
            c.smbios_table = static_cast<uint32_t>(v);
        } else if (key == "smbios") {
            // smbios HEXBYTES [STRING...]: one structure; strings use the escapes (\\s a blank)
            config::smbios_struct st;
            if (vals.empty() || !parse_hex_bytes(vals[0], &st.formatted) || st.formatted.size() < 4 ||
                st.formatted.size() > 255)
                return fail("smbios takes the formatted bytes in hex (at least 4) and strings");
            for (size_t i = 1; i < vals.size(); ++i) {
                std::string str;
                // An empty string or one with an embedded NUL would read as the end of the string
                // set and shift everything after it.
                if (!unescape(vals[i], &str) || str.empty() || str.find('\0') != std::string::npos)
                    return fail("bad smbios string '" + vals[i] + "'");
                st.strings.push_back(str);
            }
            c.smbios.push_back(st);
        } else if (key == "smbios_unterminated") {
            if (!one(1, &v))
                return fail("smbios_unterminated takes 0 or 1");
            c.smbios_unterminated = v == 1;
        } else if (key == "clock") {
            if (vals.size() != 1 || (vals[0] != "virtual" && vals[0] != "real"))
                return fail("clock takes virtual or real");
            c.real_time = vals[0] == "real";
        } else {
            return fail("unknown key '" + key + "'");
        }
    }
    // Zero means there is no record. The 64 bytes cover the fields used here: the drive byte at 53
    // and the two sizes at 56 and 60, the last ending exactly at 64. These checks wait for the end
    // because the keys may come in any order.
    if (c.bootinfo && (c.bootinfo < 0x1000 || c.bootinfo + 64 > 0x8000))
        return fail("bootinfo must lie in 0x1000-0x7FFF");
    if (c.image_end <= LOADER_BASE + LOWMEM_SIZE || c.image_end > 0x90000)
        return fail("image_end must lie above 0x20000 and at most at 0x90000");
    *out = c;
    return true;
}

// Turns a script into key events. Both queues are built locally and appended to the machine only
// when the whole script is valid, so an error queues nothing. Each line ends with Enter unless it
// closes with \\c, so an empty line is a single Enter.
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
            if (sscanf(line.c_str() + 5, " %lf %c", &s, &extra) != 1 || s < 0 || s > 1e6) {
                if (err)
                    *err = "keys line " + std::to_string(lineno) + ": @wait takes seconds";
                return false;
            }
            // Waits add up and are charged to the next key alone, whichever queue it goes to.
            // After @wait 1.5, the line ab gives a wait of 1500000 for a, and 0 for b and for
            // Enter. A wait with no key after it is dropped.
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
            // Suppresses Enter only as the last thing on a line; anywhere else the two characters
            // are typed as they stand.
            case 'c':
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

// A configuration error returns before anything is touched, so the old machine survives it. Past
// release_ram the old machine is gone, and a later failure leaves a partly built one that must be
// reset again before use.
bool reset(const std::string &config_text, std::string *err)
{
    config c;
    if (!parse_config(config_text, &c, err))
        return false;
    // RAM reaches the end of the highest usable entry below 4 GiB, and at least 1 MiB. Reserved
    // entries do not extend it, and one that crosses 4 GiB is cut there.
    uint64_t top = 0x100000;
    for (const auto &e : c.e820)
        if (e.type == 1 && e.base < 0x100000000ull) {
            uint64_t end = e.base + e.len;
            if (end > 0x100000000ull)
                end = 0x100000000ull;
            top = std::max(top, end);
        }
    // Without a map the size has to come from the older calls, whichever claims more. CX 15360 and
    // DX 768 give 15360 + 768 * 64 = 64512 KiB, which with the first MiB makes 64 MiB.
    if (c.e820.empty() || c.e820_none) {
        uint64_t kib = c.mem88_kib >= 0 ? static_cast<uint64_t>(c.mem88_kib) : 0;
        if (!c.e801_none && c.e801_cx >= 0)
            kib = std::max<uint64_t>(kib, static_cast<uint64_t>(c.e801_cx + c.e801_dx * 64));
        top = std::max<uint64_t>(top, 0x100000 + kib * 1024);
    }
    // Rounded up to a whole MiB, so the default map's 0xFFE0000 becomes 0x10000000. The cap keeps
    // the size page-aligned and below 4 GiB, so it fits in 32 bits.
    top = (top + 0xFFFFF) & ~uint64_t{0xFFFFF};
    if (top > 0xFFFFF000ull)
        top = 0xFFFFF000ull;

    release_ram();
    ldr::lowmem_reset_for_sim();
    machine fresh;
    m = fresh;
    m.cfg = c;
    m.ram_size = top;
    if (!reservation) {
        // Reserves address space without access and without committing memory. It is larger than
        // any permitted RAM size, so inaccessible pages always remain behind the last byte.
        void *p = mmap(nullptr, RESERVATION, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) {
            if (err)
                *err = std::string("cannot reserve simulated RAM: ") + strerror(errno);
            return false;
        }
        reservation = static_cast<uint8_t *>(p);
    }
    // Everything past the configured RAM stays PROT_NONE: the guard after the last byte.
    if (mprotect(reservation, top, PROT_READ | PROT_WRITE) != 0) {
        if (err)
            *err = std::string("cannot map simulated RAM: ") + strerror(errno);
        return false;
    }
    m.ram = reservation;

    // Memory images first; the machine's own structures go on top of them.
    for (const auto &[addr, bytes] : m.cfg.images) {
        if (addr + uint64_t{bytes.size()} > m.ram_size) {
            if (err)
                *err = "phys_image at " + std::to_string(addr) + " does not fit in RAM";
            return false;
        }
        std::memcpy(m.ram + addr, bytes.data(), bytes.size());
    }
    if (!build_tables(err))
        return false;

    // Base memory size for INT 12h and the BDA: from the map when not configured.
    if (m.cfg.int12_kib < 0) {
        // 639 is the fallback when no usable entry starts at 0. Otherwise the entry decides,
        // capped at 640: the default 0x9FC00 bytes also give 639.
        m.cfg.int12_kib = 639;
        for (const auto &e : m.cfg.e820)
            if (e.type == 1 && e.base == 0)
                m.cfg.int12_kib = static_cast<int64_t>(std::min<uint64_t>(e.len / 1024, 640));
    }
    if (m.cfg.bda_base_kib < 0)
        m.cfg.bda_base_kib = m.cfg.int12_kib;
    if (!open_disks(err))
        return false;
    {
        int64_t fixed = m.cfg.bda_fixed_disks;
        // An unset count is taken from the configured units of 80h and up. Setting it lets the
        // BIOS data area disagree with the disks that INT 13h really serves.
        if (fixed < 0) {
            fixed = 0;
            for (const auto &d : m.cfg.disks)
                fixed += d.unit >= 0x80;
        }
        m.ram[0x475] = static_cast<uint8_t>(fixed);
    }
    // Written after the images and tables, so an image covering low memory cannot replace these
    // values.
    put16(0x40E, static_cast<uint16_t>(m.cfg.ebda_seg));
    put16(0x413, static_cast<uint16_t>(m.cfg.bda_base_kib));

    // Start-up argument block and boot-information record.
    put32(ARGS_PHYS + 0, m.cfg.flags);
    put32(ARGS_PHYS + 4, m.cfg.bootdev);
    put32(ARGS_PHYS + 8, m.cfg.bootkind);
    put32(ARGS_PHYS + 12, m.cfg.pxe);
    put32(ARGS_PHYS + 16, 0);
    put32(ARGS_PHYS + 20, m.cfg.bootinfo);
    if (m.cfg.bootinfo)
        m.ram[m.cfg.bootinfo + 53] = static_cast<uint8_t>(m.cfg.bios_drive);

    // The divisor is split over two bytes: 12 gives dll 12 and dlm 0, which on a standard 115200
    // clock is 9600 baud. lcr is set to 8 data bits with bit 7 clear, so the data register is
    // visible from the start.
    m.com1.dll = static_cast<uint8_t>(m.cfg.uart_divisor & 0xFF);
    m.com1.dlm = static_cast<uint8_t>(m.cfg.uart_divisor >> 8);
    m.com1.lcr = 0x03;
    for (uint16_t port = 0x3F8; port <= 0x3FE; ++port)
        m.ports[port] = port_handler{uart_in, uart_out, nullptr};

    // Both clocks start at the configured time of day. last_key_us has to follow them, because it
    // is compared with now_us when waits and the idle limit are worked out.
    m.clock_us = uint64_t{m.cfg.time_of_day_s} * 1000000;
    m.real_origin_us = host_us();
    m.last_key_us = now_us();
    return true;
}

const config &current() { return m.cfg; }

bool queue_keys(const std::string &script)
{
    // Waits and the idle limit count from now when the queue was empty.
    if (m.keys.empty() && m.serial_keys.empty())
        m.last_key_us = now_us();
    return parse_keys(script, nullptr);
}

// The last key moves along with the clock. If it stayed ahead of a clock set back, the unsigned
// difference in idle_tick would wrap to a huge value and end the run.
void set_clock_us(uint64_t us)
{
    m.clock_us = us;
    m.last_key_us = us;
}

void advance_us(uint64_t us)
{
    if (m.cfg.real_time)
        usleep(static_cast<useconds_t>(us));
    else
        m.clock_us += us;
}

// The real clock is the configured start plus host time since real_origin_us, so both modes count
// from the same midnight and finish can subtract the same start from either.
uint64_t now_us()
{
    if (m.cfg.real_time)
        return uint64_t{m.cfg.time_of_day_s} * 1000000 + (host_us() - m.real_origin_us);
    return m.clock_us;
}

const std::string &transcript() { return m.transcript; }
const std::string &serial_transcript() { return m.serial_out; }
void clear_transcripts()
{
    m.transcript.clear();
    m.serial_out.clear();
    m.trace.clear();
}
const std::string &trace() { return m.trace; }
uint64_t counter(const std::string &name)
{
    // Looks the name up without creating it; indexing the map would add a zero entry that then
    // appears in the report.
    auto it = m.counters.find(name);
    return it == m.counters.end() ? 0 : it->second;
}
const std::map<std::string, uint64_t> &counters() { return m.counters; }

uint8_t *ram() { return m.ram; }
uint64_t ram_size() { return m.ram_size; }

// Replaces an earlier handler for the port, including those reset installs for COM1. A handler may
// leave either direction null: such reads give FFh and such writes are dropped.
void claim_port(uint16_t port, const port_handler &h) { m.ports[port] = h; }

void set_outputs(const outputs &o) { m.out = o; }

bool attach_terminal(std::string *err)
{
    if (isatty(0)) {
        if (tcgetattr(0, &term_orig) != 0) {
            *err = std::string("cannot read the terminal settings: ") + strerror(errno);
            return false;
        }
        termios raw = term_orig;
        cfmakeraw(&raw);
        // Raw mode is softened in two places: output newlines still return the cursor to the left
        // margin, and the signal keys keep working.
        raw.c_oflag |= OPOST | ONLCR;
        raw.c_lflag |= ISIG;  // ^C still ends the run
        tcsetattr(0, TCSANOW, &raw);
        term_saved = true;
        // finish leaves through std::exit, which runs this handler, so the terminal gets its
        // settings back however the simulated run ends.
        atexit(restore_terminal);
    }
    term_fd = 0;
    // A person needs waits to take real time, so this overrides the configured clock. The origin
    // is taken afresh, which makes now_us start again at the configured time of day.
    m.cfg.real_time = true;
    m.real_origin_us = host_us();
    m.last_key_us = now_us();
    return true;
}

// O_NOCTTY keeps the pty from becoming the controlling terminal. The caller gets the name of the
// other end to connect to. Unlike attach_terminal, this leaves the clock mode as configured; with
// a pty open, idle_tick no longer ends the run.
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
    pty_fd = fd;
    return true;
}

void record_leave(uint32_t seg, uint32_t sp)
{
    m.leave_seg = seg;
    m.leave_sp = sp;
    m.left_real = true;
}

// Ends the process and never returns, so callers put no code after it for the failed case. The
// report is built before anything is written, from the counters, the clock and the final contents
// of guest RAM.
void finish(outcome how, int code)
{
    std::ostringstream rep;
    rep << "outcome=" << outcome_name(how) << "\n";
    rep << "code=" << code << "\n";
    rep << "virtual_us=" << now_us() - uint64_t{m.cfg.time_of_day_s} * 1000000 << "\n";
    for (const auto &[name, n] : m.counters)
        rep << "calls." << name << "=" << n << "\n";
    if (m.cfg.bootinfo && m.ram) {
        rep << "bootinfo.base_kb=" << get32(m.cfg.bootinfo + 56) << "\n";
        rep << "bootinfo.ext_kb=" << get32(m.cfg.bootinfo + 60) << "\n";
    }
    if (m.left_real) {
        char buf[64];
        snprintf(buf, sizeof buf, "leave.seg=0x%x\nleave.sp=0x%x\n", m.leave_seg, m.leave_sp);
        rep << buf;
    }
    bool ok = true;
    if (!m.out.transcript.empty())
        ok = write_whole(m.out.transcript, m.transcript) && ok;
    if (!m.out.report.empty())
        ok = write_whole(m.out.report, rep.str()) && ok;
    if (!m.out.serial.empty())
        ok = write_whole(m.out.serial, m.serial_out) && ok;
    if (!m.out.trace.empty())
        ok = write_whole(m.out.trace, m.trace) && ok;
    if (!ok)
        fprintf(stderr, "bios-sim: cannot write the run's results\n");
    if (m.out.in_process) {
        // Shows at most the last 4000 bytes, which is where the reason for an unexpected end is
        // likely to be.
        size_t n = m.transcript.size();
        size_t from = n > 4000 ? n - 4000 : 0;
        fprintf(stderr, "%s\n[%s %d]\n", m.transcript.c_str() + from, outcome_name(how), code);
    }
    fflush(stdout);
    fflush(stderr);
    std::exit(code);
}

void seam_violation(const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    fprintf(stderr, "bios-sim: seam violation: %s\n", buf);
    // Recorded before finish, which writes the trace file, so the violation is its last line.
    tracef("seam violation: %s", buf);
    finish(outcome::seam_violation, EXIT_SEAM_VIOLATION);
}

namespace {

// Clearing the list after closing makes a second call harmless. It also drops the overlays, so
// writes to an image that is not writable last only as long as the machine.
void close_disks()
{
    for (auto &d : m.disks)
        if (d.fd >= 0)
            ::close(d.fd);
    m.disks.clear();
}

// The pointer refers into m.disks and holds only until that list changes.
sim_disk *find_disk(uint32_t unit)
{
    for (auto &d : m.disks)
        if (d.spec.unit == unit)
            return &d;
    return nullptr;
}

bool open_disks(std::string *err)
{
    for (const auto &spec : m.cfg.disks) {
        sim_disk d;
        // The disk gets its own copy of the spec. Derived geometry and the countdown of injected
        // faults change that copy, and the configuration keeps its original values.
        d.spec = spec;
        d.fd = ::open(spec.path.c_str(), spec.writable ? O_RDWR : O_RDONLY);
        if (d.fd < 0) {
            if (err)
                *err = "cannot open disk image '" + spec.path + "': " + strerror(errno);
            close_disks();
            return false;
        }
        off_t size = lseek(d.fd, 0, SEEK_END);
        d.file_bytes = size > 0 ? static_cast<uint64_t>(size) : 0;
        uint64_t total = d.file_bytes / 512;
        if (!d.spec.spt) {
            if (spec.unit < 0x80) {
                uint64_t kib = d.file_bytes / 1024;
                // The size fixes the sectors per track for 80 cylinders and 2 heads: 80 * 2 * 18
                // sectors of 512 bytes are 1440 KiB. Another size could have several layouts, so
                // the geometry must then be given.
                uint32_t spt = kib == 1440 ? 18 : kib == 720 ? 9 : kib == 2880 ? 36 : 0;
                if (!spt) {
                    if (err)
                        *err = "floppy image '" + spec.path + "' is not 720, 1440 or 2880 KiB; give geometry=";
                    ::close(d.fd);
                    close_disks();
                    return false;
                }
                d.spec.cyl = 80, d.spec.heads = 2, d.spec.spt = spt;
            } else {
                // LBA-assisted translation: 63 sectors, the fewest heads that keep the
                // cylinders at 1024 or fewer.
                uint32_t heads = 255;
                // A 1 GiB image has 2097152 sectors. 16 heads give 2080 cylinders and 32 give
                // 1040, both too many; 64 give 520 and are chosen. Beyond 255 heads the cylinder
                // count is capped at 1024, and a tiny image still gets one cylinder.
                for (uint32_t h : {16u, 32u, 64u, 128u, 255u})
                    if (total / (h * 63) <= 1024) {
                        heads = h;
                        break;
                    }
                uint64_t cyl = total / (heads * 63);
                d.spec.cyl = static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(cyl, 1), 1024));
                d.spec.heads = heads;
                d.spec.spt = 63;
            }
        }
        // Packet calls reach every sector of the image, even past the last whole cylinder.
        d.sectors = std::max<uint64_t>(uint64_t{d.spec.cyl} * d.spec.heads * d.spec.spt, total);
        m.disks.push_back(std::move(d));
    }
    return true;
}

// The overlay comes first so that a guest reads back its own writes. The buffer is cleared before
// the read, so a file ending inside a sector yields zeros for the rest of it.
bool read_sector(sim_disk &d, uint64_t lba, uint8_t *out)
{
    auto it = d.overlay.find(lba);
    if (it != d.overlay.end()) {
        std::memcpy(out, it->second.data(), 512);
        return true;
    }
    std::memset(out, 0, 512);
    if (lba * 512 >= d.file_bytes)
        return true;  // past the end of a sparse image: zeros
    return pread(d.fd, out, 512, static_cast<off_t>(lba * 512)) >= 0;
}

// Without the writable option the image file is left untouched and the sector is kept in memory,
// yet the guest still sees a successful write.
bool write_sector(sim_disk &d, uint64_t lba, const uint8_t *in)
{
    if (!d.spec.writable) {
        d.overlay[lba] = std::string(reinterpret_cast<const char *>(in), 512);
        return true;
    }
    return pwrite(d.fd, in, 512, static_cast<off_t>(lba * 512)) == 512;
}

// One transfer of count sectors at lba to or from phys. 0 or a BIOS status.
uint32_t transfer(sim_disk &d, uint64_t lba, uint32_t n, uint32_t phys, bool write)
{
    // Testing n first keeps the subtraction from wrapping, and comparing this way avoids the
    // overflow of lba + n. On a 2880-sector disk, 18 sectors may start at 2862 but not at 2863.
    if (n == 0 || n > d.sectors || lba > d.sectors - n)
        return 0x04;
    // An injected fault fails the whole transfer before any sector moves and uses up one count.
    // With fail=63:2 the first two transfers that touch sector 63 fail, and the third goes
    // through.
    for (auto &[at, left] : d.spec.fails)
        if (left && at >= lba && at < lba + n) {
            --left;
            count("int13.fail");
            return 0x04;
        }
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t *p = m.ram + phys + i * 512;
        bool ok = write ? write_sector(d, lba + i, p) : read_sector(d, lba + i, p);
        if (!ok)
            return 0x04;
    }
    m.counters["int13.sectors"] += n;
    return 0;
}

// Each call is counted twice, by function and by unit, before it is judged, so refused calls show
// up in the report too. Results go through done, which sets AH and makes carry follow a non-zero
// status.
void int13(ldr::regblock *r)
{
    uint32_t ah = (r->eax >> 8) & 0xFF, dl = r->edx & 0xFF;
    char name[32];
    snprintf(name, sizeof name, "int13.%02x", ah);
    count(name);
    snprintf(name, sizeof name, "int13.unit%02x", dl);
    count(name);
    sim_disk *d = find_disk(dl);
    auto done = [&](uint32_t status) {
        set_ah(r, status);
        set_flag(r, ldr::EFL_CF, status != 0);
    };
    switch (ah) {
    case 0x00:
        tracef("int13 reset dl=%02x", dl);
        done(d ? 0 : 0x01);
        return;
    case 0x08: {
        uint32_t kind = 0;
        // Counts the drives of the same class as DL, hard disks or floppies. The count is returned
        // in DL even when the unit asked for does not exist.
        for (const auto &x : m.disks)
            if ((x.spec.unit >= 0x80) == (dl >= 0x80))
                ++kind;
        r->edx = (r->edx & 0xFFFF0000u) | kind;
        if (!d) {
            done(0x01);
            return;
        }
        // Ten bits of cylinder number: larger disks report 1024.
        uint32_t c = std::min<uint32_t>(d->spec.cyl, 1024) - 1;
        // CH takes the low eight bits of the last cylinder, and the top two bits of CL take bits 8
        // and 9. For 520 cylinders of 63 sectors the last is 207h, so CH is 07h, CL is 80h | 3Fh,
        // and CX is 07BFh.
        r->ecx = (r->ecx & 0xFFFF0000u) | ((c & 0xFF) << 8) | ((c >> 2) & 0xC0) | (d->spec.spt & 0x3F);
        r->edx = (r->edx & 0xFFFF0000u) | ((d->spec.heads - 1) << 8) | kind;
        done(0);
        return;
    }
    case 0x41:
        if (!d || !d->spec.edd || (r->ebx & 0xFFFF) != 0x55AA) {
            done(0x01);
            return;
        }
        r->ebx = (r->ebx & 0xFFFF0000u) | 0xAA55;
        r->ecx = (r->ecx & 0xFFFF0000u) | 0x1;
        done(0);
        // Must follow done(0), which clears AH; here AH carries the version with carry clear.
        set_ah(r, d->spec.edd);
        return;
    case 0x48: {
        // EDD drive parameters: the 26-byte form (no device path), whatever size is asked.
        uint32_t pk = real_buffer(r->ds, r->esi, 26, "INT 13h parameters");
        uint8_t *p = m.ram + pk;
        // The caller's buffer size is read from the first word before the buffer is cleared;
        // anything under 26 bytes is refused.
        if (!d || !d->spec.edd || (p[0] | p[1] << 8) < 26) {
            done(0x01);
            return;
        }
        std::memset(p, 0, 26);
        put16(pk, 26);
        put16(pk + 2, 0x0002);  // geometry valid
        put32(pk + 4, d->spec.cyl);
        put32(pk + 8, d->spec.heads);
        put32(pk + 12, d->spec.spt);
        std::memcpy(p + 16, &d->sectors, 8);
        put16(pk + 24, 512);
        tracef("int13 ah=48 dl=%02x sectors=%llu", dl, static_cast<unsigned long long>(d->sectors));
        done(0);
        return;
    }
    case 0x02:
    case 0x03: {
        uint32_t n = r->eax & 0xFF, ch = (r->ecx >> 8) & 0xFF, cl = r->ecx & 0xFF, dh = (r->edx >> 8) & 0xFF;
        // Undoes the packing of AH=08h: the top two bits of CL move up to become cylinder bits 8
        // and 9.
        uint32_t cyl = ch | ((cl & 0xC0) << 2), sec = cl & 0x3F;
        uint32_t phys = real_buffer(r->es, r->ebx, n * 512, "INT 13h");
        tracef("int13 ah=%02x dl=%02x chs=%u/%u/%u count=%u buf=%05x", ah, dl, cyl, dh, sec, n, phys);
        if (!d) {
            done(0x01);
            return;
        }
        // Models the floppy DMA limit: a transfer may not cross a 64 KiB line. One sector at
        // 1FE00h ends at 1FFFFh and passes; two end at 201FFh and are refused with status 09h. The
        // test of n keeps the - 1 from wrapping.
        if (dl < 0x80 && n && (phys >> 16) != ((phys + n * 512 - 1) >> 16)) {
            count("int13.dma_boundary");
            done(0x09);
            return;
        }
        if (sec < 1 || sec > d->spec.spt || dh >= d->spec.heads || cyl >= d->spec.cyl) {
            done(0x04);
            return;
        }
        // Sectors count from 1, cylinders and heads from 0. With 2 heads and 18 sectors, cylinder
        // 1, head 0, sector 1 is (1 * 2 + 0) * 18 + 0 = 36.
        uint64_t lba = (uint64_t{cyl} * d->spec.heads + dh) * d->spec.spt + (sec - 1);
        done(transfer(*d, lba, n, phys, ah == 0x03));
        return;
    }
    case 0x42:
    case 0x43: {
        uint32_t pk = real_buffer(r->ds, r->esi, 16, "INT 13h packet");
        const uint8_t *p = m.ram + pk;
        if (!d || !d->spec.edd || p[0] != 16) {
            tracef("int13 ah=%02x dl=%02x bad packet", ah, dl);
            done(0x01);
            return;
        }
        uint32_t n = p[2] | p[3] << 8, off = p[4] | p[5] << 8, seg = p[6] | p[7] << 8;
        uint64_t lba = 0;
        // Builds the little-endian 64-bit number from the highest byte down, starting at packet
        // byte 15 and ending at byte 8.
        for (int i = 7; i >= 0; --i)
            lba = (lba << 8) | p[8 + i];
        uint32_t phys = real_buffer(seg, off, n * 512, "INT 13h");
        tracef("int13 ah=%02x dl=%02x lba=%llu count=%u buf=%05x", ah, dl, static_cast<unsigned long long>(lba), n,
               phys);
        done(transfer(*d, lba, n, phys, ah == 0x43));
        return;
    }
    default:
        tracef("int13 ah=%02x dl=%02x unsupported", ah, dl);
        done(0x01);
        return;
    }
}

}  // namespace

// Reads through the overlay, so it shows what the guest has written. It bypasses transfer, so
// injected faults are neither triggered nor used up and no counter changes. An unknown unit gives
// false.
bool disk_sector(uint32_t unit, uint64_t lba, uint8_t out[512])
{
    sim_disk *d = find_disk(unit);
    return d && read_sector(*d, lba, out);
}

// Entry point for the guest's BIOS calls: r->addr is the interrupt number, and the results are
// written back into *r. A request outside the modelled set ends the run as a seam violation, so an
// unsupported call cannot pass unnoticed.
void dispatch(ldr::regblock *r, const uint32_t stack_args[4])
{
    (void)stack_args;
    if (r->ctl & ldr::V86_CALLF)
        seam_violation("far call %04x:%04x (ctl 0x%x) not modelled", r->addr >> 16, r->addr & 0xFFFF, r->ctl);
    if (r->ctl & ~ldr::V86_FLAGS)
        seam_violation("ctl 0x%x not modelled", r->ctl);
    uint32_t vec = r->addr;
    // Traced before the handler runs, so the line shows the caller's registers and is there even
    // if the call ends the run.
    tracef("int %02xh eax=%08x ebx=%08x ecx=%08x edx=%08x es=%04x edi=%08x", vec, r->eax, r->ebx, r->ecx,
           r->edx, r->es, r->edi);
    switch (vec) {
    case 0x10:
        if (((r->eax >> 8) & 0xFF) != 0x0E)
            seam_violation("INT 10h AH=%02xh not modelled", (r->eax >> 8) & 0xFF);
        count("int10.0e");
        m.transcript += static_cast<char>(r->eax & 0xFF);
        // The transcript gets every character; the copy to standard output is made only for an
        // attached terminal.
        if (term_fd >= 0) {
            char c = static_cast<char>(r->eax & 0xFF);
            ssize_t ignored = write(1, &c, 1);
            (void)ignored;
        }
        break;
    case 0x12:
        count("int12");
        set_ax(r, static_cast<uint32_t>(m.cfg.int12_kib));
        break;
    case 0x15:
        int15(r);
        break;
    case 0x16:
        int16(r);
        break;
    case 0x13:
        int13(r);
        break;
    case 0x1A:
        int1a(r);
        break;
    default:
        seam_violation("INT %02xh not modelled", vec);
    }
}

// An unclaimed port reads as FFh, like a bus with no device on it. The trace line comes after the
// handler because it includes the value read.
uint8_t port_read(uint16_t port)
{
    auto it = m.ports.find(port);
    uint8_t v = (it != m.ports.end() && it->second.in) ? it->second.in(port, it->second.ctx) : 0xFF;
    tracef("in %x %02x", port, v);
    return v;
}

void port_write(uint16_t port, uint8_t value)
{
    // Traced first, so the write is on record even if its handler ends the run.
    tracef("out %x %02x", port, value);
    auto it = m.ports.find(port);
    if (it != m.ports.end() && it->second.out)
        it->second.out(port, value, it->second.ctx);
}

}  // namespace bsim
