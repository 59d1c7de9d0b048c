// PnP BIOS scan: the installation structure in the F segment, then functions 0 (node count
// and size), 0x40 (ISA configuration) and 1 (each device node) through the monitor's far
// call. Every argument and the node buffer live in the low arena: the far pointers the BIOS
// gets are segment:offset of a physical address below 1 MiB.
#include "bios/platform.h"
#include "common/interp.h"
#include "common/pnp.h"

namespace ldr {

pnpbios_area *pnpbios_low;

namespace {

constexpr u16 PNP_GET_NUM_NODES = 0x00;
constexpr u16 PNP_GET_NODE = 0x01;
constexpr u16 PNP_GET_ISA_INFO = 0x40;
constexpr u16 PNP_NO_ISA_BUS = 0x80;
constexpr u16 NODE_CURRENT = 1;
constexpr int NODE_CALLS_MAX = 1000;

// A far pointer (segment in the upper half) to loader memory below 1 MiB.
u32 far_ptr(const void *p, usize len)
{
    segoff so = real_segoff_of(p, len);
    return static_cast<u32>(so.seg) << 16 | so.off;
}

struct pnp_bios {
    u32 entry;  // segment:offset
    u16 data_seg;
};

// Function and arguments as 16-bit words, then the data segment; the status is AX.
u16 pnp_call(const pnp_bios &b, const u16 *words, int n)
{
    u16 block[8] = {};
    for (int i = 0; i < n; ++i)
        block[i] = words[i];
    block[n] = b.data_seg;
    u32 stack[4];
    for (int i = 0; i < 4; ++i)
        stack[i] = static_cast<u32>(block[2 * i]) | static_cast<u32>(block[2 * i + 1]) << 16;
    bios_regs.ctl = V86_PNP_CALL;
    bios_regs.addr = b.entry;
    bios_call(&bios_regs, stack);
    return static_cast<u16>(bios_regs.eax & 0xFFFF);
}

bool find_structure(pnp_bios *b)
{
    for (u32 a = 0xF0000; a < 0x100000; a += 16) {
        const u8 *p = static_cast<const u8 *>(ptr_of(a));
        if (memcmp(p, "$PnP", 4) != 0)
            continue;
        b->entry = static_cast<u32>(le16(p + 0x0F)) << 16 | le16(p + 0x0D);
        b->data_seg = le16(p + 0x1B);
        return true;
    }
    return false;
}

// The node's resource data from offset 12, bounded by the node's size and the buffer; an
// item that runs past the bound ends the walk.
void node_resources(pnp_info *pi, const u8 *node, usize end)
{
    for (usize at = 12; at < end;) {
        u8 tag = node[at];
        usize len, body;
        u8 item;
        if (tag & 0x80) {
            if (at + 3 > end)
                return;
            item = tag & 0x7F;
            len = le16(node + at + 1);
            body = at + 3;
        } else {
            item = (tag >> 3) & 0xF;
            len = tag & 0x7;
            body = at + 1;
        }
        if (body + len > end)
            return;
        if (!(tag & 0x80) && item == PNP_SMALL_END)
            return;
        if (!(tag & 0x80) && item == PNP_SMALL_COMPAT_ID && len == 4)
            pnp_addident(pi, pnp_eisaformat(node + body));
        if ((tag & 0x80) && item == PNP_LARGE_ANSI_ID)
            pnp_setdesc(pi, reinterpret_cast<const char *>(node + body), len);
        at = body + len;
    }
}

}  // namespace

void pnpbios_scan()
{
    pnp_bios b;
    if (!find_structure(&b))
        return;
    if (!pnpbios_low)
        pnpbios_low = static_cast<pnpbios_area *>(lowmem_alloc(sizeof(pnpbios_area), 16));
    pnpbios_area *a = pnpbios_low;

    u32 count = far_ptr(&a->node_count, 1), size = far_ptr(&a->node_size, 2);
    u16 f0[] = {PNP_GET_NUM_NODES, static_cast<u16>(count), static_cast<u16>(count >> 16),
                static_cast<u16>(size), static_cast<u16>(size >> 16)};
    if (pnp_call(b, f0, 5) != 0)
        return;

    u32 isa = far_ptr(a->isa_config, sizeof a->isa_config);
    u16 f40[] = {PNP_GET_ISA_INFO, static_cast<u16>(isa), static_cast<u16>(isa >> 16)};
    u16 status = pnp_call(b, f40, 3);
    if (status == 0) {
        if (a->isa_config[0] == 1 && a->isa_config[1] != 0)
            isapnp_readport = le16(a->isa_config + 2);
    } else if (status == PNP_NO_ISA_BUS) {
        printf("PnP BIOS claims no ISA bus\n");
        isapnp_readport = -1;
    }

    // Nodes larger than the buffer cannot be read whole.
    if (a->node_size > sizeof a->node)
        return;
    u32 node = far_ptr(&a->node_number, 1), buffer = far_ptr(a->node, sizeof a->node);
    a->node_number = 0;
    for (int calls = 0; a->node_number != 0xFF && calls < NODE_CALLS_MAX; ++calls) {
        u8 asked = a->node_number;
        u16 f1[] = {PNP_GET_NODE,
                    static_cast<u16>(node),
                    static_cast<u16>(node >> 16),
                    static_cast<u16>(buffer),
                    static_cast<u16>(buffer >> 16),
                    NODE_CURRENT};
        status = pnp_call(b, f1, 6);
        if (status != 0) {
            printf("PnP BIOS node %d: error 0x%x\n", asked, status);
            continue;
        }
        pnp_info *pi = pnp_alloc();
        if (!pi)
            return;
        pnp_addident(pi, pnp_eisaformat(a->node + 3));
        usize end = le16(a->node);
        node_resources(pi, a->node, end < sizeof a->node ? end : sizeof a->node);
        pnp_add(pi);
    }
}

}  // namespace ldr
