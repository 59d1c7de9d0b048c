// PXE ROM: memory laid out as qemu's network ROM leaves it when a boot program starts
// (base memory lowered to 625 KiB, the ROM's area 0x9C400-0x9FBFF, PXENV+ at 9C48:0780,
// !PXE at 9C48:0720, the cached boot reply), and its API reached by far calls through a
// stub in the loader's low arena. The UDP service runs over host sockets, one per local
// port, so a real DHCP or TFTP server on the host (or in the test's network namespace)
// answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "sim_machine.h"

namespace bsim {

namespace {

constexpr uint32_t AREA = 0x9C400, AREA_END = 0x9FC00;
constexpr uint16_t SEG = 0x9C48;
constexpr uint16_t PXENV_OFF = 0x0780, BANG_OFF = 0x0720;
constexpr uint16_t PXENV_ENTRY = 0x0100, BANG_ENTRY = 0x0140;
constexpr uint16_t CACHED_OFF = 0x1000;
constexpr uint32_t CACHED_SIZE = 1260;
// Offset of the far call's operand in the stub: the opcode is the byte before it, the target
// offset is here and the segment two bytes on.
constexpr uint32_t STUB_TARGET = 4;
constexpr uint16_t STATUS_FAILURE = 0x01;

// Real-mode address to physical: 9C48:0780 gives 0x9CC00.
uint32_t phys(uint16_t seg, uint16_t off) { return uint32_t{seg} * 16 + off; }

// State of one run, replaced as a whole by pxe_reset.
struct pxe_state {
    std::string snapshot;  // the ROM area as written
    bool unloaded = false;
    // Source address from UDP OPEN, in network order; 0 lets the host choose.
    uint32_t udp_src = 0;
    std::map<uint16_t, int> sockets;  // local port (host order) -> socket
    // writes counts every UDP WRITE call, while sent skips those that failed by configuration or
    // for want of a socket. received counts datagrams that passed the address filter.
    uint32_t sent = 0, received = 0, writes = 0;
};
pxe_state px;

uint16_t get16(uint32_t at)
{
    uint16_t v;
    std::memcpy(&v, m.ram + at, 2);
    return v;
}

// Sets the byte at sum_at so that the len bytes add up to 0 modulo 256. It is zeroed first so that
// an old value does not count. A sum of 0xF0 stores 0x10, or 0x11 when spoiled.
void checksum(uint32_t at, uint32_t len, uint32_t sum_at, bool spoil)
{
    m.ram[sum_at] = 0;
    uint8_t s = 0;
    for (uint32_t i = 0; i < len; ++i)
        s = static_cast<uint8_t>(s + m.ram[at + i]);
    m.ram[sum_at] = static_cast<uint8_t>(-s + (spoil ? 1 : 0));
}

void write_cached_reply(uint32_t at)
{
    const pxe_rom_spec &p = m.cfg.pxe_rom;
    uint8_t *b = m.ram + at;
    std::memset(b, 0, CACHED_SIZE);
    b[0] = 2;  // reply
    b[1] = 1;  // Ethernet
    b[2] = 6;
    // The configured xid is in host order and needs swapping; client and server already come from
    // inet_pton in network order.
    uint32_t xid = htonl(p.xid);
    std::memcpy(b + 4, &xid, 4);
    std::memcpy(b + 16, &p.client, 4);
    std::memcpy(b + 20, &p.server, 4);
    static constexpr uint8_t mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    std::memcpy(b + 28, mac, 6);
    // The fields hold 64 and 128 bytes. Copying at most 63 and 127 leaves a terminating zero from
    // the memset.
    std::memcpy(b + 44, p.sname.data(), std::min<size_t>(p.sname.size(), 63));
    std::memcpy(b + 108, p.file.data(), std::min<size_t>(p.file.size(), 127));
    static constexpr uint8_t cookie[4] = {99, 130, 83, 99};
    std::memcpy(b + 236, cookie, 4);
    // End option directly after the cookie, so the reply carries no DHCP options.
    b[240] = 255;
}

// Returns the port's socket, opening and binding it on first use. A failed bind is not remembered,
// so the next call tries again.
int socket_for(uint16_t port)
{
    auto it = px.sockets.find(port);
    if (it != px.sockets.end())
        return it->second;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Makes the host report each datagram's destination address, which receive_one needs for its
    // filter.
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = INADDR_ANY;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        tracef("pxe: bind to port %u failed", port);
        close(fd);
        return -1;
    }
    px.sockets[port] = fd;
    return fd;
}

// UDP WRITE: status, ip, gateway, source port, destination port, length, buffer.
uint16_t udp_write(uint32_t blk)
{
    const pxe_rom_spec &p = m.cfg.pxe_rom;
    ++px.writes;
    // Counts from 1, and 0 turns it off. With write_fail=3:1 the third call returns status 1 and
    // sends nothing.
    if (p.write_fail && px.writes == p.write_fail)
        return static_cast<uint16_t>(p.write_status);
    uint32_t ip;
    std::memcpy(&ip, m.ram + blk + 2, 4);
    // Ports are in network order in the block, but the length is in the PC's own order.
    uint16_t sport = ntohs(get16(blk + 10)), dport = ntohs(get16(blk + 12)), len = get16(blk + 14);
    uint32_t buf = real_buffer(get16(blk + 18), get16(blk + 16), len, "PXE UDP WRITE buffer");
    int fd = socket_for(sport);
    if (fd < 0)
        return STATUS_FAILURE;
    // A DHCP broadcast can be steered to one configured server, so it need not cross a real
    // network as a broadcast.
    if (ip == INADDR_BROADCAST && dport == 67 && m.cfg.pxe_dhcp_server)
        ip = m.cfg.pxe_dhcp_server;
    ++px.sent;
    count("pxe.udp_sent");
    // Reports success without sending, which looks to the loader like a datagram lost on the way.
    if (p.drop_send && px.sent == p.drop_send)
        return 0;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(dport);
    to.sin_addr.s_addr = ip;
    // From the address UDP OPEN gave, as the ROM's own stack would send.
    iovec iov{m.ram + buf, len};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr mh{};
    mh.msg_name = &to;
    mh.msg_namelen = sizeof to;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    // The control message sets the source address for this one send; the socket itself stays bound
    // to all addresses.
    if (px.udp_src) {
        mh.msg_control = ctl;
        mh.msg_controllen = sizeof ctl;
        cmsghdr *c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        reinterpret_cast<in_pktinfo *>(CMSG_DATA(c))->ipi_spec_dst.s_addr = px.udp_src;
    }
    if (sendmsg(fd, &mh, 0) != len)
        return STATUS_FAILURE;
    return 0;
}

// One datagram for the asked address (or broadcast, or any when it is 0); false when none.
bool receive_one(int fd, uint32_t want, std::string *data, sockaddr_in *from)
{
    // Loops past datagrams that are filtered or dropped, so one unwanted packet does not hide a
    // good one queued behind it. The header is built anew each time because recvmsg overwrites its
    // lengths.
    for (;;) {
        char buf[65536];
        char ctl[256];
        iovec iov{buf, sizeof buf};
        msghdr mh{};
        mh.msg_name = from;
        mh.msg_namelen = sizeof *from;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = ctl;
        mh.msg_controllen = sizeof ctl;
        // Does not block; an empty queue is an error return here and ends the loop.
        ssize_t n = recvmsg(fd, &mh, MSG_DONTWAIT);
        if (n < 0)
            return false;
        uint32_t dst = 0;
        for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
                dst = reinterpret_cast<const in_pktinfo *>(CMSG_DATA(c))->ipi_addr.s_addr;
        if (want != 0 && dst != want && dst != INADDR_BROADCAST)
            continue;
        ++px.received;
        count("pxe.udp_received");
        // Tested after the address filter, so drop_recv=2 discards the second datagram that was
        // meant for the loader.
        if (m.cfg.pxe_rom.drop_recv && px.received == m.cfg.pxe_rom.drop_recv)
            continue;
        data->assign(buf, static_cast<size_t>(n));
        return true;
    }
}

// UDP READ: status, source ip (out), destination ip, source port (out), destination port,
// length (in and out), buffer. It does not wait; an empty read takes virtual time.
uint16_t udp_read(uint32_t blk)
{
    uint32_t want;
    std::memcpy(&want, m.ram + blk + 6, 4);
    uint16_t dport = ntohs(get16(blk + 12)), len = get16(blk + 14);
    uint32_t buf = real_buffer(get16(blk + 18), get16(blk + 16), len, "PXE UDP READ buffer");
    int fd = socket_for(dport);
    if (fd < 0)
        return STATUS_FAILURE;
    std::string data;
    sockaddr_in from{};
    bool got = receive_one(fd, want, &data, &from);
    if (!got) {
        // Gives a reply in flight up to one real millisecond. The second attempt may still find
        // nothing, since the datagram that woke poll can be filtered out.
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, 1) > 0)
            got = receive_one(fd, want, &data, &from);
    }
    if (!got) {
        idle_advance(1000ull * m.cfg.net_time_scale);
        return 1;
    }
    // A datagram longer than the buffer is cut and its tail is lost: 600 bytes read into 512
    // deliver 512.
    size_t n = std::min<size_t>(data.size(), len);
    std::memcpy(m.ram + buf, data.data(), n);
    // With long_read the block claims 100 bytes more than the buffer holds, 612 for a 512-byte
    // buffer, though no more than len bytes were copied.
    put16(blk + 14, static_cast<uint16_t>(m.cfg.pxe_rom.long_read ? len + 100u : n));
    put32(blk + 2, from.sin_addr.s_addr);
    put16(blk + 10, from.sin_port);
    m.last_key_us = now_us();  // traffic is activity: the idle limit counts from here
    return 0;
}

