// tftp: files from the boot server in "octet" mode over the pxe device's socket, one
// 512-byte block in flight, each acknowledged before the next; a backward seek restarts
// the transfer from block 1. Each request goes out from a local port of its own.
#include "common/devopen.h"
#include "common/loader.h"
#include "fs/file.h"
#include "net/net.h"

namespace ldr {

namespace {

constexpr usize SEGSIZE = 512, PATH_MAX_TFTP = 128;
constexpr usize PACKET_MAX = 525;  // opcode, block, up to 521 more bytes
constexpr u16 RRQ = 1, DATA = 3, ACK = 4, ERROR = 5;
constexpr int E_NAMETOOLONG = 63;

struct tftp_transfer {
    int sock;
    u32 current;  // block held, 1 = first
    bool last;    // the held block is the final one
    usize valid;  // data bytes in it
    u32 offset;
    char *path;
    u8 head[48];  // room for the UDP header below the packet
    u8 pkt[PACKET_MAX];
};

// The request: opcode, path, NUL, "octet", NUL.
struct tftp_request {
    u8 head[48];
    u8 pkt[2 + PATH_MAX_TFTP + 1 + 6];
};

int spin_count;
u32 requests_sent;

u16 get16be(const u8 *p) { return static_cast<u16>(p[0] << 8 | p[1]); }
void put16be(u8 *p, u32 v)
{
    p[0] = static_cast<u8>(v >> 8);
    p[1] = static_cast<u8>(v);
}

int map_error(int code)
{
    static constexpr int table[] = {0, E_NOENT, E_PERM, 28, E_INVAL, E_INVAL, 17, E_INVAL};
    if (code >= 0 && code < 8)
        return table[code];
    printf("illegal tftp error %d\n", code);
    return E_IO;
}

ssize tftp_send(int sock, void *pkt, usize len) { return sendudp(sock, pkt, len); }

ssize recvtftp(int sock, void *pkt, usize len, int tleft)
{
    err_no = 0;
    ssize n = readudp(sock, pkt, len, tleft);
    if (n < 4)
        return -1;
    net_socket *s = net_socket_get(sock);
    const u8 *p = static_cast<const u8 *>(pkt);
    switch (get16be(p)) {
    case DATA:
        // The wire's 16 bits against the 32-bit count: past block 65535 nothing matches.
        if (get16be(p + 2) != s->xid)
            return -1;
        if (static_cast<usize>(n) - 4 > SEGSIZE)  // longer than a block: not a data packet of ours
            return -1;
        // Block 1 names the server's transfer port; later blocks from any other port belong to
        // another transfer (a resend for an earlier request) and are not ours.
        if (s->xid == 1)
            memcpy(&s->destport, p - UDP_HEADROOM, 2);
        else if (memcmp(&s->destport, p - UDP_HEADROOM, 2) != 0)
            return -1;
        return n - 4;
    case ERROR: err_no = map_error(get16be(p + 2)); return -1;
    default: return -1;
    }
}

int send_rrq(tftp_transfer *t)
{
    tftp_request req;
    usize plen = strlen(t->path);
    put16be(req.pkt, RRQ);
    memcpy(req.pkt + 2, t->path, plen + 1);
    memcpy(req.pkt + 2 + plen + 1, "octet", 6);
    usize len = 2 + plen + 1 + 6;

    net_socket *s = net_socket_get(t->sock);
    // The clock's second picks the port, and each request counts one on from it: a request in
    // the same second as the one before gets a port of its own, so that the server's resends
    // for the earlier transfer (of its last block, which is never acknowledged) cannot reach it.
    s->myport = htons(static_cast<u16>(2000 + (static_cast<u32>(net_now()) + requests_sent++) % 1024));
    s->destport = htons(69);
    s->xid = 1;
    ssize n = sendrecv(t->sock, tftp_send, req.pkt, len, recvtftp, t->pkt, sizeof t->pkt);
    if (n == -1)
        return err_no;
    t->current = 1;
    t->valid = static_cast<usize>(n);
    t->last = t->valid < SEGSIZE;
    return 0;
}

int next_block(tftp_transfer *t)
{
    struct {
        u8 head[48];
        u8 pkt[4];
    } ack;
    put16be(ack.pkt, ACK);
    put16be(ack.pkt + 2, t->current);
    net_socket *s = net_socket_get(t->sock);
    s->xid = t->current + 1;
    ssize n = sendrecv(t->sock, tftp_send, ack.pkt, sizeof ack.pkt, recvtftp, t->pkt, sizeof t->pkt);
    if (n == -1)
        return err_no;
    ++t->current;
    t->valid = static_cast<usize>(n);
    t->last = t->valid < SEGSIZE;
    return 0;
}

int tftp_open(const char *path, file_slot *f)
{
    if (f->dev != &pxe_dev || !f->devdata)
        return E_INVAL;
    int sock = *static_cast<const int *>(f->devdata);
    net_socket *s = net_socket_get(sock);
    if (!s || !s->nif)
        return E_INVAL;
    // The request holds a path of 128 bytes; a longer one is refused before anything is sent.
    if (strlen(path) > PATH_MAX_TFTP)
        return E_NAMETOOLONG;
    auto *t = static_cast<tftp_transfer *>(mem_calloc(1, sizeof(tftp_transfer)));
    if (!t)
        return E_NOMEM;
    t->sock = sock;
    s->destip = netstate.servip;
    t->path = strdup(path);
    if (!t->path) {
        mem_free(t);
        return E_NOMEM;
    }
    int err = send_rrq(t);
    if (err) {
        mem_free(t->path);
        mem_free(t);
        return err;
    }
    f->fsdata = t;
    return 0;
}

int tftp_close(file_slot *f)
{
    auto *t = static_cast<tftp_transfer *>(f->fsdata);
    f->fsdata = nullptr;
    if (t) {
        mem_free(t->path);
        mem_free(t);
    }
    return 0;
}

int tftp_read(file_slot *f, void *buf, usize size, usize *resid)
{
    auto *t = static_cast<tftp_transfer *>(f->fsdata);
    auto *out = static_cast<u8 *>(buf);
    while (size > 0) {
        if (++spin_count % 16 == 0)
            spinner_step();
        u32 needed = t->offset / SEGSIZE + 1;
        if (t->current > needed)
            send_rrq(t);
        while (t->current < needed) {
            int err = next_block(t);
            if (err)
                return err;
            if (t->last)
                break;
        }
        if (t->current != needed)
            return E_INVAL;
        usize in_block = t->offset % SEGSIZE;
        if (in_block > t->valid)
            return E_INVAL;
        usize n = t->valid - in_block;
        if (n > size)
            n = size;
        memcpy(out, t->pkt + 4 + in_block, n);
        out += n;
        size -= n;
        t->offset += static_cast<u32>(n);
        if (t->last && in_block + n == t->valid)
            break;
    }
    if (resid)
        *resid = size;
    return 0;
}

s64 tftp_seek(file_slot *f, s64 offset, int whence)
{
    auto *t = static_cast<tftp_transfer *>(f->fsdata);
    switch (whence) {
    case 0: t->offset = static_cast<u32>(offset); break;
    case 1: t->offset += static_cast<u32>(offset); break;
    default: err_no = E_SPIPE; return -1;
    }
    return t->offset;
}

int tftp_write(file_slot *, const void *, usize, usize *) { return E_ROFS; }

int tftp_stat(file_slot *, file_stat *sb)
{
    sb->mode = FS_IFREG | 0444;
    sb->nlink = 1;
    sb->uid = 0;
    sb->gid = 0;
    sb->size = -1;
    return 0;
}

}  // namespace

fs_switch tftp_fs = {"tftp",     tftp_open, tftp_close, tftp_read,
                     tftp_write, tftp_seek, tftp_stat,  fs_noreaddir};

}  // namespace ldr
