// BOOTP/DHCP client: DISCOVER, then REQUEST for the offered address, over the PXE UDP
// transport; every option of every reply read becomes a "dhcp." variable. A network
// boot trusts its DHCP server completely: options 246-254 set any variable.
#include "common/loader.h"
#include "net/net.h"

namespace ldr {

// Obtains the machine's network settings by building a BOOTP request, exchanging it through
// sendrecv and storing the answer in netstate and loader variables. bootp runs one exchange, and a
// second when the first reply carried a DHCP message type. Each reply with the option cookie is
// walked twice with next_option: dhcp_setenv publishes the options as text, then vend_parse picks
// out the fields the loader itself uses. The shared client record carries the awaited type, server
// identifier and mask between bootp and its callbacks, so the awaited type must be set before each
// exchange.
struct dhcp_option {
    u8 tag;
    u8 type;
    const char *name;
};

namespace {

// Options start 4 bytes after VEND_AT because the cookie sits between.
constexpr usize BOOTP_SIZE = 548, VEND_AT = 236, VEND_SIZE = 312, OPTIONS_AT = 240;
constexpr u8 COOKIE[4] = {99, 130, 83, 99};
constexpr u8 TAG_PAD = 0, TAG_END = 255;
constexpr u8 DHCPDISCOVER = 1, DHCPOFFER = 2, DHCPREQUEST = 3, DHCPACK = 5;

// The three integer types equal their width in bytes, which element_size relies on; T_ADDR is the
// exception it maps to 4.
enum : u8 { T_U8 = 1, T_U16 = 2, T_U32 = 4, T_ADDR = 5, T_TEXT = 6, T_PAIR = 8, T_PAIRS = 9, T_VENDOR = 10 };

// Row order is free except for the last: tag 0 ends the search and serves as the fallback, and its
// name is a format taking prefix and tag, so unlisted option 100 becomes "dhcp.option-100". The
// pair rows need no name because their text names the variables.
constexpr dhcp_option main_table[] = {
    {1, T_ADDR, "subnet-mask"},
    {3, T_ADDR, "routers"},
    {4, T_ADDR, "time-servers"},
    {5, T_ADDR, "ien116-name-servers"},
    {6, T_ADDR, "domain-name-servers"},
    {7, T_ADDR, "log-servers"},
    {8, T_ADDR, "cookie-servers"},
    {9, T_ADDR, "lpr-servers"},
    {10, T_ADDR, "impress-servers"},
    {11, T_ADDR, "resource-location-servers"},
    {16, T_ADDR, "swap-server"},
    {21, T_ADDR, "policy-filter"},
    {28, T_ADDR, "broadcast-address"},
    {32, T_ADDR, "router-solicitation-address"},
    {33, T_ADDR, "static-routes"},
    {41, T_ADDR, "nis-servers"},
    {42, T_ADDR, "ntp-servers"},
    {44, T_ADDR, "netbios-name-servers"},
    {45, T_ADDR, "netbios-dd-server"},
    {48, T_ADDR, "x-font-servers"},
    {49, T_ADDR, "x-display-managers"},
    {50, T_ADDR, "dhcp-requested-address"},
    {54, T_ADDR, "dhcp-server-identifier"},
    {65, T_ADDR, "nisplus-servers"},
    {68, T_ADDR, "mobile-ip-home-agent"},
    {69, T_ADDR, "smtp-server"},
    {70, T_ADDR, "pop-server"},
    {71, T_ADDR, "nntp-server"},
    {72, T_ADDR, "www-server"},
    {73, T_ADDR, "finger-server"},
    {74, T_ADDR, "irc-server"},
    {75, T_ADDR, "streettalk-server"},
    {76, T_ADDR, "streettalk-directory-assistance-server"},
    {85, T_ADDR, "nds-servers"},
    {19, T_U8, "ip-forwarding"},
    {20, T_U8, "non-local-source-routing"},
    {23, T_U8, "default-ip-ttl"},
    {27, T_U8, "all-subnets-local"},
    {29, T_U8, "perform-mask-discovery"},
    {30, T_U8, "mask-supplier"},
    {31, T_U8, "perform-router-discovery"},
    {34, T_U8, "trailer-encapsulation"},
    {36, T_U8, "ieee802-3-encapsulation"},
    {37, T_U8, "default-tcp-ttl"},
    {39, T_U8, "tcp-keepalive-garbage"},
    {46, T_U8, "netbios-node-type"},
    {52, T_U8, "dhcp-option-overload"},
    {53, T_U8, "dhcp-message-type"},
    {55, T_U8, "dhcp-parameter-request-list"},
    {13, T_U16, "boot-size"},
    {22, T_U16, "max-dgram-reassembly"},
    {25, T_U16, "path-mtu-plateau-table"},
    {26, T_U16, "interface-mtu"},
    {57, T_U16, "dhcp-max-message-size"},
    {2, T_U32, "time-offset"},
    {24, T_U32, "path-mtu-aging-timeout"},
    {35, T_U32, "arp-cache-timeout"},
    {38, T_U32, "tcp-keepalive-interval"},
    {51, T_U32, "dhcp-lease-time"},
    {58, T_U32, "dhcp-renewal-time"},
    {59, T_U32, "dhcp-rebinding-time"},
    {12, T_TEXT, "host-name"},
    {14, T_TEXT, "merit-dump"},
    {15, T_TEXT, "domain-name"},
    {17, T_TEXT, "root-path"},
    {18, T_TEXT, "extensions-path"},
    {40, T_TEXT, "nis-domain"},
    {47, T_TEXT, "netbios-scope"},
    {56, T_TEXT, "dhcp-message"},
    {60, T_TEXT, "vendor-class-identifier"},
    {61, T_TEXT, "dhcp-client-identifier"},
    {64, T_TEXT, "nisplus-domain"},
    {66, T_TEXT, "tftp-server-name"},
    {67, T_TEXT, "bootfile-name"},
    {77, T_TEXT, "user-class"},
    {86, T_TEXT, "nds-tree-name"},
    {87, T_TEXT, "nds-context"},
    {210, T_TEXT, "authenticate"},
    {43, T_VENDOR, "vendor-encapsulated-options"},
    {246, T_PAIRS, ""},
    {247, T_PAIRS, ""},
    {248, T_PAIRS, ""},
    {249, T_PAIRS, ""},
    {250, T_PAIR, ""},
    {251, T_PAIR, ""},
    {252, T_PAIR, ""},
    {253, T_PAIR, ""},
    {254, T_PAIR, ""},
    {0, T_TEXT, "%soption-%d"},
};
// Only the fallback row, so vendor option 3 becomes "dhcp.vendor.option-3". Having no T_VENDOR row
// also keeps dhcp_setenv from recursing more than one level.
constexpr dhcp_option vendor_table[] = {{0, T_TEXT, "%soption-%d"}};

// The packet with room below it for the UDP header readudp fills.
struct bootp_buf {
    u8 head[48];
    u8 pkt[BOOTP_SIZE];
};

struct bootp_client {
    int first_run;  // loader clock, -1 before the first run
    u32 smask;      // option 1, 0 when none
    // Kept in wire order and copied back unchanged into the REQUEST.
    u32 server_id;  // option 54
    u8 expected;    // DHCP message type awaited
    // Cleared before each exchange; still false afterwards when the reply had no message type, and
    // then no REQUEST is sent.
    bool dhcp_seen;
};
bootp_client client = {-1, 0, 0, 0, false};

// Copies rather than casts because option data can sit at any alignment. The result stays in wire
// order, so arithmetic on it needs ntohl first.
u32 get32(const u8 *p)
{
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

// Never returns null: an unknown tag yields the closing tag 0 row.
const dhcp_option *find_row(const dhcp_option *table, u8 tag)
{
    for (; table->tag != 0; ++table)
        if (table->tag == tag)
            return table;
    return table;
}

// name=value pairs; type 9 separates them by ";", type 8 takes one.
void set_pairs(char *text, bool many)
{
    char *p = text;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
            ++p;
        char *name = p;
        while (*p && *p != '=')
            ++p;
        if (!*p)
            return;
        *p++ = 0;
        char *value = p;
        if (many) {
            while (*p && *p != ';')
                ++p;
            if (*p)
                *p++ = 0;
        } else {
            p += strlen(p);
        }
        var_set(name, value, 1);
        if (!many)
            return;
    }
}

usize element_size(u8 type) { return type == T_ADDR ? 4 : type; }

// Steps over the next option of [p, end) but pads; false at the end tag, at the end of the
// data, or at an option that runs past the data.
bool next_option(const u8 *&p, const u8 *end, u8 *tag, const u8 **val, usize *len)
{
    while (p < end && *p == TAG_PAD)
        ++p;
    if (p >= end || *p == TAG_END)
        return false;
    *tag = *p++;
    // A length byte of 4 with only 3 bytes after it fails here, so callers can read len bytes at
    // val without a check of their own.
    if (p >= end || p + 1 + *p > end)
        return false;
    *len = *p++;
    *val = p;
    p += *len;
    return true;
}

}  // namespace

void dhcp_setenv(const u8 *opts, const u8 *end, const dhcp_option *table, const char *prefix)
{
    char tags[512];
    usize tags_len = 0;
    tags[0] = 0;
    const u8 *p = opts, *val;
    u8 tag;
    usize len;
    while (next_option(p, end, &tag, &val, &len)) {
        const dhcp_option *row = find_row(table, tag);

        char value[256];
        usize vlen = 0;
        // An empty value means there is nothing to publish under the option's own name; the check
        // after the switch relies on it.
        value[0] = 0;
        switch (row->type) {
        case T_U8:
        case T_U16:
        case T_U32:
        case T_ADDR: {
            usize es = element_size(row->type);
            // 17 bytes hold the longest element: a comma, 15 characters of dotted address and the
            // terminator. A trailing partial element is ignored, so 10 bytes of addresses give two
            // entries.
            for (usize at = 0; at + es <= len && sizeof value - vlen >= 17; at += es) {
                if (at)
                    value[vlen++] = ',';
                const u8 *e = val + at;
                // Values arrive high byte first: a 16-bit option with bytes 5 and 220 gives 1500.
                u32 n = row->type == T_U8    ? e[0]
                        : row->type == T_U16 ? u32{e[0]} << 8 | e[1]
                                             : u32{e[0]} << 24 | u32{e[1]} << 16 | u32{e[2]} << 8 | e[3];
                if (row->type == T_ADDR)
                    vlen +=
                        snprintf(value + vlen, sizeof value - vlen, "%u.%u.%u.%u", e[0], e[1], e[2], e[3]);
                else
                    vlen += snprintf(value + vlen, sizeof value - vlen, "%u", n);
            }
            break;
        }
        case T_TEXT:
        case T_PAIR:
        case T_PAIRS:
            // The length came from one byte, so it is at most 255 and the text always fits with
            // its terminator.
            memcpy(value, val, len < sizeof value ? len : sizeof value - 1);
            value[len < sizeof value ? len : sizeof value - 1] = 0;
            if (row->type != T_TEXT) {
                set_pairs(value, row->type == T_PAIRS);
                // The pairs are already set; emptying the value stops a further variable being set
                // under the row's empty name.
                value[0] = 0;
            }
            break;
        // The value stays empty, so the container is listed in the tags but gets no variable
        // itself.
        case T_VENDOR: dhcp_setenv(val, val + len, vendor_table, "dhcp.vendor."); break;
        }
        // The longest addition is a comma, three digits and the terminator, 5 bytes, so starting
        // at 506 still fits in 512.
        if (tags_len <= 506)
            tags_len += snprintf(tags + tags_len, sizeof tags - tags_len, "%s%d", tags_len ? "," : "", tag);
        if (!value[0])
            continue;
        char name[80];
        if (row->tag == 0)
            snprintf(name, sizeof name, row->name, prefix, tag);
        else
            snprintf(name, sizeof name, "%s%s", prefix, row->name);
        var_set(name, value, 1);
    }
    if (tags_len) {
        char name[80];
        snprintf(name, sizeof name, "%stags", prefix);
        var_set(name, tags, 1);
    }
}

namespace {

// The vendor area's options: false when the message type is not the one awaited.
bool vend_parse(const u8 *opts, const u8 *end)
{
    // Runs before the message type is checked, so a reply refused below has set its variables too.
    dhcp_setenv(opts, end, main_table, "dhcp.");
    const u8 *p = opts, *val;
    u8 tag;
    usize len;
    while (next_option(p, end, &tag, &val, &len)) {
        switch (tag) {
        case 1:
            if (len >= 4)
                client.smask = get32(val);
            break;
        case 3:
            // Only the first address of a longer list is used.
            if (len >= 4)
                netstate.gateip = get32(val);
            break;
        case 16:
            if (len >= 4)
                netstate.rootip = get32(val);
            break;
        case 17:
        case 12: {
            char *dst = tag == 17 ? netstate.rootpath : netstate.hostname;
            usize n = len < 127 ? len : 127;
            memcpy(dst, val, n);
            dst[n] = 0;
            break;
        }
        case 53:
            if (len >= 1) {
                // Refusing makes bootprecv return -1 with err_no still 0, so sendrecv keeps
                // listening; a late OFFER is passed over this way while the ACK is awaited.
                if (val[0] != client.expected)
                    return false;
                client.dhcp_seen = true;
            }
            break;
        case 54:
            if (len >= 4)
                client.server_id = get32(val);
            break;
        default: break;
        }
    }
    return true;
}

// sendrecv resends the same buffer, so the elapsed time is stamped here on each send. It goes high
// byte first: 300 is stored as 1, 44.
ssize bootpsend(int sock, void *pkt, usize len)
{
    u8 *p = static_cast<u8 *>(pkt);
    u16 secs = static_cast<u16>(net_now() - client.first_run);
    p[8] = static_cast<u8>(secs >> 8);
    p[9] = static_cast<u8>(secs);
    return sendudp(sock, pkt, len);
}

ssize bootprecv(int sock, void *pkt, usize len, int tleft)
{
    // sendrecv takes -1 with err_no 0 as "keep waiting" and any other err_no as final, so a stale
    // error must not survive into this call.
    err_no = 0;
    ssize n = readudp(sock, pkt, len, tleft);
    if (n < static_cast<ssize>(VEND_AT))
        return -1;
    net_socket *s = net_socket_get(sock);
    const u8 *p = static_cast<const u8 *>(pkt);
    // Drops replies to other requests; both sides are raw copies of the same bytes, so no byte
    // swap is needed.
    if (get32(p + 4) != s->xid)
        return -1;
    if (static_cast<usize>(n) < OPTIONS_AT || memcmp(p + VEND_AT, COOKIE, 4) != 0) {
        u32 v = static_cast<usize>(n) >= OPTIONS_AT ? ntohl(get32(p + VEND_AT)) : 0;
        printf("bootprecv: unknown vendor 0x%lx\n", static_cast<unsigned long>(v));
        // Still a success: the reply has no options to read, but bootp can use the addresses in
        // its fixed header.
        return n;
    }
    // Only the bytes received are parsed.
    if (!vend_parse(p + OPTIONS_AT, p + n))
        return -1;
    return n;
}

// Options from byte 240 on: the message type, then the rest.
usize put_options(u8 *pkt, u8 type, u32 offered, int flags)
{
    u8 *o = pkt + OPTIONS_AT;
    *o++ = 53;
    *o++ = 1;
    *o++ = type;
    if (type == DHCPREQUEST) {
        *o++ = 50;
        *o++ = 4;
        // Already in wire order, unlike the lease below, which needs htonl.
        memcpy(o, &offered, 4);
        o += 4;
        *o++ = 54;
        *o++ = 4;
        memcpy(o, &client.server_id, 4);
        o += 4;
        u32 lease = htonl(300);
        *o++ = 51;
        *o++ = 4;
        memcpy(o, &lease, 4);
        o += 4;
    }
    if (flags & BOOTP_PXE) {
        *o++ = 60;
        *o++ = 9;
        memcpy(o, "PXEClient", 9);
        o += 9;
    }
    *o++ = TAG_END;
    return static_cast<usize>(o - pkt);
}

}  // namespace

// Reports failure only by printing: on a timeout it returns before the address, server and netmask
// are assigned. The static buffers are shared by all calls, so calls must not overlap.
void bootp(int sock, int flags)
{
    if (client.first_run < 0)
        client.first_run = net_now();
    net_socket *s = net_socket_get(sock);
    if (!s) {
        printf("bootp: bad socket. %d\n", sock);
        return;
    }
    static u8 req[BOOTP_SIZE];
    static bootp_buf reply;
    memset(req, 0, sizeof req);
    // BOOTP header: a request, Ethernet hardware type, 6-byte hardware address.
    req[0] = 1;
    req[1] = 1;
    req[2] = 6;
    memcpy(req + 4, &s->xid, 4);
    memcpy(req + 28, s->myea, 6);
    strncpy(reinterpret_cast<char *>(req + 108), netstate.bootfile, 128);
    memcpy(req + VEND_AT, COOKIE, 4);
    put_options(req, DHCPDISCOVER, 0, flags);

    // No address is held yet, so the request leaves from 0 and goes to the broadcast address,
    // client port 68 to server port 67.
    s->myip = 0;
    s->myport = htons(68);
    s->destip = INADDR_NONE;
    s->destport = htons(67);
    client.expected = DHCPOFFER;
    client.dhcp_seen = false;
    if (sendrecv(sock, bootpsend, req, sizeof req, bootprecv, reply.pkt, sizeof reply.pkt) == -1) {
        printf("bootp: no reply\n");
        return;
    }
    if (client.dhcp_seen) {
        // Must be read now, because the second exchange reuses the reply buffer.
        u32 offered = get32(reply.pkt + 16);
        // Only the options are rebuilt; the header, transaction id and cookie carry over from the
        // DISCOVER.
        memset(req + OPTIONS_AT, 0, sizeof req - OPTIONS_AT);
        put_options(req, DHCPREQUEST, offered, flags);
        client.expected = DHCPACK;
        client.dhcp_seen = false;
        if (sendrecv(sock, bootpsend, req, sizeof req, bootprecv, reply.pkt, sizeof reply.pkt) == -1) {
            printf("DHCPREQUEST failed\n");
            return;
        }
    }
    const u8 *r = reply.pkt;
    netstate.myip = s->myip = get32(r + 16);
    netstate.servip = get32(r + 20);
    // An address from option 16 takes precedence; otherwise the root is on the boot server.
    if (netstate.rootip == 0)
        netstate.rootip = netstate.servip;
    memcpy(netstate.bootfile, r + 108, 128);
    // The file name may fill all 128 bytes with no terminator.
    netstate.bootfile[127] = 0;

    u32 ip = ntohl(netstate.myip);
    u32 cmask = (ip & 0x80000000u) == 0             ? 0xFF000000u
                : (ip & 0xC0000000u) == 0x80000000u ? 0xFFFF0000u
                                                    : 0xFFFFFF00u;
    u32 mask = htonl(cmask);
    if (client.smask && (client.smask & mask) == mask)
        mask = client.smask;
    netstate.netmask = mask;
    if (((netstate.myip ^ netstate.gateip) & netstate.netmask) != 0)
        netstate.gateip = 0;
    // A new id keeps late replies to this exchange from matching the next one.
    ++s->xid;
}

}  // namespace ldr