void close_sockets()
{
    for (auto &[port, fd] : px.sockets)
        close(fd);
    px.sockets.clear();
}

}  // namespace

void pxe_reset()
{
    // Must come first: replacing px discards the map, and with it the only record of the open
    // descriptors.
    close_sockets();
    px = pxe_state{};
}

void write_pxe_rom()
{
    const pxe_rom_spec &p = m.cfg.pxe_rom;
    if (!p.present || m.ram_size < AREA_END)
        return;
    // Fills the whole area with bytes that depend on the address; the first is 0x25. The
    // structures are then written over it.
    for (uint32_t a = AREA; a < AREA_END; ++a)
        m.ram[a] = static_cast<uint8_t>(0xA5 ^ (a * 31 >> 3));

    uint32_t s = phys(SEG, PXENV_OFF);
    std::memset(m.ram + s, 0, 0x2C);
    std::memcpy(m.ram + s, p.bad_sig ? "PXENV-" : "PXENV+", 6);
    put16(s + 6, p.v1 ? 0x0100 : 0x0201);
    // The stored length also sets the checksum's range. With len45 the sum takes in one byte of
    // the fill pattern after the structure and still comes out right.
    m.ram[s + 8] = p.len45 ? 45 : 0x2C;
    put16(s + 0x0A, PXENV_ENTRY);
    put16(s + 0x0C, SEG);
    put16(s + 0x28, BANG_OFF);
    put16(s + 0x2A, SEG);
    checksum(s, m.ram[s + 8], s + 9, p.bad_sum);

    uint32_t b = phys(SEG, BANG_OFF);
    std::memset(m.ram + b, 0, 0x58);
    // In version 1 mode the structure stays zero, without a signature, although PXENV+ still
    // points to it.
    if (!p.v1) {
        std::memcpy(m.ram + b, "!PXE", 4);
        m.ram[b + 4] = 0x58;
        put16(b + 0x10, BANG_ENTRY);
        put16(b + 0x12, SEG);
        checksum(b, 0x58, b + 5, p.bad_bang_sum);
    }
    write_cached_reply(phys(SEG, CACHED_OFF));
    // Taken last so that it covers everything written above; pxe_far_call compares against it. A
    // later pxe_reset would empty it.
    px.snapshot.assign(reinterpret_cast<const char *>(m.ram + AREA), AREA_END - AREA);
}

