#!/usr/bin/env python3
"""check_boot.py CASE WORK [INITRD]: checks what one qemu boot of the loader left in WORK
(serial.log, bios.log, pci.json, status) against the firmware's own view of the machine.
Prints every failed check and exits 1 when there is one."""
import json
import re
import struct
import sys

MONITOR_PHYS, MONITOR_LIMIT = 0x1000, 0x5000
PART_LINUX_GUID = "0fc63daf-8483-4772-8e79-3d69d8477de4"


class Checks:
    def __init__(self):
        self.failed = []

    def expect(self, ok, what):
        if not ok:
            self.failed.append(what)
        return ok


def text(path):
    with open(path, "rb") as f:
        data = f.read().decode("latin-1").replace("\r", "")
    data = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b[a-zA-Z]", "", data)
    return re.sub(r"[^\n]\x08", "", data)  # the spinner's character and backspace pairs


def seabios_e820(bios_log):
    """(base, length, type) of SeaBIOS's last printed e820 map."""
    maps = re.findall(r"e820 map has \d+ items:\n((?:\s+\d+: [0-9a-f]+ - [0-9a-f]+ = \d+.*\n)+)", bios_log)
    if not maps:
        return []
    out = []
    for m in re.finditer(r"\d+: ([0-9a-f]+) - ([0-9a-f]+) = (\d+)", maps[-1]):
        start, end = int(m.group(1), 16), int(m.group(2), 16)
        out.append((start, end - start, int(m.group(3))))
    return out


def loader_smap(serial):
    return [(int(b, 16), int(n, 16), int(t, 16))
            for t, b, n in re.findall(r"SMAP type=([0-9a-f]+) base=([0-9a-f]+) len=([0-9a-f]+)", serial)]


def status(work):
    try:
        return int(open(f"{work}/status").read().strip())
    except (OSError, ValueError):
        return None


def check_memory(c, serial, e820, firmware="SeaBIOS's e820 map"):
    """The banner's memory figures and the smap command against the firmware's map:
    SeaBIOS's own, or (with the PXE ROM, which takes its memory out of the map) the one
    the loader read."""
    c.expect("Tolva/x86 bootstrap loader, Revision 1.1" in serial, "the banner")
    c.expect(bool(e820), f"{firmware}")
    m = re.search(r"BIOS (\d+)kB/(\d+)kB available memory", serial)
    if c.expect(m is not None, "the 'BIOS ...kB/...kB available memory' line") and e820:
        base = next((n for b, n, t in e820 if b == 0 and t == 1), 0) // 1024
        ext = next((n for b, n, t in e820 if b == 0x100000 and t == 1), 0) // 1024
        c.expect((int(m.group(1)), int(m.group(2))) == (base, ext),
                 f"available memory {m.group(1)}kB/{m.group(2)}kB, e820 says {base}kB/{ext}kB")
    smap = loader_smap(serial)
    c.expect(smap == e820, f"smap {smap} differs from {firmware} {e820}")
    return smap


def check_pnpscan(c, serial, work):
    """pnpscan -v: the PCI functions of the loader's class table, with QMP's IDs, in table
    order, and nothing from the PnP BIOS or the ISA bus."""
    devices = json.load(open(f"{work}/pci.json"))[0]["devices"]
    ids = {(d["class_info"]["class"] >> 8, d["class_info"]["class"] & 0xFF):
           d["id"]["device"] << 16 | d["id"]["vendor"] for d in devices}
    want = [(ids.get((0x01, 0x00)), "SCSI controller"), (ids.get((0x01, 0x01)), "IDE controller"),
            (ids.get((0x02, 0x00)), "Ethernet controller"), (ids.get((0x03, 0x00)), "VGA display"),
            (ids.get((0x0C, 0x03)), "USB controller")]
    summary = serial.split("PNP scan summary:\n", 1)
    if not c.expect(len(summary) == 2, "the pnpscan summary"):
        return
    got = re.findall(r"^0x([0-9a-f]{8}) : (.*)$", summary[1].split("Rebooting...")[0], re.M)
    got = [(int(i, 16), d) for i, d in got]
    c.expect(got == want, f"pnpscan lists {[(hex(i), d) for i, d in got]}, "
                          f"QMP's functions give {[(hex(i or 0), d) for i, d in want]}")


