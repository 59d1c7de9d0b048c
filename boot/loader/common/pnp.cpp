// The device list of `pnpscan` and the command itself.
#include "common/pnp.h"

#include "common/interp.h"

namespace ldr {

// Builds the list of devices found by the scanners and prints it for `pnpscan`. A device is
// allocated, given identifiers and a description, then handed over with pnp_add; from then on
// pnp_discard frees it. The command empties the list before it runs the scanners, so results of
// two scans do not mix.
pnp_info *pnp_devices;

pnp_info *pnp_alloc()
{
    auto *pi = static_cast<pnp_info *>(mem_calloc(1, sizeof(pnp_info)));
    return pi;
}

void pnp_addident(pnp_info *pi, const char *ident)
{
    pnp_ident **tail = &pi->idents;
    for (; *tail; tail = &(*tail)->next)
        if (strcmp((*tail)->text, ident) == 0)
            return;
    auto *id = static_cast<pnp_ident *>(mem_alloc(sizeof(pnp_ident)));
    char *text = strdup(ident);
    if (!id || !text) {
        mem_free(id);
        mem_free(text);
        return;
    }
    *id = {text, nullptr};
    *tail = id;
}

void pnp_setdesc(pnp_info *pi, const char *desc, usize len)
{
    // The first description wins. After a failed allocation the field is still null, so a later
    // call may set it.
    if (pi->desc)
        return;
    pi->desc = static_cast<char *>(mem_alloc(len + 1));
    if (!pi->desc)
        return;
    memcpy(pi->desc, desc, len);
    pi->desc[len] = '\0';
}

void pnp_add(pnp_info *pi)
{
    pnp_info **tail = &pnp_devices;
    while (*tail)
        tail = &(*tail)->next;
    pi->next = nullptr;
    *tail = pi;
}

void pnp_free(pnp_info *pi)
{
    if (!pi)
        return;
    for (pnp_ident *id = pi->idents; id;) {
        // The link is read before its record is freed.
        pnp_ident *next = id->next;
        mem_free(id->text);
        mem_free(id);
        id = next;
    }
    mem_free(pi->desc);
    mem_free(pi);
}

void pnp_discard()
{
    while (pnp_info *pi = pnp_devices) {
        pnp_devices = pi->next;
        pnp_free(pi);
    }
}

// Three letters of 5 bits each, with 1 for A, then four hex digits. 41 D0 0A 03 gives 16, 14, 16
// and so "PNP0a03". The next call overwrites the text.
const char *pnp_eisaformat(const u8 id[4])
{
    static char text[8];
    text[0] = static_cast<char>('@' + ((id[0] >> 2) & 0x1F));
    text[1] = static_cast<char>('@' + (((id[0] & 0x3) << 3) | (id[1] >> 5)));
    text[2] = static_cast<char>('@' + (id[1] & 0x1F));
    snprintf(text + 3, sizeof text - 3, "%02x%02x", id[2], id[3]);
    return text;
}

const pnp_scanner pnp_scanners[3] = {
    {"PnP BIOS", pnpbios_scan},
    {"ISA bus", isapnp_scan},
    {"PCI BIOS", pcibios_scan},
};

int command_pnpscan(int argc, char *argv[])
{
    bool verbose = false;
    opt_start();
    for (int ch; (ch = opt_scan(argc, argv, "v")) != -1;) {
        if (ch != 'v')
            return 0;  // the scanner has reported it
        verbose = true;
    }
    pnp_discard();
    for (const pnp_scanner &s : pnp_scanners) {
        if (verbose)
            printf("Probing %s...\n", s.name);
        s.scan();
    }
    if (verbose) {
        more_begin();
        bool quit = more_text("PNP scan summary:\n");
        for (pnp_info *pi = pnp_devices; pi && !quit; pi = pi->next) {
            // Only the first identifier is shown, and a true result from more_text stops the
            // listing; more_end still runs.
            quit = more_text(pi->idents ? pi->idents->text : "");
            if (!quit && pi->desc)
                quit = more_text(" : ") || more_text(pi->desc);
            if (!quit)
                quit = more_text("\n");
        }
        more_end();
    }
    return 0;
}

}  // namespace ldr
