// Plug-and-play device list and the `pnpscan` scanners: PnP BIOS nodes, ISA cards and the
// PCI devices of a fixed list of classes.
#pragma once

#include "stand/types.h"

namespace ldr {

struct pnp_ident {
    char *text;
    pnp_ident *next;
};

struct pnp_info {
    char *desc;         // owned, or none
    pnp_ident *idents;  // in order of addition, no two equal
    pnp_info *next;
};

// The devices of the last scan, in order of discovery.
extern pnp_info *pnp_devices;

pnp_info *pnp_alloc();                                        // none when memory runs out
void pnp_addident(pnp_info *pi, const char *ident);           // ignored when an equal one is present
void pnp_setdesc(pnp_info *pi, const char *desc, usize len);  // only when none is set yet
void pnp_add(pnp_info *pi);                                   // appends to the list
void pnp_free(pnp_info *pi);
void pnp_discard();

// "ABC1234" of 4 bytes in the ISA serial identifier packing; one static buffer.
const char *pnp_eisaformat(const u8 id[4]);

// PnP resource data: small items (tag bit 7 clear) and large items.
constexpr u8 PNP_SMALL_COMPAT_ID = 3;
constexpr u8 PNP_SMALL_END = 15;
constexpr u8 PNP_LARGE_ANSI_ID = 2;

struct pnp_scanner {
    const char *name;
    void (*scan)();
};
extern const pnp_scanner pnp_scanners[3];

// ISA read-data port: 0 unknown, -1 no ISA bus, else the port a scan found or was given.
extern int isapnp_readport;

// The PnP BIOS's arguments and node buffer, in the low arena from the first scan on.
struct pnpbios_area {
    u8 node[4096];
    u8 isa_config[6];  // revision, card select numbers, read-data port, reserved
    u16 node_size;
    u8 node_count;
    u8 node_number;
};
extern pnpbios_area *pnpbios_low;

void pnpbios_scan();
void isapnp_scan();
void pcibios_scan();

}  // namespace ldr
