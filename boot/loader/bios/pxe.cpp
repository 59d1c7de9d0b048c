// The `pxe` device: the PXE firmware that loaded us, found through the PXENV+ structure the
// monitor hands over, called through a 16-bit stub in the low arena, and its UDP service
// as the pxenet interface. Files are read from it by tftp only.
#include "bios/platform.h"
#include "common/bootstrap.h"
#include "common/devopen.h"
#include "common/loader.h"
#include "fs/file.h"
#include "net/net.h"

namespace ldr {

// The two real-mode stubs the monitor far-calls. Both far-call the firmware entry patched
// in at PXE_STUB_TARGET (offset, then segment) and return with RETF. The PXENV+ one
// leaves ES:DI and BX as the monitor loaded them; the !PXE one pushes the parameter
// block's segment (DX), its offset (AX) and the function (BX) first and drops them after.
constexpr usize PXE_STUB_TARGET = 4;
constexpr u8 pxenv_stub[] = {
    0x90, 0x90, 0x90,              // nop (keeps the target at the same offset)
    0x9A, 0x00, 0x00, 0x00, 0x00,  // call far seg:off
    0xCB,                          // retf
};
constexpr u8 bangpxe_stub[] = {
    0x52, 0x50, 0x53,              // push dx; push ax; push bx
    0x9A, 0x00, 0x00, 0x00, 0x00,  // call far seg:off
    0x83, 0xC4, 0x06,              // add sp, 6
    0xCB,                          // retf
};
static_assert(pxenv_stub[PXE_STUB_TARGET - 1] == 0x9A && bangpxe_stub[PXE_STUB_TARGET - 1] == 0x9A);

namespace {

constexpr u16 PXENV_GET_CACHED_INFO = 0x0071, PXENV_UDP_OPEN = 0x0030, PXENV_UDP_CLOSE = 0x0031,
              PXENV_UDP_READ = 0x0032, PXENV_UDP_WRITE = 0x0033, PXENV_UNDI_SHUTDOWN = 0x0005,
              PXENV_UNLOAD_STACK = 0x0070;
constexpr u16 PACKET_CACHED_REPLY = 3;
constexpr usize PXE_BUFFER = 8192;
constexpr usize CACHED_REPLY = 1260;

// Everything the firmware sees, in the low arena.
struct pxe_low_area {
    u8 stub[2][16];
    u8 param[20];  // the shared parameter block
    alignas(16) u8 bounce[PXE_BUFFER];
};

enum class pxe_routine { none, pxenv, bangpxe };

struct pxe_state {
    u8 *pxenv;    // PXENV+ structure, or none
    u8 *bangpxe;  // !PXE structure, or none
    pxe_routine routine;
    pxe_low_area *low;
    u8 cached[CACHED_REPLY];  // the boot server's reply, kept by the firmware
    int sock;                 // -1 when none
    int opens;
};
pxe_state pxe = {nullptr, nullptr, pxe_routine::none, nullptr, {}, -1, 0};

void put16(u8 *p, u32 v)
{
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
}
void put32(u8 *p, u32 v)  // as it lies in memory (addresses stay in network order)
{
    memcpy(p, &v, 4);
}
u32 get32(const u8 *p)
{
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

u8 sum_of(const u8 *p, usize n)
{
    u8 s = 0;
    for (usize i = 0; i < n; ++i)
        s = static_cast<u8>(s + p[i]);
    return s;
}

// A zeroed parameter block; the bounce area is cleared with it.
u8 *pxe_param()
{
    memset(pxe.low->param, 0, sizeof pxe.low->param);
    memset(pxe.low->bounce, 0, sizeof pxe.low->bounce);
    return pxe.low->param;
}

// Calls function fn with the parameter block; its status comes back in the first word.
u16 pxe_call(u16 fn)
{
    memset(&bios_regs, 0, sizeof bios_regs);
    bios_regs.eflags = EFL_INITIAL;
    const u8 *s = pxe.routine == pxe_routine::bangpxe ? pxe.bangpxe : pxe.pxenv;
    u8 *stub = pxe.low->stub[pxe.routine == pxe_routine::bangpxe ? 1 : 0];
    u16 entry_off = pxe.routine == pxe_routine::bangpxe ? le16(s + 0x10) : le16(s + 0x0A);
    u16 entry_seg = pxe.routine == pxe_routine::bangpxe ? le16(s + 0x12) : le16(s + 0x0C);
    put16(stub + PXE_STUB_TARGET, entry_off);
    put16(stub + PXE_STUB_TARGET + 2, entry_seg);
    segoff code = real_segoff_of(stub, sizeof pxe.low->stub[0]);
    segoff block = real_segoff_of(pxe.low->param, sizeof pxe.low->param);
    bios_regs.ctl = V86_PXE_CALL;
    bios_regs.addr = static_cast<u32>(code.seg) << 16 | code.off;
    bios_regs.ebx = fn;
    if (pxe.routine == pxe_routine::bangpxe) {
        bios_regs.edx = block.seg;
        bios_regs.eax = block.off;
    } else {
        bios_regs.es = block.seg;
        bios_regs.edi = block.off;
    }
    bios_call(&bios_regs);
    return le16(pxe.low->param);
}

void pxe_forget()
{
    pxe.routine = pxe_routine::none;
    pxe.pxenv = nullptr;
    pxe.bangpxe = nullptr;
}

int pxe_dev_init()
{
    u8 *p = pxe.pxenv;
    if (!p)
        return 0;
    if (memcmp(p, "PXENV+", 6) != 0) {
        pxe_forget();
        return 0;
    }
    if (p[8] > 44) {
        printf("PXENV+ structure too large, ignoring\n");
        pxe_forget();
        return 0;
    }
    if (sum_of(p, p[8]) != 0) {
        printf("PXENV+ structure failed checksum, ignoring\n");
        pxe_forget();
        return 0;
    }
    pxe.routine = pxe_routine::pxenv;
    u16 version = le16(p + 6);
    if (version >= 0x0200) {
        u32 at = u32{le16(p + 0x2A)} * 16 + le16(p + 0x28);
        u8 *b = static_cast<u8 *>(ptr_of(at));
        if (memcmp(b, "!PXE", 4) == 0 && sum_of(b, b[4]) == 0) {
            pxe.bangpxe = b;
            pxe.routine = pxe_routine::bangpxe;
        } else {
            pxe.bangpxe = nullptr;
        }
    }
    if (!pxe.low) {
        pxe.low = static_cast<pxe_low_area *>(lowmem_alloc(sizeof(pxe_low_area), 16));
        memcpy(pxe.low->stub[0], pxenv_stub, sizeof pxenv_stub);
        memcpy(pxe.low->stub[1], bangpxe_stub, sizeof bangpxe_stub);
    }
    printf("\nPXE version %d.%d, real mode entry point ", version >> 8, version & 0xFF);
    if (pxe.routine == pxe_routine::bangpxe)
        printf("@%04x:%04x\n", le16(pxe.bangpxe + 0x12), le16(pxe.bangpxe + 0x10));
    else
        printf("@%04x:%04x\n", le16(p + 0x0C), le16(p + 0x0A));

    u8 *gci = pxe_param();
    put16(gci + 2, PACKET_CACHED_REPLY);
    if (pxe_call(PXENV_GET_CACHED_INFO) != 0) {
        pxe_forget();
        return 0;
    }
    usize size = le16(gci + 4);
    if (size > CACHED_REPLY)
        size = CACHED_REPLY;
    const void *buf = ptr_of(u32{le16(gci + 8)} * 16 + le16(gci + 6));
    memcpy(pxe.cached, buf, size);
    return 1;
}

int pxe_strategy(void *, int, s64, usize, void *, usize *) { return E_IO; }

// A root path "server:path" names its server when the part before the colon is an address.
void split_rootpath()
{
    char *r = netstate.rootpath;
    usize colon = 0;
    while (colon < sizeof netstate.rootpath && r[colon] && r[colon] != ':')
        ++colon;
    if (colon == 0 || colon >= sizeof netstate.rootpath || r[colon] != ':')
        return;
    char server[sizeof netstate.rootpath];
    memcpy(server, r, colon);
    server[colon] = 0;
    u32 addr = inet_addr(server);
    if (addr != INADDR_NONE)
        netstate.rootip = addr;
    memmove(r, r + colon + 1, strlen(r + colon + 1) + 1);
}

// The runtime's "%D" (bytes in hexadecimal with a separator), which the compiler's format
// check does not know.
void format_bytes(char *buf, usize size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, size, fmt, ap);
    va_end(ap);
}

void publish_netif()
{
    var_set("boot.netif.ip", inet_ntoa(netstate.myip), 1);
    var_set("boot.netif.netmask", inet_ntoa(netstate.netmask), 1);
    var_set("boot.netif.gateway", inet_ntoa(netstate.gateip), 1);
    if (pxe.cached[1] == 1) {
        char hw[24];
        format_bytes(hw, sizeof hw, "%6D", pxe.cached + 28, ":");
        var_set("boot.netif.hwaddr", hw, 1);
    }
    var_set("boot.nfsroot.server", inet_ntoa(netstate.rootip), 1);
    var_set("boot.nfsroot.path", netstate.rootpath, 1);
    var_set("dhcp.host-name", netstate.hostname, 1);
}

int pxe_open(file_slot *f, dev_desc *dev)
{
    if (pxe.opens == 0) {
        if (pxe.sock < 0) {
            pxe.sock = netif_open(dev);
            if (pxe.sock < 0) {
                printf("pxe_open: netif_open() failed\n");
                return E_NXIO;
            }
        }
        if (netstate.rootip == 0) {
            bootp(pxe.sock, BOOTP_PXE);
            if (netstate.rootip == 0)
                netstate.rootip = get32(pxe.cached + 20);
            if (netstate.rootpath[0] == 0)
                strcpy(netstate.rootpath, "/pxeroot");
            split_rootpath();
            printf("pxe_open: server addr: %s\n", inet_ntoa(netstate.rootip));
            printf("pxe_open: server path: %s\n", netstate.rootpath);
            printf("pxe_open: gateway ip:  %s\n", inet_ntoa(netstate.gateip));
            publish_netif();
        }
    }
    ++pxe.opens;
    // The open file refers to the socket; the descriptor is of no further use.
    mem_free(dev);
    f->devdata = &pxe.sock;
    return 0;
}

int pxe_dev_close(file_slot *f)
{
    f->devdata = nullptr;
    if (pxe.opens > 0 && --pxe.opens == 0 && pxe.sock >= 0) {
        netif_release(pxe.sock);
        pxe.sock = -1;
    }
    return 0;
}

void pxe_dev_print(int)
{
    if (pxe.routine == pxe_routine::none)
        return;
    const char *sname = reinterpret_cast<const char *>(pxe.cached + 44);
    const char *file = reinterpret_cast<const char *>(pxe.cached + 108);
    char name[65], boot[129];
    memcpy(name, sname, 64);
    name[64] = 0;
    memcpy(boot, file, 128);
    boot[128] = 0;
    if (name[0])
        printf("      %s:%s\n", name, boot);
    else
        printf("      %d.%d.%d.%d:%s\n", pxe.cached[20], pxe.cached[21], pxe.cached[22], pxe.cached[23],
               boot);
}

void pxe_dev_cleanup()
{
    if (pxe.routine == pxe_routine::none)
        return;
    pxe_param();
    pxe_call(PXENV_UNDI_SHUTDOWN);
    pxe_param();
    pxe_call(PXENV_UNLOAD_STACK);
}

// The pxenet driver: one interface, one selection.
int pxe_netif_match(netif *, void *) { return 1; }

int pxe_netif_probe(netif *, void *)
{
    if (pxe.routine == pxe_routine::none)
        return -1;
    u8 *p = pxe_param();
    put32(p + 2, get32(pxe.cached + 16));
    u16 status = pxe_call(PXENV_UDP_OPEN);
    if (status != 0) {
        printf("pxe_netif_probe: failed %x\n", status);
        return -1;
    }
    return 0;
}

void pxe_netif_init(net_socket *s, void *)
{
    memcpy(s->myea, pxe.cached + 28, 6);
    s->xid = get32(pxe.cached + 4);
}

ssize pxe_netif_get(net_socket *, void *, usize len, int) { return static_cast<ssize>(len); }
ssize pxe_netif_put(net_socket *, void *, usize len) { return static_cast<ssize>(len); }

void pxe_netif_end(netif *)
{
    pxe_param();
    u16 status = pxe_call(PXENV_UDP_CLOSE);
    if (status != 0)
        printf("pxe_end failed %x\n", status);
}

netif pxe_ifs[] = {{&pxenet, 0, 1, 0}};

// Ports (network order as they lie), length and the bounce area: the part of the UDP READ
// and WRITE blocks they share.
void put_udp_tail(u8 *p, u16 sport, u16 dport, usize len)
{
    segoff buf = real_segoff_of(pxe.low->bounce, len);
    put16(p + 10, sport);
    put16(p + 12, dport);
    put16(p + 14, static_cast<u32>(len));
    put16(p + 16, buf.off);
    put16(p + 18, buf.seg);
}

// Status 1 (nothing sent or received) fails silently.
bool udp_failed(u16 status, const char *who)
{
    if (status != 0 && status != 1)
        printf("%s failed %x\n", who, status);
    return status != 0;
}

}  // namespace

dev_switch pxe_dev = {"pxe",         DEV_NET, pxe_dev_init,  pxe_strategy,   pxe_open,
                      pxe_dev_close, noioctl, pxe_dev_print, pxe_dev_cleanup};

netif_driver pxenet = {"pxenet",       pxe_netif_match, pxe_netif_probe,
                       pxe_netif_init, pxe_netif_get,   pxe_netif_put,
                       pxe_netif_end,  pxe_ifs,         1};

// The !PXE structure is found from it once it has been checked (pxe_dev_init).
void pxe_set_structure(void *p)
{
    pxe.pxenv = static_cast<u8 *>(p);
    pxe.bangpxe = nullptr;
}

ssize sendudp(int sock, void *pkt, usize len)
{
    net_socket *s = net_socket_get(sock);
    if (!s || pxe.routine == pxe_routine::none)
        return -1;
    u8 *p = pxe_param();
    u32 gw = 0;
    if (netstate.netmask != 0 && ((netstate.myip ^ s->destip) & netstate.netmask) != 0)
        gw = netstate.gateip;
    // The packet may lie anywhere in the loader, the heap above 1 MiB included: the
    // firmware gets a copy in the bounce area.
    if (len > PXE_BUFFER)
        len = PXE_BUFFER;
    memcpy(pxe.low->bounce, pkt, len);
    put32(p + 2, s->destip);
    put32(p + 6, gw);
    put_udp_tail(p, s->myport, s->destport, len);
    if (udp_failed(pxe_call(PXENV_UDP_WRITE), "sendudp"))
        return -1;
    return static_cast<ssize>(len);
}

ssize readudp(int sock, void *pkt, usize len, int)
{
    net_socket *s = net_socket_get(sock);
    if (!s || pxe.routine == pxe_routine::none)
        return -1;
    if (len > PXE_BUFFER)
        len = PXE_BUFFER;
    u8 *p = pxe_param();
    put32(p + 6, s->myip);
    put_udp_tail(p, 0, s->myport, len);
    if (udp_failed(pxe_call(PXENV_UDP_READ), "readudp"))
        return -1;
    // The firmware's report of the length is not trusted beyond what was asked.
    usize got = le16(p + 14);
    if (got > len)
        got = len;
    memcpy(pkt, pxe.low->bounce, got);
    memcpy(static_cast<u8 *>(pkt) - UDP_HEADROOM, p + 10, 2);  // source port, network order
    return static_cast<ssize>(got);
}

}  // namespace ldr
