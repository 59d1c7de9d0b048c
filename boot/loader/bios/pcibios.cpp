// PCI BIOS scan: the devices of a fixed list of classes, found by class code (INT 1Ah
// B103h) and named by their vendor and device ID (B10Ah, register 0).
#include "bios/platform.h"
#include "common/interp.h"
#include "common/pnp.h"

namespace ldr {

namespace {

// Each level ends with a negative code.
struct pci_progif {
    // Compared with zero by the scan loops, so the type has to stay signed for the end mark to
    // work.
    int code;
    // May be null: the code is still searched for, but the description leaves this word and its
    // space out.
    const char *name;
};
struct pci_subclass {
    int code;
    const char *name;
    const pci_progif *progifs;
};
struct pci_class {
    int code;
    const char *name;
    const pci_subclass *subclasses;
};

// For subclasses without a listed interface: the single code 0 makes the innermost loop run once.
// An empty list would keep the subclass from being searched at all.
constexpr pci_progif progif_null[] = {{0x00, nullptr}, {-1, nullptr}};
constexpr pci_progif progif_display[] = {{0x00, "VGA"}, {0x01, "8514"}, {-1, nullptr}};
constexpr pci_progif progif_serial[] = {{0x00, "8250"}, {0x01, "16450"}, {0x02, "16550"}, {-1, nullptr}};
constexpr pci_progif progif_parallel[] = {
    {0x00, "Standard"}, {0x01, "Bidirectional"}, {0x02, "ECP"}, {-1, nullptr}};
constexpr pci_progif progif_firewire[] = {{0x10, "OHCI"}, {-1, nullptr}};
// B103h matches the whole 24-bit class code, so each interface value needs its own entry, here
// 0x00-0x0F and 0x80-0x8F. All are unnamed, which gives "IDE controller" for every one.
constexpr pci_progif progif_ide[] = {
    {0x00, nullptr}, {0x01, nullptr}, {0x02, nullptr}, {0x03, nullptr}, {0x04, nullptr}, {0x05, nullptr},
    {0x06, nullptr}, {0x07, nullptr}, {0x08, nullptr}, {0x09, nullptr}, {0x0A, nullptr}, {0x0B, nullptr},
    {0x0C, nullptr}, {0x0D, nullptr}, {0x0E, nullptr}, {0x0F, nullptr}, {0x80, nullptr}, {0x81, nullptr},
    {0x82, nullptr}, {0x83, nullptr}, {0x84, nullptr}, {0x85, nullptr}, {0x86, nullptr}, {0x87, nullptr},
    {0x88, nullptr}, {0x89, nullptr}, {0x8A, nullptr}, {0x8B, nullptr}, {0x8C, nullptr}, {0x8D, nullptr},
    {0x8E, nullptr}, {0x8F, nullptr}, {-1, nullptr},
};

constexpr pci_subclass subclass_old[] = {
    {0x00, "Old non-VGA", progif_null}, {0x01, "Old VGA", progif_null}, {-1, nullptr, nullptr}};
constexpr pci_subclass subclass_mass[] = {
    {0x00, "SCSI", progif_null}, {0x01, "IDE", progif_ide},   {0x02, "Floppy disk", progif_null},
    {0x03, "IPI", progif_null},  {0x04, "RAID", progif_null}, {0x80, "mass storage", progif_null},
    {-1, nullptr, nullptr}};
constexpr pci_subclass subclass_net[] = {{0x00, "Ethernet", progif_null}, {0x01, "Token ring", progif_null},
                                         {0x02, "FDDI", progif_null},     {0x03, "ATM", progif_null},
                                         {0x80, "network", progif_null},  {-1, nullptr, nullptr}};
// The first subclass has no name of its own because the interface supplies it: 03/00/00 reads "VGA
// display".
constexpr pci_subclass subclass_display[] = {{0x00, nullptr, progif_display},
                                             {0x01, "XGA", progif_null},
                                             {0x80, "other", progif_null},
                                             {-1, nullptr, nullptr}};
constexpr pci_subclass subclass_comms[] = {{0x00, "serial", progif_serial},
                                           {0x01, "parallel", progif_parallel},
                                           {0x80, "communications", progif_null},
                                           {-1, nullptr, nullptr}};
constexpr pci_subclass subclass_serbus[] = {
    {0x00, "FireWire", progif_firewire}, {0x01, "ACCESS.bus", progif_null},   {0x02, "SSA", progif_null},
    {0x03, "USB", progif_null},          {0x04, "Fibrechannel", progif_null}, {-1, nullptr, nullptr}};

constexpr pci_class pci_classes[] = {
    {0x00, "device", subclass_old},
    {0x01, "controller", subclass_mass},
    {0x02, "controller", subclass_net},
    {0x03, "display", subclass_display},
    {0x07, "controller", subclass_comms},
    {0x0C, "controller", subclass_serbus},
    {-1, nullptr, nullptr},
};

// Little-endian: the low byte 0x50 is 'P', the high byte 0x20 the space.
constexpr u32 PCI_SIGNATURE = 0x20494350;  // "PCI "

// INT 1Ah with the flags returned; false on carry or AH not 0.
bool pci_call(u32 eax)
{
    // Without this bit the flags are not returned, and the carry test below would mean nothing.
    bios_regs.ctl = V86_FLAGS;
    bios_regs.addr = 0x1A;
    bios_regs.eax = eax;
    bios_call(&bios_regs);
    return !(bios_regs.eflags & EFL_CF) && ((bios_regs.eax >> 8) & 0xFF) == 0;
}

// One device: "interface subclass class" (the named ones) and "0x%08x" of register 0.
void pci_device(const pci_class &c, const pci_subclass &s, const pci_progif &p, u32 id)
{
    // Without a record the device is skipped, but the scan goes on to the next index.
    pnp_info *pi = pnp_alloc();
    if (!pi)
        return;
    char desc[80];
    // Class 07/00/02 gives "16550 serial controller", 02/00/00 "Ethernet controller".
    snprintf(desc, sizeof desc, "%s%s%s%s%s", p.name ? p.name : "", p.name ? " " : "", s.name ? s.name : "",
             s.name ? " " : "", c.name);
    pnp_setdesc(pi, desc, strlen(desc));
    char ident[16];
    // The vendor ID is the low half: vendor 0x1234 with device 0x5678 gives "0x56781234".
    snprintf(ident, sizeof ident, "0x%08x", id);
    pnp_addident(pi, ident);
    pnp_add(pi);
}

}  // namespace

void pcibios_scan()
{
    bios_regs.edi = 0;
    if (!pci_call(0xB101) || bios_regs.edx != PCI_SIGNATURE)
        return;
    // Only codes in the tables are asked for, so a device with an unlisted interface code stays
    // unreported even if its class is known.
    for (const pci_class *c = pci_classes; c->code >= 0; ++c)
        for (const pci_subclass *s = c->subclasses; s->code >= 0; ++s)
            for (const pci_progif *p = s->progifs; p->code >= 0; ++p)
                for (u32 index = 0;; ++index) {
                    // Reloaded every round, since B10Ah leaves the previous device's ID in ECX. A
                    // 16550 port is searched for as 0x070002.
                    bios_regs.ecx = static_cast<u32>(c->code) << 16 | static_cast<u32>(s->code) << 8 |
                                    static_cast<u32>(p->code);
                    // Counts the devices sharing one class code, so identical cards each get a
                    // record.
                    bios_regs.esi = index;
                    // The normal way out: no further device has this code, and the next interface
                    // is tried.
                    if (!pci_call(0xB103))
                        break;
                    bios_regs.ebx &= 0xFFFF;  // bus/device/function from B103h
                    // DI selects the configuration register; BX stays as B103h returned it.
                    bios_regs.edi = 0;
                    // A failed read also gives up the remaining devices of this class code.
                    if (!pci_call(0xB10A))
                        break;
                    pci_device(*c, *s, *p, bios_regs.ecx);
                }
}

}  // namespace ldr
