// ISA bus scan: the ISA Plug and Play isolation protocol through the port hooks, with the
// read-data port kept from one scan to the next.
#include "bios/biosmem.h"
#include "common/interp.h"
#include "common/pnp.h"

namespace ldr {

int isapnp_readport;

namespace {

constexpr u16 ISA_ADDRESS = 0x279;
constexpr u16 ISA_WRITE_DATA = 0xA79;

constexpr u8 REG_SET_RD_DATA = 0x00;
constexpr u8 REG_SERIAL_ISOLATION = 0x01;
constexpr u8 REG_CONFIG_CONTROL = 0x02;
constexpr u8 REG_WAKE = 0x03;
constexpr u8 REG_RESOURCE_DATA = 0x04;
constexpr u8 REG_STATUS = 0x05;
constexpr u8 REG_SET_CSN = 0x06;

constexpr u8 CONFIG_RESET_CSN = 0x04;
constexpr u8 CONFIG_WAIT_FOR_KEY = 0x02;

constexpr int RESOURCE_POLLS = 100;
constexpr int RESOURCE_ITEMS_MAX = 1000;

void address(u8 reg) { archsw.port_out8(ISA_ADDRESS, reg); }

void write_reg(u8 reg, u8 value)
{
    address(reg);
    archsw.port_out8(ISA_WRITE_DATA, value);
}

u8 read_data() { return archsw.port_in8(static_cast<u16>(isapnp_readport)); }

// Two zero writes, then 0x6A and its 31 successors in the shift register.
void send_key()
{
    address(0);
    address(0);
    u8 v = 0x6A;
    for (int i = 0; i < 32; ++i) {
        address(v);
        v = static_cast<u8>((v >> 1) | (((v ^ (v >> 1)) & 1) << 7));
    }
}

// The 72-bit serial identifier of the card that wins the isolation; false when no card
// answered or the checksum does not match.
bool get_serial(u8 ident[9])
{
    memset(ident, 0, 9);
    address(REG_SERIAL_ISOLATION);
    u8 sum = 0x6A;
    bool any = false;
    for (int i = 0; i < 72; ++i) {
        bool first = read_data() == 0x55;
        delay(250);
        bool bit = read_data() == 0xAA && first;
        delay(250);
        any = any || bit;
        if (i < 64)
            sum = static_cast<u8>((sum >> 1) | (((sum ^ (sum >> 1) ^ bit) & 1) << 7));
        ident[i / 8] = static_cast<u8>((ident[i / 8] >> 1) | (bit ? 0x80 : 0));
    }
    return any && ident[8] == sum;
}

// Reads n bytes of resource data, polling the status for each.
bool get_resource(u8 *buf, usize n)
{
    for (usize i = 0; i < n; ++i) {
        int polls = 0;
        for (address(REG_STATUS); !(read_data() & 1); delay(1))
            if (++polls == RESOURCE_POLLS) {
                printf("PnP device failed to report resource data\n");
                return false;
            }
        address(REG_RESOURCE_DATA);
        buf[i] = read_data();
    }
    return true;
}

// The card's items up to its end or its first compatible ID; an ANSI identifier string
// becomes the description.
bool get_resource_info(pnp_info *pi)
{
    for (int items = 0; items < RESOURCE_ITEMS_MAX; ++items) {
        u8 tag;
        if (!get_resource(&tag, 1))
            return false;
        usize len;
        u8 item;
        bool large = tag & 0x80;
        if (large) {
            u8 l[2];
            if (!get_resource(l, 2))
                return false;
            item = tag & 0x7F;
            len = le16(l);
        } else {
            item = (tag >> 3) & 0xF;
            len = tag & 0x7;
        }
        if (!large && item == PNP_SMALL_END)
            return true;
        u8 body[256];
        usize take = len < sizeof body ? len : sizeof body;
        if (!get_resource(body, take))
            return false;
        for (usize rest = len - take; rest > 0; --rest) {
            u8 drop;
            if (!get_resource(&drop, 1))
                return false;
        }
        if (!large && item == PNP_SMALL_COMPAT_ID && len == 4) {
            pnp_addident(pi, pnp_eisaformat(body));
            return true;
        }
        if (large && item == PNP_LARGE_ANSI_ID)
            pnp_setdesc(pi, reinterpret_cast<const char *>(body), take);
    }
    return false;
}

// The isolation protocol at the current read port; the number of cards found.
int isolate()
{
    send_key();
    write_reg(REG_CONFIG_CONTROL, CONFIG_RESET_CSN);
    int csn = 1;
    for (;; ++csn) {
        write_reg(REG_WAKE, 0);
        write_reg(REG_SET_RD_DATA, static_cast<u8>(isapnp_readport >> 2));
        address(REG_SERIAL_ISOLATION);
        delay(1000);
        u8 ident[9];
        if (!get_serial(ident))
            break;
        write_reg(REG_SET_CSN, static_cast<u8>(csn));
        pnp_info *pi = pnp_alloc();
        if (!pi)
            break;
        pnp_addident(pi, pnp_eisaformat(ident));
        if (get_resource_info(pi))
            pnp_add(pi);
        else
            pnp_free(pi);
    }
    // Back to wait for key.
    for (int n = csn - 1; n > 0; n -= 2) {
        send_key();
        write_reg(REG_WAKE, static_cast<u8>(n));
        write_reg(REG_CONFIG_CONTROL, CONFIG_WAIT_FOR_KEY);
        delay(1000);
    }
    return csn - 1;
}

}  // namespace

void isapnp_scan()
{
    if (!archsw.port_in8 || !archsw.port_out8)
        return;
    if (isapnp_readport > 0 &&
        (isapnp_readport < 0x203 || isapnp_readport > 0x3FF || (isapnp_readport & 3) != 3))
        isapnp_readport = 0;
    if (isapnp_readport == -1)
        return;
    if (isapnp_readport > 0) {
        isolate();
        return;
    }
    for (int p = 0x80; p <= 0xF0; p += 0x10) {
        isapnp_readport = (p << 2) | 3;
        if (isolate() > 0)
            return;
    }
}

}  // namespace ldr
