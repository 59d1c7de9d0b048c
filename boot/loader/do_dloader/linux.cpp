// Loading Linux: the image package (its parts scrambled from level 2 on, each with an
// MD5 digest), a gzip initrd and a bzImage, each read whole to its fixed address.
// The digests and the keystream catch accidents only; they do not authenticate.
#include "do_dloader/linux.h"

#include "bios/platform.h"
#include "common/devopen.h"
#include "common/interp.h"
#include "common/md5.h"
#include "fs/file.h"
#include "pkg_keystream.h"

namespace ldr {

// Recognises three kinds of Linux file by their leading bytes and reads them to fixed addresses,
// ignoring the load address passed in. A package yields a kernel and an initrd in one load; a
// bzImage or a gzip initrd yields one record. Each loader returns E_FTYPE for a file of another
// kind and releases its records on failure. linux_start later finds the initrd by its type string.
const char *const LINUX_KERNEL_TYPE = "Linux bzImage";
const char *const LINUX_INITRD_TYPE = "Linux initrd";

namespace {

const file_format pkg_format = {pkg_load, linux_start};
const file_format initrd_format = {initrd_load, initrd_start};
const file_format bzimage_format = {bzimage_load, linux_start};

// The room a load at `addr` may fill: up to the next loaded file above it, and for a
// kernel no further than the initrd's address. 0 when a loaded file covers `addr`.
u32 load_limit(u32 addr, u32 cap)
{
    // lf_room_above sees only files that begin at or above `addr`, so one that begins lower and
    // reaches over it needs this test. The 0 makes file_read_whole answer E_FBIG.
    if (lf_range_free(addr, 1) != 0)
        return 0;
    return lf_room_above(addr, cap);
}

}  // namespace

// The package must stay first, since pkg_load stores FMT_PKG, which is 0, as the kernel's index.
const file_format *const file_formats[] = {&pkg_format, &initrd_format, &bzimage_format, nullptr};

void pkg_descramble(u64 offset, u8 *buf, usize len)
{
    for (usize i = 0; i < len; ++i) {
        u64 o = offset + i;
        // XOR undoes itself, and the index depends on the file offset alone, so data can be
        // handled in pieces. Each 32768-byte block starts one byte further into the stream: offset
        // 32768 uses index 1. The mask needs a power-of-two stream size.
        buf[i] ^= pkg_keystream[(o + (o >> 15)) & (PKG_KEYSTREAM_SIZE - 1)];
    }
}

int file_read_whole(int fd, loaded_file *lf, u32 limit)
{
    // The callers have already read the magic bytes, which belong to the image too.
    if (lseek(fd, 0, 0) < 0)
        return 1;
    if (limit <= lf->addr)
        return E_FBIG;
    u32 size = 0;
    int r = lf_read_chunks(fd, lf->addr, limit, &size);
    if (r != 0)
        return r;
    lf->size = size;
    return 0;
}

u32 pkg_read_part(loaded_file *, int fd, u32 addr, const u8 *header, bool kernel_part)
{
    u32 ksize = le32(header + 20);
    // The initrd starts at the next 1024-byte boundary after the kernel: for 3000 bytes, 1024 +
    // 3000 = 4024 rounds up to 4096.
    u64 offset = kernel_part ? PKG_HEADER_SIZE : pkg_initrd_offset(ksize);
    u32 size = kernel_part ? ksize : le32(header + 24);
    const u8 *digest = header + (kernel_part ? 32 : 48);
    if (lseek(fd, static_cast<s64>(offset), 0) < 0)
        return 0;
    ssize got = archsw.loader_readin(fd, addr, size);
    if (got < 0 || static_cast<u64>(got) != size)
        return 0;
    u8 *part = static_cast<u8 *>(ptr_of(addr));
    // Descrambling comes before the digest, which covers the plain bytes.
    if (le32(header + 16) > 1)
        pkg_descramble(offset, part, size);
    md5_ctx c;
    u8 sum[16];
    md5_init(&c);
    md5_update(&c, part, size);
    md5_final(&c, sum);
    // 0 means failure, so an empty part is refused as well.
    return memcmp(sum, digest, 16) == 0 ? size : 0;
}

int pkg_load(const char *path, u32, loaded_file **out)
{
    if (!path)
        return E_FTYPE;
    int fd = open(path, 0);
    if (fd < 0)
        return err_no;
    auto *header = static_cast<u8 *>(mem_alloc(PKG_HEADER_SIZE));
    if (!header) {
        close(fd);
        return E_NOMEM;
    }
    int code = 0;
    loaded_file *kernel = nullptr, *initrd = nullptr;
    // Six bytes are compared, so the terminating zero is part of the magic.
    if (read(fd, header, PKG_HEADER_SIZE) != PKG_HEADER_SIZE || memcmp(header, "g1d1x", 6) != 0) {
        code = E_FTYPE;
    } else {
        var_set("kernelname", path, 1);
        // The kernel may fill the gap up to the initrd exactly, 0x4000000 bytes; the 64-bit sum
        // keeps a huge size from wrapping past the test.
        u32 ksize = le32(header + 20), isize = le32(header + 24);
        // Both parts must fit where they go before anything is read over memory.
        if (u64{LINUX_KERNEL_ADDR} + ksize > LINUX_INITRD_ADDR || lf_range_free(LINUX_KERNEL_ADDR, ksize) ||
            lf_range_free(LINUX_INITRD_ADDR, isize)) {
            code = E_FBIG;
        } else if (!(kernel = lf_new(path, LINUX_KERNEL_TYPE, LINUX_KERNEL_ADDR)) ||
                   !(kernel->size = pkg_read_part(kernel, fd, LINUX_KERNEL_ADDR, header, true)) ||
                   !(initrd = lf_new(path, LINUX_INITRD_TYPE, LINUX_INITRD_ADDR)) ||
                   !(initrd->size = pkg_read_part(initrd, fd, LINUX_INITRD_ADDR, header, false))) {
            // The chain stops at the first null record or zero size, so the initrd is not read
            // unless the kernel's digest matched.
            code = E_IO;
        }
    }
    if (code == 0) {
        kernel->format = FMT_PKG;
        // The kernel is appended here because `out` carries one record, the initrd, and the kernel
        // has to precede it in the list.
        lf_append(kernel);
        *out = initrd;
    } else {
        lf_release(kernel);
        lf_release(initrd);
    }
    mem_free(header);
    close(fd);
    return code;
}

int initrd_load(const char *path, u32, loaded_file **out)
{
    if (!path)
        return E_FTYPE;
    int fd = open(path, 0);
    if (fd < 0)
        return err_no;
    u8 magic[3];
    int code = 0;
    loaded_file *lf = nullptr;
    // The gzip magic with method 8, deflate. It is tested before the kernel check, so other files
    // still get E_FTYPE. The data stays compressed in memory.
    if (read(fd, magic, 3) != 3 || magic[0] != 0x1F || magic[1] != 0x8B || magic[2] != 0x08) {
        code = E_FTYPE;
    } else if (!loaded_files) {
        cmd_error_set("Can't load initrd before kernel");
        code = 1;
    } else if (!(lf = lf_new(path, LINUX_INITRD_TYPE, LINUX_INITRD_ADDR))) {
        code = E_NOMEM;
    } else if ((code = file_read_whole(fd, lf, load_limit(LINUX_INITRD_ADDR, 0xFFFFFFFFu))) != 0) {
        lf_release(lf);
    } else {
        *out = lf;
    }
    close(fd);
    return code;
}

int bzimage_load(const char *path, u32, loaded_file **out)
{
    if (!path)
        return E_FTYPE;
    int fd = open(path, 0);
    if (fd < 0)
        return err_no;
    int code = 0;
    u8 magic[4];
    loaded_file *lf = nullptr;
    // Offset 514 (0x202) holds the "HdrS" signature of the Linux setup header.
    if (lseek(fd, 514, 0) < 0) {
        code = err_no;
    } else if (read(fd, magic, 4) != 4 || memcmp(magic, "HdrS", 4) != 0) {
        code = E_FTYPE;
    } else if (!(lf = lf_new(path, LINUX_KERNEL_TYPE, LINUX_KERNEL_ADDR))) {
        code = E_NOMEM;
    } else if ((code = file_read_whole(fd, lf, load_limit(LINUX_KERNEL_ADDR, LINUX_INITRD_ADDR))) != 0) {
        lf_release(lf);
    } else {
        *out = lf;
    }
    close(fd);
    return code;
}

// An initrd cannot be started by itself; linux_start passes it to the kernel.
int initrd_start(loaded_file *) { return E_FTYPE; }

}  // namespace ldr
