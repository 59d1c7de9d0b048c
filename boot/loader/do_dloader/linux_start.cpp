// The Linux start: checks the kernel's setup header, runs the device cleanups, copies
// the setup and the protected-mode kernel where the boot protocol wants them, fills the
// header, writes the command line and leaves to real mode through the monitor.
#include "bios/platform.h"
#include "common/boot_flags.h"
#include "common/bootstrap.h"
#include "common/devopen.h"
#include "do_dloader/linux.h"

namespace ldr {

namespace {

// Setup header offsets of the Linux boot protocol.
constexpr u32 HDR_SETUP_SECTS = 0x1F1, HDR_BOOT_FLAG = 0x1FE, HDR_TYPE_OF_LOADER = 0x210,
              HDR_LOADFLAGS = 0x211, HDR_RAMDISK_IMAGE = 0x218, HDR_RAMDISK_SIZE = 0x21C,
              HDR_HEAP_END = 0x224, HDR_CMD_LINE_PTR = 0x228;
constexpr u8 LOADED_HIGH = 0x01, CAN_USE_HEAP = 0x80;
constexpr u8 LOADER_TYPE = 0x70;
constexpr u32 BDA_EBDA_SEG = 0x40E;

u8 *phys8(u32 a) { return static_cast<u8 *>(ptr_of(a)); }
void put16(u8 *p, u16 v)
{
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
}
void put32(u8 *p, u32 v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<u8>(v >> (8 * i));
}

// Appends printf output to the text under construction; a full buffer keeps what fits.
struct text_buf {
    char *buf;
    usize size, len;
};
void add(text_buf *t, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void add(text_buf *t, const char *fmt, ...)
{
    if (t->len + 1 >= t->size)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(t->buf + t->len, t->size - t->len, fmt, ap);
    va_end(ap);
    if (n > 0)
        t->len += static_cast<usize>(n) < t->size - t->len ? static_cast<usize>(n) : t->size - t->len - 1;
}

// The end of the command-line area: 0xA0000, or the EBDA's start when it lies inside.
u32 cmdline_end()
{
    u32 ebda = u32{le16(phys8(BDA_EBDA_SEG))} << 4;
    return ebda > LINUX_CMDLINE_ADDR && ebda < LINUX_CMDLINE_END ? ebda : LINUX_CMDLINE_END;
}

}  // namespace

int linux_start(loaded_file *kernel)
{
    loaded_file *initrd = lf_find(nullptr, LINUX_INITRD_TYPE);
    if (!initrd) {
        printf("No kernel initrd found\n");
        return E_FTYPE;
    }
    const u8 *image = phys8(kernel->addr);
    if (!(image[HDR_LOADFLAGS] & LOADED_HIGH)) {
        printf("Kernel big flag is not set!\n");
        return E_FTYPE;
    }
    if (le16(image + HDR_BOOT_FLAG) != 0xAA55) {
        printf("Kernel bootsector signature missing!\n");
        return E_FTYPE;
    }
    // The setup must lie inside the file and end below the command line.
    u32 setup_len = (u32{image[HDR_SETUP_SECTS]} + 1) * 512;
    if (setup_len >= kernel->size || LINUX_SETUP_ADDR + setup_len > LINUX_CMDLINE_ADDR) {
        printf("Kernel setup too large!\n");
        return E_FTYPE;
    }

    // The command line is built first, in the heap; it goes to low memory only after
    // the cleanups, since a PXE ROM's code may lie where the setup is copied.
    const char *init = var_get("init");
    const char *extra = var_get("cmdline");
    const char *console = var_get("console");
    usize size = 160 + (init ? strlen(init) : 0) + (extra ? strlen(extra) : 0);
    text_buf t{static_cast<char *>(mem_alloc(size)), size, 0};
    if (!t.buf) {
        printf("Kernel command line: out of memory\n");
        return E_FTYPE;
    }
    t.buf[0] = '\0';
    add(&t, "root=/dev/ram0 rw");
    add(&t, " ramdisk_start=0x%x ramdisk_size=0x%x", initrd->addr, initrd->size);
    if (console && strcmp(console, "comconsole") == 0)
        add(&t, " console=ttyS0,9600n8");
    if (init)
        add(&t, " init=%s", init);
    if (extra)
        add(&t, " %s", extra);
    if (flags_from_args(kernel->args) & BF_KDB)
        add(&t, " kdb=early");

    printf("BOOTING SYSTEM...\n");
    devices_cleanup();

    memmove(phys8(LINUX_SETUP_ADDR), phys8(kernel->addr), setup_len);
    memmove(phys8(LINUX_KERNEL_PM_ADDR), phys8(kernel->addr + setup_len), kernel->size - setup_len);
    u8 *hdr = phys8(LINUX_SETUP_ADDR);
    hdr[HDR_TYPE_OF_LOADER] = LOADER_TYPE;
    put32(hdr + HDR_RAMDISK_IMAGE, initrd->addr);
    put32(hdr + HDR_RAMDISK_SIZE, initrd->size);
    put32(hdr + HDR_CMD_LINE_PTR, LINUX_CMDLINE_ADDR);
    put16(hdr + HDR_HEAP_END, LINUX_HEAP_END);
    hdr[HDR_LOADFLAGS] |= CAN_USE_HEAP;

    usize room = cmdline_end() - LINUX_CMDLINE_ADDR;
    usize n = t.len < room ? t.len : room - 1;
    memcpy(phys8(LINUX_CMDLINE_ADDR), t.buf, n);
    phys8(LINUX_CMDLINE_ADDR)[n] = '\0';
    mem_free(t.buf);

    monitor_leave_real(LINUX_SETUP_SEG, le16(hdr + HDR_HEAP_END));
}

}  // namespace ldr