bool is_pxe_call(const ldr::regblock *r)
{
    if (!m.cfg.pxe_rom.present)
        return false;
    // Recognises a call by its place: the target must lie in the arena that lowmem_alloc hands
    // out, with all eight bytes through the far call's operand inside it.
    uint32_t stub = phys(static_cast<uint16_t>(r->addr >> 16), static_cast<uint16_t>(r->addr));
    uint32_t end = m.cfg.image_end, start = end - LOWMEM_SIZE;
    return stub >= start && stub + STUB_TARGET + 4 <= end;
}

void pxe_far_call(ldr::regblock *r)
{
    uint32_t stub = phys(static_cast<uint16_t>(r->addr >> 16), static_cast<uint16_t>(r->addr));
    uint16_t off = get16(stub + STUB_TARGET), seg = get16(stub + STUB_TARGET + 2);
    uint32_t blk;
    // The entry named in the stub decides where the parameter block is: ES:DI for PXENV+, DX:AX
    // for !PXE. The !PXE entry does not exist in version 1 mode.
    if (m.ram[stub + STUB_TARGET - 1] == 0x9A && seg == SEG && off == PXENV_ENTRY)
        blk = phys(static_cast<uint16_t>(r->es), static_cast<uint16_t>(r->edi));
    else if (m.ram[stub + STUB_TARGET - 1] == 0x9A && seg == SEG && off == BANG_ENTRY && !m.cfg.pxe_rom.v1)
        blk = phys(static_cast<uint16_t>(r->edx), static_cast<uint16_t>(r->eax));
    else
        seam_violation("PXE stub at %05x calls %04x:%04x, no PXE entry", stub, seg, off);
    if (px.unloaded)
        seam_violation("PXE call after UNLOAD STACK");
    // Checked on each call, so any change to the ROM's area since start-up, even in unused bytes,
    // is caught at the next one.
    if (std::memcmp(m.ram + AREA, px.snapshot.data(), px.snapshot.size()) != 0)
        seam_violation("PXE ROM area overwritten");
    // Splits the address again, 0x12345 into 1234:5. Twenty bytes reach the end of the buffer
    // segment at offset 18, the last field that the handlers read.
    real_buffer(static_cast<uint16_t>(blk >> 4), blk & 0xF, 20, "PXE parameter block");

    uint16_t fn = static_cast<uint16_t>(r->ebx);
    char name[24];
    snprintf(name, sizeof name, "pxe.%02x", fn);
    count(name);
    tracef("pxe call fn=%x block=%05x", fn, blk);
    const pxe_rom_spec &p = m.cfg.pxe_rom;
    // Stays in force for unknown functions and for a refused GET CACHED INFO.
    uint16_t status = STATUS_FAILURE;
    switch (fn) {
    case 0x71:  // GET CACHED INFO
        // Packet type 3 is the cached reply. The caller gets a pointer into the ROM area rather
        // than a copy, so writing to it would trip the snapshot check.
        if (!p.gci_fail && get16(blk + 2) == 3) {
            put16(blk + 4, CACHED_SIZE);
            put16(blk + 6, CACHED_OFF);
            put16(blk + 8, SEG);
            status = 0;
        }
        break;
    case 0x30:  // UDP OPEN
        // Stored even when the configured open status is a failure.
        std::memcpy(&px.udp_src, m.ram + blk + 2, 4);
        status = static_cast<uint16_t>(p.open_status);
        break;
    case 0x31:  // UDP CLOSE
        close_sockets();
        status = 0;
        break;
    case 0x32: status = udp_read(blk); break;
    case 0x33: status = udp_write(blk); break;
    case 0x05: status = 0; break;  // UNDI SHUTDOWN
    case 0x70:                     // UNLOAD STACK
        // From here on another call through the stub is a violation.
        px.unloaded = true;
        status = 0;
        break;
    default: break;
    }
    // The result is given three ways: the status word that opens the block, AX as 0 or 1, and
    // carry.
    put16(blk, status);
    set_ax(r, status ? 1 : 0);
    set_flag(r, ldr::EFL_CF, status != 0);
}

