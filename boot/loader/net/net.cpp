// Interfaces, the socket table, the retransmitting exchange and dotted addresses.
#include "net/net.h"

#include "bios/firmware.h"
#include "common/loader.h"

namespace ldr {

// Binds sockets to network interfaces and runs request and reply exchanges over them. netif_open
// picks an interface through the drivers' match and probe calls and ties it to a free table slot,
// which netif_release returns. sendrecv knows nothing of the protocol: its two callbacks send and
// check packets, and err_no tells it whether a failed receive is final.
netif_driver *const netif_drivers[] = {&pxenet, nullptr};
net_socket net_sockets[NET_SOCKETS];
net_state netstate = {0, 0, 0, 0, htonl(0xFFFFFF00u), "/", "", ""};

int net_now() { return loader_time(nullptr); }

// Checks the range only; the slot returned may have no interface bound.
net_socket *net_socket_get(int sock)
{
    if (sock < 0 || sock >= NET_SOCKETS) {
        err_no = E_BADF;
        return nullptr;
    }
    return &net_sockets[sock];
}

int netif_open(void *hint)
{
    int sock = 0;
    while (sock < NET_SOCKETS && net_sockets[sock].nif)
        ++sock;
    if (sock == NET_SOCKETS) {
        err_no = E_MFILE;
        return -1;
    }
    net_socket *s = &net_sockets[sock];
    *s = net_socket{};

    for (int d = 0; netif_drivers[d]; ++d)
        for (int i = 0; i < netif_drivers[d]->nifs; ++i)
            netif_drivers[d]->ifs[i].sel_used = 0;
    netif *best = nullptr;
    // Starting at -1 lets a score of 0 win, and the strict comparison keeps the first of equals:
    // scores 1, 2, 2 pick the second.
    int best_score = -1, best_sel = 0;
    for (int d = 0; netif_drivers[d]; ++d) {
        netif_driver *drv = netif_drivers[d];
        for (int i = 0; i < drv->nifs; ++i) {
            netif *nif = &drv->ifs[i];
            for (int sel = 0; sel < nif->nsel; ++sel) {
                if (nif->sel_used & (1u << sel))
                    continue;
                int score = drv->match(nif, hint);
                if (score > best_score) {
                    best = nif;
                    best_score = score;
                    best_sel = sel;
                }
            }
        }
    }
    if (!best)
        loader_panic("netboot: no interfaces left untried");
    best->sel_used |= 1u << best_sel;
    if (best->driver->probe(best, hint) != 0) {
        printf("netboot: couldn't probe %s%d\n", best->driver->name, best->unit);
        err_no = E_INVAL;
        return -1;
    }
    // Set only after the probe succeeds, since a non-null nif is what marks the slot as taken.
    s->nif = best;
    best->driver->init(s, hint);
    return sock;
}

int netif_release(int sock)
{
    if (sock < 0 || sock >= NET_SOCKETS) {
        err_no = E_BADF;
        return -1;
    }
    net_socket *s = &net_sockets[sock];
    if (s->nif)
        s->nif->driver->end(s->nif);
    *s = net_socket{};
    return 0;
}

// Sends, then waits 2, 4, 8, 16, 32 and 64 on the loader clock; once the next timeout reaches 120
// it gives up, after six sends. The receive callback must clear err_no itself, or an old error
// ends the exchange.
ssize sendrecv(int sock, net_send_fn sproc, void *sbuf, usize ssize_, net_recv_fn rproc, void *rbuf,
               usize rsize)
{
    constexpr int MAXTMO = 120;
    int tmo = 2, tleft = 0;
    int tlast = net_now();
    for (;;) {
        if (tleft <= 0) {
            if (tmo >= MAXTMO) {
                err_no = E_TIMEDOUT;
                return -1;
            }
            ssize cc = sproc(sock, sbuf, ssize_);
            if (cc != -1 && static_cast<usize>(cc) < ssize_)
                loader_panic("sendrecv: short write! (%zd < %zd)", cc, static_cast<ssize>(ssize_));
            tleft = tmo;
            tmo *= 2;
            if (tmo > MAXTMO)
                tmo = MAXTMO;
            if (cc == -1) {
                // Nothing went out: wait out this timeout, then send again.
                while (net_now() - tlast < tleft) {
                }
                tlast = net_now();
                tleft = 0;
                continue;
            }
        }
        ssize cc = rproc(sock, rbuf, rsize, tleft);
        if (cc != -1 || err_no != 0)
            return cc;
        int t = net_now();
        // Charges the time spent, so stray packets cannot prolong the wait.
        tleft -= t - tlast;
        tlast = t;
    }
}

// Accepts one to four decimal parts, the last filling all remaining bytes: "10.1" is 10.0.0.1.
// Empty text gives 0, and the result is in network order.
u32 inet_addr(const char *text)
{
    if (!*text)
        return 0;
    u32 parts[4];
    int n = 0;
    const char *p = text;
    for (;;) {
        if (!isdigit(*p) || n == 4)
            return INADDR_NONE;
        u64 v = 0;
        while (isdigit(*p)) {
            v = v * 10 + static_cast<u32>(*p - '0');
            // Checked at each digit, so v cannot overflow however long the number.
            if (v > 0xFFFFFFFFu)
                return INADDR_NONE;
            ++p;
        }
        parts[n++] = static_cast<u32>(v);
        if (*p == 0)
            break;
        if (*p != '.')
            return INADDR_NONE;
        ++p;
    }
    for (int i = 0; i < n - 1; ++i)
        if (parts[i] > 255)
            return INADDR_NONE;
    // Indexed by part count less one: with two parts the last may use 24 bits.
    static constexpr u32 last_max[] = {0xFFFFFFFFu, 0xFFFFFF, 0xFFFF, 0xFF};
    if (parts[n - 1] > last_max[n - 1])
        return INADDR_NONE;
    u32 v = parts[n - 1];
    for (int i = 0; i < n - 1; ++i)
        v |= parts[i] << (24 - 8 * i);
    return htonl(v);
}

// Takes network order. The static buffer is overwritten by the next call, so use or copy the text
// first.
const char *inet_ntoa(u32 addr)
{
    static char buf[16];
    const u8 *b = reinterpret_cast<const u8 *>(&addr);
    snprintf(buf, sizeof buf, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return buf;
}

}  // namespace ldr
