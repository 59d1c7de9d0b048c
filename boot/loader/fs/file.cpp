// File layer: open, close, read, lseek, stat, fstat and readdir over 64 slots.
#include "fs/file.h"

namespace ldr {

// Gives the rest of the loader descriptors over whichever device and file system accept a path.
// open claims a free slot, opens the device and, if a path remains, offers it to each file system
// in table order; without one the descriptor is raw. File reads pass through a 512-byte read-ahead
// buffer, so the file system's own position runs ra_len bytes ahead of the caller's. read and
// lseek depend on that relation, and code that moves the file system's position must keep it.
file_slot file_slots[SOPEN_MAX];
dir_entry dirent_shared;

namespace {

file_slot *slot_in_use(int fd)
{
    if (fd < 0 || fd >= SOPEN_MAX || file_slots[fd].flags == 0)
        return nullptr;
    return &file_slots[fd];
}

file_slot *slot_readable(int fd)
{
    file_slot *f = slot_in_use(fd);
    return f && (f->flags & F_READ) ? f : nullptr;
}

int fail(int code)
{
    err_no = code;
    return -1;
}

}  // namespace

int open(const char *path, int mode)
{
    int fd = 0;
    while (fd < SOPEN_MAX && file_slots[fd].flags)
        ++fd;
    if (fd == SOPEN_MAX)
        return fail(E_MFILE);
    file_slot *f = &file_slots[fd];
    *f = file_slot{};
    // Mode 0 becomes 1, so a claimed slot has nonzero flags; zero is what marks a slot as free.
    f->flags = static_cast<u32>(mode + 1);

    const char *rest = nullptr;
    int err = dev_open(f, path, &rest);
    if (err || !f->dev) {
        if (!err)
            dev_close(f);
        *f = file_slot{};
        return fail(err ? err : E_NXIO);
    }
    if (!rest || !*rest) {
        f->flags |= F_RAW;
        return fd;
    }

    int best = E_NOENT;
    for (int i = 0; fs_switch_table[i]; ++i) {
        fs_switch *fs = fs_switch_table[i];
        err = fs->open(rest, f);
        if (err == 0) {
            f->fs = fs;
            // Without the read-ahead buffer the file is not opened at all: close what
            // was opened and report the shortage.
            f->ra_buf = static_cast<u8 *>(mem_alloc(READAHEAD));
            if (!f->ra_buf) {
                fs->close(f);
                best = E_NOMEM;
                break;
            }
            f->ra_len = 0;
            f->ra_pos = 0;
            return fd;
        }
        // E_INVAL means the file system does not recognise the volume, so it says nothing about
        // the path. Another error is kept: if ext2 reports E_NOENT and later ones E_INVAL, the
        // caller gets E_NOENT.
        if (err != E_INVAL)
            best = err;
    }
    f->dev->close(f);
    dev_close(f);
    *f = file_slot{};
    return fail(best);
}

int close(int fd)
{
    file_slot *f = slot_in_use(fd);
    if (!f)
        return fail(E_BADF);
    if (f->ra_buf)
        mem_free(f->ra_buf);
    // Both closes run and the slot is freed even if one fails; the file system's error is reported
    // ahead of the device's.
    int err1 = 0, err2 = 0;
    if (!(f->flags & F_RAW) && f->fs)
        err1 = f->fs->close(f);
    if (f->dev)
        err2 = f->dev->close(f);
    if (f->devdata)
        dev_close(f);
    *f = file_slot{};
    if (err1)
        return fail(err1);
    if (err2)
        return fail(err2);
    return 0;
}

ssize read(int fd, void *buf, usize count)
{
    file_slot *f = slot_readable(fd);
    if (!f)
        return fail(E_BADF);
    auto *out = static_cast<u8 *>(buf);
    if (f->flags & F_RAW) {
        // Raw devices move whole sectors: any other count would hand back bytes the
        // device never wrote.
        if (count % 512)
            return fail(E_INVAL);
        spinner_step();
        usize got = 0;
        int err = f->dev->strategy(f->devdata, F_READ, f->offset / 512, count, buf, &got);
        if (err)
            return fail(err);
        f->offset += static_cast<s64>(got);
        return static_cast<ssize>(got);
    }
    usize remaining = count;
    for (;;) {
        // Buffered bytes come first in file order, so they are used up before the file system is
        // asked for more.
        usize take = f->ra_len < remaining ? f->ra_len : remaining;
        if (take) {
            memcpy(out, f->ra_buf + f->ra_pos, take);
            f->ra_pos += static_cast<s64>(take);
            f->ra_len -= static_cast<u32>(take);
            out += take;
            remaining -= take;
        }
        if (remaining == 0)
            return static_cast<ssize>(count);
        // The buffer is empty here, so a large remainder can go straight to the caller. With 100
        // bytes buffered, a read of 700 copies 100 and fetches 600 directly.
        if (remaining >= READAHEAD) {
            usize resid = 0;
            int err = f->fs->read(f, out, remaining, &resid);
            if (err)
                return fail(err);
            return static_cast<ssize>(count - resid);
        }
        usize resid = 0;
        int err = f->fs->read(f, f->ra_buf, READAHEAD, &resid);
        if (err)
            return fail(err);
        f->ra_pos = 0;
        f->ra_len = static_cast<u32>(READAHEAD - resid);
        // An empty refill is the end of the file; the caller gets a short count, or 0.
        if (f->ra_len == 0)
            return static_cast<ssize>(count - remaining);
    }
}

s64 lseek(int fd, s64 offset, int whence)
{
    file_slot *f = slot_in_use(fd);
    if (!f)
        return fail(E_BADF);
    if (f->flags & F_RAW) {
        // Raw seeks just set the offset. Seeking from the end is refused.
        if (whence == 0)
            f->offset = offset;
        else if (whence == 1)
            f->offset += offset;
        else
            return fail(E_SPIPE);
        return f->offset;
    }
    if (f->ra_len && whence != 2) {
        // A zero relative seek only asks for the file system's position, which is the end of the
        // buffered bytes.
        s64 pos = f->fs->seek(f, 0, 1);
        if (pos < 0)
            return -1;
        s64 start = pos - f->ra_len;
        s64 target;
        if (whence == 0)
            target = offset;
        else if (whence == 1)
            target = start + offset;
        else
            return fail(E_INVAL);
        // Targets inside the buffer need no device access. With the file system at 1024 and 412
        // bytes left, the caller is at 612; a seek to 700 skips 88 and leaves 324.
        if (target >= start && target < pos) {
            s64 skip = target - start;
            f->ra_pos += skip;
            f->ra_len -= static_cast<u32>(skip);
            return target;
        }
    }
    // The caller's offset counts from its own position, ra_len behind the file system's. In the
    // same state, +600 becomes +188 and lands on 1212. This must precede the reset of ra_len.
    if (whence == 1)
        offset -= f->ra_len;
    f->ra_len = 0;
    return f->fs->seek(f, offset, whence);
}

int fstat(int fd, file_stat *sb)
{
    file_slot *f = slot_in_use(fd);
    if (!f)
        return fail(E_BADF);
    if (f->flags & F_RAW)
        return fail(E_OPNOTSUPP);
    int err = f->fs->stat(f, sb);
    return err ? fail(err) : 0;
}

int stat(const char *path, file_stat *sb)
{
    int fd = open(path, 0);
    if (fd < 0)
        return -1;
    int r = fstat(fd, sb);
    // close may set err_no itself, which would hide the reason fstat failed.
    int saved = err_no;
    close(fd);
    err_no = saved;
    return r;
}

dir_entry *readdir(int fd)
{
    file_slot *f = slot_readable(fd);
    if (!f) {
        fail(E_BADF);
        return nullptr;
    }
    if (f->flags & F_RAW) {
        fail(E_IO);
        return nullptr;
    }
    // Bypasses the read-ahead buffer. The result is one shared entry, overwritten by the next call
    // on any descriptor.
    int err = f->fs->readdir(f, &dirent_shared);
    if (err) {
        fail(err);
        return nullptr;
    }
    return &dirent_shared;
}

int fs_nowrite(file_slot *, const void *, usize, usize *) { return E_IO; }
int fs_noreaddir(file_slot *, dir_entry *) { return E_IO; }

int file_getline(char *buf, int size, int fd)
{
    int len = 0;
    // Leaves room for the NUL. A longer line comes back in pieces over several calls.
    while (len < size - 1) {
        char c;
        ssize n = read(fd, &c, 1);
        if (n < 0)
            return -1;
        if (n == 0) {
            // The end of the file is -1 only if nothing was read, so a last line without a line
            // break is still returned. An empty line gives 0.
            if (len == 0)
                return -1;
            break;
        }
        if (c == '\r' || c == '\n')
            break;
        buf[len++] = c;
    }
    if (size > 0)
        buf[len] = '\0';
    return len;
}

int more_file(const char *path)
{
    int fd = open(path, 0);
    if (fd < 0) {
        printf("can't open '%s': %s\n", path, strerror(err_no));
        return -1;
    }
    char chunk[80];
    int result = 0;
    for (;;) {
        // One byte is held back for the NUL that more_text needs.
        ssize n = read(fd, chunk, sizeof chunk - 1);
        if (n < 0) {
            result = -1;
            break;
        }
        if (n == 0)
            break;
        chunk[n] = '\0';
        // A nonzero answer from more_text stops the output early and is passed on as 1, distinct
        // from 0 at the end and -1 on failure.
        if (more_text(chunk)) {
            result = 1;
            break;
        }
    }
    close(fd);
    return result;
}

}  // namespace ldr