// Stores the address in network order, and only when it parses, so a refused line leaves *dst
// alone.
bool set_addr(config_line &l, uint32_t *dst)
{
    in_addr a;
    if (l.vals.size() != 1 || inet_pton(AF_INET, l.vals[0].c_str(), &a) != 1)
        return l.refuse(l.key + " takes a dotted address");
    *dst = a.s_addr;
    return true;
}

bool set_pxe_rom(config_line &l)
{
    pxe_rom_spec &p = l.c.pxe_rom;
    // A second pxe_rom line starts from defaults and does not add to the first.
    p = pxe_rom_spec{};
    p.present = true;
    // Base memory ends where the ROM area begins: 625 * 1024 is 0x9C400.
    l.c.bda_base_kib = 625;
    l.c.bootkind = 2;
    l.c.pxe = phys(SEG, PXENV_OFF);
    // With no bootinfo address, finish leaves those lines out of the report.
    l.c.bootinfo = 0;
    for (const auto &v : l.vals) {
        // Splits at the first '=', so a file name may contain more of them. Testing eq later lets
        // "file=" set an empty name, while a bare "file" is refused.
        auto eq = v.find('=');
        std::string key = eq == std::string::npos ? v : v.substr(0, eq);
        std::string val = eq == std::string::npos ? "" : v.substr(eq + 1);
        uint64_t n = 0, n2 = 0;
        in_addr a;
        auto colon = val.find(':');
        if (v == "bad_sig")
            p.bad_sig = true;
        else if (v == "len45")
            p.len45 = true;
        else if (v == "bad_sum")
            p.bad_sum = true;
        else if (v == "bad_bang_sum")
            p.bad_bang_sum = true;
        else if (v == "v1")
            p.v1 = true;
        else if (v == "gci_fail")
            p.gci_fail = true;
        else if (v == "long_read")
            p.long_read = true;
        else if (key == "open_fail" && parse_u64(val, &n) && n <= 0xFFFF)
            p.open_status = static_cast<uint32_t>(n);
        else if ((key == "client" || key == "server") && inet_pton(AF_INET, val.c_str(), &a) == 1)
            (key == "client" ? p.client : p.server) = a.s_addr;
        else if (key == "xid" && parse_u64(val, &n) && n <= 0xFFFFFFFFu)
            p.xid = static_cast<uint32_t>(n);
        else if (key == "sname" && eq != std::string::npos)
            p.sname = val;
        else if (key == "file" && eq != std::string::npos)
            p.file = val;
        else if (key == "drop_send" && parse_u64(val, &n) && n <= 0xFFFFFFFFu)
            p.drop_send = static_cast<uint32_t>(n);
        else if (key == "drop_recv" && parse_u64(val, &n) && n <= 0xFFFFFFFFu)
            p.drop_recv = static_cast<uint32_t>(n);
        else if (key == "write_fail" && colon != std::string::npos && parse_u64(val.substr(0, colon), &n) &&
                 parse_u64(val.substr(colon + 1), &n2) && n <= 0xFFFFFFFFu && n2 <= 0xFFFF) {
            // Call number and status are stored together, after both parts have parsed and passed
            // their limits.
            p.write_fail = static_cast<uint32_t>(n);
            p.write_status = static_cast<uint32_t>(n2);
        } else
            return l.refuse("pxe_rom: bad knob '" + v + "'");
    }
    return true;
}

}  // namespace bsim