def check_linux(c, serial, smap, initrd_size):
    """Linux booted by the loader: its order of messages, its view of the memory map, the
    command line and the boot_params the loader filled."""
    order = ["BOOTING SYSTEM...", "Linux version 6.1", "BIOS-e820:", "initramfs", "CMDLINE="]
    at = 0
    for mark in order:
        i = serial.find(mark, at)
        if not c.expect(i >= 0, f"'{mark}' after the previous mark"):
            return
        at = i
    e820 = [(int(a, 16), int(b, 16) + 1 - int(a, 16), kind) for a, b, kind in
            re.findall(r"BIOS-e820: \[mem 0x([0-9a-f]+)-0x([0-9a-f]+)\] (\w+)", serial)]
    kinds = {"usable": 1, "reserved": 2}
    kernel = [(b, n, kinds.get(k, 0)) for b, n, k in e820]
    c.expect(kernel == smap, f"the kernel's e820 map {kernel} differs from the loader's smap {smap}")
    cmd = re.search(r"^CMDLINE=(.*)$", serial, re.M).group(1)
    built = re.search(r"Kernel command line: (.*)$", serial, re.M)
    c.expect(built is not None and built.group(1).strip() == cmd.strip(),
             f"CMDLINE={cmd!r} against the kernel's {built.group(1) if built else None!r}")
    dump = re.search(r"BOOT_PARAMS_BEGIN\n(.*?)BOOT_PARAMS_END", serial, re.S)
    if not c.expect(dump is not None, "the boot_params dump"):
        return
    bp = bytes.fromhex("".join(dump.group(1).split()))
    if not c.expect(len(bp) >= 0x230, "boot_params of at least 0x230 bytes"):
        return
    type_of_loader, loadflags = bp[0x210], bp[0x211]
    ramdisk_image, ramdisk_size = struct.unpack_from("<II", bp, 0x218)
    cmd_line_ptr = struct.unpack_from("<I", bp, 0x228)[0]
    c.expect(type_of_loader == 0x70, f"type_of_loader {type_of_loader:#x}")
    c.expect(loadflags & 0x81 == 0x81, f"loadflags {loadflags:#x}")
    c.expect(ramdisk_image == 0x6000000, f"ramdisk_image {ramdisk_image:#x}")
    c.expect(ramdisk_size == initrd_size, f"ramdisk_size {ramdisk_size}, the initrd has {initrd_size}")
    c.expect(cmd_line_ptr == 0x9F000, f"cmd_line_ptr {cmd_line_ptr:#x}")


def main():
    case, work = sys.argv[1], sys.argv[2]
    c = Checks()
    serial = text(f"{work}/serial.log")
    bios = text(f"{work}/bios.log")
    e820 = seabios_e820(bios)
    rc = status(work)
    if case == "smoke":
        check_memory(c, serial, e820)
        c.expect(re.search(r"^disk0p2:$", serial, re.M) is not None, "currdev disk0p2:")
        c.expect(re.search(r"disk0p1: BIOS Boot .*\n\s+disk0p2: " + PART_LINUX_GUID, serial) is not None,
                 "lsdev -v: disk0p1 BIOS Boot, then disk0p2 with the Linux partition's GUID")
        check_pnpscan(c, serial, work)
        c.expect(rc == 1, f"qemu's exit status {rc}, not 1 (exit code 0 through debug-exit)")
    elif case == "selftest":
        m = re.search(r"monitor: exception ([0-9a-f]+) .*\n eip ([0-9a-f]+)", serial)
        if c.expect(m is not None, "the monitor's exception dump"):
            vector, eip = int(m.group(1), 16), int(m.group(2), 16)
            c.expect(vector == 6, f"vector {vector}, not 6")
            c.expect(MONITOR_PHYS <= eip < MONITOR_LIMIT, f"EIP {eip:#x} outside the monitor")
        c.expect(rc == (0x7F << 1) | 1, f"qemu's exit status {rc}, not 255")
    elif case == "linux-disk":
        smap = check_memory(c, serial, e820)
        c.expect(re.search(r"load: can't load file '[^']*damaged\.pkg': input/output error", serial)
                 is not None, "the damaged package refused with an input/output error")
        check_linux(c, serial, smap, int(sys.argv[3]))
        c.expect(rc == 0, f"qemu's exit status {rc}, not 0 (the init script's poweroff)")
    elif case == "linux-cd":
        smap = check_memory(c, serial, e820)
        c.expect("BIOS CD is cd0" in serial, "'BIOS CD is cd0'")
        c.expect(re.search(r"^cd0:$", serial, re.M) is not None, "currdev cd0:")
        c.expect(re.search(r"^\s+cd0: Device 0x0$", serial, re.M) is not None, "lsdev -v: 'cd0: Device 0x0'")
        check_linux(c, serial, smap, int(sys.argv[3]))
        c.expect(rc == 0, f"qemu's exit status {rc}, not 0 (the init script's poweroff)")
    elif case == "linux-pxe":
        smap = check_memory(c, serial, loader_smap(serial), "the smap output")
        c.expect(re.search(r"PXE version 2\.1, real mode entry point @[0-9a-f]{4}:[0-9a-f]{4}", serial)
                 is not None, "the PXE version line with the !PXE entry")
        for line in ("pxe_open: server addr: 10.0.2.2", "pxe_open: server path: /", "pxe_open: gateway ip:"):
            c.expect(line in serial, f"'{line}'")
        c.expect(re.search(r"^pxe0:$", serial, re.M) is not None, "currdev pxe0:")
        c.expect(re.search(r"^10\.0\.2\.15$", serial, re.M) is not None, "boot.netif.ip 10.0.2.15")
        check_linux(c, serial, smap, int(sys.argv[3]))
        c.expect(rc == 0, f"qemu's exit status {rc}, not 0 (the init script's poweroff)")
    else:
        print(f"check_boot: unknown case {case}", file=sys.stderr)
        return 2
    for f in c.failed:
        print(f"FAIL ({case}): {f}")
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main())
