// PCI BIOS, INT 1Ah: B101h installation check, B103h find by class code, B10Ah read a
// configuration dword (register 0 gives device << 16 | vendor; other registers read 0).
#include <cstdio>

#include "sim_machine.h"

namespace bsim {

namespace {

constexpr uint32_t PCI_SIGNATURE = 0x20494350;  // "PCI "
constexpr uint32_t DEVICE_NOT_FOUND = 0x86;
constexpr uint32_t BAD_REGISTER = 0x87;

// Packs a location as BX carries it: bus from bit 8, device in bits 3-7, function in bits 0-2. Bus
// 0, device 1, function 3 gives 0x0B. The limits in add_pci (255, 31, 7) keep the fields from
// overlapping.
uint32_t bdf(const pci_spec &p) { return p.bus << 8 | p.dev << 3 | p.fn; }

// Gives one result in both AH and the carry flag, so a caller may test either.
void status(ldr::regblock *r, uint32_t ah)
{
    set_ah(r, ah);
    set_flag(r, ldr::EFL_CF, ah != 0);
}

}  // namespace

void int1a_b101(ldr::regblock *r)
{
    // Each fault spoils a single sign of success: "carry" leaves AH zero, "ah" leaves carry clear,
    // and "signature" changes EDX alone.
    const std::string &fault = m.cfg.pci_bios_fault;
    uint32_t last_bus = 0;
    for (const auto &p : m.cfg.pci)
        last_bus = std::max(last_bus, p.bus);
    r->edx = fault == "signature" ? 0x20202020 : PCI_SIGNATURE;
    r->ebx = (r->ebx & 0xFFFF0000u) | 0x0210;
    // CL is the highest bus number, not a count; an empty device list reports bus 0.
    r->ecx = (r->ecx & 0xFFFFFF00u) | last_bus;
    set_ax(r, fault == "ah" ? 0x8101 : 0x0001);  // AL: configuration mechanism 1
    set_flag(r, ldr::EFL_CF, fault == "carry");
}

void int1a_b103(ldr::regblock *r)
{
    uint32_t code = r->ecx & 0xFFFFFF, index = r->esi & 0xFFFF, seen = 0;
    for (const auto &p : m.cfg.pci) {
        // The class test comes first, so seen advances on matches alone. With index 1 the first
        // match compares 0 and is passed over, and the second compares 1 and is returned.
        if ((p.cls << 16 | p.subclass << 8 | p.progif) != code || seen++ != index)
            continue;
        r->ebx = (r->ebx & 0xFFFF0000u) | bdf(p);
        status(r, 0);
        return;
    }
    status(r, DEVICE_NOT_FOUND);
}

void int1a_b10a(ldr::regblock *r)
{
    uint32_t reg = r->edi & 0xFFFF;
    // The first entry at BX's location answers; a second one configured there is not reached.
    for (const auto &p : m.cfg.pci) {
        if (bdf(p) != (r->ebx & 0xFFFF))
            continue;
        // A refused register leaves ECX as the caller passed it. 0xFC is the last aligned dword of
        // the 256-byte configuration space.
        if (p.fail_read || reg > 0xFC || reg % 4) {
            status(r, BAD_REGISTER);
            return;
        }
        r->ecx = reg == 0 ? p.device << 16 | p.vendor : 0;
        status(r, 0);
        return;
    }
    r->ecx = 0xFFFFFFFF;  // no function there: the bus reads all ones
    status(r, 0);
}

bool add_pci(config_line &l)
{
    pci_spec p;
    unsigned bus, dev, fn;
    char extra;
    uint64_t v[5];
    // The %c catches trailing text: "0:1.3x" converts four items and is refused. The size test
    // must precede the use of vals[0].
    if (l.vals.size() < 6 || l.vals.size() > 7 ||
        sscanf(l.vals[0].c_str(), "%x:%x.%x%c", &bus, &dev, &fn, &extra) != 3 || bus > 255 || dev > 31 ||
        fn > 7)
        return l.refuse("pci takes B:D.F VENDOR DEVICE CLASS SUBCLASS PROGIF [fail_read]");
    // Vendor and device may take 16 bits; class, subclass and interface are bytes, which the
    // shifts in int1a_b103 rely on.
    for (int i = 0; i < 5; ++i)
        if (!parse_u64(l.vals[i + 1], &v[i]) || v[i] > (i < 2 ? 0xFFFFu : 0xFFu))
            return l.refuse("pci: bad number '" + l.vals[i + 1] + "'");
    if (l.vals.size() == 7 && l.vals[6] != "fail_read")
        return l.refuse("pci: unknown option '" + l.vals[6] + "'");
    p.bus = bus;
    p.dev = dev;
    p.fn = fn;
    p.vendor = static_cast<uint32_t>(v[0]);
    p.device = static_cast<uint32_t>(v[1]);
    p.cls = static_cast<uint32_t>(v[2]);
    p.subclass = static_cast<uint32_t>(v[3]);
    p.progif = static_cast<uint32_t>(v[4]);
    p.fail_read = l.vals.size() == 7;
    l.c.pci.push_back(p);
    return true;
}

bool set_pci_preset(config_line &l)
{
    if (!l.is("qemu"))
        return l.refuse("pci_preset takes qemu");
    // qemu's pc machine (i440FX, PIIX3, std VGA), then -device e1000, lsi53c895a,
    // piix3-usb-uhci and ich9-ahci.
    const pci_spec qemu[] = {
        {0, 0, 0, 0x8086, 0x1237, 0x06, 0x00, 0x00, false},
        {0, 1, 0, 0x8086, 0x7000, 0x06, 0x01, 0x00, false},
        {0, 1, 1, 0x8086, 0x7010, 0x01, 0x01, 0x80, false},
        {0, 1, 3, 0x8086, 0x7113, 0x06, 0x80, 0x00, false},
        {0, 2, 0, 0x1234, 0x1111, 0x03, 0x00, 0x00, false},
        {0, 3, 0, 0x8086, 0x100e, 0x02, 0x00, 0x00, false},
        {0, 4, 0, 0x1000, 0x0012, 0x01, 0x00, 0x00, false},
        {0, 5, 0, 0x8086, 0x7020, 0x0c, 0x03, 0x00, false},
        {0, 6, 0, 0x8086, 0x2922, 0x01, 0x06, 0x01, false},
    };
    // Appends, so devices from earlier lines stay and come first in searches.
    l.c.pci.insert(l.c.pci.end(), std::begin(qemu), std::end(qemu));
    return true;
}

bool set_pci_bios(config_line &l)
{
    if (l.is("ok"))
        l.c.pci_bios_fault.clear();
    else if (l.is("carry") || l.is("ah") || l.is("signature"))
        l.c.pci_bios_fault = l.vals[0];
    else
        return l.refuse("pci_bios takes ok, carry, ah or signature");
    return true;
}

}  // namespace bsim
