// The loader's UDP layer over the PXE firmware: network interfaces, the socket table,
// datagram send and receive, the retransmitting exchange, addresses and byte order.
// There is no IP, ARP or Ethernet code here: the firmware's stack does all of that.
#pragma once

#include "stand/stand.h"

namespace ldr {

struct net_socket;
struct netif_driver;

struct netif {
    netif_driver *driver;
    int unit;
    int nsel;      // selections
    u32 sel_used;  // mask of selections tried
};

struct netif_driver {
    const char *name;
    int (*match)(netif *nif, void *hint);
    int (*probe)(netif *nif, void *hint);
    void (*init)(net_socket *s, void *hint);
    ssize (*get)(net_socket *s, void *pkt, usize len, int tleft);
    ssize (*put)(net_socket *s, void *pkt, usize len);
    void (*end)(netif *nif);
    netif *ifs;
    int nifs;
};
extern netif_driver *const netif_drivers[];  // null-terminated
extern netif_driver pxenet;

struct net_socket {
    u32 destip;  // network order
    u32 myip;
    u16 destport;  // network order
    u16 myport;
    u32 xid;  // BOOTP transaction id, TFTP block number
    u8 myea[6];
    netif *nif;  // none: free slot
};
constexpr int NET_SOCKETS = 64;
extern net_socket net_sockets[NET_SOCKETS];

// What BOOTP/DHCP learnt; addresses in network order.
struct net_state {
    u32 myip;
    u32 rootip;  // root server
    u32 servip;  // boot server, where TFTP sends
    u32 gateip;
    u32 netmask;
    char rootpath[128];
    char hostname[128];
    char bootfile[128];
};
extern net_state netstate;

int netif_open(void *hint);
int netif_release(int sock);
net_socket *net_socket_get(int sock);

// The packet points at the UDP payload; 8 bytes below it lies the UDP header, whose
// source-port field readudp fills. Every receive buffer keeps that room below it.
constexpr usize UDP_HEADROOM = 8;
ssize sendudp(int sock, void *pkt, usize len);
ssize readudp(int sock, void *pkt, usize len, int tleft);

using net_send_fn = ssize (*)(int sock, void *pkt, usize len);
// -1 with err_no 0: not the packet awaited, keep waiting.
using net_recv_fn = ssize (*)(int sock, void *pkt, usize len, int tleft);
ssize sendrecv(int sock, net_send_fn sproc, void *sbuf, usize ssize_, net_recv_fn rproc, void *rbuf,
               usize rsize);

u32 inet_addr(const char *text);
const char *inet_ntoa(u32 addr);  // one static buffer
constexpr u32 INADDR_NONE = 0xFFFFFFFFu;

constexpr u32 bswap32(u32 v) { return v >> 24 | (v >> 8 & 0xFF00) | (v << 8 & 0xFF0000) | v << 24; }
constexpr u16 bswap16(u16 v) { return static_cast<u16>(v >> 8 | v << 8); }
constexpr u32 htonl(u32 v) { return bswap32(v); }
constexpr u32 ntohl(u32 v) { return bswap32(v); }
constexpr u16 htons(u16 v) { return bswap16(v); }
constexpr u16 ntohs(u16 v) { return bswap16(v); }

// Seconds of the loader clock.
int net_now();

// BOOTP/DHCP on the socket; flag 1 adds the PXE vendor class.
constexpr int BOOTP_PXE = 1;
void bootp(int sock, int flags);
struct dhcp_option;
// Sets a variable for every option of [opts, end): prefix + the row's name.
void dhcp_setenv(const u8 *opts, const u8 *end, const dhcp_option *table, const char *prefix);

}  // namespace ldr
